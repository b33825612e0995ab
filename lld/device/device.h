// CDevice: the driver's one door to a scanner. Every byte between the driver
// and the device passes through it.
//
// It opens its unique name (a device path, common/platform/usb/device_path.h)
// through a UsbBackend and runs the still-image driver's operations on it:
// Read = bulk-in, Write = bulk-out, and DeviceIoControl with the class
// driver's request codes (cancel I/O on a pipe, reset a pipe, vendor
// control transfer, wait on a device event). Each transfer has the
// device's time-out; a failure leaves its Win32 error in LastError() and,
// when the caller asked for it, goes through IoErrorOccurred, which may
// recover (close and reopen after a momentary disconnection) and have the
// transfer tried again.
//
// Ownership: the scanner object owns its CDevice by value; the device owns
// its backend. Threads: a device is not locked by itself; the command
// transport serialises transfers and the session serialises Open/Close.
// CancelTransfer() alone may be called from another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/diag/diag.h"
#include "common/platform/errors.h"
#include "common/platform/usb/usb_backend.h"

namespace m71k::lld {

// Control request codes of the still-image class driver.
inline constexpr DWORD IOCTL_CANCEL_IO = 0x80002004;
inline constexpr DWORD IOCTL_WAIT_ON_DEVICE_EVENT = 0x80002008;
inline constexpr DWORD IOCTL_RESET_PIPE = 0x8000201C;
inline constexpr DWORD IOCTL_SEND_USB_REQUEST = 0x80002024;

// Pipe types in the cancel and reset requests (4 bytes, little-endian).
inline constexpr DWORD kPipeRead = 1;
inline constexpr DWORD kPipeWrite = 2;

// Direction codes given to IoErrorOccurred.
inline constexpr DWORD kDirectionRead = 1;
inline constexpr DWORD kDirectionWrite = 2;

inline constexpr DWORD kDefaultDeviceTimeoutMs = 10000;

// Size of the vendor control transfer request block (see
// IOCTL_SEND_USB_REQUEST in device.cpp for its layout).
inline constexpr DWORD kUsbRequestBlockSize = 24;

// Makes the backend for a device path; the default picks libusb or the
// emulator by the path's form. Tests inject their own.
using BackendFactory = std::function<std::unique_ptr<usb::UsbBackend>(std::u16string_view path)>;

class CDevice : public diag::CLogState
{
public:
	explicit CDevice(BackendFactory factory = {});
	virtual ~CDevice();
	CDevice(const CDevice &) = delete;
	CDevice &operator=(const CDevice &) = delete;

	void SetUniqueName(std::u16string_view path);
	const std::u16string &UniqueName() const { return m_uniqueName; }

	virtual bool DeviceIoControl(DWORD code, const void *in, DWORD inSize, void *out, DWORD outSize,
				     DWORD *bytesReturned, bool retry);
	virtual DWORD Read(void *buffer, DWORD size, bool retry);
	virtual DWORD Write(const void *buffer, DWORD size, bool retry);
	virtual bool Open();
	virtual void Close();
	virtual void UniqueNameChanged();
	virtual bool IoErrorOccurred(DWORD error, DWORD retry, DWORD direction);

	bool IsOpen() const;
	DWORD LastError() const { return m_lastError; }

	// Milliseconds allowed for each transfer; 10000 at construction.
	DWORD Timeout() const { return m_timeoutMs; }
	void SetTimeout(DWORD ms);

	// From any thread: aborts the transfer in progress (it ends with
	// ERROR_OPERATION_ABORTED). Used to stop a thread blocked in a wait on
	// a device event.
	void CancelTransfer();
	// From any thread: aborts the transfer in progress and every later
	// one until Close(). A thread that checks its stop flag after Open and
	// before each wait cannot miss a stop that sets the flag and then
	// calls this (the button thread's end).
	void StopTransfers();

protected:
	CDevice(BackendFactory factory, std::u16string_view logName);

private:
	enum class Op { Read, Write, Ioctl };

	// One attempt of a transfer; sets m_lastError, answers the bytes moved
	// and whether it succeeded.
	bool Attempt(Op op, DWORD code, const void *in, DWORD inSize, void *out, DWORD outSize, DWORD &bytes);
	bool Ioctl(DWORD code, const void *in, DWORD inSize, void *out, DWORD outSize, DWORD &bytes);
	bool Finish(const usb::TransferResult &r, DWORD &bytes);

	BackendFactory m_factory;
	std::u16string m_uniqueName;
	// Set while open; the backend is made again at every Open, so that a
	// new unique name or a re-plugged device is found afresh.
	std::unique_ptr<usb::UsbBackend> m_backend;
	// Guards m_backend's pointer against CancelTransfer from another
	// thread; never held across a transfer.
	mutable std::mutex m_cancelLock;
	DWORD m_lastError = ERROR_SUCCESS;
	DWORD m_timeoutMs = kDefaultDeviceTimeoutMs;
	uint64_t m_handleId = 0; // for the log's "Handle 0x%X"
};

} // namespace m71k::lld
