/*
 * Drives one scanner connection. Open builds a backend through the injected factory or
 * usb::CreateBackend. Read, Write and DeviceIoControl each loop over Attempt, which runs a bulk
 * transfer or Ioctl's request decoding and reports through Finish. Every failure leaves its code
 * in m_lastError; with retry, IoErrorOccurred decides whether the loop runs again after a close
 * and reopen. m_cancelLock guards only the backend pointer, so CancelTransfer and StopTransfers
 * from another thread see either the live backend or null.
 */
#include "lld/device/device.h"

#include <atomic>
#include <cstring>
#include <span>

#include "common/platform/byte_order.h"

namespace m71k::lld {

using diag::U8;

namespace {

// Handle numbers for the log: never reused within the process, like the
// handle values the log lines were made for. 0xFFFFFFFF is "invalid".
constexpr uint32_t kInvalidHandleValue = 0xFFFFFFFF;
// Post-incremented at each successful Open, so the first open in the process logs handle 0x100 and
// the next 0x101, even for the same device.
std::atomic<uint32_t> g_nextHandle { 0x100 };

// Keeps only the bits of the pointer that fit in unsigned, for the log's 0x%X fields.
unsigned Addr(const void *p)
{
	return unsigned(reinterpret_cast<uintptr_t>(p));
}

} // namespace

CDevice::CDevice(BackendFactory factory) : CDevice(std::move(factory), u"Device Driver")
{
}

CDevice::CDevice(BackendFactory factory, std::u16string_view logName)
    : diag::CLogState(logName), m_factory(std::move(factory))
{
}

CDevice::~CDevice()
{
	// Resetting under the lock means a CancelTransfer on another thread either finishes its call
	// on the backend first or then finds null.
	std::lock_guard lock(m_cancelLock);
	m_backend.reset();
}

bool CDevice::IsOpen() const
{
	std::lock_guard lock(m_cancelLock);
	return m_backend != nullptr;
}

void CDevice::SetUniqueName(std::u16string_view path)
{
	// An unchanged path returns early, so setting the same name again never closes and reopens an
	// open device.
	if (path == m_uniqueName)
		return;
	M71K_LOG_INFO("SetUniqueName called with %s", U8(path).c_str());
	m_uniqueName = path;
	UniqueNameChanged();
}

void CDevice::SetTimeout(DWORD ms)
{
	m_timeoutMs = ms;
	M71K_LOG_INFO("Timeout set to %d ms", int(ms));
}

bool CDevice::Open()
{
	M71K_LOG_INFO("Device Open Entered");
	// When already open nothing is rebuilt, and the existing handle number is kept and logged.
	if (!IsOpen()) {
		std::unique_ptr<usb::UsbBackend> backend =
			m_factory ? m_factory(m_uniqueName) : usb::CreateBackend(m_uniqueName);
		const DWORD err = backend ? backend->Open() : ERROR_FILE_NOT_FOUND;
		if (err == ERROR_SUCCESS) {
			// The lock is taken only to publish the opened backend; a failed one dies with the
			// local without ever being visible to CancelTransfer.
			std::lock_guard lock(m_cancelLock);
			m_backend = std::move(backend);
			m_handleId = g_nextHandle++;
		} else {
			// Success leaves m_lastError as it was; only failure writes it.
			m_lastError = err;
			M71K_LOG_ERROR("Device Open failed.\nDevice %s.\nGetLastError = 0x%08X",
				       U8(m_uniqueName).c_str(), err);
		}
	}
	const bool open = IsOpen();
	M71K_LOG_INFO("Device Open Exit Handle 0x%X", open ? unsigned(m_handleId) : kInvalidHandleValue);
	return open;
}

void CDevice::Close()
{
	M71K_LOG_INFO("Close Device called");
	if (!IsOpen())
		return;
	M71K_LOG_INFO("Closing Device Handle 0x%X", unsigned(m_handleId));
	std::unique_ptr<usb::UsbBackend> backend;
	{
		std::lock_guard lock(m_cancelLock);
		// Moving the backend out under the lock and closing it outside means CancelTransfer finds
		// null from here on, and no lock is held during Close.
		backend = std::move(m_backend);
	}
	backend->Close();
}

void CDevice::CancelTransfer()
{
	std::lock_guard lock(m_cancelLock);
	if (m_backend)
		m_backend->Cancel();
}

void CDevice::StopTransfers()
{
	std::lock_guard lock(m_cancelLock);
	if (m_backend)
		m_backend->Shutdown();
}

void CDevice::UniqueNameChanged()
{
	if (!IsOpen())
		return;
	M71K_LOG_INFO("UniqueNameChanged Entered, closing and re-opening device");
	Close();
	Open();
	M71K_LOG_INFO("UniqueNameChanged Exit");
}

// ---------------------------------------------------------------- transfers

bool CDevice::Finish(const usb::TransferResult &r, DWORD &bytes)
{
	if (r.Ok()) {
		bytes = r.bytes;
		return true;
	}
	// A failed transfer reports no bytes, as a failed overlapped call does.
	m_lastError = r.error;
	bytes = 0;
	return false;
}

bool CDevice::Ioctl(DWORD code, const void *in, DWORD inSize, void *out, DWORD outSize, DWORD &bytes)
{
	const auto *inBytes = static_cast<const uint8_t *>(in);
	// A null input gives an empty span, and each case that reads the span first checks in and
	// inSize.
	const std::span<const uint8_t> request(inBytes, in ? inSize : 0);
	auto invalid = [&] {
		m_lastError = ERROR_INVALID_PARAMETER;
		return false;
	};
	switch (code) {
	case IOCTL_CANCEL_IO:
	case IOCTL_RESET_PIPE: {
		if (!in || inSize < 4)
			return invalid();
		// Example: input bytes 01 00 00 00 give pipe 1, kPipeRead, which maps to the bulk-in
		// endpoint; any value other than 1 or 2 is rejected.
		const DWORD pipe = bytes::LoadLe32(request, 0);
		if (pipe != kPipeRead && pipe != kPipeWrite)
			return invalid();
		if (code == IOCTL_CANCEL_IO) {
			// Transfers of this handle are synchronous, so only a
			// transfer running on another thread can be pending here.
			m_backend->Cancel();
			return true;
		}
		const DWORD err = m_backend->ClearHalt(pipe == kPipeRead ? usb::Pipe::BulkIn : usb::Pipe::BulkOut);
		if (err != ERROR_SUCCESS)
			m_lastError = err;
		return err == ERROR_SUCCESS;
	}
	case IOCTL_SEND_USB_REQUEST: {
		// Request block: wValue (4), wLength (4), a pointer to the data
		// (8), wIndex (4), bRequest, bmRequestType, direction-in, pad.
		// The data are the output buffer; the pointer in the block is
		// never followed.
		if (!in || inSize < kUsbRequestBlockSize)
			return invalid();
		usb::ControlSetup setup;
		setup.wValue = uint16_t(bytes::LoadLe32(request, 0));
		const uint32_t length = bytes::LoadLe32(request, 4);
		setup.wIndex = uint16_t(bytes::LoadLe32(request, 16));
		setup.bRequest = inBytes[20];
		// Example: type byte 0x40 with a nonzero direction byte gives bmRequestType 0xC0; a zero
		// direction byte leaves 0x40.
		setup.bmRequestType = uint8_t(inBytes[21] | (inBytes[22] ? 0x80 : 0));
		// A length of 0 with no output buffer is allowed; otherwise the length must fit in 16 bits
		// and in outSize.
		if (length > 0xFFFF || length > outSize || (length && !out))
			return invalid();
		setup.wLength = uint16_t(length);
		return Finish(m_backend->Control(setup, out, m_timeoutMs), bytes);
	}
	case IOCTL_WAIT_ON_DEVICE_EVENT:
		if (!out || outSize == 0)
			return invalid();
		return Finish(m_backend->InterruptIn(out, outSize, m_timeoutMs), bytes);
	default:
		m_lastError = ERROR_INVALID_FUNCTION;
		return false;
	}
}

bool CDevice::Attempt(Op op, DWORD code, const void *in, DWORD inSize, void *out, DWORD outSize, DWORD &bytes)
{
	// Zeroed first so every failure path, Ioctl's parameter checks included, reports no bytes.
	bytes = 0;
	// This is the only null check before Ioctl uses m_backend, so Ioctl must be reached through
	// here.
	if (!m_backend) {
		m_lastError = ERROR_INVALID_HANDLE;
		return false;
	}
	switch (op) {
	case Op::Read:
		return Finish(m_backend->BulkIn(out, outSize, m_timeoutMs), bytes);
	case Op::Write:
		return Finish(m_backend->BulkOut(in, inSize, m_timeoutMs), bytes);
	case Op::Ioctl:
		return Ioctl(code, in, inSize, out, outSize, bytes);
	}
	return false;
}

DWORD CDevice::Read(void *buffer, DWORD size, bool retry)
{
	M71K_LOG_INFO("Device Read Entered.");
	M71K_LOG_DATA_INFO("Device Read Params: Bufffer = 0x%X, Size = %d", Addr(buffer), int(size));
	DWORD bytes = 0;
	for (DWORD attempt = 0;; ++attempt) {
		// Cleared each attempt so the break test below sees only this attempt's outcome.
		m_lastError = ERROR_SUCCESS;
		if (!buffer && size) {
			m_lastError = ERROR_INVALID_PARAMETER;
		} else if (!Attempt(Op::Read, 0, nullptr, 0, buffer, size, bytes)) {
			M71K_LOG_ERROR("Device Read failed, GetLastError = 0x%08X", m_lastError);
		}
		// The loop ends on success, when retry is false, or when IoErrorOccurred declines; both
		// versions of it in these files recover only at attempt 0, so a transfer runs at most
		// twice.
		if (m_lastError == ERROR_SUCCESS || !retry || !IoErrorOccurred(m_lastError, attempt, kDirectionRead))
			break;
	}
	M71K_LOG_INFO("Device Read Exit. Bytes Read %d", int(bytes));
	return bytes;
}

DWORD CDevice::Write(const void *buffer, DWORD size, bool retry)
{
	M71K_LOG_INFO("Device Write Entered.");
	M71K_LOG_DATA_INFO("Device Write Params: Buffer = 0x%X, Size = %d", Addr(buffer), int(size));
	DWORD bytes = 0;
	for (DWORD attempt = 0;; ++attempt) {
		m_lastError = ERROR_SUCCESS;
		if (!buffer && size) {
			m_lastError = ERROR_INVALID_PARAMETER;
		} else if (!Attempt(Op::Write, 0, buffer, size, nullptr, 0, bytes)) {
			M71K_LOG_ERROR("Device Write failed, GetLastError = 0x%08X", m_lastError);
		}
		if (m_lastError == ERROR_SUCCESS || !retry || !IoErrorOccurred(m_lastError, attempt, kDirectionWrite))
			break;
	}
	M71K_LOG_INFO("Device Write Exit. Bytes Written %d", int(bytes));
	return bytes;
}

bool CDevice::DeviceIoControl(DWORD code, const void *in, DWORD inSize, void *out, DWORD outSize, DWORD *bytesReturned,
			      bool retry)
{
	M71K_LOG_INFO("DeviceIoControl Entered.");
	M71K_LOG_DATA_INFO("DeviceIoControl Params: CC=0x%X, InBuff=0x%X, Size=%d, OutBuff=0x%X, Size=%d, "
			   "ptrBytesReturned 0x%X",
			   code, Addr(in), int(inSize), Addr(out), int(outSize), Addr(bytesReturned));
	DWORD bytes = 0;
	bool ok = false;
	// The direction given to recovery follows out: a request with no output buffer, such as a pipe
	// reset, counts as a write.
	const DWORD direction = out ? kDirectionRead : kDirectionWrite;
	for (DWORD attempt = 0;; ++attempt) {
		m_lastError = ERROR_SUCCESS;
		ok = Attempt(Op::Ioctl, code, in, inSize, out, outSize, bytes);
		if (!ok)
			M71K_LOG_ERROR("DeviceIoControl failed, GetLastError = 0x%08X", m_lastError);
		if (m_lastError == ERROR_SUCCESS || !retry || !IoErrorOccurred(m_lastError, attempt, direction))
			break;
	}
	if (bytesReturned)
		*bytesReturned = bytes;
	M71K_LOG_INFO("DeviceIoControl Exit. Bytes Returned %d", bytesReturned ? int(*bytesReturned) : 0);
	return ok;
}

bool CDevice::IoErrorOccurred(DWORD error, DWORD retry, DWORD direction)
{
	M71K_LOG_ERROR("IoErrorOccurred Entered");
	M71K_LOG_DATA_INFO("Params: Error = 0x%08X, Retry = %d, Direction = %s", error, int(retry),
			   direction == kDirectionRead	  ? "Read"
			   : direction == kDirectionWrite ? "Write"
							  : "None");
	bool recovered = false;
	// Example: ERROR_DEVICE_NOT_CONNECTED on attempt 0 of an open device closes it, then Open
	// builds a fresh backend; on attempt 1, or for other errors, FALSE ends the caller's loop.
	if (IsOpen() && retry < 1 && (error == ERROR_ACCESS_DENIED || error == ERROR_DEVICE_NOT_CONNECTED)) {
		M71K_LOG_WARN("Attempting recovery from possible device disconnection");
		Close();
		recovered = Open();
		if (recovered)
			M71K_LOG_WARN("Recovered from device disconnection");
		else
			M71K_LOG_ERROR("Failed to recover from device disconnection");
	}
	M71K_LOG_INFO("IoErrorOccurred Exit [%s]", recovered ? "TRUE" : "FALSE");
	return recovered;
}

} // namespace m71k::lld
