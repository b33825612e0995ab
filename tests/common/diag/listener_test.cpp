// The listener with a real diag.conf and the recording emitter library:
// what reaches Emit, configuration changes, emitter changes and refusals.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/diag/diag.h"
#include "common/diag/functrace.h"
#include "common/diag/listener.h"
#include "common/platform/paths.h"
#include "common/platform/utf.h"
#include "tests/common/diag/test_emitter.h"
#include "tests/support/testenv.h"

namespace m71k::diag {
namespace {

using namespace std::chrono_literals;
// The upper bound for every wait on the listener's reading of diag.conf.
constexpr auto kDeadline = 2s;

const char kEmitterA[] = "libtest_emitter_a.so";
const char kEmitterB[] = "libtest_emitter_b.so";
const char kNoEmit[] = "libtest_noemit.so";
// The blocking library hangs while it is being loaded until the test releases it through pipes;
// see StopThatOverrunsLeavesTheThreadToEndOnItsOwn.
const char kBlocking[] = "libtest_blocking_emitter.so";

// Started with component M71kHAL, this class's level key and source name are "M71kHAL.HAL Service
// Module".
class CHalModule : public CLogState
{
public:
	CHalModule() : CLogState(u"HAL Service Module") {}

	void LogAll()
	{
		// The records' levels are 1 for errors and 4 for information. A mask of 5 keeps out the
		// warning, so warnings use bit 2.
		M71K_LOG_ERROR("error %d", 1);
		M71K_LOG_WARN("warning");
		M71K_LOG_INFO("information");
	}
	int32_t HandlerEx(uint32_t dwOpcode)
	{
		int32_t hr = 0;
		CFuncTraceHolder trace;
		// hr is both the bound result and a registered output before it is set to 0x10. The data
		// line and the exit line therefore both show 0x00000010.
		if (trace.Open("CLYNHALServiceModuleT::HandlerEx", *this)) {
			trace->BindResult(hr, "DWORD dwOpcode = 0x%08X", dwOpcode);
			trace->AddOutput("hr = 0x%08X", hr);
		}
		hr = 0x10;
		return hr;
	}
};

// An emitter library copied into the test's emitter folder; the records
// are read through the instance the dynamic loader shares with the sink.
class Emitter
{
public:
	Emitter(const std::string &folder, const char *name)
	{
		// RTLD_NOW resolves every symbol at once. A failed load throws with dlerror's text, which
		// fails SetUp.
		m_handle = ::dlopen((folder + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL);
		if (m_handle == nullptr)
			throw std::runtime_error(::dlerror());
		// Libraries A and B export these two functions; Records and Clear call through them.
		m_snapshot = reinterpret_cast<test::SnapshotFn *>(::dlsym(m_handle, "TestEmitterSnapshot"));
		m_clear = reinterpret_cast<test::ClearFn *>(::dlsym(m_handle, "TestEmitterClear"));
	}
	// dlclose releases only this handle's reference. A library the sink still holds stays loaded.
	~Emitter() { ::dlclose(m_handle); }

	std::vector<test::EmitRecord> Records() const
	{
		std::vector<test::EmitRecord> out;
		m_snapshot(&out);
		return out;
	}
	// "level|source|message" per record.
	std::vector<std::string> Brief() const
	{
		std::vector<std::string> out;
		for (const auto &r : Records())
			out.push_back(std::to_string(r.level) + "|" + ToUtf8Lossy(r.source) + "|" +
				      ToUtf8Lossy(r.message));
		return out;
	}
	void Clear() const { m_clear(); }

private:
	void *m_handle;
	test::SnapshotFn *m_snapshot;
	test::ClearFn *m_clear;
};

// Names starting with '.' are skipped, which covers "." and "..". A folder that cannot be opened
// gives an empty list.
std::vector<std::string> ListDir(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = ::opendir(dir.c_str())) {
		while (dirent *e = ::readdir(d)) {
			if (e->d_name[0] != '.')
				names.push_back(e->d_name);
		}
		::closedir(d);
	}
	return names;
}

// The mode is set after writing. 0755 is what the listener accepts; the refused cases below change
// it afterwards.
void CopyFile(const std::string &from, const std::string &to, mode_t mode)
{
	test::WriteFile(to, test::ReadFile(from));
	::chmod(to.c_str(), mode);
}

class ListenerTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_emitterDir = test::MakeTempDir("emitters");
		// Each test gets a fresh folder holding copies of the four built libraries, so a chmod or
		// symlink in one case cannot affect another.
		CopyFile(TEST_EMITTER_A, m_emitterDir + "/" + kEmitterA, 0755);
		CopyFile(TEST_EMITTER_B, m_emitterDir + "/" + kEmitterB, 0755);
		CopyFile(TEST_NOEMIT, m_emitterDir + "/" + kNoEmit, 0755);
		CopyFile(TEST_BLOCKING_EMITTER, m_emitterDir + "/" + kBlocking, 0755);
		::setenv("M71K_EMITTER_DIR", m_emitterDir.c_str(), 1);
		// Only A and B are opened here, because only their records are read.
		m_a = std::make_unique<Emitter>(m_emitterDir, kEmitterA);
		m_b = std::make_unique<Emitter>(m_emitterDir, kEmitterB);
	}
	// Stopping here means no listener thread carries over into the next test.
	void TearDown() override { StopDiagListener(); }

	// extra goes into [Diag] after Emitter=, and levels form the [Levels] section. For example,
	// WriteConf("x.so", "K=1") writes "[Diag]\nEmitter=x.so\n\n[Levels]\nK=1\n".
	static void WriteConf(const std::string &emitter, const std::string &levels, const std::string &extra = {})
	{
		test::WriteFile(DiagConfigPath(),
				"[Diag]\nEmitter=" + emitter + "\n" + extra + "\n[Levels]\n" + levels + "\n");
	}
	// The maker name appears in every record, and the component prefixes every level key and
	// source name.
	static void Start() { StartDiagListener(u"Orvendale", u"M71kHAL"); }
	// Waits until pred holds, re-checking after each configuration reading.
	static bool WaitFor(const std::function<bool()> &pred)
	{
		const auto end = std::chrono::steady_clock::now() + kDeadline;
		for (;;) {
			// The count is taken before pred is checked. A reading that lands between the check
			// and the wait then still ends the wait.
			const uint64_t seen = DiagRefreshCount();
			if (pred())
				return true;
			const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				end - std::chrono::steady_clock::now());
			// Once the deadline passes, WaitFor returns false and the caller's EXPECT fails.
			if (left <= 0ms)
				return false;
			WaitDiagRefresh(seen, left);
		}
	}
	// Rewrites the file and waits until the listener has read it.
	static void Rewrite(const std::string &emitter, const std::string &levels)
	{
		// The count is taken before the write, so an earlier reading cannot satisfy the wait.
		const uint64_t seen = DiagRefreshCount();
		WriteConf(emitter, levels);
		// A failed ASSERT here returns only from this helper; the calling test goes on.
		ASSERT_TRUE(WaitDiagRefresh(seen, kDeadline));
	}

	std::string m_emitterDir;
	std::unique_ptr<Emitter> m_a;
	std::unique_ptr<Emitter> m_b;
};

// Without diag.conf there is no log object and every level is 0. Unconditional messages, traces
// and data files produce nothing either.
TEST_F(ListenerTest, WithoutConfigurationNothingIsLogged)
{
	Start();
	ASSERT_TRUE(DiagListenerRunning());
	CHalModule cls;
	EXPECT_EQ(cls.GetLogObject(), nullptr);
	EXPECT_EQ(cls.GetLogLevel(), 0u);
	cls.LogAll();
	cls._LogFmtError("even unconditional messages");
	EXPECT_EQ(cls.HandlerEx(1), 0x10);
	cls._LogDataFile("tag", "text", kLogInfo);
	EXPECT_TRUE(m_a->Records().empty());
	EXPECT_TRUE(ListDir(paths::LogDir()).empty()) << "no data file may be written";
}

TEST_F(ListenerTest, ClassAtLevelFiveGetsErrorsAndInformationButNoWarnings)
{
	// Level 5 is error bit 1 plus information bit 4. The warning bit 2 is off, so two records
	// arrive.
	WriteConf(kEmitterA, "M71kHAL.HAL Service Module=5");
	Start();
	CHalModule cls;
	cls.LogAll();
	const auto records = m_a->Records();
	ASSERT_EQ(records.size(), 2u);
	EXPECT_EQ(m_a->Brief(), (std::vector<std::string> { "1|M71kHAL.HAL Service Module|error 1",
							    "4|M71kHAL.HAL Service Module|information" }));
	EXPECT_EQ(records[0].maker, u"Orvendale");
	EXPECT_EQ(records[0].pid, static_cast<uint32_t>(::getpid()));
	// Each record carries the maker given to Start, this process's id and a 23-character time
	// stamp.
	EXPECT_EQ(records[0].timeStamp.size(), 23u);
}

struct ConfCase {
	const char *name;
	std::string levels;
	uint32_t expectedMask;
	uint32_t expectedDataMask;
};

void PrintTo(const ConfCase &c, std::ostream *os)
{
	*os << c.name;
}

class ListenerConfTest : public ListenerTest, public ::testing::WithParamInterface<ConfCase>
{
};

TEST_P(ListenerConfTest, LevelLinesAreRead)
{
	WriteConf(kEmitterA, GetParam().levels);
	Start();
	CHalModule cls;
	EXPECT_EQ(cls.GetLogLevel(), GetParam().expectedMask);
	EXPECT_EQ(cls.GetDataLogLevel(), GetParam().expectedDataMask);
}

// The cases cover decimal values and hex with 0x or 0X; keys compared without case, with spaces
// and a ';' comment ignored; a key of another component, which gives 0; and unparsable or negative
// values, which also give 0.
INSTANTIATE_TEST_SUITE_P(
	, ListenerConfTest,
	::testing::Values(
		ConfCase { "Decimal", "M71kHAL.HAL Service Module=7", 7, 0 },
		ConfCase { "Hex", "M71kHAL.HAL Service Module=0x5\nM71kHAL.HAL Service Module.Data=0X4", 5, 4 },
		ConfCase { "CaseAndComment", "m71khal.hal service module = 6 ; warnings and info", 6, 0 },
		ConfCase { "OtherComponent", "M71kLld.HAL Service Module=7", 0, 0 },
		ConfCase { "Garbage", "M71kHAL.HAL Service Module=lots\nM71kHAL.HAL Service Module.Data=-1", 0, 0 }),
	[](const ::testing::TestParamInfo<ConfCase> &info) { return info.param.name; });

// With only the data mask at 4, HandlerEx(0x20) writes its input and output lines and the exit
// line, but no entry line.
TEST_F(ListenerTest, DataMaskAloneTracesInputOutputsAndExitButNoEntry)
{
	WriteConf(kEmitterA, "M71kHAL.HAL Service Module.Data=4");
	Start();
	CHalModule cls;
	cls.HandlerEx(0x20);
	EXPECT_EQ(m_a->Brief(),
		  (std::vector<std::string> {
			  "4|M71kHAL.HAL Service Module.Data|CLYNHALServiceModuleT::HandlerEx: DWORD dwOpcode = "
			  "0x00000020",
			  "4|M71kHAL.HAL Service Module.Data|CLYNHALServiceModuleT::HandlerEx: hr = 0x00000010",
			  "4|M71kHAL.HAL Service Module|CLYNHALServiceModuleT::HandlerEx Exited: (0x00000010)" }));
}

TEST_F(ListenerTest, RewritingTheFileChangesLevelsWithinTwoSeconds)
{
	WriteConf(kEmitterA, "M71kHAL.HAL Service Module=1");
	Start();
	CHalModule cls;
	ASSERT_EQ(cls.GetLogLevel(), 1u);

	// Keys compare without regard to case, on a refresh too.
	WriteConf(kEmitterA, "M71kHAL.HAL SERVICE MODULE=4\nm71khal.hal service module.data=2");
	// WaitFor re-checks after each reading, up to kDeadline, which is the two seconds the test's
	// name allows.
	EXPECT_TRUE(WaitFor([&] { return cls.GetLogLevel() == 4u && cls.GetDataLogLevel() == 2u; }));
	// A class that sets up only now gets the new level as well.
	CHalModule late;
	EXPECT_EQ(late.GetLogLevel(), 4u);
}

TEST_F(ListenerTest, RemovingTheFileStopsLoggingAndCreatingItStartsAgain)
{
	WriteConf(kEmitterA, "M71kHAL.HAL Service Module=7");
	Start();
	CHalModule cls;
	ASSERT_EQ(cls.GetLogLevel(), 7u);

	// Deleting the file makes the listener drop the log object. The levels fall to 0 and LogAll
	// records nothing.
	ASSERT_EQ(::unlink(DiagConfigPath().c_str()), 0);
	EXPECT_TRUE(WaitFor([&] { return !ModuleLogSlot().HasObject(); }));
	EXPECT_EQ(cls.GetLogLevel(), 0u);
	cls.LogAll();
	EXPECT_TRUE(m_a->Records().empty());

	// A new file may also name another emitter. At level 1, only the error line reaches B.
	WriteConf(kEmitterB, "M71kHAL.HAL Service Module=1");
	EXPECT_TRUE(WaitFor([&] { return cls.GetLogLevel() == 1u; }));
	cls.LogAll();
	EXPECT_EQ(m_b->Brief(), (std::vector<std::string> { "1|M71kHAL.HAL Service Module|error 1" }));
}

// A library without Emit is loaded but gets no messages. Its levels still apply, and a later valid
// emitter receives output again.
TEST_F(ListenerTest, SwitchingToALibraryWithoutEmitStopsOutputUntilAValidOne)
{
	WriteConf(kEmitterA, "M71kHAL.HAL Service Module=1");
	Start();
	CHalModule cls;
	cls.LogAll();
	ASSERT_EQ(m_a->Records().size(), 1u);

	// Rewrite waits for the reading, so the LogAll after it already goes through the new
	// configuration.
	Rewrite(kNoEmit, "M71kHAL.HAL Service Module=1");
	cls.LogAll();
	EXPECT_EQ(m_a->Records().size(), 1u);
	EXPECT_EQ(cls.GetLogLevel(), 1u) << "levels still apply without an emitter";

	Rewrite(kEmitterA, "M71kHAL.HAL Service Module=1");
	cls.LogAll();
	EXPECT_EQ(m_a->Records().size(), 2u);
}

struct RefusedCase {
	const char *name;
	// Prepares the emitter folder and returns the Emitter= value.
	std::function<std::string(const std::string &folder)> prepare;
};

void PrintTo(const RefusedCase &c, std::ostream *os)
{
	*os << c.name;
}

class ListenerRefusedEmitterTest : public ListenerTest, public ::testing::WithParamInterface<RefusedCase>
{
};

// For each refused emitter the levels are still read (7), but A records nothing.
TEST_P(ListenerRefusedEmitterTest, MessagesAreDropped)
{
	WriteConf(GetParam().prepare(m_emitterDir), "M71kHAL.HAL Service Module=7");
	Start();
	CHalModule cls;
	EXPECT_EQ(cls.GetLogLevel(), 7u);
	cls.LogAll();
	EXPECT_TRUE(m_a->Records().empty());
}

// Refused: "none", a missing file, a relative path that leaves the folder and comes back, an
// absolute path, a group-writable file, a folder writable by others, and a symlink to an accepted
// library.
INSTANTIATE_TEST_SUITE_P(
	, ListenerRefusedEmitterTest,
	::testing::Values(RefusedCase { "None", [](const std::string &) { return std::string("none"); } },
			  RefusedCase { "Missing", [](const std::string &) { return std::string("libmissing.so"); } },
			  RefusedCase { "PathOutsideTheFolder",
					[](const std::string &dir) {
						// For a folder /t/emitters1 this gives
						// "../emitters1/libtest_emitter_a.so": the same file, named through "..".
						return "../" + dir.substr(dir.rfind('/') + 1) + "/" + kEmitterA;
					} },
			  RefusedCase { "AbsolutePath", [](const std::string &dir) { return dir + "/" + kEmitterA; } },
			  RefusedCase { "GroupWritable",
					[](const std::string &dir) {
						::chmod((dir + "/" + kEmitterA).c_str(), 0775);
						return std::string(kEmitterA);
					} },
			  RefusedCase { "FolderWritableByOthers",
					[](const std::string &dir) {
						::chmod(dir.c_str(), 0777);
						return std::string(kEmitterA);
					} },
			  RefusedCase { "Symlink",
					[](const std::string &dir) {
						(void)::symlink((dir + "/" + kEmitterA).c_str(),
								(dir + "/link.so").c_str());
						return std::string("link.so");
					} }),
	[](const ::testing::TestParamInfo<RefusedCase> &info) { return info.param.name; });

// A second Start with other names changes nothing. The slot keeps the first object, and records
// still carry the M71kHAL source.
TEST_F(ListenerTest, SecondStartChangesNothing)
{
	WriteConf(kEmitterA, "M71kHAL.HAL Service Module=1");
	Start();
	const auto first = ModuleLogSlot().Get();
	StartDiagListener(u"Other", u"M71kLld");
	EXPECT_EQ(ModuleLogSlot().Get(), first);
	CHalModule cls;
	cls.LogAll();
	EXPECT_EQ(m_a->Brief(), (std::vector<std::string> { "1|M71kHAL.HAL Service Module|error 1" }));
}

// A trace opened before the stop keeps its object, so its exit line still reaches A after the slot
// is empty.
TEST_F(ListenerTest, StopRemovesTheObjectButAnOpenTraceStillCloses)
{
	WriteConf(kEmitterA, "M71kHAL.HAL Service Module=4");
	Start();
	CHalModule cls;
	{
		CFuncTraceHolder trace;
		ASSERT_TRUE(trace.Open("F", cls));
		StopDiagListener();
		EXPECT_FALSE(DiagListenerRunning());
		EXPECT_FALSE(ModuleLogSlot().HasObject());
		EXPECT_EQ(cls.GetLogLevel(), 0u);
	}
	EXPECT_EQ(m_a->Brief(), (std::vector<std::string> { "4|M71kHAL.HAL Service Module|F Entered.",
							    "4|M71kHAL.HAL Service Module|F Exited." }));
	// And it starts again.
	Start();
	EXPECT_EQ(cls.GetLogLevel(), 4u);
}

TEST_F(ListenerTest, StopThatOverrunsLeavesTheThreadToEndOnItsOwn)
{
	int entered[2];
	int release[2];
	ASSERT_EQ(::pipe(entered), 0);
	ASSERT_EQ(::pipe(release), 0);
	::setenv("M71K_TEST_BLOCK_FDS", (std::to_string(release[0]) + "," + std::to_string(entered[1])).c_str(), 1);
	WriteConf(kEmitterA, "M71kHAL.HAL Service Module=1");
	Start();

	// The listener hangs loading the new emitter.
	WriteConf(kBlocking, "M71kHAL.HAL Service Module=1");
	pollfd p = { entered[0], POLLIN, 0 };
	ASSERT_EQ(::poll(&p, 1, 10000), 1);

	// Meanwhile classes still set up and log through the current emitter.
	CHalModule cls;
	// While the reading hangs, the previous configuration and emitter A stay in effect.
	EXPECT_EQ(cls.GetLogLevel(), 1u);
	cls.LogAll();
	EXPECT_EQ(m_a->Records().size(), 1u);

	// With a 20 ms limit, the stop returns while the thread is still blocked, and the listener
	// already counts as stopped.
	StopDiagListener(std::chrono::milliseconds(20));
	EXPECT_FALSE(DiagListenerRunning());

	// Let it go: it finishes its reading, sees the stop and cleans up.
	const char c = 1;
	ASSERT_EQ(::write(release[1], &c, 1), 1);
	// Once released, the thread finishes its reading, sees the stop and removes the log object
	// itself.
	EXPECT_TRUE(WaitFor([] { return !ModuleLogSlot().HasObject(); }));
	EXPECT_EQ(cls.GetLogLevel(), 0u);
	for (int fd : { entered[0], entered[1], release[0], release[1] })
		::close(fd);
}

TEST_F(ListenerTest, ForkedChildThatStopsLeavesTheParentsListenerRunning)
{
	WriteConf(kEmitterA, "M71kHAL.HAL Service Module=1");
	Start();
	// The fork copies the stop flag and state but not the thread. The child's stop must leave the
	// parent's listener alone.
	const pid_t child = test::ForkChild([] {
		StopDiagListener();
		return DiagListenerRunning() ? 1 : 0;
	});
	ASSERT_EQ(test::WaitChild(child), 0);
	// The parent's thread still reads changes.
	Rewrite(kEmitterA, "M71kHAL.HAL Service Module=4");
	CHalModule cls;
	EXPECT_EQ(cls.GetLogLevel(), 4u);
}

TEST_F(ListenerTest, DataFilesGoToTheConfiguredFolder)
{
	const std::string folder = test::MakeTempDir("data");
	// The extra DataFolder line goes into the [Diag] section.
	WriteConf(kEmitterA, "M71kHAL.HAL Service Module.Data=4", "DataFolder=" + folder);
	Start();
	CHalModule cls;
	cls._LogDataFileXML("caps", "<Caps/>", kLogInfo);
	const auto records = m_a->Records();
	ASSERT_EQ(records.size(), 1u);
	const std::string message = ToUtf8Lossy(records[0].message);
	const std::string prefix = "LARGE FILE " + folder + "/";
	ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
	// "LARGE FILE " is 11 characters, so substr(11) is the path of the written file, which must
	// hold the XML text.
	EXPECT_EQ(test::ReadFile(message.substr(11)), "<Caps/>");
}

TEST_F(ListenerTest, StderrEmitterWritesOneLinePerMessage)
{
	const std::string out = test::TempRoot() + "/stderr.txt";
	WriteConf("stderr", "M71kHAL.HAL Service Module=1");
	Start();
	CHalModule cls;
	// The saved copy restores the real stderr after LogAll, so only the three LogAll calls are
	// captured.
	const int saved = ::dup(STDERR_FILENO);
	const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	::dup2(fd, STDERR_FILENO);
	cls.LogAll();
	::dup2(saved, STDERR_FILENO);
	::close(fd);
	::close(saved);
	const std::string text = test::ReadFile(out);
	EXPECT_NE(text.find(" E M71kHAL.HAL Service Module: error 1\n"), std::string::npos) << text;
	// At level 1 only the error is written, so there is exactly one newline. Its line carries the
	// " E " tag.
	EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// Run under ThreadSanitizer: writers never see an emitter being replaced.
TEST_F(ListenerTest, FourThreadsLogWhileTheEmitterIsSwapped)
{
	WriteConf(kEmitterA, "M71kHAL.HAL Service Module=7");
	Start();
	CHalModule cls;
	std::atomic<bool> stop { false };
	std::atomic<int> roundNo { 0 };
	std::vector<std::thread> writers;
	for (int i = 0; i < 4; i++) {
		writers.emplace_back([&cls, &stop, &roundNo] {
			CHalModule own;
			// A bounded burst per round keeps the recorded messages few.
			int seen = -1;
			int burst = 0;
			while (!stop.load()) {
				const int r = roundNo.load();
				if (r != seen) {
					seen = r;
					burst = 0;
				}
				// Each writer logs at most 200 times per round, then yields until roundNo changes.
				if (burst++ < 200) {
					cls.LogAll();
					own.HandlerEx(1);
				} else {
					std::this_thread::yield();
				}
			}
		});
	}
	for (int round = 0; round < 10; round++) {
		// Even rounds use B, so rounds 0, 2, 4, 6 and 8 go to B and the other five go to A.
		const bool toB = round % 2 == 0;
		Rewrite(toB ? kEmitterB : kEmitterA, "M71kHAL.HAL Service Module=7");
		// Each emitter gets this message while it is the current one.
		cls._LogFmtInfo("round %d", round);
		roundNo++;
	}
	stop = true;
	for (auto &t : writers)
		t.join();
	// The listener is stopped before counting, so no further swap can occur.
	StopDiagListener();

	auto rounds = [](const Emitter &e) {
		int n = 0;
		for (const auto &line : e.Brief())
			n += line.find("|round ") != std::string::npos;
		return n;
	};
	EXPECT_EQ(rounds(*m_a) + rounds(*m_b), 10);
	EXPECT_EQ(rounds(*m_b), 5);
}

} // namespace
} // namespace m71k::diag
