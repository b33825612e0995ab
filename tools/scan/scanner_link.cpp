#include "tools/scan/scanner_link.h"

#include <memory>

namespace m71k::scan {

namespace {

// One block at most 256 KiB (the driver's largest); it writes straight
// into this buffer.
constexpr size_t kBuffer = 256 * 1024;

class DirectLink final : public ScannerLink
{
public:
	explicit DirectLink(const lldclient::DriverLibrary &library) : m_device(library), m_buffer(new uint8_t[kBuffer])
	{
	}
	lldclient::DriverResult Open(const std::u16string &path) override { return m_device.Open(path); }
	lldclient::DriverResult Close() override { return m_device.Close(); }
	lldclient::DriverResult Lock(uint32_t timeoutMs) override { return m_device.Lock(timeoutMs); }
	lldclient::DriverResult Unlock() override { return m_device.Unlock(); }
	lldclient::DriverResult Cancel() override { return m_device.Cancel(); }
	lldclient::DriverResult GetSupported(std::u16string &doc) override { return m_device.GetSupported(doc); }
	lldclient::DriverResult SetCurrent(const std::u16string &doc) override { return m_device.SetCurrent(doc); }
	lldclient::DriverResult Read(const uint8_t *&data, size_t &size, std::u16string &meta,
				     uint32_t &boundary) override
	{
		size = kBuffer;
		data = m_buffer.get();
		return m_device.Read(m_buffer.get(), size, meta, boundary);
	}

private:
	lldclient::Device m_device;
	std::unique_ptr<uint8_t[]> m_buffer;
};

} // namespace

std::unique_ptr<ScannerLink> MakeDirectLink(const lldclient::DriverLibrary &library)
{
	return std::make_unique<DirectLink>(library);
}

} // namespace m71k::scan
