// UsbBackend for an emulator instance: a client of m71k-scanner-emu's USB
// socket (emu_protocol.h) in $M71K_EMU_DIR.
//
// Each transfer is one request frame and one completion frame on the
// connection, written with one writev and read with readv straight into
// the caller's buffer; the backend keeps no per-transfer allocation. When
// the host's time-out runs out, or another thread cancels, the request is
// cancelled on the emulator and the transfer reports WAIT_TIMEOUT (or
// ERROR_OPERATION_ABORTED) with 0 bytes; a request that completed anyway
// in the meantime keeps its real result, so no data are lost. A lost
// connection means the device is gone: ERROR_DEVICE_NOT_CONNECTED.
//
// Handles of one process share the device; while they hold it open, an
// Open from another process fails with ERROR_BUSY, as libusb's claim of a
// claimed interface does. Close returns once the emulator has released
// the handle.
//
// The emulator socket must belong to a process of the same user or root
// (checked with SO_PEERCRED), so another user's socket in a shared folder
// cannot pose as a scanner.
#pragma once

#include <atomic>
#include <string>

#include "common/platform/usb/device_path.h"
#include "common/platform/usb/emu_protocol.h"
#include "common/platform/usb/usb_backend.h"

namespace m71k::usb {

class EmulatorBackend final : public UsbBackend
{
public:
	// socketDir: the folder of the instance's socket; empty means
	// $M71K_EMU_DIR at the time of each Open.
	explicit EmulatorBackend(DevicePath path, std::string socketDir = {});
	~EmulatorBackend() override;

	DWORD Open() override;
	void Close() override;
	// Open, or opened and then lost (the emulator went away): the handle
	// stays until Close, as a handle to a removed device does.
	bool IsOpen() const override { return m_fd >= 0 || m_lost; }
	TransferResult BulkIn(void *buf, uint32_t len, uint32_t timeoutMs) override;
	TransferResult BulkOut(const void *buf, uint32_t len, uint32_t timeoutMs) override;
	TransferResult Control(const ControlSetup &setup, void *buf, uint32_t timeoutMs) override;
	TransferResult InterruptIn(void *buf, uint32_t len, uint32_t timeoutMs) override;
	DWORD ClearHalt(Pipe pipe) override;
	void Cancel() override;
	void Shutdown() override;

	// The time a cancelled request may take to come back before the
	// connection is given up (the emulator answers a cancel at once).
	static constexpr uint32_t kCancelGraceMs = 5000;
	static constexpr uint32_t kOpenTimeoutMs = 5000;

private:
	TransferResult Transfer(emuproto::RequestHeader &h, const void *out, void *in, uint32_t timeoutMs);
	bool SendAll(const emuproto::RequestHeader &h, const void *payload, uint32_t len, int64_t deadline);
	enum class Wait { Ready, Timeout, Cancelled, Failed };
	Wait WaitReadable(int64_t deadline, bool watchCancel);
	bool ReadCompletion(uint32_t id, emuproto::Completion &c, void *in, uint32_t inCap, int64_t deadline);
	void Drop(); // the connection is unusable: close it

	DevicePath m_path;
	std::string m_socketDir;
	int m_fd = -1;
	bool m_lost = false;		    // the connection broke after Open; transfers report the device gone
	int m_cancelFd = -1;		    // eventfd that Cancel/Shutdown signal
	std::atomic<bool> m_busy { false }; // a transfer is in progress
	// Cancel/Shutdown wrote m_cancelFd since a transfer last drained it,
	// so a transfer reads it only when there is something to read.
	std::atomic<bool> m_cancelPosted { false };
	std::atomic<bool> m_shutdown { false };
	uint32_t m_nextId = 1;
};

} // namespace m71k::usb
