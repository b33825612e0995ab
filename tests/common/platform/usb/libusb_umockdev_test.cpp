// The real LibusbBackend against a mocked kernel: umockdev's preload
// library puts a device on a test bed and hands its usbfs ioctls to
// UsbfsMock, so libusb runs its whole Linux path (descriptors, claim, URB
// submit, reap and discard) as on hardware. Runs only under
// umockdev-wrapper; elsewhere every case skips and says why.
#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "common/platform/usb/libusb_backend.h"
#include "tests/common/platform/usb/usbfs_mock.h"

namespace m71k::usb {
namespace {

using namespace std::chrono_literals;
using test::UsbfsMock;

// Bound on anything the test waits for; reached only when the backend
// hangs (every wait below is a condition, not a pause).
constexpr auto kBound = 10s;
constexpr uint32_t kTransferBoundMs = 10000;

std::vector<uint8_t> Bytes(size_t n, uint8_t first)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = uint8_t(first + i);
	return v;
}

class LibusbMocked : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		std::string why;
		if (UsbfsMock::Available(why))
			s_mock = new UsbfsMock(); // before libusb first initialises
		else
			s_why = why;
	}
	static void TearDownTestSuite()
	{
		delete s_mock;
		s_mock = nullptr;
	}
	void SetUp() override
	{
		if (!s_mock)
			GTEST_SKIP() << "libusb backend under a mocked kernel skipped: " << s_why;
		s_mock->Reset();
		backend = std::make_unique<LibusbBackend>(*ParseDevicePath(s_mock->DevicePath()));
	}
	void TearDown() override
	{
		if (s_mock)
			s_mock->ReleaseSubmits();
		backend.reset();
	}
	UsbfsMock &Mock() { return *s_mock; }
	uint8_t BulkInEp() const { return s_mock->Config().bulkIn; }
	uint8_t BulkOutEp() const { return s_mock->Config().bulkOut; }
	uint8_t InterruptEp() const { return s_mock->Config().interruptIn; }

	// Runs a transfer on another thread, so the test can act while it is
	// in flight.
	template <class Fn> std::future<TransferResult> Start(Fn fn) { return std::async(std::launch::async, fn); }
	std::future<TransferResult> StartInterruptWait()
	{
		return Start([this] {
			uint8_t buf[8];
			return backend->InterruptIn(buf, sizeof(buf), kTransferBoundMs);
		});
	}
	static TransferResult Finish(std::future<TransferResult> &f)
	{
		if (f.wait_for(kBound + 5s) != std::future_status::ready) {
			ADD_FAILURE() << "the transfer did not end";
			std::abort(); // a hung transfer cannot be joined
		}
		return f.get();
	}

	std::unique_ptr<LibusbBackend> backend;

	static inline UsbfsMock *s_mock = nullptr;
	static inline std::string s_why;
};

TEST_F(LibusbMocked, OpenClaimsOnceForTheWholeProcess)
{
	ASSERT_EQ(backend->Open(), ERROR_SUCCESS);
	EXPECT_TRUE(backend->IsOpen());
	EXPECT_EQ(Mock().Claims(), 1);

	// The driver's session and its button thread each open the device.
	LibusbBackend second(*ParseDevicePath(Mock().DevicePath()));
	ASSERT_EQ(second.Open(), ERROR_SUCCESS);
	EXPECT_EQ(Mock().ClaimCalls(), 1);
	second.Close();
	EXPECT_EQ(Mock().Claims(), 1) << "closing one backend dropped the other's claim";
	backend->Close();
	EXPECT_FALSE(backend->IsOpen());
}

TEST_F(LibusbMocked, AClaimHeldByAnotherOpenFileIsBusy)
{
	// Another program holding the interface: its own usbfs file and claim.
	libusb_context *ctx = nullptr;
	ASSERT_EQ(libusb_init(&ctx), 0);
	libusb_device_handle *other =
		libusb_open_device_with_vid_pid(ctx, Mock().Config().vendorId, Mock().Config().productId);
	ASSERT_NE(other, nullptr);
	ASSERT_EQ(libusb_claim_interface(other, 0), 0);

	EXPECT_EQ(backend->Open(), ERROR_BUSY);
	EXPECT_FALSE(backend->IsOpen());

	libusb_release_interface(other, 0);
	libusb_close(other);
	libusb_exit(ctx);
	EXPECT_EQ(backend->Open(), ERROR_SUCCESS);
}

TEST_F(LibusbMocked, TransfersReachTheEndpointsTheDescriptorsName)
{
	ASSERT_EQ(backend->Open(), ERROR_SUCCESS);

	const auto out = Bytes(1000, 1);
	const TransferResult w = backend->BulkOut(out.data(), uint32_t(out.size()), kTransferBoundMs);
	EXPECT_EQ(w.error, ERROR_SUCCESS);
	EXPECT_EQ(w.bytes, out.size());
	EXPECT_EQ(Mock().TakeOut(BulkOutEp()), out);

	// A short unit ends a bulk-in early (success); a long one is read in
	// two transfers without losing a byte.
	struct InCase {
		size_t unit;
		uint32_t ask;
		std::vector<uint32_t> reads;
	};
	for (const InCase &c : { InCase { 100, 512, { 100 } }, InCase { 700, 512, { 512, 188 } } }) {
		const auto unit = Bytes(c.unit, 7);
		Mock().QueueIn(BulkInEp(), unit);
		std::vector<uint8_t> got;
		for (uint32_t expect : c.reads) {
			std::vector<uint8_t> buf(c.ask);
			const TransferResult r = backend->BulkIn(buf.data(), c.ask, kTransferBoundMs);
			ASSERT_EQ(r.error, ERROR_SUCCESS) << c.unit;
			ASSERT_EQ(r.bytes, expect) << c.unit;
			got.insert(got.end(), buf.begin(), buf.begin() + r.bytes);
		}
		EXPECT_EQ(got, unit) << c.unit;
	}

	// The command block goes out as a vendor control transfer; an answer
	// comes back through one in the other direction.
	const auto cdb = Bytes(12, 0xE0);
	std::vector<uint8_t> cdbCopy = cdb;
	const TransferResult c = backend->Control(ControlSetup { 0x40, 0x04, 0, 0, 12 }, cdbCopy.data(), 1000);
	EXPECT_EQ(c.error, ERROR_SUCCESS);
	EXPECT_EQ(c.bytes, 12u);
	Mock().QueueControlIn({ 0xAA, 0xBB, 0xCC });
	uint8_t answer[8] = {};
	const TransferResult ci = backend->Control(ControlSetup { 0xC0, 0x05, 1, 2, 8 }, answer, 1000);
	EXPECT_EQ(ci.error, ERROR_SUCCESS);
	EXPECT_EQ(ci.bytes, 3u);
	EXPECT_EQ(answer[2], 0xCC);
	const auto controls = Mock().Controls();
	ASSERT_EQ(controls.size(), 2u);
	EXPECT_EQ(controls[0].data, cdb);
	EXPECT_EQ(controls[1].bmRequestType, 0xC0);
	EXPECT_EQ(controls[1].wValue, 1);
	EXPECT_EQ(controls[1].wIndex, 2);

	Mock().QueueIn(InterruptEp(), { 0x01, 0x02 });
	uint8_t report[8];
	const TransferResult i = backend->InterruptIn(report, sizeof(report), kTransferBoundMs);
	EXPECT_EQ(i.error, ERROR_SUCCESS);
	EXPECT_EQ(i.bytes, 2u);
}

TEST_F(LibusbMocked, ATimeOutDropsWhatArrivedAndLeavesNothingForTheNextRead)
{
	ASSERT_EQ(backend->Open(), ERROR_SUCCESS);
	// The partial bytes go into the URB before the host can act on its
	// time-out: the submit is held until they are there.
	Mock().HoldSubmits(BulkInEp());
	auto pending = Start([&] {
		uint8_t buf[512];
		return backend->BulkIn(buf, sizeof(buf), 50);
	});
	ASSERT_TRUE(Mock().WaitPending(BulkInEp(), kBound));
	ASSERT_TRUE(Mock().SendPartial(BulkInEp(), Bytes(100, 0x40), kBound));
	Mock().ReleaseSubmits();
	const TransferResult r = Finish(pending);
	EXPECT_EQ(r.error, WAIT_TIMEOUT);
	EXPECT_EQ(r.bytes, 0u) << "a timed-out read reported part of its data";
	EXPECT_EQ(Mock().Discards(), 1) << "the timed-out URB was not taken back";

	Mock().QueueIn(BulkInEp(), Bytes(20, 0x90));
	uint8_t buf[512];
	const TransferResult next = backend->BulkIn(buf, sizeof(buf), kTransferBoundMs);
	ASSERT_EQ(next.error, ERROR_SUCCESS);
	ASSERT_EQ(next.bytes, 20u);
	EXPECT_EQ(buf[0], 0x90);
}

TEST_F(LibusbMocked, AStalledPipeFailsUntilItsHaltIsCleared)
{
	ASSERT_EQ(backend->Open(), ERROR_SUCCESS);
	struct Case {
		Pipe pipe;
		uint8_t endpoint;
	};
	for (const Case &c : { Case { Pipe::BulkIn, BulkInEp() }, Case { Pipe::BulkOut, BulkOutEp() } }) {
		uint8_t buf[64] = {};
		auto transfer = [&] {
			if (c.pipe == Pipe::BulkIn) {
				Mock().QueueIn(c.endpoint, Bytes(8, 1));
				return backend->BulkIn(buf, sizeof(buf), kTransferBoundMs);
			}
			return backend->BulkOut(buf, sizeof(buf), kTransferBoundMs);
		};
		Mock().Stall(c.endpoint);
		EXPECT_EQ(transfer().error, ERROR_GEN_FAILURE) << int(c.endpoint);
		EXPECT_EQ(transfer().error, ERROR_GEN_FAILURE) << "a halted endpoint answered";
		EXPECT_EQ(backend->ClearHalt(c.pipe), ERROR_SUCCESS);
		EXPECT_EQ(Mock().ClearedHalts().back(), c.endpoint);
		const TransferResult after = transfer();
		EXPECT_EQ(after.error, ERROR_SUCCESS) << int(c.endpoint);
		EXPECT_EQ(after.bytes, c.pipe == Pipe::BulkIn ? 8u : 64u);
		Mock().TakeOut(c.endpoint);
	}
}

TEST_F(LibusbMocked, UnplugDuringATransferEndsItAsNotConnected)
{
	ASSERT_EQ(backend->Open(), ERROR_SUCCESS);
	auto pending = Start([&] {
		uint8_t buf[512];
		return backend->BulkIn(buf, sizeof(buf), kTransferBoundMs);
	});
	ASSERT_TRUE(Mock().WaitPending(BulkInEp(), kBound));
	Mock().Unplug();
	EXPECT_EQ(Finish(pending).error, ERROR_DEVICE_NOT_CONNECTED);

	const uint8_t cmd[12] = {};
	EXPECT_EQ(backend->BulkOut(cmd, sizeof(cmd), kTransferBoundMs).error, ERROR_DEVICE_NOT_CONNECTED);
	backend->Close();
	EXPECT_NE(backend->Open(), ERROR_SUCCESS);
	EXPECT_FALSE(backend->IsOpen());
}

TEST_F(LibusbMocked, CancelEndsTheInterruptWait)
{
	ASSERT_EQ(backend->Open(), ERROR_SUCCESS);
	auto pending = StartInterruptWait();
	ASSERT_TRUE(Mock().WaitPending(InterruptEp(), kBound));
	backend->Cancel();
	EXPECT_EQ(Finish(pending).error, ERROR_OPERATION_ABORTED);
	EXPECT_TRUE(Mock().WaitIdle(InterruptEp(), kBound));

	// The wait after a cancel runs normally.
	Mock().QueueIn(InterruptEp(), { 0x05 });
	uint8_t buf[8];
	EXPECT_EQ(backend->InterruptIn(buf, sizeof(buf), kTransferBoundMs).error, ERROR_SUCCESS);
}

TEST_F(LibusbMocked, CancelWhileTheWaitIsBeingSubmittedIsNotLost)
{
	ASSERT_EQ(backend->Open(), ERROR_SUCCESS);
	Mock().HoldSubmits(InterruptEp());
	auto pending = StartInterruptWait();
	ASSERT_TRUE(Mock().WaitPending(InterruptEp(), kBound));
	backend->Cancel(); // the caller is still inside the submit
	Mock().ReleaseSubmits();
	EXPECT_EQ(Finish(pending).error, ERROR_OPERATION_ABORTED);
}

TEST_F(LibusbMocked, ShutdownEndsTheWaitAndRefusesLaterOnesUntilClosed)
{
	ASSERT_EQ(backend->Open(), ERROR_SUCCESS);
	auto pending = StartInterruptWait();
	ASSERT_TRUE(Mock().WaitPending(InterruptEp(), kBound));
	backend->Shutdown();
	EXPECT_EQ(Finish(pending).error, ERROR_OPERATION_ABORTED);
	uint8_t buf[8];
	EXPECT_EQ(backend->InterruptIn(buf, sizeof(buf), kTransferBoundMs).error, ERROR_OPERATION_ABORTED);
	backend->Close();
	ASSERT_EQ(backend->Open(), ERROR_SUCCESS);
	Mock().QueueIn(InterruptEp(), { 0x07 });
	EXPECT_EQ(backend->InterruptIn(buf, sizeof(buf), kTransferBoundMs).error, ERROR_SUCCESS);
}

} // namespace
} // namespace m71k::usb
