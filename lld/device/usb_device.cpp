#include "lld/device/usb_device.h"

namespace m71k::lld {

namespace {

// The hexadecimal number right after key in text (at most 8 digits), 0
// when the key is absent.
DWORD HexAfter(std::u16string_view text, std::u16string_view key)
{
	const size_t pos = text.find(key);
	if (pos == std::u16string_view::npos)
		return 0;
	DWORD v = 0;
	for (size_t i = pos + key.size(), n = 0; i < text.size() && n < 8; ++i, ++n) {
		const char16_t c = text[i];
		DWORD d;
		if (c >= u'0' && c <= u'9')
			d = c - u'0';
		else if (c >= u'a' && c <= u'f')
			d = c - u'a' + 10;
		else if (c >= u'A' && c <= u'F')
			d = c - u'A' + 10;
		else
			break;
		v = v << 4 | d;
	}
	return v;
}

} // namespace

CUSBDevice::CUSBDevice(BackendFactory factory) : CDevice(std::move(factory), u"USB Device")
{
}

void CUSBDevice::UniqueNameChanged()
{
	CDevice::UniqueNameChanged();
	m_vendorId = HexAfter(UniqueName(), u"vid_");
	m_productId = HexAfter(UniqueName(), u"pid_");
	M71K_LOG_INFO("Detected VID = 0x%04X, PID = 0x%04X", m_vendorId, m_productId);
}

bool CUSBDevice::IoErrorOccurred(DWORD error, DWORD retry, DWORD direction)
{
	bool again = CDevice::IoErrorOccurred(error, retry, direction);
	if (!again && retry < 1 && error == ERROR_GEN_FAILURE) {
		// A stalled endpoint: clearing the halt lets the same transfer
		// go through once more.
		M71K_LOG_INFO("Try something here");
		again = ResetPipe(direction == kDirectionWrite ? kPipeWrite : kPipeRead);
	}
	return again;
}

bool CUSBDevice::ResetPipe(DWORD pipe)
{
	M71K_LOG_INFO("Executing Reset on Pipe %d", int(pipe));
	const uint8_t in[4] = { uint8_t(pipe), 0, 0, 0 };
	return DeviceIoControl(IOCTL_RESET_PIPE, in, sizeof(in), nullptr, 0, nullptr, false);
}

void CUSBDevice::CancelPipe(DWORD pipe)
{
	M71K_LOG_INFO("Executing Cancel IO on Pipe %d", int(pipe));
	const uint8_t in[4] = { uint8_t(pipe), 0, 0, 0 };
	DeviceIoControl(IOCTL_CANCEL_IO, in, sizeof(in), nullptr, 0, nullptr, false);
}

bool CUSBDevice::OpenAndFlush(bool flush)
{
	const bool open = Open();
	if (!open || !flush)
		return open;
	ResetPipe(kPipeWrite);
	ResetPipe(kPipeRead);
	// Stale input from an earlier session: read until the scanner has
	// nothing more to say.
	DrainLimits limits;
	limits.firstWaitMs = m_flush.drainFirstWaitMs;
	limits.waitMs = m_flush.drainTimeoutMs;
	limits.maxReads = m_flush.maxDrainReads;
	const bool drained = DrainBulkIn(limits);
	ResetPipe(kPipeWrite);
	ResetPipe(kPipeRead);
	SetTimeout(kDefaultDeviceTimeoutMs);
	if (!drained)
		Close();
	M71K_LOG_INFO("Device Open Entered");
	return drained;
}

bool CUSBDevice::DrainBulkIn(const DrainLimits &limits)
{
	const DWORD saved = Timeout();
	if (m_drainBuffer.size() < limits.readBytes)
		m_drainBuffer.resize(limits.readBytes);
	bool drained = false;
	for (uint32_t i = 0; i < limits.maxReads; ++i) {
		if (i < 2)
			SetTimeout(i == 0 ? limits.firstWaitMs : limits.waitMs);
		const DWORD n = Read(m_drainBuffer.data(), limits.readBytes, false);
		if (n > 0) {
			M71K_LOG_WARN("Dropped %d bytes of stale input", int(n));
			continue;
		}
		// Nothing within the wait: the pipe is empty. Any other failure
		// (the device went away) leaves it undecided.
		if (LastError() == WAIT_TIMEOUT) {
			drained = true;
			break;
		}
		if (LastError() != ERROR_SUCCESS)
			break;
	}
	SetTimeout(saved);
	return drained;
}

} // namespace m71k::lld
