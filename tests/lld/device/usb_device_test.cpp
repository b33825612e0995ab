// CUSBDevice against the emulator: which failures are retried and how
// (reopen after a disconnection, pipe reset after a stall, never twice),
// time-outs, the drain at session start, reopening under a new name, and
// the still-image control requests.
#include "lld/device/usb_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/diag/diag.h"
#include "common/platform/utf.h"
#include "tests/emulator/server/emu_fixture.h"

namespace m71k::lld {
namespace {

using emu::Counters;
using emu::Firmware;

// Gives n bytes counting up from seed and wrapping at 256, so the received data can be compared
// byte for byte. For example, Pattern(3, 0xFE) gives FE FF 00.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; ++i)
		v[i] = uint8_t(seed + i);
	return v;
}

// SetUp only names the fixture emulator's device; each test opens it itself, so tests can also
// check behaviour while the device is closed.
class UsbDeviceTest : public emu::test::EmulatorFixture
{
protected:
	void SetUp() override
	{
		EmulatorFixture::SetUp();
		path = *ToUtf16(server->DevicePath());
		// While the device is closed, setting the name only stores it and opens nothing.
		dev.SetUniqueName(path);
	}

	std::u16string path;
	CUSBDevice dev;
};

TEST_F(UsbDeviceTest, TransferThatCompletesReturnsItsBytes)
{
	ASSERT_TRUE(dev.Open());
	Queue(Pattern(100, 1));
	std::vector<uint8_t> in(1024);
	// The read asks for 1024 bytes but returns the 100 of the single queued unit: a short transfer
	// counts as success.
	EXPECT_EQ(dev.Read(in.data(), 1024, true), 100u);
	EXPECT_EQ(dev.LastError(), ERROR_SUCCESS);
	in.resize(100);
	EXPECT_EQ(in, Pattern(100, 1));
	const auto out = Pattern(40, 2);
	EXPECT_EQ(dev.Write(out.data(), 40, true), 40u);
	EXPECT_EQ(Stats().bulkOutBytes, 40u);
}

// One disconnection fault: the read fails, the device is closed and reopened (two opens, one
// close), and the single retry gets the data.
TEST_F(UsbDeviceTest, DisconnectionOnceIsTriedExactlyTwiceWithOneReopen)
{
	ASSERT_TRUE(dev.Open());
	Queue(Pattern(64, 3));
	Fault("bulkin notconnected");
	std::vector<uint8_t> in(64);
	EXPECT_EQ(dev.Read(in.data(), 64, true), 64u);
	EXPECT_EQ(dev.LastError(), ERROR_SUCCESS);
	const Counters s = Stats();
	EXPECT_EQ(s.opens, 2u);
	EXPECT_EQ(s.closes, 1u);
	EXPECT_EQ(s.faultsFired, 1u);
	EXPECT_EQ(s.bulkIns, 1u);
	EXPECT_TRUE(dev.IsOpen());
}

// count=2 makes both the first attempt and the retry after reopening fail. The read then gives up
// with 0 bytes and the disconnection error, leaving the queued data unread.
TEST_F(UsbDeviceTest, SecondDisconnectionIsNotRetried)
{
	ASSERT_TRUE(dev.Open());
	Queue(Pattern(64, 3));
	Fault("bulkin notconnected count=2");
	std::vector<uint8_t> in(64);
	EXPECT_EQ(dev.Read(in.data(), 64, true), 0u);
	EXPECT_EQ(dev.LastError(), ERROR_DEVICE_NOT_CONNECTED);
	const Counters s = Stats();
	EXPECT_EQ(s.opens, 2u);
	EXPECT_EQ(s.faultsFired, 2u);
	// A third attempt would have found the data.
	EXPECT_EQ(server->WithFirmware([](Firmware &fw) { return fw.BulkInBytesQueued(); }), 64u);
}

// With the retry flag false the first failure is returned as is, with no reopen.
TEST_F(UsbDeviceTest, NothingIsRetriedWithoutTheRetryFlag)
{
	ASSERT_TRUE(dev.Open());
	Queue(Pattern(8, 0));
	Fault("bulkin notconnected");
	uint8_t in[8];
	EXPECT_EQ(dev.Read(in, 8, false), 0u);
	EXPECT_EQ(dev.LastError(), ERROR_DEVICE_NOT_CONNECTED);
	EXPECT_EQ(Stats().opens, 1u);
}

// One stall scenario: the fault spec to inject, whether to write or read, and the endpoint that
// must end up not halted.
struct StallCase {
	const char *name;
	const char *fault;
	bool write;
	uint8_t endpoint;
};

void PrintTo(const StallCase &c, std::ostream *os)
{
	*os << c.name;
}

class StallRecoveryTest : public UsbDeviceTest, public ::testing::WithParamInterface<StallCase>
{
};

// A pipe reset drops what the device had queued on the pipe; this device
// then sends its data again.
struct ResendAfterReset : emu::CommandHandler {
	bool OnCommand(Firmware &, std::span<const uint8_t>) override { return true; }
	// Only a reset of the bulk-in pipe queues the data again, so the retried read finds 16 bytes;
	// a bulk-out reset adds nothing.
	void OnPipeReset(Firmware &fw, uint8_t endpoint, size_t) override
	{
		if (endpoint == emu::kEpBulkIn)
			fw.QueueBulkIn(Pattern(16, 0));
	}
};

// A stall is handled by one pipe reset (one clear-halt) and one retry, without reopening the
// device. If the retry stalls too, the call fails with ERROR_GEN_FAILURE after a second
// clear-halt.
TEST_P(StallRecoveryTest, StallResetsThePipeOnceAndRetries)
{
	const StallCase &c = GetParam();
	ASSERT_TRUE(dev.Open());
	ResendAfterReset resend;
	// `resend` is a local object, so the handler is removed again at the end of the test, before
	// the firmware could call it after it is gone.
	server->WithFirmware([&](Firmware &fw) { fw.SetCommandHandler(&resend); });
	Queue(Pattern(16, 0));
	Fault(c.fault);
	uint8_t buf[16] = {};
	// The write case sends the zeroed buf; the queued bulk-in data matters only to the read case.
	const DWORD n = c.write ? dev.Write(buf, 16, true) : dev.Read(buf, 16, true);
	EXPECT_EQ(n, 16u);
	EXPECT_EQ(dev.LastError(), ERROR_SUCCESS);
	EXPECT_EQ(Stats().clearHalts, 1u);
	EXPECT_FALSE(server->WithFirmware([&](Firmware &fw) { return fw.IsHalted(c.endpoint); }));
	EXPECT_EQ(Stats().opens, 1u); // a stall is no disconnection

	// A transfer that stalls again after the reset is not tried a third time.
	Fault((std::string(c.fault) + " count=2").c_str());
	EXPECT_EQ(c.write ? dev.Write(buf, 16, true) : dev.Read(buf, 16, true), 0u);
	EXPECT_EQ(dev.LastError(), ERROR_GEN_FAILURE);
	EXPECT_EQ(Stats().clearHalts, 2u);
	server->WithFirmware([](Firmware &fw) { fw.SetCommandHandler(nullptr); });
}

INSTANTIATE_TEST_SUITE_P(Pipes, StallRecoveryTest,
			 ::testing::Values(StallCase { "Read", "bulkin stall", false, emu::kEpBulkIn },
					   StallCase { "Write", "bulkout stall", true, emu::kEpBulkOut }),
			 [](const auto &info) { return std::string(info.param.name); });

// A hang never completes. The 50 ms time-out ends the call with WAIT_TIMEOUT and 0 bytes, and a
// time-out does not lead to a reopen.
TEST_F(UsbDeviceTest, HangEndsWithTimeoutAndNoBytesWithinTheTimeOut)
{
	ASSERT_TRUE(dev.Open());
	dev.SetTimeout(50);
	Fault("bulkin hang");
	uint8_t in[16];
	const auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(dev.Read(in, 16, true), 0u);
	const auto elapsed = std::chrono::steady_clock::now() - start;
	EXPECT_EQ(dev.LastError(), WAIT_TIMEOUT);
	// Bounded far below the default 10 s: the 50 ms time-out ended the
	// wait, not anything else.
	EXPECT_LT(elapsed, std::chrono::seconds(5));
	EXPECT_EQ(Stats().opens, 1u); // a time-out is not retried
}

// OpenAndFlush(true) opens the device, clears the halt on both pipes, drains everything queued
// (three units, 1024 + 1024 + 700 bytes), clears both pipes again, and leaves the default time-out
// set.
TEST_F(UsbDeviceTest, OpenAndFlushDrainsStaleData)
{
	dev.SetFlushLimits({ 100, 20 });
	for (size_t n : { 1024, 1024, 700 })
		Queue(Pattern(n, 0xEE));
	ASSERT_TRUE(dev.OpenAndFlush(true));
	EXPECT_TRUE(dev.IsOpen());
	// Whatever time-out the drain uses, the device is left on the default afterwards.
	EXPECT_EQ(dev.Timeout(), kDefaultDeviceTimeoutMs);
	EXPECT_EQ(Stats().clearHalts, 4u); // both pipes before and after
	EXPECT_EQ(server->WithFirmware([](Firmware &fw) { return fw.BulkInBytesQueued(); }), 0u);
	// What comes now is the new session's.
	Queue(Pattern(5, 1));
	uint8_t in[16];
	EXPECT_EQ(dev.Read(in, 16, false), 5u);
}

// The drain reads and drops each queued unit, including the zero-length one, until a read gets
// nothing, and then restores the caller's 1234 ms time-out.
TEST_F(UsbDeviceTest, DrainDropsEveryUnitAndStopsWhenNothingComes)
{
	ASSERT_TRUE(dev.Open());
	dev.SetTimeout(1234);
	Queue(Pattern(300, 1));
	Queue({});
	Queue(Pattern(50, 2));
	EXPECT_TRUE(dev.DrainBulkIn({ 5, 5, 10, 1024 }));
	EXPECT_EQ(server->WithFirmware([](Firmware &fw) { return fw.BulkInUnits(); }), 0u);
	EXPECT_EQ(Stats().bulkIns, 3u) << "the zero-length unit is dropped like the others";
	EXPECT_EQ(dev.Timeout(), 1234u);
	// With data that never ends, bulkIns goes from 3 to 13: under these limits the drain gives up
	// after ten more reads and returns false, but still restores the time-out.
	Fault("bulkin endless");
	EXPECT_FALSE(dev.DrainBulkIn({ 5, 5, 10, 1024 }));
	EXPECT_EQ(Stats().bulkIns, 13u);
	EXPECT_EQ(dev.Timeout(), 1234u);
}

// With limits {20, 20} and data that never ends, the drain gives up after 20 reads. OpenAndFlush
// then closes the device again (one close) and returns false.
TEST_F(UsbDeviceTest, OpenAndFlushGivesUpOnEndlessData)
{
	dev.SetFlushLimits({ 20, 20 });
	Fault("bulkin endless");
	EXPECT_FALSE(dev.OpenAndFlush(true));
	EXPECT_FALSE(dev.IsOpen());
	EXPECT_EQ(dev.Timeout(), kDefaultDeviceTimeoutMs);
	EXPECT_EQ(Stats().bulkIns, 20u);
	EXPECT_EQ(Stats().closes, 1u);
}

// Without the flush flag the device is only opened: no pipe is cleared and the stale 8 bytes stay
// queued.
TEST_F(UsbDeviceTest, OpenAndFlushWithoutFlushOrDevice)
{
	Queue(Pattern(8, 0));
	EXPECT_TRUE(dev.OpenAndFlush(false));
	EXPECT_EQ(Stats().clearHalts, 0u);
	EXPECT_EQ(server->WithFirmware([](Firmware &fw) { return fw.BulkInBytesQueued(); }), 8u);
	dev.Close();

	// A path that names no emulator fails to open with ERROR_FILE_NOT_FOUND and keeps the default
	// time-out.
	CUSBDevice missing;
	missing.SetUniqueName(u"\\\\?\\usbemu#vid_2f71&pid_7100#NOSUCH#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
	EXPECT_FALSE(missing.OpenAndFlush(true));
	EXPECT_EQ(missing.LastError(), ERROR_FILE_NOT_FOUND);
	EXPECT_EQ(missing.Timeout(), kDefaultDeviceTimeoutMs);
}

// Setting a different name while the device is open closes the old device and opens the new one;
// setting the same name, or any name while closed, opens nothing.
TEST_F(UsbDeviceTest, UniqueNameChangeReopensUnderTheNewName)
{
	emu::EmulatorServer other(emu::test::Options(dir, "EMU0002"));
	ASSERT_TRUE(other.Start());
	auto otherOpens = [&] { return other.WithFirmware([](Firmware &fw) { return fw.Stats().opens; }); };

	ASSERT_TRUE(dev.Open());
	dev.SetUniqueName(path); // the same name: nothing happens
	EXPECT_EQ(Stats().opens, 1u);
	EXPECT_EQ(Stats().closes, 0u);

	dev.SetUniqueName(*ToUtf16(other.DevicePath()));
	EXPECT_TRUE(dev.IsOpen());
	EXPECT_EQ(Stats().closes, 1u);
	EXPECT_EQ(otherOpens(), 1u);
	// The detected IDs come from the newly opened emulator, which uses the default options and so
	// has the same IDs as the first.
	EXPECT_EQ(dev.DetectedVendorId(), 0x2F71u);
	EXPECT_EQ(dev.DetectedProductId(), 0x7100u);

	// While closed a new name is only stored.
	dev.Close();
	dev.SetUniqueName(path);
	EXPECT_FALSE(dev.IsOpen());
	EXPECT_EQ(Stats().opens, 1u);
}

// The 24-byte request block of the vendor control transfer.
std::vector<uint8_t> RequestBlock(uint32_t length, uint8_t request = 0x04, uint8_t type = 0x40)
{
	// Bytes 4 to 7 hold the length in little-endian order: 12 gives 0C 00 00 00, and 0x10000 gives
	// 00 00 01 00. The other bytes stay zero unless set below.
	std::vector<uint8_t> b(kUsbRequestBlockSize, 0);
	for (int i = 0; i < 4; ++i)
		b[4 + i] = uint8_t(length >> (8 * i));
	// Bytes 8-15 would hold a pointer to the data: deliberately junk,
	// the device must use the output buffer.
	for (int i = 8; i < 16; ++i)
		b[i] = 0xAB;
	// Byte 20 carries the request code and byte 21 the request type, which the bad-request cases
	// keep at their defaults.
	b[20] = request;
	b[21] = type;
	return b;
}

// The 12-byte output buffer is what reaches the firmware as its current command; it goes out as
// one command.
TEST_F(UsbDeviceTest, VendorRequestCarriesTheCommandBlock)
{
	ASSERT_TRUE(dev.Open());
	uint8_t cdb[12] = { 0xA8, 0, 0, 0x00, 0x99, 0, 0, 0, 0x10, 0, 0, 0 };
	const auto block = RequestBlock(12);
	DWORD returned = 0xFFFF;
	EXPECT_TRUE(dev.DeviceIoControl(IOCTL_SEND_USB_REQUEST, block.data(), DWORD(block.size()), cdb, sizeof(cdb),
					&returned, false));
	const auto seen = server->WithFirmware([](Firmware &fw) {
		const auto c = fw.CurrentCommand();
		return std::vector<uint8_t>(c.begin(), c.end());
	});
	EXPECT_EQ(seen, std::vector<uint8_t>(cdb, cdb + 12));
	EXPECT_EQ(Stats().commands, 1u);
}

struct IoctlCase {
	const char *name;
	DWORD code;
	std::vector<uint8_t> in;
	DWORD outSize;
	DWORD error;
};

void PrintTo(const IoctlCase &c, std::ostream *os)
{
	*os << c.name;
}

class BadIoctlTest : public UsbDeviceTest, public ::testing::WithParamInterface<IoctlCase>
{
};

// Each malformed request is rejected before any control transfer (controls stays 0). Even with the
// retry flag set, the device is not reopened, and the returned count is reset from 77 to 0.
TEST_P(BadIoctlTest, FailsWithoutTouchingTheDevice)
{
	ASSERT_TRUE(dev.Open());
	const IoctlCase &c = GetParam();
	uint8_t out[64] = {};
	DWORD returned = 77;
	EXPECT_FALSE(dev.DeviceIoControl(c.code, c.in.empty() ? nullptr : c.in.data(), DWORD(c.in.size()),
					 c.outSize ? out : nullptr, c.outSize, &returned, true));
	EXPECT_EQ(dev.LastError(), c.error);
	EXPECT_EQ(returned, 0u);
	EXPECT_EQ(Stats().controls, 0u);
	EXPECT_EQ(Stats().opens, 1u);
}

// Cases: a block one byte short of 24; a length of 13 bytes for a 12-byte buffer; a length of
// 0x10000, over 16 bits even with a 64-byte buffer; a reset of pipe 7, which the driver does not
// know; a cancel with no pipe given; and an unknown control code.
INSTANTIATE_TEST_SUITE_P(
	Requests, BadIoctlTest,
	::testing::Values(IoctlCase { "ShortBlock", IOCTL_SEND_USB_REQUEST, std::vector<uint8_t>(23, 0), 12,
				      ERROR_INVALID_PARAMETER },
			  IoctlCase { "LengthBeyondBuffer", IOCTL_SEND_USB_REQUEST, RequestBlock(13), 12,
				      ERROR_INVALID_PARAMETER },
			  IoctlCase { "LengthBeyond16Bits", IOCTL_SEND_USB_REQUEST, RequestBlock(0x10000), 64,
				      ERROR_INVALID_PARAMETER },
			  IoctlCase {
				  "ResetUnknownPipe", IOCTL_RESET_PIPE, { 7, 0, 0, 0 }, 0, ERROR_INVALID_PARAMETER },
			  IoctlCase { "CancelNoPipe", IOCTL_CANCEL_IO, {}, 0, ERROR_INVALID_PARAMETER },
			  IoctlCase { "UnknownCode", 0x80002000, {}, 0, ERROR_INVALID_FUNCTION }),
	[](const auto &info) { return std::string(info.param.name); });

// The first wait returns the queued 16-byte interrupt report as is. The second finds none queued,
// so it blocks until it is cancelled.
TEST_F(UsbDeviceTest, DeviceEventWaitReadsTheInterruptReportAndCanBeCancelled)
{
	ASSERT_TRUE(dev.Open());
	server->WithFirmware([](Firmware &fw) {
		const uint8_t report[16] = { 0x81, 2, 0, 0, 0, 0, 5 };
		fw.QueueInterrupt(report);
	});
	uint8_t event[16] = {};
	DWORD returned = 0;
	EXPECT_TRUE(dev.DeviceIoControl(IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, event, 16, &returned, false));
	EXPECT_EQ(returned, 16u);
	EXPECT_EQ(event[6], 5);

	// `done` is atomic because the main thread polls it while the waiter thread sets it.
	std::atomic<bool> done { false };
	bool ok = true;
	std::thread waiter([&] {
		ok = dev.DeviceIoControl(IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, event, 16, &returned, false);
		done = true;
	});
	// Cancel aborts only a wait in progress, so repeat until it has hit one.
	while (!done) {
		dev.CancelTransfer();
		std::this_thread::yield();
	}
	waiter.join();
	EXPECT_FALSE(ok);
	EXPECT_EQ(dev.LastError(), ERROR_OPERATION_ABORTED);
}

TEST_F(UsbDeviceTest, StopEndsAWaitWithoutTimeOutWhateverTheTiming)
{
	// The button thread's shape: open, then wait for events until stopped.
	std::atomic<bool> stop { false };
	DWORD lastError = 0;
	CUSBDevice events;
	events.SetUniqueName(path);
	ASSERT_TRUE(events.Open());
	// With an INFINITE time-out nothing but the stop can end the wait, so the test shows the stop
	// alone ended it.
	events.SetTimeout(INFINITE);
	std::thread waiter([&] {
		uint8_t event[16];
		DWORD returned = 0;
		while (!stop.load())
			if (!events.DeviceIoControl(IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, event, 16, &returned,
						    false))
				break;
		lastError = events.LastError();
	});
	// Whether this comes before the wait starts or while it blocks, the
	// wait ends (the flag is left alone, so only the stop can end it).
	events.StopTransfers();
	waiter.join();
	EXPECT_EQ(lastError, ERROR_OPERATION_ABORTED);
	// After Close and Open the stop no longer applies: a 10 ms wait now ends with WAIT_TIMEOUT,
	// not as aborted, and a null returned-count pointer is accepted.
	events.Close();
	// After a close the handle works again.
	ASSERT_TRUE(events.Open());
	events.SetTimeout(10);
	uint8_t event[16];
	EXPECT_FALSE(events.DeviceIoControl(IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, event, 16, nullptr, false));
	EXPECT_EQ(events.LastError(), WAIT_TIMEOUT);
}

// An unopened device fails with ERROR_INVALID_HANDLE, and the retry flag does not make it try to
// open the device.
TEST_F(UsbDeviceTest, ClosedOrUnknownDevice)
{
	uint8_t in[8];
	EXPECT_EQ(dev.Read(in, 8, true), 0u);
	EXPECT_EQ(dev.LastError(), ERROR_INVALID_HANDLE);
	EXPECT_EQ(Stats().opens, 0u); // an unopened handle is not "recovered"

	CUSBDevice junk;
	junk.SetUniqueName(u"not a device path");
	EXPECT_FALSE(junk.Open());
	EXPECT_EQ(junk.LastError(), ERROR_FILE_NOT_FOUND);
	junk.Close(); // harmless
}

// Log lines of one recovery, as a user's trace would show them.
class RecordingLog : public diag::CLogInterface
{
public:
	// Guarded by the mutex because log lines may arrive from more than one thread; each is stored
	// as "log name: text" in UTF-8.
	void Write(uint32_t, uint32_t, uint32_t, const char16_t *, const char16_t *logName,
		   const char16_t *text) override
	{
		std::lock_guard lock(m_lock);
		lines.push_back(diag::U8(logName) + ": " + diag::U8(text));
	}
	std::mutex m_lock;
	std::vector<std::string> lines;
};

TEST_F(UsbDeviceTest, RecoveryIsLogged)
{
	// Raises the "USB Device" log level and installs the recorder, and restores both once the read
	// is done so other tests log nothing here.
	auto log = std::make_shared<RecordingLog>();
	diag::LevelTableEntry(u"USB Device").store(7);
	diag::ModuleLogSlot().Set(log);
	ASSERT_TRUE(dev.Open());
	Queue(Pattern(4, 0));
	Fault("bulkin notconnected");
	uint8_t in[4];
	dev.Read(in, 4, true);
	diag::ModuleLogSlot().Reset();
	diag::LevelTableEntry(u"USB Device").store(0);

	const std::vector<std::string> expected = {
		"USB Device: Device Read failed, GetLastError = 0x0000048F",
		"USB Device: IoErrorOccurred Entered",
		"USB Device: Attempting recovery from possible device disconnection",
		"USB Device: Recovered from device disconnection",
		"USB Device: IoErrorOccurred Exit [TRUE]",
		"USB Device: Device Read Exit. Bytes Read 4",
	};
	// `at` moves forward only on a match, so the expected lines must appear in this order with any
	// other lines in between. The failure message names the first expected line that was not
	// found.
	size_t at = 0;
	for (const auto &line : log->lines)
		if (at < expected.size() && line == expected[at])
			++at;
	EXPECT_EQ(at, expected.size()) << "missing: " << (at < expected.size() ? expected[at] : "");
}

} // namespace
} // namespace m71k::lld
