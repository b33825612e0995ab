// UsbBackend for real hardware through libusb-1.0.
//
// Open finds the device anew each time: every attached device with the
// path's vendor and product whose instance (reduced serial, or P<bus>_<port
// chain>) matches, so a re-plugged scanner is found under its path again.
// It claims the first interface that has a bulk-in, a bulk-out and an
// interrupt-in endpoint (addresses from the descriptors).
//
// One process may open the same device through several backends (the
// driver's session and its button thread do): they share one libusb
// handle and one claim, counted, so the second open does not fail with
// "busy". Transfers are synchronous with the given time-out; Cancel and
// Shutdown abort them from another thread through libusb's asynchronous
// transfer cancel. All libusb errors become Win32 numbers (MapLibusbError).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/platform/usb/device_path.h"
#include "common/platform/usb/usb_backend.h"

struct libusb_transfer;

namespace m71k::usb {

// libusb error (LIBUSB_ERROR_*) or transfer status to a Win32 number:
// time-out 258, no device 1167, pipe (stall) 31, access 5, busy 170,
// not found 2, cancelled 995, overflow 234 (more data), others 31.
DWORD MapLibusbError(int libusbError);
DWORD MapTransferStatus(int transferStatus);

struct Endpoints {
	uint8_t interfaceNumber = 0;
	uint8_t altSetting = 0;
	uint8_t bulkIn = 0;
	uint8_t bulkOut = 0;
	uint8_t interruptIn = 0;
	uint16_t bulkInMaxPacket = 0;
};

// Picks the first interface (alternate setting) of a configuration
// descriptor (raw bytes, as the device returns them) that has bulk-in,
// bulk-out and interrupt-in endpoints. nullopt when none has, or when the
// descriptor is malformed (every length is checked).
std::optional<Endpoints> SelectEndpoints(std::span<const uint8_t> configDescriptor);

struct SharedHandle; // one opened and claimed device, shared in the process

class LibusbBackend final : public UsbBackend
{
public:
	explicit LibusbBackend(DevicePath path);
	~LibusbBackend() override;

	DWORD Open() override;
	void Close() override;
	bool IsOpen() const override { return m_handle != nullptr; }
	TransferResult BulkIn(void *buf, uint32_t len, uint32_t timeoutMs) override;
	TransferResult BulkOut(const void *buf, uint32_t len, uint32_t timeoutMs) override;
	TransferResult Control(const ControlSetup &setup, void *buf, uint32_t timeoutMs) override;
	TransferResult InterruptIn(void *buf, uint32_t len, uint32_t timeoutMs) override;
	DWORD ClearHalt(Pipe pipe) override;
	void Cancel() override;
	void Shutdown() override;

private:
	TransferResult Run(uint8_t endpoint, int type, void *buf, uint32_t len, uint32_t timeoutMs,
			   const ControlSetup *setup);

	DevicePath m_path;
	std::shared_ptr<SharedHandle> m_handle;
	// Guards m_active and m_cancelRequested: Cancel reads them from another thread while Run
	// publishes and withdraws its transfer. Never held while waiting.
	std::mutex m_activeLock;
	::libusb_transfer *m_active = nullptr;
	// Set by Cancel; cleared when Run starts a transfer, applied once it
	// is submitted.
	bool m_cancelRequested = false;
	std::atomic<bool> m_shutdown { false };
	std::vector<uint8_t> m_controlBuf; // setup packet + data, reused
};

} // namespace m71k::usb
