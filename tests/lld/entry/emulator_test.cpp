// The driver against the in-process scanner emulator, through the entry
// points with the production layers: the open-lock-settings-unlock-close
// slice, the information document, counters, buttons, device events,
// cross-process exclusion and concurrent opens.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/lld/emu_driver_fixture.h"

extern char **environ;

namespace m71k::lld {
namespace {

using test::Call;
using test::CallU32;
using test::Result;

// A helper process (lld_test_helper) with its stdin and stdout on pipes.
struct Helper {
	pid_t pid = -1;
	int toChild = -1;
	int fromChild = -1;

	explicit Helper(std::vector<std::string> args)
	{
		int in[2], out[2];
		if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
			return;
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_adddup2(&fa, in[0], 0);
		posix_spawn_file_actions_adddup2(&fa, out[1], 1);
		args.insert(args.begin(), LLD_TEST_HELPER);
		std::vector<char *> argv;
		for (auto &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		if (posix_spawn(&pid, LLD_TEST_HELPER, &fa, nullptr, argv.data(), environ) != 0)
			pid = -1;
		posix_spawn_file_actions_destroy(&fa);
		close(in[0]);
		close(out[1]);
		toChild = in[1];
		fromChild = out[0];
	}
	~Helper()
	{
		if (toChild >= 0)
			close(toChild);
		if (fromChild >= 0)
			close(fromChild);
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
	}
	// The next line the helper prints, or "" on EOF or after 30 s.
	std::string ReadLine()
	{
		std::string line;
		char c;
		pollfd p { fromChild, POLLIN, 0 };
		while (poll(&p, 1, 30000) > 0 && read(fromChild, &c, 1) == 1 && c != '\n')
			line.push_back(c);
		return line;
	}
	// Exit status, or -signal.
	int Wait()
	{
		int status = 0;
		waitpid(pid, &status, 0);
		pid = -1;
		return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
	}
};

using EmulatorTest = test::EmulatorDriverTest;

TEST_F(EmulatorTest, OpenLockSettingsUnlockClose)
{
	const Result list = Call(nullptr, LLD_CC_GET_SCANNERS);
	EXPECT_EQ(list.ret, 1);
	EXPECT_NE(list.out.find(u"<![CDATA[" + m_path + u"]]>"), std::u16string::npos) << ToUtf8Lossy(list.out);

	void *h = Open();
	EXPECT_EQ(Lock(h, 0), 0u);
	const Result status = Call(h, LLD_CC_GET_STATUS, {}, nullptr, 0, 4);
	EXPECT_EQ(status.code, 0u);
	EXPECT_EQ(status.outBuf[0], 2); // the feeder may be empty: still locked

	const Result supported = Call(h, LLD_CC_GET_SUPPORTED);
	EXPECT_EQ(supported.code, 0u);
	EXPECT_EQ(supported.out.rfind(u"<Scanner", 0), 0u) << ToUtf8Lossy(supported.out.substr(0, 80));
	const Result current = Call(h, LLD_CC_GET_CURRENT);
	EXPECT_EQ(current.code, 0u);
	ASSERT_FALSE(current.out.empty());
	const Result set = Call(h, LLD_CC_SET_CURRENT, current.out);
	EXPECT_TRUE(set.code == 0 || set.code == kLldAdjusted) << set.code;

	const Result info = Call(h, LLD_CC_GET_INFO);
	EXPECT_EQ(info.code, 0u);
	EXPECT_NE(info.out.find(u"<ProductName><![CDATA[Kovan M71k Scanner]]></ProductName>"), std::u16string::npos);

	EXPECT_EQ(Call(h, LLD_CC_UNLOCK).code, 0u);
	EXPECT_EQ(Call(h, LLD_CC_GET_STATUS, {}, nullptr, 0, 4).outBuf[0], 1);
	Close(h);
	EXPECT_EQ(Call(h, LLD_CC_GET_CURRENT).code, 0xFFFFFFFFu);
}

TEST_F(EmulatorTest, InformationDocumentOfTheBuiltInProfile)
{
	void *h = Open();
	const Result info = Call(h, LLD_CC_GET_INFO);
	ASSERT_EQ(info.code, 0u);
	EXPECT_EQ(info.out, u"<LYNScanner>\r\n"
			    u"\t<ProductName><![CDATA[Kovan M71k Scanner]]></ProductName>\r\n"
			    u"\t<VendorName><![CDATA[Kovan Incorporated]]></VendorName>\r\n"
			    u"\t<ModelID><![CDATA[7100]]></ModelID>\r\n"
			    u"\t<VendorID><![CDATA[2F71]]></VendorID>\r\n"
			    u"\t<ScannerModel><![CDATA[M71k]]></ScannerModel>\r\n"
			    u"\t<SerialNumber><![CDATA[EMU0001]]></SerialNumber>\r\n"
			    u"\t<FirmwareVersion><![CDATA[1.00]]></FirmwareVersion>\r\n"
			    u"\t<DriverVersion><![CDATA[1, 0, 0, 0]]></DriverVersion>\r\n"
			    u"\t<TWAINDSVersion><![CDATA[X, X, X, X]]></TWAINDSVersion>\r\n"
			    u"\t<DateOfManufacture><![CDATA[2026 06 15]]></DateOfManufacture>\r\n"
			    u"\t<DateOfFirstScan><![CDATA[0000 00 00]]></DateOfFirstScan>\r\n"
			    u"\t<PowerSaveTimeout>15</PowerSaveTimeout>\r\n"
			    u"\t<PadScanCount>0</PadScanCount>\r\n"
			    u"\t<RollerScanCount>0</RollerScanCount>\r\n"
			    u"\t<ADFCount>0</ADFCount>\r\n"
			    u"\t<ADFSimplexCount>0</ADFSimplexCount>\r\n"
			    u"\t<ADFDuplexCount>0</ADFDuplexCount>\r\n"
			    u"\t<ADFMultifeedCount>0</ADFMultifeedCount>\r\n"
			    u"\t<ADFJamCount>0</ADFJamCount>\r\n"
			    u"\t<CleanCounter>0</CleanCounter>\r\n"
			    u"\t<FlatbedScanCount>0</FlatbedScanCount>\r\n"
			    u"\t<ReverseRollerCount>0</ReverseRollerCount>\r\n"
			    u"\t<PickupRollerCount>0</PickupRollerCount>\r\n"
			    u"\t<FrictionRollerCount>0</FrictionRollerCount>\r\n"
			    u"\t<CanUpdateFirmware>0</CanUpdateFirmware>\r\n"
			    u"\t<DefaultFirmwareVersion><![CDATA[0.12]]></DefaultFirmwareVersion>\r\n"
			    u"</LYNScanner>\r\n");
}

// Another process changes a counter after this one cached the NVRAM record
// (between two of its opens: a process holds the device exclusively while
// it has it open): the reset must not write the stale value back.
TEST_F(EmulatorTest, CounterResetZeroesOneCounterAndKeepsTheOthersLive)
{
	void *h = Open();
	ASSERT_EQ(Lock(h, 0), 0u);
	EXPECT_EQ(CallU32(h, LLD_CC_RESET_SCANNER_COUNTER, 7, u"/LYNScanner/RollerScanCount"), 0u);
	EXPECT_EQ(CallU32(h, LLD_CC_RESET_SCANNER_COUNTER, 9, u"/LYNScanner/ADFJamCount"), 0u);
	ASSERT_EQ(Call(h, LLD_CC_UNLOCK).code, 0u);
	Close(h);

	Helper other({ "counter", m_emu->DevicePath(), "ADFMultifeedCount", "4" });
	ASSERT_EQ(other.Wait(), 0);
	ASSERT_EQ(NvramCounter("multifeed"), 4);

	h = Open();
	ASSERT_EQ(Lock(h, 1000), 0u);
	EXPECT_EQ(CallU32(h, LLD_CC_RESET_SCANNER_COUNTER, 0, u"/LYNScanner/RollerScanCount"), 0u);
	EXPECT_EQ(NvramCounter("roller"), 0);
	EXPECT_EQ(NvramCounter("jam"), 9);
	EXPECT_EQ(NvramCounter("multifeed"), 4);
}

TEST_F(EmulatorTest, ButtonEventsBecomeTheButtonsDocument)
{
	void *h = Open();
	ASSERT_EQ(Lock(h, 0), 0u);
	ASSERT_EQ(Emu("interrupt 82020300000004000000000000000000").rfind("OK", 0), 0u);
	std::u16string doc;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while ((doc = Call(h, LLD_CC_POLL_BUTTONS).out) == u"<Buttons>\r\n</Buttons>" &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::yield();
	EXPECT_EQ(doc, u"<Buttons>\r\n"
		       u"<Button ID=\"2\">\r\n<Event Function=\"4\">Short</Event>\r\n"
		       u"<XPath><![CDATA[/Scanner/Buttons/List/Item[@ID=\"Button2\"]]]></XPath>\r\n</Button>\r\n"
		       u"<Button ID=\"3\">\r\n<Event Function=\"4\">Short</Event>\r\n"
		       u"<XPath><![CDATA[/Scanner/Buttons/List/Item[@ID=\"Button3\"]]]></XPath>\r\n</Button>\r\n"
		       u"</Buttons>");

	ASSERT_EQ(Emu("interrupt C1020000000001000000000000000000").rfind("OK", 0), 0u);
	uint32_t state = 0;
	const std::u16string button2 = u"/Scanner/Buttons/List/Item[@ID=\"Button2\"]";
	while (state == 0 && std::chrono::steady_clock::now() < deadline) {
		const Result r = Call(h, LLD_CC_POLL_BUTTON, button2, nullptr, 0, 4);
		ASSERT_EQ(r.code, 0u);
		std::memcpy(&state, r.outBuf, 4);
	}
	EXPECT_EQ(state, 2u); // long
}

TEST_F(EmulatorTest, CalibrationRunsToComplete)
{
	void *h = Open();
	ASSERT_EQ(Lock(h, 0), 0u);
	Emu("calibration-steps 3");
	const Result start = Call(h, LLD_CC_START_CALIBRATION);
	ASSERT_EQ(start.code, 0u);
	uint32_t code = 0, last = 0;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	do {
		const Result r = Call(h, LLD_CC_GET_CALIBRATION_STATUS, {}, "x", 1, 4);
		ASSERT_EQ(r.code, 0u);
		std::memcpy(&code, r.outBuf, 4);
		EXPECT_GE(code, last);
		last = code;
	} while ((code == 2 || code == 4) && std::chrono::steady_clock::now() < deadline);
	EXPECT_EQ(code, 5u);
}

// A calibration cut short (here by a progress read the scanner refused)
// leaves nothing behind: the next one starts the scanner's calibration
// again and ends complete only when the scanner says it has finished.
TEST_F(EmulatorTest, ACalibrationAfterAFailedOneRunsOnTheScanner)
{
	void *h = Open();
	ASSERT_EQ(Lock(h, 0), 0u);
	Emu("calibration-steps 3");
	ASSERT_EQ(Emu("cmdfault check key=4 asc=0x44 ascq=0 opcode=0xA8 type=0x6D nth=2").rfind("OK", 0), 0u);
	auto run = [&] {
		if (Call(h, LLD_CC_START_CALIBRATION).code != 0)
			return 0xFFFFFFFFu;
		uint32_t code = 0;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		do {
			const Result r = Call(h, LLD_CC_GET_CALIBRATION_STATUS, {}, "x", 1, 4);
			std::memcpy(&code, r.outBuf, 4);
		} while ((code == 2 || code == 4) && std::chrono::steady_clock::now() < deadline);
		return code;
	};
	EXPECT_EQ(run(), 6u);
	Emu("log clear");
	EXPECT_EQ(run(), 5u);
	// The second run: the start of a calibration, then its three steps.
	std::vector<std::string> calibration;
	const std::string log = Emu("log");
	for (size_t p = 0; (p = log.find("cdb=", p)) != std::string::npos; p += 4) {
		const std::string cdb = log.substr(p + 4, 24);
		if (cdb.substr(6, 4) == "0060" || cdb.substr(6, 4) == "006D")
			calibration.push_back(cdb.substr(0, 2) + ":" + cdb.substr(6, 4));
	}
	EXPECT_EQ(calibration, (std::vector<std::string> { "AA:0060", "A8:006D", "A8:006D", "A8:006D" })) << log;
}

// A long-lived holder of the scanner survives a reply that came too late:
// the next commands get their own answers, not the late one.
TEST_F(EmulatorTest, OneHandleSurvivesATimeOutAndKeepsGettingItsOwnAnswers)
{
	SessionTimeouts t;
	t.command = 300;
	t.longCommand = 300;
	t.threadWait = 3000;
	SetTimeoutOverrideForTest(&t);
	void *h = Open();
	ASSERT_EQ(Lock(h, 0), 0u);
	const Result info = Call(h, LLD_CC_GET_INFO);
	ASSERT_EQ(info.code, 0u);
	Emu("button 1 function=6");
	ASSERT_EQ(Emu("fault bulkin timeout opcode=0xA8 type=0x69").rfind("OK", 0), 0u);
	EXPECT_EQ(Call(h, LLD_CC_GET_INFO).code, kLldTimeout);

	EXPECT_EQ(Call(h, LLD_CC_GET_INFO).out, info.out);
	const Result segment =
		Call(h, LLD_CC_GET_INDICATOR, u"/Scanner/Indicators/List/Item[@ID=\"Segment1\"]", nullptr, 0, 4);
	EXPECT_EQ(segment.code, 0u);
	EXPECT_EQ(segment.outBuf[0], 6);
	const Result status = Call(h, LLD_CC_GET_STATUS, {}, nullptr, 0, 4);
	EXPECT_EQ(status.code, 0u);
	EXPECT_EQ(status.outBuf[0], 2);
	EXPECT_EQ(m_emu->WithFirmware([](emu::Firmware &fw) { return fw.BulkInUnits(); }), 0u);
}

// A scanner that was just powered on or reset refuses its first command
// with a unit attention: opening it still works, wherever on the open path
// the attention falls.
TEST_F(EmulatorTest, OpeningAFreshlyResetScanner)
{
	for (const char *match : { "nth=1", "opcode=0xE2", "opcode=0xA8 type=0x69" }) {
		SCOPED_TRACE(match);
		ModuleState::Get().ResetForTest();
		ASSERT_EQ(Emu(std::string("cmdfault check key=6 asc=0x29 ascq=0 ") + match).rfind("OK", 0), 0u);
		void *h = Open();
		const Result info = Call(h, LLD_CC_GET_INFO);
		EXPECT_EQ(info.code, 0u);
		EXPECT_NE(info.out.find(u"<SerialNumber><![CDATA[EMU0001]]></SerialNumber>"), std::u16string::npos);
		Close(h);
		Emu("cmdfaults-clear");
	}
}

TEST_F(EmulatorTest, DeviceEventEndsADelayedTransferAndTheNextCallReconnects)
{
	void *h = Open();
	ASSERT_EQ(Lock(h, 0), 0u);
	ASSERT_EQ(Emu("fault bulkin hang").rfind("OK", 0), 0u);
	Result stalled;
	std::thread reader([&] { stalled = Call(h, LLD_CC_GET_INFO); });
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (Emu("status").find("hung=1") == std::string::npos && std::chrono::steady_clock::now() < deadline)
		std::this_thread::yield();
	EXPECT_EQ(CallU32(h, LLD_CC_SESSION_STATE_CHANGED, 0x8000), 0u);
	reader.join();
	EXPECT_EQ(stalled.code, kLldCannotConnect);
	Emu("clear-faults");
	const Result again = Call(h, LLD_CC_GET_INFO);
	EXPECT_EQ(again.code, 0u);
}

TEST_F(EmulatorTest, ReadsAJobThroughThePipeline)
{
	void *h = Open();
	ASSERT_EQ(Lock(h, 0), 0u);
	ASSERT_EQ(Emu("sheets 1 simplex lines=64").rfind("OK", 0), 0u) << Emu("help");
	std::vector<uint8_t> buffer(1 << 20);
	uint64_t total = 0;
	uint32_t boundary = 0;
	for (int blocks = 0; blocks < 1000 && boundary != 6; ++blocks) {
		size_t size = buffer.size();
		BSTR meta = nullptr;
		const int64_t ok = Read(h, buffer.data(), &size, &meta, &boundary);
		const std::u16string doc(U16View(meta));
		SysFreeString(meta);
		ASSERT_EQ(ok, 1) << ToUtf8Lossy(doc);
		total += size;
	}
	EXPECT_EQ(boundary, 6u);
	EXPECT_GT(total, 0u);
	EXPECT_EQ(Call(h, LLD_CC_GET_STATUS, {}, nullptr, 0, 4).outBuf[0], 2);
}

// The window of a job comes from the current settings and the scanner as
// the driver knows it after open: the first job after open scans with the
// same window as a job after the same settings were set again.
TEST_F(EmulatorTest, TheFirstJobScansWithTheWindowOfTheCurrentSettings)
{
	void *h = Open();
	ASSERT_EQ(Lock(h, 0), 0u);
	auto jobWindow = [&] {
		ReadJob(h);
		const std::string state = Emu("state");
		const size_t p = state.find("window=");
		return state.substr(p, state.find('\n', p) - p);
	};
	const std::string first = jobWindow();
	const Result current = Call(h, LLD_CC_GET_CURRENT);
	ASSERT_EQ(current.code, 0u);
	const Result set = Call(h, LLD_CC_SET_CURRENT, current.out);
	ASSERT_TRUE(set.code == 0 || set.code == kLldAdjusted) << set.code;
	EXPECT_EQ(jobWindow(), first);
}

// ---- other processes ----

// A process holds the device while it has it open, as a claimed USB
// interface is held: another process's open is refused as busy, with its
// reason, until the holder closes or dies.
// Whether the holder is locked in a job or idle between two operations,
// the scanner is in use, never "cannot connect".
TEST_F(EmulatorTest, AnotherProcessHoldingTheScannerIsBusyUntilItDies)
{
	for (const char *mode : { "hold", "open" }) {
		SCOPED_TRACE(mode);
		Helper holder({ mode, m_emu->DevicePath() });
		ASSERT_EQ(holder.ReadLine(), std::string(mode) == "hold" ? "locked" : "opened");

		const Result refused = Call(nullptr, LLD_CC_OPEN_DEVICE, m_path, nullptr, 0, 8);
		EXPECT_EQ(refused.ret, 0);
		EXPECT_EQ(refused.code, kLldInUse);

		kill(holder.pid, SIGKILL);
		EXPECT_EQ(holder.Wait(), -SIGKILL);
		// The kernel freed what the helper held.
		void *h = Open();
		EXPECT_EQ(Lock(h, 50), 0u);
		Close(h);
	}
}

TEST_F(EmulatorTest, TheButtonThreadRunsInTheProcessThatHasTheScanner)
{
	void *h = Open();
	ASSERT_TRUE(ModuleState::Get().buttonThread);
	{
		Helper refused({ "buttons", m_emu->DevicePath() });
		EXPECT_EQ(refused.Wait(), 1) << "a second process opened a scanner this one holds";
	}
	Close(h);
	Helper helper({ "buttons", m_emu->DevicePath() });
	EXPECT_EQ(helper.ReadLine(), "1");
	EXPECT_EQ(helper.Wait(), 0);
}

TEST_F(EmulatorTest, ConcurrentOpensAndClosesOfThreeHandles)
{
	std::atomic<bool> stop { false };
	std::atomic<int> cycles { 0 };
	std::vector<std::thread> threads;
	for (int i = 0; i < 3; ++i)
		threads.emplace_back([&] {
			while (!stop) {
				Result r = Call(nullptr, LLD_CC_OPEN_DEVICE, m_path, nullptr, 0, 8);
				if (r.ret != 1)
					continue;
				uint64_t h;
				std::memcpy(&h, r.outBuf, 8);
				CallU32(reinterpret_cast<void *>(h), LLD_CC_SESSION_STATE_CHANGED, 0x4112);
				Call(reinterpret_cast<void *>(h), LLD_CC_GET_INFO);
				EXPECT_EQ(Call(reinterpret_cast<void *>(h), LLD_CC_CLOSE_DEVICE).ret, 1);
				++cycles;
			}
		});
	std::this_thread::sleep_for(std::chrono::seconds(5));
	stop = true;
	for (auto &t : threads)
		t.join();
	EXPECT_GT(cycles.load(), 0);
	std::lock_guard<std::mutex> lock(ModuleState::Get().lock);
	EXPECT_EQ(ModuleState::Get().openCount, 0);
	EXPECT_FALSE(ModuleState::Get().buttonThread);
}

} // namespace
} // namespace m71k::lld
