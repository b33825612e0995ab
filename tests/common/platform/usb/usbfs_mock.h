// A scanner-like USB device on a umockdev testbed, whose usbfs node
// answers the ioctls libusb sends as the kernel would: claims per open file
// (another holder makes a claim fail with EBUSY), URBs submitted, completed
// by the device script, reaped and discarded, halted endpoints and their
// clear, and an unplug after which every call fails with ENODEV.
//
// Only works in a process started with umockdev's preload library
// (umockdev-wrapper); Available() says whether it is there. Make the mock
// before the process first uses libusb, which reads the device list at
// initialisation.
//
// Threads: the ioctls are answered on umockdev's worker thread; every
// scripting call may come from any other thread. One lock guards the
// device state; the waits below are condition waits on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace m71k::usb::test {

struct MockDeviceConfig {
	uint16_t vendorId = 0x2F71;
	uint16_t productId = 0x7100;
	std::string serial = "MOCK0001";
	uint8_t busNumber = 1;
	uint8_t address = 5;
	// Endpoint addresses; not the emulator's, so that a backend that
	// assumed fixed numbers instead of reading the descriptors would fail.
	uint8_t bulkIn = 0x85;
	uint8_t bulkOut = 0x04;
	uint8_t interruptIn = 0x86;
	uint16_t bulkMaxPacket = 512;
};

// One vendor control transfer as the device saw it.
struct ControlRecord {
	uint8_t bmRequestType = 0, bRequest = 0;
	uint16_t wValue = 0, wIndex = 0;
	std::vector<uint8_t> data; // out data
};

class UsbfsMock
{
public:
	explicit UsbfsMock(MockDeviceConfig config = {});
	~UsbfsMock();
	UsbfsMock(const UsbfsMock &) = delete;
	UsbfsMock &operator=(const UsbfsMock &) = delete;

	// Whether this process runs under umockdev's preload; otherwise why not.
	static bool Available(std::string &why);

	const MockDeviceConfig &Config() const;
	// The device path the stack uses for this device.
	std::u16string DevicePath() const;

	// Back to a plugged-in device with nothing queued and nothing seen,
	// once the files of the previous user are closed.
	void Reset();

	// ---- device script ----
	// Bytes the device sends on an IN endpoint (bulk or interrupt) as one
	// sequence ended by a short packet: a URB takes what fits, the rest
	// stays for the next URB.
	void QueueIn(uint8_t endpoint, std::vector<uint8_t> bytes);
	// Bytes the device sends into the pending URB of an IN endpoint
	// without ending it (no short packet yet): they sit in the URB until
	// it completes or the host discards it. Waits for the URB.
	bool SendPartial(uint8_t endpoint, const std::vector<uint8_t> &bytes, std::chrono::milliseconds bound);
	// The next URB on the endpoint (or the pending one) ends with a stall,
	// and the endpoint stays halted until the host clears it.
	void Stall(uint8_t endpoint);
	// The answer to IN vendor control transfers, one per transfer.
	void QueueControlIn(std::vector<uint8_t> bytes);
	// The device leaves the bus: pending URBs end with ESHUTDOWN, every
	// later call on an open file fails with ENODEV, and new opens find no
	// device node.
	void Unplug();
	// SUBMITURB calls for the endpoint are held (the caller stays inside
	// the ioctl) until ReleaseSubmits, so a test can act while a transfer
	// is being started.
	void HoldSubmits(uint8_t endpoint);
	void ReleaseSubmits();

	// ---- what the device saw ----
	// Waits until a URB for the endpoint is pending (submitted, held or
	// not); false after the bound.
	bool WaitPending(uint8_t endpoint, std::chrono::milliseconds bound);
	// Waits until no URB of the endpoint is pending any more.
	bool WaitIdle(uint8_t endpoint, std::chrono::milliseconds bound);
	std::vector<uint8_t> TakeOut(uint8_t endpoint);
	std::vector<ControlRecord> Controls();
	int ClaimCalls();
	int Claims(); // interfaces claimed now, over all open files
	std::vector<uint8_t> ClearedHalts();
	int Discards();

	struct State; // the device model, answered on umockdev's thread

private:
	std::unique_ptr<State> m_state;
};

} // namespace m71k::usb::test
