// The emulator client backend against an in-process emulator: transfers
// move the right bytes, faults come back as the Windows numbers the driver
// keys on, time-outs and cancels end waits, and a broken peer cannot wedge
// the server.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <numeric>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "emu_fixture.h"

namespace m71k::emu::test {
namespace {

using usb::ControlSetup;
using usb::Pipe;

// Deterministic bytes for comparison. The i>>8 term shifts the pattern every 256 bytes, where i*7
// alone would repeat, so a block misplaced by a multiple of 256 is caught.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; ++i)
		v[i] = uint8_t(seed + i * 7 + (i >> 8));
	return v;
}

class TransportTest : public EmulatorFixture
{
};

TEST_F(TransportTest, TransfersMoveTheirBytes)
{
	auto b = Backend();
	ASSERT_EQ(b->Open(), ERROR_SUCCESS);
	EXPECT_EQ(Stats().opens, 1u);

	// Command block by the vendor request.
	uint8_t cdb[12] = { 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0 };
	// Only wLength is set, and c.bytes of 12 shows the whole block went out. Byte 10 reading 0x2C
	// in the firmware's current command shows it arrived in order.
	ControlSetup setup;
	setup.wLength = sizeof(cdb);
	const auto c = b->Control(setup, cdb, 1000);
	EXPECT_TRUE(c.Ok());
	EXPECT_EQ(c.bytes, 12u);
	const uint8_t seen = server->WithFirmware([](Firmware &fw) { return fw.CurrentCommand()[10]; });
	EXPECT_EQ(seen, 0x2C);

	const auto out = Pattern(3000, 1);
	const auto w = b->BulkOut(out.data(), uint32_t(out.size()), 1000);
	EXPECT_TRUE(w.Ok());
	EXPECT_EQ(w.bytes, 3000u);
	EXPECT_EQ(Stats().bulkOutBytes, 3000u);

	// A unit shorter than asked ends the transfer short.
	Queue(Pattern(100, 9));
	std::vector<uint8_t> in(512);
	// 512 bytes are asked for but 100 are queued, so only the first 100 are compared.
	const auto r = b->BulkIn(in.data(), uint32_t(in.size()), 1000);
	ASSERT_TRUE(r.Ok());
	ASSERT_EQ(r.bytes, 100u);
	in.resize(100);
	EXPECT_EQ(in, Pattern(100, 9));

	server->WithFirmware([](Firmware &fw) {
		const uint8_t report[16] = { 0x81, 3 };
		// Only two bytes are set, yet the read returns all 16 bytes of the report.
		fw.QueueInterrupt(report);
	});
	uint8_t report[16] = {};
	const auto i = b->InterruptIn(report, sizeof(report), 1000);
	EXPECT_EQ(i.bytes, 16u);
	EXPECT_EQ(report[0], 0x81);
	EXPECT_EQ(report[1], 3);

	b->Close();
	// After Close, a transfer fails with ERROR_INVALID_HANDLE without reaching the emulator.
	EXPECT_EQ(b->BulkIn(in.data(), 4, 10).error, ERROR_INVALID_HANDLE);
}

TEST_F(TransportTest, LargeUnitsArriveIntactAcrossTransfers)
{
	auto b = Backend();
	ASSERT_EQ(b->Open(), ERROR_SUCCESS);
	const auto unit = Pattern(600 * 1024, 3);
	Queue(unit);
	std::vector<uint8_t> got(unit.size());
	size_t done = 0;
	while (done < got.size()) {
		// 600 KiB read in 256 KiB requests takes at least three transfers (256 + 256 + 88 KiB).
		// Each transfer must make progress, or the loop would spin.
		const auto r = b->BulkIn(got.data() + done, 256 * 1024, 5000);
		ASSERT_TRUE(r.Ok());
		ASSERT_GT(r.bytes, 0u);
		done += r.bytes;
	}
	EXPECT_EQ(got, unit);
}

TEST_F(TransportTest, DataQueuedWhileATransferWaitsReachesIt)
{
	auto b = Backend();
	ASSERT_EQ(b->Open(), ERROR_SUCCESS);
	std::vector<uint8_t> in(64);
	usb::TransferResult r;
	// A 10 s limit leaves room for the data to be queued in either order relative to the wait.
	std::thread reader([&] { r = b->BulkIn(in.data(), 64, 10000); });
	// Whether the request is already waiting on the emulator or arrives
	// after the data, it gets them.
	Queue(Pattern(10, 5));
	reader.join();
	EXPECT_TRUE(r.Ok());
	EXPECT_EQ(r.bytes, 10u);
}

struct ErrorCase {
	const char *name;
	const char *fault;
	DWORD error;
};

void PrintTo(const ErrorCase &c, std::ostream *os)
{
	*os << c.name;
}

class TransportErrorTest : public EmulatorFixture, public ::testing::WithParamInterface<ErrorCase>
{
};

// Data are queued before the fault, so the error comes from the fault and not from an empty queue.
// 50 ms keeps the Timeout and Hang cases short, and no byte of the 32 may leak through.
TEST_P(TransportErrorTest, ReportsTheWindowsNumberWithNoBytes)
{
	auto b = Backend();
	ASSERT_EQ(b->Open(), ERROR_SUCCESS);
	Queue(Pattern(32, 0));
	Fault(GetParam().fault);
	std::vector<uint8_t> in(32);
	const auto r = b->BulkIn(in.data(), 32, 50);
	EXPECT_EQ(r.error, GetParam().error);
	EXPECT_EQ(r.bytes, 0u);
}

// Hang and Timeout both end as WAIT_TIMEOUT; notconnected and unplug both end as
// ERROR_DEVICE_NOT_CONNECTED.
INSTANTIATE_TEST_SUITE_P(Faults, TransportErrorTest,
			 ::testing::Values(ErrorCase { "Stall", "bulkin stall", ERROR_GEN_FAILURE },
					   ErrorCase { "Gone", "bulkin notconnected", ERROR_DEVICE_NOT_CONNECTED },
					   ErrorCase { "Timeout", "bulkin timeout", WAIT_TIMEOUT },
					   ErrorCase { "Hang", "bulkin hang", WAIT_TIMEOUT },
					   ErrorCase { "Unplug", "bulkin unplug", ERROR_DEVICE_NOT_CONNECTED }),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(TransportTest, ConnectionStaysUsableAfterATimeout)
{
	auto b = Backend();
	ASSERT_EQ(b->Open(), ERROR_SUCCESS);
	std::vector<uint8_t> in(16);
	// The queue is empty; the timed-out request must not take data that are queued afterwards.
	EXPECT_EQ(b->BulkIn(in.data(), 16, 20).error, WAIT_TIMEOUT);
	Queue(Pattern(16, 1));
	const auto r = b->BulkIn(in.data(), 16, 1000);
	EXPECT_TRUE(r.Ok());
	EXPECT_EQ(r.bytes, 16u);
}

TEST_F(TransportTest, StallHoldsUntilTheHaltIsCleared)
{
	auto b = Backend();
	ASSERT_EQ(b->Open(), ERROR_SUCCESS);
	Queue(Pattern(8, 1));
	Fault("bulkin stall");
	std::vector<uint8_t> in(8);
	// The stall persists: a second try fails the same way until ClearHalt.
	EXPECT_EQ(b->BulkIn(in.data(), 8, 100).error, ERROR_GEN_FAILURE);
	EXPECT_EQ(b->BulkIn(in.data(), 8, 100).error, ERROR_GEN_FAILURE);
	EXPECT_EQ(b->ClearHalt(Pipe::BulkIn), ERROR_SUCCESS);
	// The pipe reset dropped what was queued; new data flow normally.
	EXPECT_EQ(b->BulkIn(in.data(), 8, 50).error, WAIT_TIMEOUT);
	Queue(Pattern(8, 2));
	EXPECT_EQ(b->BulkIn(in.data(), 8, 1000).bytes, 8u);
	EXPECT_EQ(in, Pattern(8, 2));
}

TEST_F(TransportTest, ShutdownEndsAnEndlessWaitFromAnotherThread)
{
	auto b = Backend();
	ASSERT_EQ(b->Open(), ERROR_SUCCESS);
	uint8_t report[16];
	usb::TransferResult r;
	std::thread waiter([&] { r = b->InterruptIn(report, sizeof(report), INFINITE); });
	// Shutdown from another thread ends an INFINITE wait. It stays in force until Close, and a
	// reopen restores the normal time-out.
	b->Shutdown();
	waiter.join();
	EXPECT_EQ(r.error, ERROR_OPERATION_ABORTED);
	// Shut down until closed; a fresh open works normally.
	EXPECT_EQ(b->InterruptIn(report, sizeof(report), 10).error, ERROR_OPERATION_ABORTED);
	b->Close();
	ASSERT_EQ(b->Open(), ERROR_SUCCESS);
	EXPECT_EQ(b->InterruptIn(report, sizeof(report), 10).error, WAIT_TIMEOUT);
}

// The server counts the interrupt-in transfers waiting for an event at
// once: each waiting connection counts until an event or a cancel ends its
// wait.
TEST_F(TransportTest, InterruptWaitersAreCountedWhileTheyWait)
{
	auto waiters = [&] { return Stats().interruptWaiters; };
	// The count changes on the server's own thread, so it is polled with yields for up to 10 s.
	auto eventually = [&](uint64_t n) {
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (waiters() != n && std::chrono::steady_clock::now() < deadline)
			std::this_thread::yield();
		return waiters() == n;
	};
	auto a = Backend();
	auto b = Backend();
	ASSERT_EQ(a->Open(), ERROR_SUCCESS);
	ASSERT_EQ(b->Open(), ERROR_SUCCESS);
	uint8_t reportA[16], reportB[16];
	usb::TransferResult ra, rb;
	std::thread waitA([&] { ra = a->InterruptIn(reportA, sizeof(reportA), INFINITE); });
	ASSERT_TRUE(eventually(1));
	// B starts only once A is counted, so the maximum is exactly 2.
	std::thread waitB([&] { rb = b->InterruptIn(reportB, sizeof(reportB), INFINITE); });
	ASSERT_TRUE(eventually(2));
	a->Shutdown(); // a cancel ends A's wait
	waitA.join();
	EXPECT_EQ(ra.error, ERROR_OPERATION_ABORTED);
	EXPECT_TRUE(eventually(1));
	// The one 16-byte event goes to B, the only waiter left.
	server->WithFirmware([](Firmware &fw) { fw.QueueInterrupt(std::vector<uint8_t>(16, 0x81)); });
	waitB.join(); // an event ends B's
	EXPECT_TRUE(rb.Ok());
	EXPECT_TRUE(eventually(0));
	// A fresh wait counts again and Shutdown drops it; the maximum stays 2.
	std::thread waitAgain([&] { rb = b->InterruptIn(reportB, sizeof(reportB), INFINITE); });
	ASSERT_TRUE(eventually(1));
	b->Shutdown();
	waitAgain.join();
	EXPECT_TRUE(eventually(0));
	EXPECT_EQ(Stats().interruptWaitersMax, 2u);
	const std::string counters = server->Control("counters");
	EXPECT_NE(counters.find("interrupt-waiters=0\n"), std::string::npos) << counters;
	EXPECT_NE(counters.find("interrupt-waiters-max=2\n"), std::string::npos) << counters;
}

TEST_F(TransportTest, OpenFailures)
{
	// The second Open succeeding shows the refuse rule did not outlast its first hit.
	Fault("open refuse");
	auto b = Backend();
	EXPECT_EQ(b->Open(), ERROR_ACCESS_DENIED);
	EXPECT_FALSE(b->IsOpen());
	EXPECT_EQ(b->Open(), ERROR_SUCCESS);
	b->Close();

	// An unknown serial and an unplugged device both give ERROR_FILE_NOT_FOUND, and so does a
	// backend with no M71K_EMU_DIR to search.
	EXPECT_EQ(Backend("NOSUCH")->Open(), ERROR_FILE_NOT_FOUND);
	server->Unplug();
	EXPECT_EQ(b->Open(), ERROR_FILE_NOT_FOUND);
	server->Replug();
	EXPECT_EQ(b->Open(), ERROR_SUCCESS);
	::unsetenv("M71K_EMU_DIR");
	EXPECT_EQ(Backend()->Open(), ERROR_FILE_NOT_FOUND);
}

TEST_F(TransportTest, UnplugDropsOpenHandles)
{
	auto b = Backend();
	ASSERT_EQ(b->Open(), ERROR_SUCCESS);
	server->Unplug();
	std::vector<uint8_t> in(8);
	// An open handle stays dead across repeated transfers and even after replug, until it is
	// closed and reopened.
	EXPECT_EQ(b->BulkIn(in.data(), 8, 1000).error, ERROR_DEVICE_NOT_CONNECTED);
	EXPECT_EQ(b->BulkIn(in.data(), 8, 1000).error, ERROR_DEVICE_NOT_CONNECTED);
	server->Replug();
	b->Close();
	ASSERT_EQ(b->Open(), ERROR_SUCCESS);
	Queue(Pattern(8, 0));
	EXPECT_EQ(b->BulkIn(in.data(), 8, 1000).bytes, 8u);
}

// A bare socket for hand-built frames that bypass the backend.
int RawConnect(const std::string &path)
{
	const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
	if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
		::close(fd);
		return -1;
	}
	return fd;
}

TEST_F(TransportTest, MalformedFramesDropOnlyThatConnection)
{
	auto good = Backend();
	ASSERT_EQ(good->Open(), ERROR_SUCCESS);
	struct Bad {
		const char *name;
		usb::emuproto::RequestHeader h;
	};
	// A wrong magic, an unknown op (99), and a length one past kMaxTransfer; each goes on its own
	// connection, which the emulator must close.
	const Bad bad[] = {
		{ "magic", { 0x12345678, 1, 1, 0, 0, 0, 0, 0, 0, 0 } },
		{ "op", { usb::emuproto::kRequestMagic, 1, 99, 0, 0, 0, 0, 0, 0, 0 } },
		{ "length",
		  { usb::emuproto::kRequestMagic, 1, uint8_t(usb::emuproto::Op::BulkIn), 0x81, 0, 0, 0, 0,
		    usb::emuproto::kMaxTransfer + 1, 0 } },
	};
	for (const auto &c : bad) {
		const int fd = RawConnect(server->SocketPath());
		ASSERT_GE(fd, 0);
		ASSERT_EQ(::send(fd, &c.h, sizeof(c.h), MSG_NOSIGNAL), ssize_t(sizeof(c.h)));
		char byte;
		EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << c.name; // closed by the emulator
		::close(fd);
	}
	Queue(Pattern(4, 0));
	std::vector<uint8_t> in(4);
	// The backend's connection opened before the bad frames keeps working.
	EXPECT_EQ(good->BulkIn(in.data(), 4, 1000).bytes, 4u);
}

// emu_usb_probe in another process: it opens the device and prints the
// result; a holding probe keeps it open until its standard input closes.
class Probe
{
public:
	// Runs the probe with its stdin and stdout on pipes. The dup2 file actions give the child fds
	// 0 and 1, while the O_CLOEXEC originals close at exec. Without hold, the null in the third
	// argument slot ends argv there. If pipe2 fails, every descriptor stays -1 and Result returns
	// an empty string.
	Probe(const std::string &dir, bool hold)
	{
		int in[2], out[2];
		if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
			return;
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_adddup2(&fa, in[0], 0);
		posix_spawn_file_actions_adddup2(&fa, out[1], 1);
		std::string program = M71K_EMU_USB_PROBE, serial = "EMU0001", mode = "hold";
		std::string folder = dir;
		char *argv[] = { program.data(), folder.data(), serial.data(), hold ? mode.data() : nullptr, nullptr };
		if (::posix_spawn(&m_pid, program.c_str(), &fa, nullptr, argv, nullptr) != 0)
			m_pid = -1;
		posix_spawn_file_actions_destroy(&fa);
		::close(in[0]);
		::close(out[1]);
		m_toChild = in[1];
		m_fromChild = out[0];
	}
	// Release must come first: a holding probe exits only once its stdin closes, so waiting first
	// would block forever.
	~Probe()
	{
		Release();
		Wait();
	}
	// The open's result as the probe printed it.
	std::string Result()
	{
		std::string line;
		char c;
		while (::read(m_fromChild, &c, 1) == 1 && c != '\n')
			line.push_back(c);
		return line;
	}
	void Release()
	{
		if (m_toChild >= 0)
			::close(m_toChild);
		m_toChild = -1;
	}
	// Returns -1 when nothing was spawned or the child ended by a signal; m_pid is reset so that a
	// second call returns at once.
	int Wait()
	{
		if (m_pid < 0)
			return -1;
		int status = 0;
		::waitpid(m_pid, &status, 0);
		m_pid = -1;
		if (m_fromChild >= 0)
			::close(m_fromChild);
		m_fromChild = -1;
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

private:
	pid_t m_pid = -1;
	int m_toChild = -1;
	int m_fromChild = -1;
};

TEST_F(TransportTest, OneProcessAtATimeHoldsTheDeviceOpen)
{
	auto a = Backend();
	auto b = Backend();
	ASSERT_EQ(a->Open(), ERROR_SUCCESS);
	EXPECT_EQ(b->Open(), ERROR_SUCCESS) << "handles of one process share its claim";
	// Another process is refused with ERROR_BUSY while any handle of this one stays open.
	EXPECT_EQ(Probe(dir, false).Result(), std::to_string(ERROR_BUSY));
	a->Close();
	EXPECT_EQ(Probe(dir, false).Result(), std::to_string(ERROR_BUSY)) << "b still holds it";
	b->Close();

	Probe holder(dir, true);
	// "0" is the probe's printed success; after that, this process is the one refused.
	ASSERT_EQ(holder.Result(), "0");
	EXPECT_EQ(Backend()->Open(), ERROR_BUSY);
	// The control socket is no device handle: tests reach the instance
	// while another process holds it.
	const int ctl = RawConnect(server->ControlPath());
	ASSERT_GE(ctl, 0);
	ASSERT_EQ(::send(ctl, "status\n", 7, MSG_NOSIGNAL), 7);
	char answer[10] = {};
	// Only the first nine bytes of the status answer are awaited, with MSG_WAITALL.
	EXPECT_EQ(::recv(ctl, answer, 9, MSG_WAITALL), 9);
	EXPECT_EQ(std::string(answer), "OK plugge");
	::close(ctl);
	holder.Release();
	EXPECT_EQ(holder.Wait(), 0);

	// Once the holder has gone, this process may open it again.
	EXPECT_EQ(a->Open(), ERROR_SUCCESS);
	// The four opens are a, b, the holder and a's reopen; the busy attempts are not counted.
	EXPECT_EQ(Stats().opens, 4u) << "a busy open never reaches the device";
}

TEST_F(TransportTest, PacedDataArriveWholeAndACancelDoesNotLoseThem)
{
	auto b = Backend();
	ASSERT_EQ(b->Open(), ERROR_SUCCESS);
	ASSERT_EQ(server->Control("pace 50000000"), "OK pace=50000000\n");
	const auto unit = Pattern(200 * 1024, 4);
	Queue(unit);
	std::vector<uint8_t> got(unit.size());
	size_t done = 0;
	while (done < got.size()) {
		// At 50 MB/s the 200 KiB arrive whole across 64 KiB requests.
		const auto r = b->BulkIn(got.data() + done, 64 * 1024, 5000);
		ASSERT_TRUE(r.Ok());
		done += r.bytes;
	}
	EXPECT_EQ(got, unit);

	// At 100 bytes per second this transfer would take ten seconds: the
	// host's time-out cancels it, and it comes back with its data.
	ASSERT_EQ(server->Control("pace 100"), "OK pace=100\n");
	Queue(Pattern(1000, 5));
	std::vector<uint8_t> in(1000);
	// The 50 ms time-out cancels the transfer, yet it still returns Ok with all 1000 bytes.
	const auto r = b->BulkIn(in.data(), 1000, 50);
	EXPECT_TRUE(r.Ok());
	EXPECT_EQ(r.bytes, 1000u);
	EXPECT_EQ(in, Pattern(1000, 5));
}

TEST_F(TransportTest, TransfersBeforeOpenAreRefused)
{
	const int fd = RawConnect(server->SocketPath());
	ASSERT_GE(fd, 0);
	usb::emuproto::RequestHeader h {
		usb::emuproto::kRequestMagic, 7, uint8_t(usb::emuproto::Op::BulkIn), 0x81, 0, 0, 0, 0, 16, 0
	};
	ASSERT_EQ(::send(fd, &h, sizeof(h), MSG_NOSIGNAL), ssize_t(sizeof(h)));
	// The connection is answered rather than dropped: the completion carries the request's id 7,
	// ERROR_INVALID_HANDLE and no bytes.
	usb::emuproto::Completion c {};
	ASSERT_EQ(::recv(fd, &c, sizeof(c), MSG_WAITALL), ssize_t(sizeof(c)));
	EXPECT_EQ(c.id, 7u);
	EXPECT_EQ(c.result, ERROR_INVALID_HANDLE);
	EXPECT_EQ(c.length, 0u);
	::close(fd);
}

} // namespace
} // namespace m71k::emu::test
