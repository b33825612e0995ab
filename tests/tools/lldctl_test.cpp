// m71k-lldctl as people and scripts run it: a separate process over the
// real driver library, against an in-process emulator.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emulator/server/emulator_server.h"
#include "tests/support/testenv.h"

// Passed to posix_spawn so the tool inherits this environment, including the M71K_* folders and
// the M71K_EMU_DIR that SetUp sets.
extern char **environ;

namespace m71k {
namespace {

struct ToolRun {
	// Stays -1 when the tool did not exit normally.
	int status = -1;
	std::string out, err;
};

// args is taken by value because argv needs mutable char pointers. The tool's path is added as
// argv[0].
ToolRun RunTool(std::vector<std::string> args)
{
	int out[2], err[2];
	// Close-on-exec keeps every pipe end out of the tool except the copies dup2 places on 1 and 2.
	EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
	EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, out[1], 1);
	posix_spawn_file_actions_adddup2(&fa, err[1], 2);
	args.insert(args.begin(), M71K_LLDCTL);
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t pid = -1;
	ToolRun r;
	EXPECT_EQ(posix_spawn(&pid, M71K_LLDCTL, &fa, nullptr, argv.data(), environ), 0);
	posix_spawn_file_actions_destroy(&fa);
	// The parent must drop its write ends, or reads never reach end-of-file and the loop waits for
	// the poll timeout.
	close(out[1]);
	close(err[1]);
	pollfd fds[2] = { { out[0], POLLIN, 0 }, { err[0], POLLIN, 0 } };
	std::string *sinks[2] = { &r.out, &r.err };
	int open = 2;
	// Draining both pipes together keeps the tool from blocking on a full stderr while stdout is
	// read. The loop stops when both streams end, or after 30 s with no activity.
	while (open > 0 && poll(fds, 2, 30000) > 0) {
		for (int i = 0; i < 2; ++i) {
			// POLLHUP is included so end-of-file is noticed. A closed slot holds -1, which poll
			// ignores.
			if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
				continue;
			char buf[4096];
			const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
			if (n > 0) {
				sinks[i]->append(buf, static_cast<size_t>(n));
			} else {
				close(fds[i].fd);
				fds[i].fd = -1;
				--open;
			}
		}
	}
	int status = 0;
	waitpid(pid, &status, 0);
	r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return r;
}

class LldctlTest : public ::testing::Test
{
protected:
	// present: the emulator sets the scanner's presence event, as a HAL
	// service would.
	explicit LldctlTest(bool present = true) : m_present(present) {}

	void SetUp() override
	{
		// Each test gets its own emulator folder, exported so the spawned tool finds the same
		// emulator.
		m_dir = test::MakeTempDir("emu");
		setenv("M71K_EMU_DIR", m_dir.c_str(), 1);
		emu::EmulatorOptions o;
		o.dir = m_dir;
		o.serial = "CTL0001";
		o.present = m_present;
		o.engineFactory = emu::BuiltInEngine(o);
		m_emu = std::make_unique<emu::EmulatorServer>(o);
		std::string error;
		// A failed start ends the test before the body runs.
		ASSERT_TRUE(m_emu->Start(&error)) << error;
	}

	const bool m_present;
	std::string m_dir;
	std::unique_ptr<emu::EmulatorServer> m_emu;
};

// Same fixture, but the emulator does not set the presence event.
class LldctlWithoutService : public LldctlTest
{
protected:
	LldctlWithoutService() : LldctlTest(false) {}
};

TEST(Lldctl, HelpAndUsageErrors)
{
	const ToolRun help = RunTool({ "--help" });
	EXPECT_EQ(help.status, 0);
	for (const char *word :
	     { "list", "info", "supported", "current", "buttons", "reset-counter", "--device", "--version" })
		EXPECT_NE(help.out.find(word), std::string::npos) << word;
	const ToolRun version = RunTool({ "--version" });
	EXPECT_EQ(version.status, 0);
	// rfind at position 0 checks only for the prefix.
	EXPECT_EQ(version.out.rfind("m71k-lldctl ", 0), 0u) << version.out;

	// Usage errors are 1, as in every program of the stack.
	struct Row {
		std::vector<std::string> args;
		int status;
	} rows[] = {
		{ {}, 1 },
		{ { "fly" }, 1 },
		{ { "--bogus", "list" }, 1 },
		{ { "reset-counter" }, 1 },
		{ { "reset-counter", "Clean]|//x" }, 1 },
		{ { "--count", "x", "buttons" }, 1 },
		{ { "--lib", "relative.so", "list" }, 3 },
	};
	for (const auto &r : rows)
		EXPECT_EQ(RunTool(r.args).status, r.status) << (r.args.empty() ? "" : r.args[0]);
}

TEST_F(LldctlTest, ListsInspectsAndResetsACounter)
{
	const ToolRun list = RunTool({ "list" });
	EXPECT_EQ(list.status, 0) << list.err;
	// The emulator's device path must appear as CDATA in the list output.
	EXPECT_NE(list.out.find("<![CDATA[" + m_emu->DevicePath() + "]]>"), std::string::npos) << list.out;

	const ToolRun info = RunTool({ "info", "--device", m_emu->DevicePath() });
	EXPECT_EQ(info.status, 0) << info.err;
	EXPECT_NE(info.out.find("<SerialNumber><![CDATA[CTL0001]]></SerialNumber>"), std::string::npos) << info.out;

	const ToolRun supported = RunTool({ "supported" });
	EXPECT_EQ(supported.status, 0) << supported.err;
	EXPECT_EQ(supported.out.rfind("<Scanner", 0), 0u);
	const ToolRun current = RunTool({ "current" });
	EXPECT_EQ(current.status, 0) << current.err;
	EXPECT_FALSE(current.out.empty());

	const ToolRun reset = RunTool({ "reset-counter", "RollerScanCount", "--value", "42" });
	EXPECT_EQ(reset.status, 0) << reset.err;
	EXPECT_EQ(reset.out, "RollerScanCount=42\n");
	// The emulator's nvram dump shows the counter the tool set: RollerScanCount 42 appears as
	// roller=42.
	EXPECT_NE(m_emu->Control("nvram").find("roller=42"), std::string::npos);
	// Resetting SerialNumber ends with 2, the same code as the missing scanner below.
	EXPECT_EQ(RunTool({ "reset-counter", "SerialNumber" }).status, 2);

	const ToolRun buttons = RunTool({ "buttons", "--count", "1" });
	EXPECT_EQ(buttons.status, 0) << buttons.err;
	// One button read yields an empty Buttons element: CRLF inside, the tool's own LF after.
	EXPECT_EQ(buttons.out, "<Buttons>\r\n</Buttons>\n");
}

TEST_F(LldctlTest, ReportsAMissingScanner)
{
	// A device path that differs from the emulator's CTL0001 device, so opening it fails.
	const ToolRun r = RunTool(
		{ "info", "--device", "\\\\?\\usbemu#vid_2f71&pid_7100#NONE#{6bdd1fc6-810f-11d0-bec7-08002be2092f}" });
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("cannot open"), std::string::npos) << r.err;
}

// With no HAL service, nobody sets an attached scanner's presence event and
// the driver would not open it: the tool stands in for the service for as
// long as it runs, as m71k-scan does.
TEST_F(LldctlWithoutService, OpensAnAttachedScanner)
{
	// Once picking the scanner by itself and once naming its path: both must reach the scanner.
	const std::vector<std::vector<std::string>> runs = { { "info" }, { "info", "--device", m_emu->DevicePath() } };
	for (const auto &args : runs) {
		const ToolRun r = RunTool(args);
		EXPECT_EQ(r.status, 0) << args.size() << " arguments: " << r.err;
		EXPECT_NE(r.out.find("<SerialNumber><![CDATA[CTL0001]]></SerialNumber>"), std::string::npos) << r.out;
	}
}

} // namespace
} // namespace m71k
