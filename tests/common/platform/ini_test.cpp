/*
 * Runs IniFile against real files in a fresh temporary folder for each case. Reads must give the
 * same answers whether the content is stored as UTF-16LE, UTF-16BE, or UTF-8 with or without a
 * BOM. Writes must change only the bytes of the value written and keep the file's encoding, line
 * ends and mode. Input that would alter other lines is refused. Each case writes raw bytes with
 * WriteFile, opens IniFile on the path, and checks either the getters or the bytes from ReadFile.
 * Further cases cover missing, empty, symlinked and non-file paths, and many processes and threads
 * writing at once.
 */
#include <atomic>
#include <climits>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/platform/ini.h"
#include "tests/support/testenv.h"

using namespace m71k;
using m71k::test::ReadFile;
using m71k::test::WriteFile;

namespace {

// Puts each code unit low byte first after the optional FF FE mark; with bom set to false it gives
// the bare units used to search inside a file's bytes.
std::string Utf16Le(std::u16string_view s, bool bom = true)
{
	std::string out = bom ? "\xFF\xFE" : "";
	for (char16_t c : s) {
		out += static_cast<char>(c & 0xFF);
		out += static_cast<char>(c >> 8);
	}
	return out;
}

// Puts each code unit high byte first and always adds the FE FF mark; callers that need bare units
// drop the first two bytes with substr(2).
std::string Utf16Be(std::u16string_view s)
{
	std::string out = "\xFE\xFF";
	for (char16_t c : s) {
		out += static_cast<char>(c >> 8);
		out += static_cast<char>(c & 0xFF);
	}
	return out;
}

class IniTest : public testing::Test
{
protected:
	// A new temp folder per case lets the file name stay fixed while no case sees another's file.
	void SetUp() override { m_path = test::MakeTempDir("ini") + "/HWProps.ini"; }

	std::string m_path;
};

// A file in each encoding the panel and installers may leave behind, with
// the same content: the reads must not depend on the encoding.
struct EncodingCase {
	const char *name;
	std::string bytes;
};

// Holds a comment line, CRLF ends, and a key with spaces around both its name and its value, so
// every encoding case also tests trimming: "  DriversProfile =  Office scan  " must read as
// "Office scan".
const std::u16string kSample = u"; written by the installer\r\n"
			       u"[TWAIN]\r\n"
			       u"HWIP_ACD=0\r\n"
			       u"  DriversProfile =  Office scan  \r\n"
			       u"[HAL]\r\n"
			       u"UpdateCountersInRegistry=1\r\n";

// Narrows each code unit to one byte; this matches UTF-8 only for units below 0x80.
std::string Utf8(std::u16string_view s)
{
	std::string out;
	for (char16_t c : s)
		out += static_cast<char>(c); // the sample is ASCII
	return out;
}

class IniEncoding : public IniTest, public testing::WithParamInterface<EncodingCase>
{
};

TEST_P(IniEncoding, ReadsTheSameContent)
{
	WriteFile(m_path, GetParam().bytes);
	IniFile ini(m_path);
	// GetInt returns the default of 1 only when the key is absent, so reading 0 proves the lookup
	// found the key; the next two lines use other cases than the file to show names match without
	// regard to ASCII case.
	EXPECT_EQ(ini.GetInt(u"TWAIN", u"HWIP_ACD", 1), 0);
	EXPECT_EQ(ini.GetString(u"twain", u"driversprofile"), u"Office scan");
	EXPECT_EQ(ini.GetInt(u"hal", u"UPDATECOUNTERSINREGISTRY", 0), 1);
	// Sections come back in file order and in the file's spelling, not the caller's.
	EXPECT_EQ(ini.Sections(), (std::vector<std::u16string> { u"TWAIN", u"HAL" }));
}

TEST_P(IniEncoding, WriteKeepsEncodingAndEveryOtherByte)
{
	const std::string before = GetParam().bytes;
	WriteFile(m_path, before);
	IniFile ini(m_path);
	// The names are given in lower case on purpose: the rewritten line must keep the file's
	// HWIP_ACD spelling.
	ASSERT_TRUE(ini.SetInt(u"twain", u"hwip_acd", 1));
	ASSERT_TRUE(ini.SetString(u"HAL", u"Extra", u"x"));

	std::string expected = before;
	// Replaced in place, keeping the file's spelling of the key; the new
	// key goes after the last key of its section.
	const auto swap = [&](std::u16string_view from, std::u16string_view to) {
		// Encodes the search text the way the file stores it: UTF-16LE without a mark, UTF-16BE
		// with its mark cut off, or one byte per unit for both UTF-8 cases. The UTF-8 mark is
		// carried over unchanged because expected starts as a copy of the whole file.
		const std::string f = GetParam().bytes.starts_with("\xFF\xFE")	 ? Utf16Le(from, false)
				      : GetParam().bytes.starts_with("\xFE\xFF") ? Utf16Be(from).substr(2)
										 : Utf8(from);
		const std::string t = GetParam().bytes.starts_with("\xFF\xFE")	 ? Utf16Le(to, false)
				      : GetParam().bytes.starts_with("\xFE\xFF") ? Utf16Be(to).substr(2)
										 : Utf8(to);
		// Only the first match is replaced; each search text occurs once in kSample.
		const auto pos = expected.find(f);
		ASSERT_NE(pos, std::string::npos);
		expected.replace(pos, f.size(), t);
	};
	swap(u"HWIP_ACD=0", u"HWIP_ACD=1");
	// The inserted line follows the section's last key together with its CRLF, so the new line
	// reuses the file's line ending.
	swap(u"UpdateCountersInRegistry=1\r\n", u"UpdateCountersInRegistry=1\r\nExtra=x\r\n");
	EXPECT_EQ(ReadFile(m_path), expected);
}

// The name generator labels each instance with the case name, such as Utf16LeBom, instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Ini, IniEncoding,
			 testing::Values(EncodingCase { "Utf16LeBom", Utf16Le(kSample) },
					 EncodingCase { "Utf16BeBom", Utf16Be(kSample) },
					 EncodingCase { "Utf8Bom", "\xEF\xBB\xBF" + Utf8(kSample) },
					 EncodingCase { "Utf8", Utf8(kSample) }),
			 [](const auto &info) { return std::string(info.param.name); });

// How a value reads, as GetPrivateProfileInt/String read it.
struct ReadCase {
	const char *file; // UTF-8 content
	const char16_t *section;
	const char16_t *key;
	std::optional<std::u16string> text;
	int32_t integer; // read with default -99
};

class IniRead : public IniTest, public testing::WithParamInterface<ReadCase>
{
};

// GetString gives nullopt for an absent key, a key without '=', or a commented line. GetInt reads
// an optional sign and leading decimal digits and clamps the result to the int32 range. For
// example "12abc" gives 12, "0x10" gives 0 and "99999999999" gives INT32_MAX. Text with no digit
// right after the sign, such as "abc" or " - 5", gives the default.
TEST_P(IniRead, ValueAndLeadingInteger)
{
	const ReadCase &c = GetParam();
	WriteFile(m_path, c.file);
	IniFile ini(m_path);
	EXPECT_EQ(ini.GetString(c.section, c.key), c.text) << c.file;
	EXPECT_EQ(ini.GetInt(c.section, c.key, -99), c.integer) << c.file;
}

// Values are trimmed of spaces and tabs on both sides. A line whose trimmed text starts with ';'
// is a comment, so the key ";k" is never found. "[ S ] ; note" opens section S.
INSTANTIATE_TEST_SUITE_P(Ini, IniRead,
			 testing::Values(ReadCase { "[S]\nk=12abc\n", u"S", u"k", u"12abc", 12 },
					 ReadCase { "[S]\nk=-5\n", u"S", u"k", u"-5", -5 },
					 ReadCase { "[S]\nk=+7\n", u"S", u"k", u"+7", 7 },
					 ReadCase { "[S]\nk=0x10\n", u"S", u"k", u"0x10", 0 },
					 ReadCase { "[S]\nk=abc\n", u"S", u"k", u"abc", -99 },
					 ReadCase { "[S]\nk=\n", u"S", u"k", u"", -99 },
					 ReadCase { "[S]\nk= - 5\n", u"S", u"k", u"- 5", -99 },
					 ReadCase { "[S]\nk=99999999999\n", u"S", u"k", u"99999999999", INT32_MAX },
					 ReadCase { "[S]\nk=-99999999999\n", u"S", u"k", u"-99999999999", INT32_MIN },
					 ReadCase { "[S]\r\n\tk\t=\t 42 \t\r\n", u"S", u"k", u"42", 42 },
					 // Old Mac line ends are line ends too.
					 ReadCase { "[S]\rk=3\r[T]\rk=4", u"T", u"k", u"4", 4 },
					 ReadCase { "[S]\nk=1\n", u"S", u"missing", std::nullopt, -99 },
					 ReadCase { "[S]\nk=1\n", u"T", u"k", std::nullopt, -99 },
					 // A name without '=' is a key without a value.
					 ReadCase { "[S]\nk\n", u"S", u"k", std::nullopt, -99 },
					 ReadCase { "[S]\n;k=1\n", u"S", u"k", std::nullopt, -99 },
					 ReadCase { "[S]\n  ;k=1\n", u"S", u";k", std::nullopt, -99 },
					 // Keys before the first section belong to none.
					 ReadCase { "k=1\n[S]\n", u"S", u"k", std::nullopt, -99 },
					 // An unterminated header starts no section.
					 ReadCase { "[S]\nk=1\n[T\nk=2\n", u"S", u"k", u"1", 1 },
					 ReadCase { "[ S ] ; note\nk=1\n", u"s", u"K", u"1", 1 },
					 // First key wins, also across a repeated section ...
					 ReadCase { "[S]\nk=1\nk=2\n[S]\nk=3\n", u"S", u"k", u"1", 1 },
					 // ... and a repeated section still adds its keys.
					 ReadCase { "[S]\na=1\n[T]\n[S]\nk=3\n", u"S", u"k", u"3", 3 },
					 // The value is everything after the first '='.
					 ReadCase { "[S]\nk=a=b\n", u"S", u"k", u"a=b", -99 },
					 ReadCase { "[S]\nk=\xC3\xA9t\xC3\xA9\n", u"S", u"k", u"\u00E9t\u00E9", -99 },
					 // Not UTF-8: read as 8-bit text.
					 ReadCase { "[S]\nk=\xE9t\xE9\n", u"S", u"k", u"\u00E9t\u00E9", -99 }));

TEST_F(IniTest, MissingFileReadsDefaults)
{
	IniFile ini(m_path);
	EXPECT_FALSE(ini.Exists());
	EXPECT_EQ(ini.GetInt(u"TWAIN", u"HWIP_ACD", 1), 1);
	EXPECT_EQ(ini.GetString(u"TWAIN", u"HWIP_ACD"), std::nullopt);
	EXPECT_TRUE(ini.Sections().empty());
	EXPECT_TRUE(ini.Keys(u"TWAIN").empty());
}

TEST_F(IniTest, SectionsAndKeysInFileOrderOnce)
{
	// [b] folds into [B], and Z folds into z. Keys therefore lists z, a and m once each in their
	// first spelling, and Sections lists B and a.
	WriteFile(m_path, "[B]\nz=1\na=2\nZ=3\n[a]\nx=1\n[b]\nm=1\n");
	IniFile ini(m_path);
	EXPECT_EQ(ini.Sections(), (std::vector<std::u16string> { u"B", u"a" }));
	EXPECT_EQ(ini.Keys(u"b"), (std::vector<std::u16string> { u"z", u"a", u"m" }));
}

TEST_F(IniTest, NewOrEmptyFileIsWrittenAsUtf16LeWithBom)
{
	// The loop runs once with no file and once with a zero-byte file. It unlinks first, so the
	// second pass does not see the first pass's output. Both passes must produce the same UTF-16LE
	// bytes with a BOM and CRLF ends.
	for (bool existsEmpty : { false, true }) {
		::unlink(m_path.c_str());
		if (existsEmpty)
			WriteFile(m_path, "");
		IniFile ini(m_path);
		// New sections are appended in the order they are first written.
		ASSERT_TRUE(ini.SetInt(u"TWAIN", u"MaintenanceWarning", 1));
		ASSERT_TRUE(ini.SetString(u"Counters", u"MaxCleanCount", u"500"));
		EXPECT_EQ(ReadFile(m_path),
			  Utf16Le(u"[TWAIN]\r\nMaintenanceWarning=1\r\n[Counters]\r\nMaxCleanCount=500\r\n"));
		EXPECT_EQ(ini.GetInt(u"counters", u"maxcleancount", 0), 500);
	}
}

TEST_F(IniTest, WriteAddsKeysWhereTheyBelongAndKeepsLineEnds)
{
	// LF file, last line without an ending, a comment after the section's keys.
	WriteFile(m_path, "[A]\na=1\n; about B\n[B]\nb=1");
	IniFile ini(m_path);
	ASSERT_TRUE(ini.SetString(u"A", u"new", u"2"));
	// The key goes right after a=1, before the comment that precedes [B], so a comment ahead of a
	// header stays attached to that header.
	EXPECT_EQ(ReadFile(m_path), "[A]\na=1\nnew=2\n; about B\n[B]\nb=1");
	ASSERT_TRUE(ini.SetString(u"B", u"new", u"3"));
	ASSERT_TRUE(ini.SetString(u"C", u"new", u"4"));
	// [B]'s last line had no ending, so an LF is added before new=3; the new section [C] goes at
	// the end of the file with LF ends.
	EXPECT_EQ(ReadFile(m_path), "[A]\na=1\nnew=2\n; about B\n[B]\nb=1\nnew=3\n[C]\nnew=4\n");
}

TEST_F(IniTest, UnchangedValueDoesNotRewriteTheFile)
{
	WriteFile(m_path, "[S]\nk=1\n");
	struct stat before, after;
	ASSERT_EQ(::stat(m_path.c_str(), &before), 0);
	ASSERT_TRUE(IniFile(m_path).SetInt(u"s", u"K", 1));
	ASSERT_EQ(::stat(m_path.c_str(), &after), 0);
	// The test relies on a real write replacing the file, which gives it a new inode. An unchanged
	// st_ino then shows that an equal value, even with its names in another case, caused no write.
	EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(IniTest, EightBitFileKeepsItsBytes)
{
	const std::string before = "[S]\nname=\xE9t\xE9\nk=1\n";
	WriteFile(m_path, before);
	IniFile ini(m_path);
	// A lone 0xE9 is not valid UTF-8, so the file is treated as 8-bit text. U+00FC fits in one
	// byte and is stored as 0xFC, while the untouched name line keeps its original bytes.
	ASSERT_TRUE(ini.SetString(u"S", u"k", u"\u00FC"));
	EXPECT_EQ(ReadFile(m_path), "[S]\nname=\xE9t\xE9\nk=\xFC\n");
	// A character the file cannot hold is refused, not mangled.
	EXPECT_FALSE(ini.SetString(u"S", u"k", u"\u20AC"));
	EXPECT_EQ(ReadFile(m_path), "[S]\nname=\xE9t\xE9\nk=\xFC\n");
}

TEST_F(IniTest, RemoveKeyRemovesEveryCopy)
{
	// [S] and [s] are one section, so the key is dropped from both copies. [T]'s own k survives,
	// and so does the now empty [s] header.
	WriteFile(m_path, "[S]\nk=1\nj=2\n[T]\nk=5\n[s]\nK=3\n");
	IniFile ini(m_path);
	ASSERT_TRUE(ini.RemoveKey(u"S", u"k"));
	EXPECT_EQ(ini.GetString(u"S", u"k"), std::nullopt);
	EXPECT_EQ(ReadFile(m_path), "[S]\nj=2\n[T]\nk=5\n[s]\n");
	// Removing what is not there succeeds and creates no file.
	ASSERT_TRUE(ini.RemoveKey(u"S", u"k"));
	IniFile missing(m_path + ".none");
	EXPECT_TRUE(missing.RemoveKey(u"S", u"k"));
	EXPECT_FALSE(missing.Exists());
}

// Names and values that would change other lines of the file when written.
struct RefusedCase {
	const char *name;
	std::u16string section, key, value;
};

class IniRefused : public IniTest, public testing::WithParamInterface<RefusedCase>
{
};

TEST_P(IniRefused, LeavesTheFileAlone)
{
	const RefusedCase &c = GetParam();
	const std::string before = "[S]\nk=1\n";
	WriteFile(m_path, before);
	IniFile ini(m_path);
	// Each case must fail in SetString. Where the value is "ok", the problem lies in the section
	// or key name, so RemoveKey with the same names must fail as well. Either way the file stays
	// unchanged byte for byte.
	EXPECT_FALSE(ini.SetString(c.section, c.key, c.value));
	if (c.value == u"ok") {
		EXPECT_FALSE(ini.RemoveKey(c.section, c.key));
	}
	EXPECT_EQ(ReadFile(m_path), before);
	EXPECT_EQ(ini.GetInt(u"S", u"k", 0), 1);
}

// Covers control characters including tab and DEL, a lone surrogate, line breaks, and '=' or
// brackets in names. Also refused are a key that would read back as a comment and empty or blank
// names.
INSTANTIATE_TEST_SUITE_P(Ini, IniRefused,
			 testing::Values(RefusedCase { "ValueNewline", u"S", u"k", u"1\n[S]\nk=2" },
					 RefusedCase { "ValueCarriageReturn", u"S", u"k", u"1\rk=2" },
					 RefusedCase { "ValueTab", u"S", u"k", u"a\tb" },
					 RefusedCase { "ValueDelete", u"S", u"k", u"a\x7F" },
					 RefusedCase { "ValueNul", u"S", u"k", std::u16string(u"a\0b", 3) },
					 RefusedCase { "ValueLoneSurrogate", u"S", u"k", u"a\xD800" },
					 RefusedCase { "KeyNewline", u"S", u"k\nk", u"ok" },
					 RefusedCase { "KeyEquals", u"S", u"k=1", u"ok" },
					 RefusedCase { "KeyBracket", u"S", u"[S]", u"ok" },
					 RefusedCase { "KeyComment", u"S", u" ;k", u"ok" },
					 RefusedCase { "KeyEmpty", u"S", u"", u"ok" },
					 RefusedCase { "KeyBlank", u"S", u"  ", u"ok" },
					 RefusedCase { "SectionBracket", u"S]\n[T", u"k", u"ok" },
					 RefusedCase { "SectionOpenBracket", u"[S", u"k", u"ok" },
					 RefusedCase { "SectionControl", u"S\x01", u"k", u"ok" },
					 RefusedCase { "SectionEmpty", u"", u"k", u"ok" }),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(IniTest, SymbolicLinkIsNeitherReadNorReplaced)
{
	const std::string target = m_path + ".target";
	WriteFile(target, "[S]\nk=1\n");
	ASSERT_EQ(::symlink(target.c_str(), m_path.c_str()), 0);
	IniFile ini(m_path);
	// The path is a symlink to a valid file. Reads still give the default 7 and the write fails;
	// afterwards the link is still a link and its target is unchanged.
	EXPECT_EQ(ini.GetInt(u"S", u"k", 7), 7);
	EXPECT_FALSE(ini.SetInt(u"S", u"k", 2));
	struct stat st;
	ASSERT_EQ(::lstat(m_path.c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	EXPECT_EQ(ReadFile(target), "[S]\nk=1\n");
}

TEST_F(IniTest, WriteKeepsTheFileMode)
{
	WriteFile(m_path, "[S]\nk=1\n");
	ASSERT_EQ(::chmod(m_path.c_str(), 0640), 0);
	ASSERT_TRUE(IniFile(m_path).SetInt(u"S", u"k", 2));
	struct stat st;
	ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
	// The replacement file must carry over 0640 rather than take the umask or a fixed mode.
	EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(IniTest, PathThatIsNotAFileFailsWrites)
{
	ASSERT_EQ(::mkdir(m_path.c_str(), 0700), 0);
	IniFile ini(m_path);
	// A folder at the path fails the write and Exists stays false. Below, a path whose parent is a
	// regular file fails too.
	EXPECT_FALSE(ini.SetInt(u"S", u"k", 1));
	EXPECT_FALSE(ini.Exists());
	const std::string file = m_path + ".file";
	WriteFile(file, "");
	IniFile underFile(file + "/x.ini");
	EXPECT_FALSE(underFile.SetInt(u"S", u"k", 1));
}

// Writers in several processes and threads at once: no key is lost, and a
// reader never sees a half-written file (the number of keys it sees only
// grows).
TEST_F(IniTest, ConcurrentWritersLoseNothing)
{
	// Each thread uses its own IniFile and key names unique to it, so all 3 × 2 × 20 = 120 keys
	// plus "start" must be present at the end: 121.
	constexpr int kProcesses = 3, kThreads = 2, kKeys = 20;
	IniFile ini(m_path);
	ASSERT_TRUE(ini.SetInt(u"S", u"start", 0));

	std::vector<pid_t> pids;
	for (int p = 0; p < kProcesses; p++) {
		// The child runs the lambda, and WaitChild later reports its return value; 1 means some
		// SetInt in that child failed.
		pids.push_back(test::ForkChild([&, p]() {
			std::atomic<bool> ok { true };
			std::vector<std::thread> threads;
			for (int t = 0; t < kThreads; t++) {
				threads.emplace_back([&, t]() {
					IniFile mine(m_path);
					for (int k = 0; k < kKeys; k++) {
						const std::string name = "p" + std::to_string(p) + "t" +
									 std::to_string(t) + "k" + std::to_string(k);
						if (!mine.SetInt(u"S", std::u16string(name.begin(), name.end()), k))
							ok = false;
					}
				});
			}
			for (auto &th : threads)
				th.join();
			return ok ? 0 : 1;
		}));
	}
	std::atomic<bool> done { false };
	bool shrank = false;
	std::thread reader([&]() {
		// Starts at 1 because "start" was written before any child was forked.
		size_t seen = 1;
		while (!done) {
			const size_t n = ini.Keys(u"S").size();
			// A count below one already seen would mean the reader caught a half-written file or
			// one writer dropped another's key.
			shrank = shrank || n < seen;
			seen = std::max(seen, n);
		}
	});
	for (pid_t pid : pids)
		EXPECT_EQ(test::WaitChild(pid), 0);
	// Set only after every child has exited, so the reader covers the whole time the writes were
	// happening.
	done = true;
	reader.join();
	EXPECT_FALSE(shrank);
	EXPECT_EQ(ini.Keys(u"S").size(), 1u + kProcesses * kThreads * kKeys);
	// Checks the last key written by the last thread of the last child.
	EXPECT_EQ(ini.GetInt(u"S", u"p2t1k19", -1), 19);
}

} // namespace
