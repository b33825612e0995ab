// The emulator server's own behaviour: start-up checks, the control
// channel, the presence event, peer checks, and the two programs.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/platform/usb/emu_protocol.h"
#include "common/platform/xproc.h"
#include "emu_fixture.h"
#include "emulator/server/paced_wire.h"
#include "emulator/server/usb_connection.h"

namespace m71k::emu::test {
namespace {

// Adds nothing to EmulatorFixture; each test below gets a fresh emulator in its own temporary
// folder, with M71K_EMU_DIR pointing there and no command engine.
class ServerTest : public EmulatorFixture
{
};

// One control line, and the prefix that the last line of its answer must start with: either just
// "OK" or "ERR", or a longer start such as "OK plugged=1" that also pins the payload.
struct ControlCase {
	const char *command;
	const char *answerStart;
};

// gtest prints this for a failing parameter; the quotes make the empty command show as "" instead
// of nothing.
void PrintTo(const ControlCase &c, std::ostream *os)
{
	*os << '"' << c.command << '"';
}

// Each case gets its own fixture, so faults, queued bytes, clock and pace set by one case never
// carry over to the next.
class ControlCommandTest : public EmulatorFixture, public ::testing::WithParamInterface<ControlCase>
{
};

TEST_P(ControlCommandTest, AnswersOkOrErr)
{
	// An answer may run to several lines; the assertion on emptiness must come first, because the
	// rfind below would wrap around on an empty string.
	const std::string answer = server->Control(GetParam().command);
	ASSERT_FALSE(answer.empty());
	EXPECT_EQ(answer.back(), '\n');
	// The last line carries the verdict.
	const size_t lastStart = answer.rfind('\n', answer.size() - 2);
	// Searching from size()-2 skips the final newline and finds the one that ends the line before;
	// npos means a one-line answer. For example, "a=1\nOK\n" (size 7) finds '\n' at index 3, so
	// the last line is "OK\n".
	const std::string last = answer.substr(lastStart == std::string::npos ? 0 : lastStart + 1);
	// rfind(prefix, 0) looks only at position 0, so comparing it with 0 is a starts-with test.
	EXPECT_EQ(last.rfind(GetParam().answerStart, 0), 0u) << GetParam().command << " -> " << answer;
}

// The cases probe the parsers' edges. A fault with a non-numeric nth, or an unknown transfer
// point, is refused. "bulkin 01 02:03" counts three bytes across space and colon separators.
// "bulkin -" queues nothing and answers OK 0, while "0", "zz" and a bare "bulkin" are refused. A
// fresh clock reads 0 and answers its new time after an advance. Pace takes only a non-negative
// integer.
INSTANTIATE_TEST_SUITE_P(
	Commands, ControlCommandTest,
	::testing::Values(ControlCase { "help", "OK" }, ControlCase { "status", "OK plugged=1" },
			  ControlCase { "counters", "OK" },
			  ControlCase { "fault bulkin stall nth=2", "OK bulkin stall" },
			  ControlCase { "fault nowhere stall", "ERR unknown transfer point" },
			  ControlCase { "fault bulkin stall nth=x", "ERR" }, ControlCase { "faults", "OK" },
			  ControlCase { "clear-faults", "OK" }, ControlCase { "bulkin 01 02:03", "OK 3" },
			  ControlCase { "bulkin -", "OK 0" }, ControlCase { "bulkin 0", "ERR" },
			  ControlCase { "bulkin zz", "ERR" }, ControlCase { "bulkin", "ERR" },
			  ControlCase { "interrupt 8103", "OK 2" }, ControlCase { "stall bulkout", "OK" },
			  ControlCase { "stall sideways", "ERR" }, ControlCase { "clock", "OK 0" },
			  ControlCase { "clock advance 250", "OK 250" }, ControlCase { "clock advance -1", "ERR" },
			  ControlCase { "clock backwards 5", "ERR" }, ControlCase { "pace", "OK pace=0" },
			  ControlCase { "pace 4000000", "OK pace=4000000" }, ControlCase { "pace fast", "ERR" },
			  ControlCase { "pace -5", "ERR" }, ControlCase { "", "ERR" },
			  ControlCase { "frobnicate", "ERR unknown command" }));

// Control lines act on the same firmware the transport uses; WithFirmware runs the lambda against
// it and hands back the lambda's result.
TEST_F(ServerTest, ControlCommandsChangeTheFirmware)
{
	server->Control("bulkin 0a0b0c");
	server->Control("stall bulkout");
	server->Control("fault bulkin timeout nth=3");
	const auto state = server->WithFirmware([](Firmware &fw) {
		// All three reads are gathered in one WithFirmware call, so they describe a single moment.
		return std::make_tuple(fw.BulkInBytesQueued(), fw.IsHalted(kEpBulkOut), fw.Faults().size());
	});
	// The three bytes come from the hex "0a0b0c".
	EXPECT_EQ(std::get<0>(state), 3u);
	EXPECT_TRUE(std::get<1>(state));
	EXPECT_EQ(std::get<2>(state), 1u);
	// After unplug the control channel still answers, while the device socket file disappears;
	// replug creates it again.
	server->Control("unplug");
	EXPECT_NE(server->Control("status").find("plugged=0"), std::string::npos);
	struct stat st;
	EXPECT_NE(::lstat(server->SocketPath().c_str(), &st), 0); // gone with the device
	server->Control("replug");
	EXPECT_EQ(::lstat(server->SocketPath().c_str(), &st), 0);
}

// Returns a connected descriptor, or -1 after closing the socket, so a failed connect leaks
// nothing. snprintf truncates a path longer than sun_path rather than overrunning it.
int Connect(const std::string &path)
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

// Reads until the peer closes or a line starting with OK/ERR arrives.
std::string ReadAnswer(int fd)
{
	// Collects chunks until the last complete line is a verdict. Each wait is capped at 10 s, and
	// a timeout or close is appended as a marker so that callers can compare plain strings.
	std::string got;
	char buf[512];
	for (;;) {
		pollfd p { fd, POLLIN, 0 };
		if (::poll(&p, 1, 10000) <= 0)
			return got + "<timeout>";
		const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
		if (n <= 0)
			return got + "<closed>";
		got.append(buf, size_t(n));
		// got is never empty here because n > 0. With one byte, size()-2 wraps and rfind searches
		// the whole string, which still gives the right start.
		const size_t nl = got.rfind('\n', got.size() - 2);
		const std::string last = got.substr(nl == std::string::npos ? 0 : nl + 1);
		// The trailing-newline check stops a verdict split across two reads from ending the read
		// early.
		if (got.back() == '\n' && (last.rfind("OK", 0) == 0 || last.rfind("ERR", 0) == 0))
			return got;
	}
}

// Both lines go out in one send, and the first ends in CRLF. The two answers may come back in one
// read or two, because ReadAnswer stops at the first verdict; hence the second read when "plugged"
// has not been seen yet.
TEST_F(ServerTest, ControlSocketTakesLinesAndDropsOverlongOnes)
{
	const int fd = Connect(server->ControlPath());
	ASSERT_GE(fd, 0);
	const std::string two = "bulkin 01\r\nstatus\n";
	ASSERT_EQ(::send(fd, two.data(), two.size(), MSG_NOSIGNAL), ssize_t(two.size()));
	std::string answer = ReadAnswer(fd);
	if (answer.find("plugged") == std::string::npos)
		answer += ReadAnswer(fd);
	// "OK 1" is bulkin's count of the one byte it queued, and the status that follows must report
	// it as bulkin-bytes=1.
	EXPECT_NE(answer.find("OK 1\n"), std::string::npos) << answer;
	EXPECT_NE(answer.find("bulkin-bytes=1"), std::string::npos) << answer;

	// 8192 bytes with no newline; the server has to close this connection rather than answer it.
	const std::string flood(8192, 'x');
	::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
	EXPECT_EQ(ReadAnswer(fd), "<closed>");
	::close(fd);
	// The server still serves others.
	EXPECT_EQ(server->Control("status").rfind("OK", 0), 0u);
}

// Refused serials are: empty, one with a space, path parts ("../up", "x/y") and a 36-character
// one. Each error text must mention "serial".
TEST_F(ServerTest, StartRefusesBadSerialsAndBusyOrForeignSockets)
{
	for (const char *serial : { "", "has space", "../up", "x/y", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789" }) {
		EmulatorServer s(Options(dir, serial));
		std::string error;
		EXPECT_FALSE(s.Start(&error)) << serial;
		EXPECT_NE(error.find("serial"), std::string::npos) << error;
	}
	// Same instance twice in one folder.
	EmulatorServer twin(Options(dir));
	std::string error;
	// The fixture's server already holds the default serial in this folder.
	EXPECT_FALSE(twin.Start(&error));
	EXPECT_NE(error.find("another emulator"), std::string::npos) << error;
	// A regular file where a socket belongs is left alone.
	m71k::test::WriteFile(dir + "/2f71-7100-FILE1.ctl", "keep me");
	// Socket paths take the form <dir>/2f71-7100-<serial>.ctl (or .sock); Start must fail without
	// deleting the regular file found there.
	EmulatorServer blocked(Options(dir, "FILE1"));
	EXPECT_FALSE(blocked.Start(&error));
	EXPECT_EQ(m71k::test::ReadFile(dir + "/2f71-7100-FILE1.ctl"), "keep me");
}

TEST_F(ServerTest, LeftoverSocketOfADeadInstanceIsReplaced)
{
	const std::string path = server->SocketPath();
	const std::string serial = "EMU0002";
	{
		// A socket file nobody listens on any more.
		const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
		sockaddr_un addr {};
		addr.sun_family = AF_UNIX;
		std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/2f71-7100-%s.sock", dir.c_str(),
			      serial.c_str());
		// bind creates the socket file; closing it without listening leaves a path that nobody
		// answers on.
		ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
		::close(fd);
	}
	// A second instance with that serial must take the stale path over, and a backend must then
	// open it.
	EmulatorServer second(Options(dir, serial));
	std::string error;
	EXPECT_TRUE(second.Start(&error)) << error;
	EXPECT_EQ(Backend(serial)->Open(), ERROR_SUCCESS);
}

// With present set, the server publishes a named event built from the vendor id, product id and
// serial, ending in "_ON".
TEST_F(ServerTest, PresenceEventFollowsThePlugState)
{
	EmulatorOptions o = Options(dir, "PRES1");
	o.present = true;
	auto s = std::make_unique<EmulatorServer>(o);
	ASSERT_TRUE(s->Start());
	const std::string name = s->PresenceEventName();
	EXPECT_EQ(name, "Global\\LYN_VID_2F71_PID_7100#PRES1_ON");
	// The event is opened afresh on each call, so nullopt shows that the event no longer exists at
	// all, which is the state expected once the server is destroyed.
	auto signalled = [&]() -> std::optional<bool> {
		xproc::Event ev;
		if (xproc::Event::Open(name, ev) != ERROR_SUCCESS)
			return std::nullopt;
		return ev.IsSignalled();
	};
	EXPECT_EQ(signalled(), std::optional<bool>(true));
	s->Unplug();
	EXPECT_EQ(signalled(), std::optional<bool>(false));
	s->Replug();
	EXPECT_EQ(signalled(), std::optional<bool>(true));
	s.reset();
	EXPECT_EQ(signalled(), std::nullopt);
}

TEST_F(ServerTest, SocketsRefusePeersOfAnotherUser)
{
	// Only root can change its uid in the child.
	if (::geteuid() != 0)
		GTEST_SKIP() << "needs root to connect as another user";
	// Let the other user reach the sockets, so only the peer check stands.
	::chmod(m71k::test::TempRoot().c_str(), 0711);
	::chmod(dir.c_str(), 0777);
	::chmod(server->ControlPath().c_str(), 0666);
	::chmod(server->SocketPath().c_str(), 0666);
	const std::string ctl = server->ControlPath();
	// setgid must come before setuid, because after giving up root the process may no longer
	// change its group. Exit codes 10, 11 and 12 tell which step failed; 0 means the server closed
	// the connection without answering.
	const pid_t child = m71k::test::ForkChild([&] {
		if (::setgid(65534) != 0 || ::setuid(65534) != 0)
			return 10;
		const int fd = Connect(ctl);
		if (fd < 0)
			return 11;
		::send(fd, "status\n", 7, MSG_NOSIGNAL);
		return ReadAnswer(fd) == "<closed>" ? 0 : 12;
	});
	EXPECT_EQ(m71k::test::WaitChild(child), 0);
}

// ---------------------------------------------------------------- programs

std::string RunCapture(const std::string &command, int *status)
{
	// popen runs the command through the shell, so the callers' 2>/dev/null works. The status is
	// -1 when the child ends by a signal, and is left as the caller set it if popen fails.
	std::string out;
	FILE *p = ::popen(command.c_str(), "r");
	if (!p)
		return out;
	char buf[4096];
	size_t n;
	while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	const int rc = ::pclose(p);
	*status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
	return out;
}

// The paced wire at 1 MB/s: a 100 kB transfer is 100 ms of scanning, and
// the device scans at most 512 KiB (524.288 ms) ahead of the host.
TEST(PacedWire, AHostThatKeepsUpLosesNothingAndAnIdleDeviceGainsOnlyItsBuffer)
{
	using std::chrono::microseconds;
	constexpr uint64_t kRate = 1000000, kBlock = 100000;
	// 20 blocks: 2 s of scanning, the first 524.288 ms of it done ahead.
	constexpr microseconds kTwentyBlocks(2000000 - 524288);
	// Moving t0 an hour past the clock's zero keeps t0 − 10 s well after that zero.
	const auto t0 = PaceClock::time_point {} + std::chrono::hours(1);
	const struct {
		const char *what;
		microseconds idleFirst; // the device waits this long for the job
		microseconds hostGap;	// between a transfer's end and the next request
	} rows[] = {
		{ "back to back", microseconds(0), microseconds(0) },
		// Gaps the buffer covers cost nothing.
		{ "gaps within the buffer", microseconds(0), microseconds(30000) },
		// An idle device has scanned ahead no more than its buffer holds.
		{ "after a long idle", microseconds(10000000), microseconds(0) },
	};
	for (const auto &row : rows) {
		PacedWire wire;
		// This first call starts the job at t0 − idleFirst, with one block, before the host's
		// twenty requests.
		wire.Due(kBlock, t0 - row.idleFirst, kRate);
		PaceClock::time_point asked = t0, due;
		for (int i = 0; i < 20; i++) {
			due = wire.Due(kBlock, asked, kRate);
			// Data can never be due before the host asked for them.
			EXPECT_GE(due, asked) << row.what;
			// The next request comes hostGap after this transfer's data.
			asked = due + row.hostGap;
		}
		const auto lastDue = std::chrono::duration_cast<microseconds>(due - t0);
		// The idle row expects 2,000,000 − 524,288 = 1,475,712 µs after t0, and the other two rows
		// expect 100 ms (one block at kRate) more. The gaps row matching back to back shows that
		// 30 ms gaps cost nothing.
		EXPECT_EQ(lastDue, row.idleFirst.count() ? kTwentyBlocks : kTwentyBlocks + microseconds(100000))
			<< row.what;
	}
}

// The time the emulator spends making up a block's image is its own, not
// the device's: the wire counts from the host's request.
TEST(PacedWire, TheWireCountsFromTheRequestNotFromTheImagesMaking)
{
	// A fake port that records when Submit ran and the start point Pace was given. The busy wait
	// makes Submit end at least one clock tick after it began.
	struct Port final : UsbDevicePort {
		PaceClock::time_point submitted {}, asked {};
		TransferResult Submit(const TransferRequest &req, std::span<uint8_t> in) override
		{
			if (req.kind != TransferKind::BulkIn)
				return {};
			submitted = PaceClock::now();
			// Making the image takes time: at least one tick of the clock.
			while (PaceClock::now() == submitted) {
			}
			return { UsbStatus::Ok, static_cast<uint32_t>(in.size()) };
		}
		bool MayClaim(pid_t) const override { return true; }
		std::optional<PaceClock::time_point> Pace(uint64_t, PaceClock::time_point from) override
		{
			asked = from;
			// No pacing delay, so the transfer completes at once.
			return std::nullopt;
		}
	} port;
	int fds[2];
	// Non-blocking, and driven by calling OnEvents by hand instead of an event loop; fds[1] plays
	// the client.
	ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
	// The own pid as peer, with MayClaim always true, lets the Open succeed.
	UsbConnection connection(fds[0], ::getpid(), port);
	using namespace usb::emuproto;
	// The Open has to come first; the bulk-in asks for 64 bytes from endpoint 0x81.
	const RequestHeader open { kRequestMagic, 1, uint8_t(Op::Open), 0, 0, 0, 0, 0, 0, 0 };
	const RequestHeader bulkIn { kRequestMagic, 2, uint8_t(Op::BulkIn), 0x81, 0, 0, 0, 0, 64, 0 };
	for (const RequestHeader &h : { open, bulkIn }) {
		ASSERT_EQ(::write(fds[1], &h, sizeof(h)), ssize_t(sizeof(h)));
		connection.OnEvents(POLLIN);
	}
	// Proves that Submit actually ran before the two times are compared.
	ASSERT_NE(port.submitted, PaceClock::time_point {});
	EXPECT_LE(port.asked, port.submitted);
	::close(fds[1]);
}

// Every option must appear somewhere in the help. Every control command must start a line in both
// programs' help, hence the "\n" prefix.
TEST(Programs, HelpDescribesEveryOptionAndCommand)
{
	const char *commands[] = { "help",	   "status", "counters",  "unplug", "replug", "fault", "faults",
				   "clear-faults", "bulkin", "interrupt", "stall",  "clock",  "pace" };
	int status = -1;
	const std::string emu = RunCapture(std::string(M71K_EMU_PROGRAM) + " --help", &status);
	EXPECT_EQ(status, 0);
	for (const char *option : { "--dir", "--serial", "--profile", "--present", "--pace", "--vendor", "--product",
				    "--version", "--help" })
		EXPECT_NE(emu.find(option), std::string::npos) << option;
	const std::string ctl = RunCapture(std::string(M71K_EMUCTL_PROGRAM) + " --help", &status);
	EXPECT_EQ(status, 0);
	for (const char *option : { "--dir", "--serial", "--socket", "--version", "--help" })
		EXPECT_NE(ctl.find(option), std::string::npos) << option;
	for (const char *program : { M71K_EMU_PROGRAM, M71K_EMUCTL_PROGRAM }) {
		const std::string version = RunCapture(std::string(program) + " --version", &status);
		EXPECT_EQ(status, 0) << program;
		EXPECT_EQ(version.rfind("m71k-", 0), 0u) << program << ": " << version;
	}
	for (const char *c : commands) {
		EXPECT_NE(emu.find(std::string("\n") + c), std::string::npos) << c;
		EXPECT_NE(ctl.find(std::string("\n") + c), std::string::npos) << c;
	}
	// Usage errors (an unknown option, a pace that is not an integer such as "1e6") exit 2. A
	// serial that Start refuses exits 1.
	RunCapture(std::string(M71K_EMU_PROGRAM) + " --bogus 2>/dev/null", &status);
	EXPECT_EQ(status, 2);
	RunCapture(std::string(M71K_EMU_PROGRAM) + " --pace 1e6 --dir /tmp 2>/dev/null", &status);
	EXPECT_EQ(status, 2);
	RunCapture(std::string(M71K_EMU_PROGRAM) + " --serial 'a b' --dir /tmp 2>/dev/null", &status);
	EXPECT_EQ(status, 1);
}

TEST(Programs, EmulatorProcessServesUntilTerminated)
{
	const std::string dir = m71k::test::MakeTempDir("emuproc");
	int out[2];
	ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
	const pid_t pid = ::fork();
	ASSERT_GE(pid, 0);
	// dup2 leaves FD_CLOEXEC off the new descriptor 1, so the pipe survives exec as stdout while
	// the original ends close.
	if (pid == 0) {
		::dup2(out[1], 1);
		::execl(M71K_EMU_PROGRAM, M71K_EMU_PROGRAM, "--dir", dir.c_str(), "--serial", "PROC1", "--pace",
			"5000000", nullptr);
		::_exit(127);
	}
	::close(out[1]);
	// The device path on standard output says the sockets are ready.
	std::string line;
	char c;
	// The parent closed its write end first, so a child that dies before printing gives EOF
	// instead of a hang.
	while (::read(out[0], &c, 1) == 1 && c != '\n')
		line.push_back(c);
	::close(out[0]);
	EXPECT_EQ(line, "\\\\?\\usbemu#vid_2f71&pid_7100#PROC1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");

	int status = -1;
	const std::string base = std::string(M71K_EMUCTL_PROGRAM) + " --dir " + dir + " ";
	// emuctl finds the sole instance from --dir alone. The pace it reports is the one given on the
	// emulator's command line.
	EXPECT_EQ(RunCapture(base + "status", &status).rfind("OK plugged=1", 0), 0u);
	EXPECT_EQ(status, 0);
	EXPECT_EQ(RunCapture(base + "pace", &status), "OK pace=5000000\n");
	// An unknown command exits 1; a serial with no instance in the folder exits 2.
	RunCapture(base + "nonsense", &status);
	EXPECT_EQ(status, 1);
	RunCapture(base + "--serial OTHER status 2>/dev/null", &status);
	EXPECT_EQ(status, 2);

	::kill(pid, SIGTERM);
	int ws = 0;
	ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
	EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
	struct stat st;
	EXPECT_NE(::lstat((dir + "/2f71-7100-PROC1.sock").c_str(), &st), 0);
	EXPECT_NE(::lstat((dir + "/2f71-7100-PROC1.ctl").c_str(), &st), 0);
}

} // namespace
} // namespace m71k::emu::test
