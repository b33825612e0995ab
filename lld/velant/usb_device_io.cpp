// The bridge from the command transport to CUSBDevice.
#include <memory>

#include "lld/device/usb_device.h"
#include "lld/velant/scanner_base.h"

namespace m71k {

namespace {

// Forwards every transfer operation unchanged; the device is borrowed from
// the scanner object that binds it.
class UsbDeviceIo final : public ScsiDeviceIo
{
public:
	explicit UsbDeviceIo(lld::CUSBDevice *device) : m_device(device) {}

	void SetTimeout(DWORD ms) override { m_device->SetTimeout(ms); }
	DWORD Timeout() const override { return m_device->Timeout(); }
	bool DeviceIoControl(DWORD code, const void *in, DWORD inSize, void *out, DWORD outSize, DWORD *returned,
			     bool retry) override
	{
		return m_device->DeviceIoControl(code, in, inSize, out, outSize, returned, retry);
	}
	DWORD Read(void *buffer, DWORD size, bool retry) override { return m_device->Read(buffer, size, retry); }
	DWORD Write(const void *buffer, DWORD size, bool retry) override
	{
		return m_device->Write(buffer, size, retry);
	}
	bool ResetPipe(DWORD pipe) override { return m_device->ResetPipe(pipe); }
	void CancelPipe(DWORD pipe) override { m_device->CancelPipe(pipe); }
	bool DrainBulkIn(DWORD firstWaitMs, DWORD waitMs, uint32_t maxReads, uint32_t readBytes) override
	{
		return m_device->DrainBulkIn({ firstWaitMs, waitMs, maxReads, readBytes });
	}
	DWORD LastError() const override { return m_device->LastError(); }
	bool IsOpen() const override { return m_device->IsOpen(); }

private:
	lld::CUSBDevice *m_device; // borrowed, see above
};

} // namespace

std::unique_ptr<ScsiDeviceIo> MakeUsbDeviceIo(CUSBDevice *device)
{
	return std::make_unique<UsbDeviceIo>(device);
}

} // namespace m71k
