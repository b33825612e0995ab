/*
 * Adapts lldclient::Device, built from a borrowed driver library, to the ScannerLink interface.
 * Each call is passed straight to the device, except Read, which lends the caller's block storage
 * to the driver. The class has internal linkage, so MakeDirectLink is the only way to get one.
 */
#include "tools/scan/scanner_link.h"

#include <memory>

namespace m71k::scan {

namespace {

// One block at most 256 KiB (the driver's largest); it writes straight
// into the caller's buffer.
constexpr size_t kBuffer = 256 * 1024;

class DirectLink final : public ScannerLink
{
public:
	explicit DirectLink(const lldclient::DriverLibrary &library) : m_device(library) {}
	lldclient::DriverResult Open(const std::u16string &path) override { return m_device.Open(path); }
	lldclient::DriverResult Close() override { return m_device.Close(); }
	lldclient::DriverResult Lock(uint32_t timeoutMs) override { return m_device.Lock(timeoutMs); }
	lldclient::DriverResult Unlock() override { return m_device.Unlock(); }
	lldclient::DriverResult Cancel() override { return m_device.Cancel(); }
	lldclient::DriverResult GetSupported(std::u16string &doc) override { return m_device.GetSupported(doc); }
	lldclient::DriverResult SetCurrent(const std::u16string &doc) override { return m_device.SetCurrent(doc); }
	lldclient::DriverResult Read(ScanBlock &block, std::u16string &meta, uint32_t &boundary) override
	{
		// Grows only when smaller, so after the first Read later reads reuse the same 256 KiB
		// without reallocating.
		if (block.storage.size() < kBuffer)
			block.storage.resize(kBuffer);
		// Pointing data at storage makes InStorage() true, so the caller does not copy.
		block.data = block.storage.data();
		block.size = kBuffer;
		const lldclient::DriverResult r = m_device.Read(block.storage.data(), block.size, meta, boundary);
		if (!r.ok)
			block.size = 0;
		return r;
	}

private:
	lldclient::Device m_device;
};

} // namespace

std::unique_ptr<ScannerLink> MakeDirectLink(const lldclient::DriverLibrary &library)
{
	return std::make_unique<DirectLink>(library);
}

} // namespace m71k::scan
