// USB access to one scanner, behind one interface for hardware and emulator.
//
// A UsbBackend is made for one device path (see device_path.h) and finds the
// device again on every Open, so a re-plugged scanner is reached under the
// same path. Two implementations: libusb-1.0 for "usb" paths and the
// emulator client for "usbemu" paths; CreateBackend picks by path.
//
// Every result is a Win32 error number (common/platform/errors.h), because
// the recovery rules above this layer key on them: WAIT_TIMEOUT (258) when
// the time-out ran out (then no bytes are reported), ERROR_DEVICE_NOT_CONNECTED
// (1167) when the device is gone, ERROR_GEN_FAILURE (31) for a stalled
// endpoint, ERROR_ACCESS_DENIED (5) when the device may not be opened,
// ERROR_OPERATION_ABORTED (995) when another thread cancelled the transfer.
//
// Threads: one thread at a time runs Open/Close and transfers on a backend
// (its owner serialises them). Cancel() and Shutdown() may be called from
// any thread at any time; a transfer they abort ends with
// ERROR_OPERATION_ABORTED. The owner holds the backend in a unique_ptr;
// nothing else keeps a pointer to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/platform/errors.h"

namespace m71k::usb {

// The model's USB identifiers (fixed for this build).
inline constexpr uint16_t kModelVendorId = 0x2F71;
inline constexpr uint16_t kModelProductId = 0x7100;

// Pipe types as the still-image driver numbers them in its control requests.
enum class Pipe : uint32_t {
	BulkIn = 1,  // read-data pipe
	BulkOut = 2, // write-data pipe
	InterruptIn = 3,
};

// The setup packet of a control transfer (host byte order).
struct ControlSetup {
	uint8_t bmRequestType = 0x40; // host to device, vendor, device
	uint8_t bRequest = 0x04;
	uint16_t wValue = 0;
	uint16_t wIndex = 0;
	uint16_t wLength = 0;
};

// Outcome of one transfer: error 0 and the bytes moved, or an error and
// (for a transfer that was cut short) the bytes that did move before it.
struct TransferResult {
	DWORD error = ERROR_SUCCESS;
	uint32_t bytes = 0;

	bool Ok() const { return error == ERROR_SUCCESS; }
};

class UsbBackend
{
public:
	virtual ~UsbBackend() = default;

	// Finds the device named by the path and claims it. ERROR_SUCCESS, or
	// ERROR_FILE_NOT_FOUND when no such device is attached, or the error
	// that refused it. Open on an open backend changes nothing.
	virtual DWORD Open() = 0;
	virtual void Close() = 0;
	virtual bool IsOpen() const = 0;

	// Bulk transfers. A bulk-in transfer ends at the first short packet, so
	// fewer bytes than asked is a normal success. timeoutMs == INFINITE
	// waits until the transfer completes or is cancelled.
	virtual TransferResult BulkIn(void *buf, uint32_t len, uint32_t timeoutMs) = 0;
	virtual TransferResult BulkOut(const void *buf, uint32_t len, uint32_t timeoutMs) = 0;
	// Control transfer; the direction bit of bmRequestType chooses whether
	// data (wLength bytes) goes out from or comes into buf.
	virtual TransferResult Control(const ControlSetup &setup, void *buf, uint32_t timeoutMs) = 0;
	// Waits for one interrupt-in report (the scanner's button events).
	virtual TransferResult InterruptIn(void *buf, uint32_t len, uint32_t timeoutMs) = 0;

	// Clears a halt (stall) on the pipe's endpoint and resets its toggle.
	virtual DWORD ClearHalt(Pipe pipe) = 0;
	// Thread-safe: aborts the transfer in progress, if any; a later
	// transfer runs normally.
	virtual void Cancel() = 0;
	// Thread-safe: aborts the transfer in progress and makes every later
	// one fail at once until Close(), so a thread that checks its stop
	// flag just before it starts a wait cannot miss the stop.
	virtual void Shutdown() = 0;
};

// A backend for the path: libusb for "usb" paths, the emulator client for
// "usbemu" paths; nullptr for a path that names neither.
std::unique_ptr<UsbBackend> CreateBackend(std::u16string_view devicePath);

} // namespace m71k::usb
