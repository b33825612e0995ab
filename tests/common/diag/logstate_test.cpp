// The per-class logging state against a recording log object: the call
// pattern, the six message operations and the data files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/diag/diag.h"
#include "tests/common/diag/recording_log.h"
#include "tests/support/testenv.h"

namespace m71k::diag {
namespace {

using test::RecordingLog;

// Test class that logs under the name "Scanner Test" unless given another; its data messages go
// out under that name plus ".Data", as the expected lines below show.
class CScannerTest : public CLogState
{
public:
	explicit CScannerTest(std::u16string_view name = u"Scanner Test") : CLogState(name) {}

	// Every message through the call pattern, as the system's classes log.
	void LogAll()
	{
		// The six calls cover bits 1, 2 and 4 of the class mask and the same three bits of the
		// data mask; the expected lines show level 1 for error, 2 for warning and 4 for
		// information.
		M71K_LOG_ERROR("error %d", 1);
		M71K_LOG_WARN("warning %s", "two");
		M71K_LOG_INFO("information %c", '4');
		M71K_LOG_DATA_ERROR("data error");
		M71K_LOG_DATA_WARN("data warning");
		M71K_LOG_DATA_INFO("data information");
	}
};

// Returns the sorted names in a folder, or an empty list if it cannot be opened.
std::vector<std::string> ListDir(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = ::opendir(dir.c_str())) {
		while (dirent *e = ::readdir(d)) {
			// Skips "." and ".." along with any other name that starts with a dot.
			if (e->d_name[0] != '.')
				names.push_back(e->d_name);
		}
		::closedir(d);
	}
	// Data files of one object share the same time prefix, so sorting puts them in counter order.
	std::sort(names.begin(), names.end());
	return names;
}

class LogStateTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_dataDir = test::MakeTempDir("data");
		m_log = std::make_shared<RecordingLog>(m_dataDir);
	}
	// The log slot and the level table outlive each test, so both are cleared here; otherwise the
	// next test would start with a log object and masks left over.
	void TearDown() override
	{
		ModuleLogSlot().Reset();
		LevelTableClear();
	}
	void Publish() { ModuleLogSlot().Set(m_log); }
	// Stores the message mask under the class name and the data mask under the name plus ".Data",
	// which are the two entries the class reads.
	static void SetLevels(uint32_t mask, uint32_t dataMask, std::u16string_view name = u"Scanner Test")
	{
		LevelTableEntry(name).store(mask);
		LevelTableEntry(std::u16string(name) + u".Data").store(dataMask);
	}

	std::string m_dataDir;
	std::shared_ptr<RecordingLog> m_log;
};

TEST_F(LogStateTest, WithoutLogObjectNothingIsLoggedOrWritten)
{
	SetLevels(7, 7); // masks left over from an earlier configuration
	CScannerTest cls;
	EXPECT_EQ(cls.GetLogObject(), nullptr);
	// With no log object published, both levels read as 0 even though the table holds 7 for both
	// names.
	EXPECT_EQ(cls.GetLogLevel(), 0u);
	EXPECT_EQ(cls.GetDataLogLevel(), 0u);
	cls.LogAll();
	// Even a direct call that skips the level check, and a data file, produce nothing when there
	// is no object.
	cls._LogFmtError("sent unconditionally, but there is no object");
	cls._LogDataFileXML("doc", "<a/>", kLogInfo);
	EXPECT_TRUE(m_log->Lines().empty());
	EXPECT_TRUE(ListDir(m_dataDir).empty());
}

struct MaskCase {
	uint32_t mask;
	uint32_t dataMask;
	std::vector<std::string> expected;
};

void PrintTo(const MaskCase &c, std::ostream *os)
{
	*os << "mask " << c.mask << ", data mask " << c.dataMask;
}

class LogStateMaskTest : public LogStateTest, public ::testing::WithParamInterface<MaskCase>
{
};

TEST_P(LogStateMaskTest, MessageIsProducedOnlyWhenItsBitIsSet)
{
	// Example: mask 5 is bits 1 and 4, so only the error and information lines appear; data mask 3
	// is bits 1 and 2, so only the data error and data warning lines appear.
	SetLevels(GetParam().mask, GetParam().dataMask);
	Publish();
	CScannerTest cls;
	cls.LogAll();
	EXPECT_EQ(m_log->Brief(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
	, LogStateMaskTest,
	::testing::Values(MaskCase { 0, 0, {} },
			  MaskCase { 5, 0, { "1|Scanner Test|error 1", "4|Scanner Test|information 4" } },
			  MaskCase { 2, 0, { "2|Scanner Test|warning two" } },
			  MaskCase { 0, 3, { "1|Scanner Test.Data|data error", "2|Scanner Test.Data|data warning" } },
			  MaskCase { 7,
				     4,
				     { "1|Scanner Test|error 1", "2|Scanner Test|warning two",
				       "4|Scanner Test|information 4", "4|Scanner Test.Data|data information" } },
			  // Bits other than 1, 2 and 4 switch nothing on.
			  MaskCase { 0xFFFFFFF8u, 0xFFFFFFF8u, {} }));

// The object is built before any log object or levels exist, so it must read the slot and the
// masks at each call rather than keep them from construction.
TEST_F(LogStateTest, ObjectPublishedLaterIsSeenAndLevelChangesApplyAtOnce)
{
	CScannerTest cls;
	EXPECT_EQ(cls.GetLogLevel(), 0u);
	EXPECT_TRUE(cls.GetDataLogName().empty());

	Publish();
	SetLevels(1, 0);
	EXPECT_EQ(cls.GetLogLevel(), 1u);
	EXPECT_EQ(cls.GetDataLogName(), u"Scanner Test.Data");

	// A store to the table entry takes effect on the next call, with no notice sent to the object.
	LevelTableEntry(u"Scanner Test").store(0);
	cls.LogAll();
	EXPECT_TRUE(m_log->Lines().empty());
	LevelTableEntry(u"Scanner Test").store(1);
	cls.LogAll();
	EXPECT_EQ(m_log->Brief(), (std::vector<std::string> { "1|Scanner Test|error 1" }));
}

TEST_F(LogStateTest, SetLogObject2UsesTheOtherSlot)
{
	SetLevels(1, 0);
	Publish();
	CScannerTest cls;
	cls.LogAll();

	CLogInterfacePtr hostSlot;
	auto hostLog = std::make_shared<RecordingLog>();
	hostSlot.Set(hostLog);
	// After this call the object logs through the given slot, so the second LogAll reaches only
	// hostLog.
	cls.SetLogObject2(hostSlot);
	cls.LogAll();
	hostSlot.Reset(); // the slot must not outlive its users in real code either
	// Puts the object back on the module slot before the local slot goes out of scope.
	cls.SetLogObject2(ModuleLogSlot());

	EXPECT_EQ(m_log->Brief().size(), 1u);
	EXPECT_EQ(hostLog->Brief(), (std::vector<std::string> { "1|Scanner Test|error 1" }));
}

TEST_F(LogStateTest, MessageCarriesTimeStampIdsAndFullUtf16Text)
{
	SetLevels(4, 0);
	Publish();
	CScannerTest cls;
	// A 3000-character argument checks that the formatted text is not cut off.
	const std::string longText(3000, 'x');
	cls._LogFmtInfo("%s|%s",
			"Gr\xC3\xBC\xC3\x9F"
			"e",
			longText.c_str());

	const auto lines = m_log->Lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].text, "Gr\xC3\xBC\xC3\x9F"
				 "e|" + longText);
	EXPECT_EQ(lines[0].pid, static_cast<uint32_t>(::getpid()));
	EXPECT_EQ(lines[0].tid, static_cast<uint32_t>(::syscall(SYS_gettid)));
	// The time stamp has millisecond precision: a colon and three digits follow the seconds.
	EXPECT_TRUE(std::regex_match(lines[0].timeStamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3})")))
		<< lines[0].timeStamp;
}

// --- data files ------------------------------------------------------------

// "YYYY-MM-DD HH.MM.SS-NNNN-<log name>-<tag>.<ext>"
const std::regex kDataFileName(R"((\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d)-(\d{4})-Scanner Test-(.*)\.(txt|xml))");

// The data mask is 0 here, yet each file's reference line still appears at level 4, because the
// class argument sets its level.
TEST_F(LogStateTest, DataFilesOfOneObjectAreNumberedAndHoldTheText)
{
	SetLevels(0, 0);
	Publish();
	CScannerTest cls;
	cls._LogDataFile("first", "one", kLogInfo);
	cls._LogDataFileXML("second", u"<a>\u00e9</a>", kLogInfo);
	// The extension comes from the fourth argument, while the other two calls use txt and xml.
	cls._LogLargeFile("third", "three", "bin", 0);

	const auto names = ListDir(m_dataDir);
	ASSERT_EQ(names.size(), 3u);
	std::smatch m;
	ASSERT_TRUE(std::regex_match(names[0], m, kDataFileName)) << names[0];
	const std::string prefix = m[1];
	// The counter is kept per object and starts at 0000; the time prefix is the same for all three
	// files.
	EXPECT_EQ(names[0], prefix + "-0000-Scanner Test-first.txt");
	EXPECT_EQ(names[1], prefix + "-0001-Scanner Test-second.xml");
	EXPECT_EQ(names[2], prefix + "-0002-Scanner Test-third.bin");
	EXPECT_EQ(test::ReadFile(m_dataDir + "/" + names[0]), "one");
	// The UTF-16 XML text is stored on disk as UTF-8.
	EXPECT_EQ(test::ReadFile(m_dataDir + "/" + names[1]), "<a>\xC3\xA9</a>");

	// Each reference names its file on the data channel; class 0 logs none.
	EXPECT_EQ(m_log->Brief(), (std::vector<std::string> {
					  "4|Scanner Test.Data|LARGE FILE " + m_dataDir + "/" + names[0],
					  "4|Scanner Test.Data|LARGE FILE " + m_dataDir + "/" + names[1],
				  }));

	// Another object starts again at 0000.
	CScannerTest other;
	// A new object starts again at 0000, so with the time prefix unchanged only the tag and
	// extension keep its name apart.
	other._LogDataFile("other", "x", 0);
	EXPECT_EQ(ListDir(m_dataDir).size(), 4u);
	bool found = false;
	for (const std::string &n : ListDir(m_dataDir))
		found = found || (std::regex_match(n, m, kDataFileName) && m[3] == "other");
	EXPECT_TRUE(found);
}

TEST_F(LogStateTest, DataFileNeverOverwritesAnExistingFile)
{
	Publish();
	CScannerTest cls;
	cls._LogDataFile("t", "mine", 0);
	auto names = ListDir(m_dataDir);
	ASSERT_EQ(names.size(), 1u);
	std::smatch m;
	ASSERT_TRUE(std::regex_match(names[0], m, kDataFileName));
	const std::string prefix = m[1];
	// Another object of the class, set up in the same second, got there first.
	const std::string taken = m_dataDir + "/" + prefix + "-0001-Scanner Test-t.txt";
	test::WriteFile(taken, "theirs");

	// Trace: 0000 is used, and 0001 is already taken, so this file goes to 0002. The counter then
	// continues from there, and the next file is 0003 rather than 0001.
	cls._LogDataFile("t", "mine again", 0);
	cls._LogDataFile("t", "and again", 0);
	EXPECT_EQ(test::ReadFile(taken), "theirs");
	EXPECT_EQ(test::ReadFile(m_dataDir + "/" + prefix + "-0002-Scanner Test-t.txt"), "mine again");
	EXPECT_EQ(test::ReadFile(m_dataDir + "/" + prefix + "-0003-Scanner Test-t.txt"), "and again");
}

TEST_F(LogStateTest, MissingDataFolderWritesNoFileButLogsTheName)
{
	const std::string missing = m_dataDir + "/not-there";
	m_log = std::make_shared<RecordingLog>(missing);
	Publish();
	CScannerTest cls;
	// The data folder does not exist, so no file is written. The reference line still names the
	// path it would have had, at the class level (error here), using counter 0000.
	cls._LogDataFileXML("settings", "<Settings/>", kLogError);

	struct stat st {
	};
	// The writer must not create the missing folder.
	EXPECT_NE(::stat(missing.c_str(), &st), 0) << "the data folder must never be created";
	const auto lines = m_log->Lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].level, kLogError);
	EXPECT_EQ(lines[0].logName, "Scanner Test.Data");
	std::smatch m;
	const std::string prefix = "LARGE FILE " + missing + "/";
	ASSERT_EQ(lines[0].text.rfind(prefix, 0), 0u) << lines[0].text;
	const std::string name = lines[0].text.substr(prefix.size());
	ASSERT_TRUE(std::regex_match(name, m, kDataFileName)) << name;
	EXPECT_EQ(m[2], "0000");
	EXPECT_EQ(m[3], "settings");
}

struct EmptyTextCase {
	uint32_t mask;
	uint32_t entryClass;
	std::vector<std::string> expected;
};

void PrintTo(const EmptyTextCase &c, std::ostream *os)
{
	*os << "mask " << c.mask << ", class " << c.entryClass;
}

class LogStateEmptyTextTest : public LogStateTest, public ::testing::WithParamInterface<EmptyTextCase>
{
};

TEST_P(LogStateEmptyTextTest, EmptyTextWritesNoFile)
{
	SetLevels(GetParam().mask, 0);
	Publish();
	CScannerTest cls;
	// With empty text no file is created. Mask bit 4 adds a "<NULLSTRING>" line on the main log,
	// and a nonzero class adds a "LARGE FILE " line with no path at that level.
	cls._LogDataFile("empty", "", GetParam().entryClass);
	EXPECT_TRUE(ListDir(m_dataDir).empty());
	EXPECT_EQ(m_log->Brief(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
	, LogStateEmptyTextTest,
	::testing::Values(EmptyTextCase { 4, 2, { "4|Scanner Test|<NULLSTRING>", "2|Scanner Test.Data|LARGE FILE " } },
			  EmptyTextCase { 0, 2, { "2|Scanner Test.Data|LARGE FILE " } },
			  EmptyTextCase { 0, 1, { "1|Scanner Test.Data|LARGE FILE " } },
			  EmptyTextCase { 4, 0, { "4|Scanner Test|<NULLSTRING>" } }));

TEST_F(LogStateTest, DataFileNamePartsCannotLeaveTheDataFolder)
{
	Publish();
	// A slash in the log name, the tag or the extension becomes an underscore, so "Evil/../Name"
	// turns into "Evil_.._Name" and every file stays directly in the data folder.
	CScannerTest cls(u"Evil/../Name");
	cls._LogLargeFile("../../etc/x", "t", "x/y", 0);
	// A null tag makes no file and uses no counter value, so the one file present keeps 0000.
	cls._LogDataFile(nullptr, "t", 0); // missing tag: nothing at all
	const auto names = ListDir(m_dataDir);
	ASSERT_EQ(names.size(), 1u);
	EXPECT_NE(names[0].find("-0000-Evil_.._Name-.._.._etc_x.x_y"), std::string::npos) << names[0];
}

} // namespace
} // namespace m71k::diag
