/*
 * Tests RegistryKey, which keeps each hive as a database file under the state folder: registry.db
 * for the machine and users/<uid>.db for each user. Every case points M71K_STATE_DIR at a fresh
 * folder and gets handles through Create, Open or OpenUserHive. Handle methods return
 * Windows-style error codes. The cases cover path rules, value types, case-insensitive names,
 * subkey order, deleting trees, nested transactions shared by subkeys, locking and busy time-outs,
 * file modes, and ownership checks. Other cases check a killed writer and read another user's hive
 * read-only with a size limit.
 */
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/platform/registry.h"
#include "common/platform/registry_internal.h"
#include "tests/common/platform/other_user.h"
#include "tests/support/testenv.h"

using namespace m71k;

namespace {

// Widens each byte to one code unit, which is right only for ASCII, as the numeric names built
// here are.
std::u16string U16(const std::string &s)
{
	return std::u16string(s.begin(), s.end());
}

// Every case gets a state folder of its own, also when the whole program
// runs in one process.
class RegistryTest : public testing::Test
{
protected:
	void SetUp() override
	{
		// The variable is set before any hive is opened, so HivePath resolves inside this case's
		// own folder.
		m_state = test::MakeTempDir("state");
		::setenv("M71K_STATE_DIR", m_state.c_str(), 1);
		// A long time-out makes ordinary contention between threads and processes wait rather than
		// fail. It is reset every case because WriterWaitsForTheBusyTimeOutThenFails lowers it.
		registry::SetBusyTimeoutMs(10000);
	}

	std::string m_state;
};

// Paths name keys without regard to ASCII case, ignore one leading and
// trailing backslash, and refuse what could name another key than it seems.
struct PathCase {
	const char16_t *path;
	DWORD open; // result of Open after "Software\Orvendale\M71k" was created
};

class RegistryPath : public RegistryTest, public testing::WithParamInterface<PathCase>
{
};

TEST_P(RegistryPath, OpensTheSameKeyOrIsRefused)
{
	RegistryKey created, opened;
	ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"Software\\Orvendale\\M71k", created), ERROR_SUCCESS);
	ASSERT_EQ(created.SetDword(u"Marker", 7), ERROR_SUCCESS);
	// Reading Marker back through the opened handle proves the path reached the created key and
	// not some other key.
	ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, GetParam().path, opened), GetParam().open);
	if (GetParam().open == ERROR_SUCCESS) {
		uint32_t v = 0;
		EXPECT_EQ(opened.GetDword(u"marker", v), ERROR_SUCCESS);
		EXPECT_EQ(v, 7u);
	} else {
		EXPECT_FALSE(opened.IsOpen());
		RegistryKey notCreated;
		// Only paths refused as invalid must also be refused by Create; a path that is merely not
		// found could legitimately be created.
		if (GetParam().open == ERROR_INVALID_PARAMETER) {
			EXPECT_EQ(RegistryKey::Create(Hive::LocalMachine, GetParam().path, notCreated),
				  ERROR_INVALID_PARAMETER);
		}
	}
}

// A name of 256 units, which Open refuses as invalid in the last case.
const std::u16string kLongName(256, u'a');
const std::u16string kLongPath = u"Software\\" + kLongName;

// Any ASCII case and one backslash at either end still open the key. A shorter final name is not
// found, so names do not match as prefixes. Doubled backslashes anywhere, "." or ".." parts, a
// lone surrogate and an overlong name are invalid.
INSTANTIATE_TEST_SUITE_P(Registry, RegistryPath,
			 testing::Values(PathCase { u"Software\\Orvendale\\M71k", ERROR_SUCCESS },
					 PathCase { u"SOFTWARE\\orvendale\\m71K", ERROR_SUCCESS },
					 PathCase { u"\\Software\\Orvendale\\M71k\\", ERROR_SUCCESS },
					 PathCase { u"Software\\Orvendale\\M71", ERROR_FILE_NOT_FOUND },
					 PathCase { u"Software\\Orvendale\\M71k\\Info", ERROR_FILE_NOT_FOUND },
					 PathCase { u"Software\\\\Orvendale\\M71k", ERROR_INVALID_PARAMETER },
					 PathCase { u"\\\\Software\\Orvendale\\M71k", ERROR_INVALID_PARAMETER },
					 PathCase { u"Software\\Orvendale\\M71k\\\\", ERROR_INVALID_PARAMETER },
					 PathCase { u"Software\\.\\Orvendale\\M71k", ERROR_INVALID_PARAMETER },
					 PathCase { u"Software\\Orvendale\\X\\..\\M71k", ERROR_INVALID_PARAMETER },
					 PathCase { u"Software\\Orvendale\\\xD800", ERROR_INVALID_PARAMETER },
					 PathCase { kLongPath.c_str(), ERROR_INVALID_PARAMETER }));

// No key has been created, so there is no hive file yet. Open, DeleteTree and RegReadDword must
// report absence without creating the file, which the failing lstat confirms.
TEST_F(RegistryTest, MissingHiveIsNotFoundAndNotCreatedByReads)
{
	RegistryKey key;
	EXPECT_EQ(RegistryKey::Open(Hive::LocalMachine, u"Software", key), ERROR_FILE_NOT_FOUND);
	EXPECT_EQ(RegistryKey::DeleteTree(Hive::LocalMachine, u"Software"), ERROR_FILE_NOT_FOUND);
	EXPECT_EQ(RegReadDword(Hive::LocalMachine, u"Software", u"x"), std::nullopt);
	struct stat st;
	EXPECT_NE(::lstat(registry::HivePath(Hive::LocalMachine).c_str(), &st), 0);
}

TEST_F(RegistryTest, HivesAreSeparateFilesWithTheirModes)
{
	RegistryKey machine, user;
	ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"Software\\Orvendale", machine), ERROR_SUCCESS);
	ASSERT_EQ(machine.SetDword(u"DisablePowerOff", 1), ERROR_SUCCESS);
	// The user hive does not exist yet, so the machine hive's value must not show through it.
	EXPECT_EQ(RegReadDword(Hive::CurrentUser, u"Software\\Orvendale", u"DisablePowerOff"), std::nullopt);
	ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, u"Software\\Orvendale", user), ERROR_SUCCESS);
	ASSERT_EQ(user.SetDword(u"DisablePowerOff", 2), ERROR_SUCCESS);
	EXPECT_EQ(RegReadDword(Hive::LocalMachine, u"Software\\Orvendale", u"DisablePowerOff"), 1u);
	EXPECT_EQ(RegReadDword(Hive::CurrentUser, u"Software\\Orvendale", u"DisablePowerOff"), 2u);

	// The user hive's file name carries the real uid of the running process.
	const std::string userFile = m_state + "/users/" + std::to_string(::getuid()) + ".db";
	EXPECT_EQ(registry::HivePath(Hive::LocalMachine), m_state + "/registry.db");
	EXPECT_EQ(registry::HivePath(Hive::CurrentUser), userFile);
}

// Who may read and write which hive is decided by the modes the registry
// creates them with: the machine hive only by its owner (the service
// account), a user's hive by that user and the service's group, the users
// folder open for creating but not listing or removing others' files.
TEST_F(RegistryTest, HivesAndFoldersAreCreatedWithTheirModes)
{
	// This folder does not exist yet, so the registry must create it and both hives with its own
	// modes.
	const std::string state = m_state + "/new";
	::setenv("M71K_STATE_DIR", state.c_str(), 1);
	::umask(077); // the modes hold whatever the umask
	RegistryKey machine, user;
	ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"Software", machine), ERROR_SUCCESS);
	ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, u"Software", user), ERROR_SUCCESS);
	::umask(022);
	// 03773 on the users folder is setgid plus sticky with write and search for others but no
	// read: anyone may create a file there, but cannot list the folder or remove others' files.
	const std::pair<std::string, unsigned> expected[] = {
		{ state, 0755u },
		{ state + "/registry.db", 0644u },
		{ state + "/users", 03773u },
		{ registry::HivePath(Hive::CurrentUser), 0640u },
	};
	for (const auto &[path, mode] : expected) {
		struct stat st = {};
		ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
		EXPECT_EQ(st.st_mode & 07777, mode) << path;
	}
}

// Each value type reads back through its own getter only.
struct ValueCase {
	const char *name;
	RegType type;
	uint32_t dword;
	std::u16string text;
	std::vector<uint8_t> bytes;
};

class RegistryValue : public RegistryTest, public testing::WithParamInterface<ValueCase>
{
};

// Writes one value of the case's type. A second handle then reopens the key by a lower-cased path
// and reads the value under a name with its ASCII case flipped.
TEST_P(RegistryValue, RoundTripsAndRefusesOtherTypes)
{
	const ValueCase &c = GetParam();
	RegistryKey key;
	ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"Software\\Orvendale\\M71k\\Info\\SN1", key), ERROR_SUCCESS);
	// Names go to SQL as bound parameters only: quotes mean nothing.
	const std::u16string name = u"Value'); DROP TABLE keys; --";
	switch (c.type) {
	case RegType::Dword:
		ASSERT_EQ(key.SetDword(name, c.dword), ERROR_SUCCESS);
		break;
	case RegType::String:
		ASSERT_EQ(key.SetString(name, c.text), ERROR_SUCCESS);
		break;
	case RegType::Binary:
		ASSERT_EQ(key.SetBinary(name, c.bytes.data(), c.bytes.size()), ERROR_SUCCESS);
		break;
	}
	// A fresh connection reads what the first one wrote.
	RegistryKey again;
	ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, u"software\\orvendale\\m71k\\info\\sn1", again), ERROR_SUCCESS);
	const std::u16string folded = u"VALUE'); drop table KEYS; --";
	RegType type;
	ASSERT_EQ(again.GetType(folded, type), ERROR_SUCCESS);
	EXPECT_EQ(type, c.type);
	uint32_t d = 0;
	std::u16string s;
	std::vector<uint8_t> b;
	// Each getter must refuse a value of another type with ERROR_INVALID_DATA rather than convert
	// it.
	const DWORD dw = again.GetDword(folded, d), st = again.GetString(folded, s), bi = again.GetBinary(folded, b);
	EXPECT_EQ(dw, c.type == RegType::Dword ? ERROR_SUCCESS : ERROR_INVALID_DATA);
	EXPECT_EQ(st, c.type == RegType::String ? ERROR_SUCCESS : ERROR_INVALID_DATA);
	EXPECT_EQ(bi, c.type == RegType::Binary ? ERROR_SUCCESS : ERROR_INVALID_DATA);
	if (c.type == RegType::Dword) {
		EXPECT_EQ(d, c.dword);
	} else if (c.type == RegType::String) {
		EXPECT_EQ(s, c.text);
	} else {
		EXPECT_EQ(b, c.bytes);
	}
	std::vector<std::u16string> names;
	ASSERT_EQ(again.EnumValues(names), ERROR_SUCCESS);
	// EnumValues returns the name as first written, not as it was looked up.
	EXPECT_EQ(names, std::vector<std::u16string> { name });
}

// Zero and empty values must read back as present. A string with an embedded NUL and a lone
// surrogate must keep all four units.
INSTANTIATE_TEST_SUITE_P(
	Registry, RegistryValue,
	testing::Values(ValueCase { "Dword", RegType::Dword, 0xDEADBEEF, {}, {} },
			ValueCase { "DwordZero", RegType::Dword, 0, {}, {} },
			ValueCase { "String", RegType::String, 0, u"Kovan M71k \u00E9\U0001F5A8", {} },
			ValueCase { "StringEmpty", RegType::String, 0, u"", {} },
			// Stored as written, even when not valid Unicode.
			ValueCase { "StringOdd", RegType::String, 0, std::u16string(u"a\0b\xDC00", 4), {} },
			ValueCase { "Binary", RegType::Binary, 0, {}, { 0, 1, 0xFF, 0, 0x80 } },
			ValueCase { "BinaryEmpty", RegType::Binary, 0, {}, {} }),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(RegistryTest, ValueNamesKeepTheirFirstSpelling)
{
	RegistryKey key;
	ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"K", key), ERROR_SUCCESS);
	ASSERT_EQ(key.SetDword(u"SleepTime", 1), ERROR_SUCCESS);
	// Writing SLEEPTIME after SleepTime overwrites the same value and turns it into a string, but
	// keeps the first spelling. The default value, named by the empty string, is listed first even
	// though it was written later.
	ASSERT_EQ(key.SetString(u"SLEEPTIME", u"now a string"), ERROR_SUCCESS);
	ASSERT_EQ(key.SetDword(u"", 5), ERROR_SUCCESS); // the default value
	std::vector<std::u16string> names;
	ASSERT_EQ(key.EnumValues(names), ERROR_SUCCESS);
	EXPECT_EQ(names, (std::vector<std::u16string> { u"", u"SleepTime" }));
	std::u16string s;
	EXPECT_EQ(key.GetString(u"sleeptime", s), ERROR_SUCCESS);
	EXPECT_EQ(s, u"now a string");

	// The delete succeeds once, whatever the case used; the second delete and a later read both
	// report not found.
	EXPECT_EQ(key.DeleteValue(u"sleepTIME"), ERROR_SUCCESS);
	EXPECT_EQ(key.DeleteValue(u"SleepTime"), ERROR_FILE_NOT_FOUND);
	uint32_t d;
	EXPECT_EQ(key.GetDword(u"SleepTime", d), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, SubKeysEnumerateInCaseInsensitiveOrder)
{
	RegistryKey base, sub;
	ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"Class", base), ERROR_SUCCESS);
	// The names are created in mixed order, so the expected list can only come from sorting.
	for (const char16_t *n : { u"0010", u"b", u"A", u"0002", u"c", u"B2" })
		ASSERT_EQ(base.CreateSubKey(n, sub), ERROR_SUCCESS);
	// Creating an existing key in another case opens it.
	ASSERT_EQ(base.CreateSubKey(u"a", sub), ERROR_SUCCESS);
	// Path echoes the name as the caller passed it, while EnumSubKeys below reports the stored
	// spelling A.
	EXPECT_EQ(sub.Path(), u"Class\\a");
	std::vector<std::u16string> names;
	ASSERT_EQ(base.EnumSubKeys(names), ERROR_SUCCESS);
	// Sorting ignores ASCII case, so "A" comes before "b" and "B2" right after it; digits compare
	// as characters, so 0002 precedes 0010.
	EXPECT_EQ(names, (std::vector<std::u16string> { u"0002", u"0010", u"A", u"b", u"B2", u"c" }));
}

TEST_F(RegistryTest, SubKeyPathsAreRelative)
{
	RegistryKey base, deep, same;
	ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"Software", base), ERROR_SUCCESS);
	// CreateSubKey takes a path of several parts relative to the base and creates every missing
	// part; Path joins it to the base's path.
	ASSERT_EQ(base.CreateSubKey(u"Orvendale\\M71k\\SleepTime", deep), ERROR_SUCCESS);
	EXPECT_EQ(deep.Path(), u"Software\\Orvendale\\M71k\\SleepTime");
	ASSERT_EQ(deep.SetDword(u"Max", 240), ERROR_SUCCESS);
	EXPECT_EQ(RegReadDword(Hive::LocalMachine, u"SOFTWARE\\ORVENDALE\\M71K\\SLEEPTIME", u"max"), 240u);
	EXPECT_EQ(base.OpenSubKey(u"orvendale\\m71k\\sleeptime", same), ERROR_SUCCESS);
	// M71k exists only deeper down, so it is not found directly below the base, and ".." cannot
	// climb out of it.
	EXPECT_EQ(base.OpenSubKey(u"M71k", same), ERROR_FILE_NOT_FOUND);
	EXPECT_EQ(base.OpenSubKey(u"..\\Software", same), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, DeleteTreeRemovesKeysAndValuesBelow)
{
	RegistryKey info, sn, sibling, reborn;
	ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"Software\\Orvendale\\M71k\\Info\\SN2", sibling),
		  ERROR_SUCCESS);
	ASSERT_EQ(sibling.SetDword(u"v", 2), ERROR_SUCCESS);
	// Created last, so that a database reusing ids would give them out again.
	ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"Software\\Orvendale\\M71k\\Info\\SN1\\Deep", sn),
		  ERROR_SUCCESS);
	ASSERT_EQ(sn.SetDword(u"v", 1), ERROR_SUCCESS);

	// Deletes by a lower-cased path. SN1, its child Deep and Deep's value go, while the sibling
	// SN2 keeps its value.
	EXPECT_EQ(RegistryKey::DeleteTree(Hive::LocalMachine, u"software\\orvendale\\m71k\\info\\sn1"), ERROR_SUCCESS);
	EXPECT_EQ(RegistryKey::Open(Hive::LocalMachine, u"Software\\Orvendale\\M71k\\Info\\SN1", info),
		  ERROR_FILE_NOT_FOUND);
	EXPECT_EQ(RegReadDword(Hive::LocalMachine, u"Software\\Orvendale\\M71k\\Info\\SN2", u"v"), 2u);
	EXPECT_EQ(RegistryKey::DeleteTree(Hive::LocalMachine, u"Software\\Orvendale\\M71k\\Info\\SN1"),
		  ERROR_FILE_NOT_FOUND);
	// The empty path and a lone backslash both reduce to no name at all, which DeleteTree refuses.
	EXPECT_EQ(RegistryKey::DeleteTree(Hive::LocalMachine, u""), ERROR_INVALID_PARAMETER);
	EXPECT_EQ(RegistryKey::DeleteTree(Hive::LocalMachine, u"\\"), ERROR_INVALID_PARAMETER);

	// A handle to the deleted key writes nowhere, not even into a key of
	// the same path created afterwards.
	ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"Software\\Orvendale\\M71k\\Info\\SN1\\Deep", reborn),
		  ERROR_SUCCESS);
	uint32_t v = 0;
	// sn still refers to the deleted Deep, so every call through it is not found, even though a
	// key with that path exists again. reborn starts empty, so neither the old value nor the stale
	// write reached it.
	EXPECT_EQ(sn.SetDword(u"stale", 9), ERROR_FILE_NOT_FOUND);
	EXPECT_EQ(sn.GetDword(u"v", v), ERROR_FILE_NOT_FOUND);
	RegistryKey child;
	EXPECT_EQ(sn.CreateSubKey(u"child", child), ERROR_FILE_NOT_FOUND);
	std::vector<std::u16string> names;
	EXPECT_EQ(sn.EnumValues(names), ERROR_FILE_NOT_FOUND);
	ASSERT_EQ(reborn.EnumValues(names), ERROR_SUCCESS);
	EXPECT_TRUE(names.empty());
}

TEST_F(RegistryTest, ClosedHandleIsRefused)
{
	RegistryKey key;
	uint32_t v;
	std::vector<std::u16string> names;
	EXPECT_FALSE(key.IsOpen());
	// A default-constructed handle is not open, and every operation, transactions included, gives
	// ERROR_INVALID_HANDLE.
	EXPECT_EQ(key.SetDword(u"x", 1), ERROR_INVALID_HANDLE);
	EXPECT_EQ(key.GetDword(u"x", v), ERROR_INVALID_HANDLE);
	EXPECT_EQ(key.EnumSubKeys(names), ERROR_INVALID_HANDLE);
	EXPECT_EQ(key.BeginTransaction(), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, TransactionsCommitRollBackAndNest)
{
	RegistryKey key, other;
	ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"Software\\Orvendale\\M71k\\Info\\SN1", key), ERROR_SUCCESS);
	ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, u"Software\\Orvendale\\M71k\\Info\\SN1", other), ERROR_SUCCESS);
	uint32_t v = 0;

	// First round: two writes and then a rollback. Neither this handle nor the second handle on
	// the same key sees them afterwards.
	ASSERT_EQ(key.BeginTransaction(), ERROR_SUCCESS);
	ASSERT_EQ(key.SetDword(u"a", 1), ERROR_SUCCESS);
	ASSERT_EQ(key.SetDword(u"b", 1), ERROR_SUCCESS);
	EXPECT_EQ(key.GetDword(u"a", v), ERROR_SUCCESS); // its own writes are visible to it
	ASSERT_EQ(key.Rollback(), ERROR_SUCCESS);
	EXPECT_EQ(other.GetDword(u"a", v), ERROR_FILE_NOT_FOUND);
	EXPECT_EQ(key.GetDword(u"b", v), ERROR_FILE_NOT_FOUND);

	// Second round: the outer level writes a. One inner level is rolled back, and another commits
	// into the outer level. Only the outer commit makes a=2 and b=4 visible to other.
	ASSERT_EQ(key.BeginTransaction(), ERROR_SUCCESS);
	ASSERT_EQ(key.SetDword(u"a", 2), ERROR_SUCCESS);
	ASSERT_EQ(key.BeginTransaction(), ERROR_SUCCESS);
	ASSERT_EQ(key.SetDword(u"inner", 3), ERROR_SUCCESS);
	ASSERT_EQ(key.Rollback(), ERROR_SUCCESS); // only the inner level
	ASSERT_EQ(key.BeginTransaction(), ERROR_SUCCESS);
	ASSERT_EQ(key.SetDword(u"b", 4), ERROR_SUCCESS);
	ASSERT_EQ(key.Commit(), ERROR_SUCCESS); // inner: nothing visible outside yet
	EXPECT_EQ(other.GetDword(u"b", v), ERROR_FILE_NOT_FOUND);
	ASSERT_EQ(key.Commit(), ERROR_SUCCESS);
	EXPECT_EQ(other.GetDword(u"a", v), ERROR_SUCCESS);
	EXPECT_EQ(v, 2u);
	EXPECT_EQ(other.GetDword(u"b", v), ERROR_SUCCESS);
	EXPECT_EQ(v, 4u);
	EXPECT_EQ(other.GetDword(u"inner", v), ERROR_FILE_NOT_FOUND);

	// With no transaction open, Commit and Rollback both report ERROR_INVALID_FUNCTION.
	EXPECT_EQ(key.Commit(), ERROR_INVALID_FUNCTION);
	EXPECT_EQ(key.Rollback(), ERROR_INVALID_FUNCTION);
}

TEST_F(RegistryTest, SubKeysShareTheirHivesTransaction)
{
	RegistryKey key, sub;
	ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"Software", key), ERROR_SUCCESS);
	ASSERT_EQ(key.BeginTransaction(), ERROR_SUCCESS);
	ASSERT_EQ(key.CreateSubKey(u"Orvendale\\LYN", sub), ERROR_SUCCESS);
	ASSERT_EQ(sub.SetDword(u"NoButtonPoll", 1), ERROR_SUCCESS);
	// sub came from key inside key's transaction, so this rollback also undoes the new subkeys and
	// sub's value; even the intermediate key is gone.
	ASSERT_EQ(key.Rollback(), ERROR_SUCCESS);
	RegistryKey check;
	EXPECT_EQ(RegistryKey::Open(Hive::LocalMachine, u"Software\\Orvendale", check), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, UnfinishedTransactionIsDiscardedWithItsHandles)
{
	{
		RegistryKey key;
		ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"K", key), ERROR_SUCCESS);
		ASSERT_EQ(key.BeginTransaction(), ERROR_SUCCESS);
		ASSERT_EQ(key.SetDword(u"v", 1), ERROR_SUCCESS);
	}
	EXPECT_EQ(RegReadDword(Hive::LocalMachine, u"K", u"v"), std::nullopt);
	// And the write lock went with it.
	RegistryKey key;
	ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, u"K", key), ERROR_SUCCESS);
	EXPECT_EQ(key.SetDword(u"v", 2), ERROR_SUCCESS);
}

TEST_F(RegistryTest, WriterWaitsForTheBusyTimeOutThenFails)
{
	// A 20 ms time-out lets the blocked writer give up quickly.
	registry::SetBusyTimeoutMs(20);
	RegistryKey holder, waiter;
	ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"K", holder), ERROR_SUCCESS);
	ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, u"K", waiter), ERROR_SUCCESS);
	ASSERT_EQ(holder.BeginTransaction(), ERROR_SUCCESS);
	ASSERT_EQ(holder.SetDword(u"v", 1), ERROR_SUCCESS);
	// holder's open transaction has already written, so both waiter's write and its attempt to
	// begin a transaction time out with ERROR_BUSY.
	EXPECT_EQ(waiter.SetDword(u"v", 2), ERROR_BUSY);
	EXPECT_EQ(waiter.BeginTransaction(), ERROR_BUSY);
	// Readers are never blocked by the writer, and see the committed state.
	uint32_t v = 0;
	EXPECT_EQ(waiter.GetDword(u"v", v), ERROR_FILE_NOT_FOUND);
	ASSERT_EQ(holder.Commit(), ERROR_SUCCESS);
	// After the commit the lock is free, and the same write succeeds and is visible.
	EXPECT_EQ(waiter.SetDword(u"v", 2), ERROR_SUCCESS);
	EXPECT_EQ(RegReadDword(Hive::LocalMachine, u"K", u"v"), 2u);
}

TEST_F(RegistryTest, HiveThatCannotBeWrittenIsAccessDenied)
{
	// The state folder lies below a regular file: nothing can be created.
	const std::string file = m_state + "/not-a-folder";
	test::WriteFile(file, "");
	::setenv("M71K_STATE_DIR", (file + "/state").c_str(), 1);
	RegistryKey key;
	EXPECT_EQ(RegistryKey::Create(Hive::LocalMachine, u"Software", key), ERROR_ACCESS_DENIED);
	EXPECT_EQ(RegistryKey::Create(Hive::CurrentUser, u"Software", key), ERROR_ACCESS_DENIED);
	// Open creates nothing, so the unreachable hive reads as absent rather than denied.
	EXPECT_EQ(RegistryKey::Open(Hive::LocalMachine, u"Software", key), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ReadOnlyHiveReadsButRefusesWrites)
{
	if (::geteuid() == 0)
		GTEST_SKIP() << "root writes any file";
	RegistryKey key;
	ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"Software", key), ERROR_SUCCESS);
	ASSERT_EQ(key.SetDword(u"v", 1), ERROR_SUCCESS);
	// Drops the handle before the mode change, so the reopened handle meets the file as it is
	// after chmod.
	key = RegistryKey();
	ASSERT_EQ(::chmod(registry::HivePath(Hive::LocalMachine).c_str(), 0444), 0);
	ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, u"Software", key), ERROR_SUCCESS);
	uint32_t v = 0;
	EXPECT_EQ(key.GetDword(u"v", v), ERROR_SUCCESS);
	EXPECT_EQ(key.SetDword(u"v", 2), ERROR_ACCESS_DENIED);
	RegistryKey sub;
	EXPECT_EQ(key.CreateSubKey(u"New", sub), ERROR_ACCESS_DENIED);
	// Create on a key that already exists only opens it, so it succeeds on the read-only hive,
	// unlike creating the new subkey above.
	EXPECT_EQ(RegistryKey::Create(Hive::LocalMachine, u"Software", sub), ERROR_SUCCESS);
}

TEST_F(RegistryTest, FileThatIsNoDatabaseIsAFailureNotData)
{
	// Puts 4096 bytes of filler where the machine hive belongs. Create must fail with
	// ERROR_GEN_FAILURE, return no open handle and leave the file as it was.
	test::WriteFile(m_state + "/registry.db", std::string(4096, 'x'));
	RegistryKey key;
	EXPECT_EQ(RegistryKey::Create(Hive::LocalMachine, u"Software", key), ERROR_GEN_FAILURE);
	EXPECT_FALSE(key.IsOpen());
	// Never replaced by an empty hive.
	EXPECT_EQ(test::ReadFile(m_state + "/registry.db"), std::string(4096, 'x'));
}

TEST_F(RegistryTest, ThreadsWithTheirOwnHandlesLoseNothing)
{
	constexpr int kThreads = 4, kWrites = 100;
	std::vector<std::thread> threads;
	std::atomic<int> failures { 0 };
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t]() {
			RegistryKey key;
			// ERROR_SUCCESS is zero, so any other result counts as a failure here.
			if (RegistryKey::Create(Hive::LocalMachine, u"T\\" + U16(std::to_string(t)), key))
				failures++;
			for (int i = 0; i < kWrites; i++) {
				if (key.SetDword(U16("v" + std::to_string(i)), static_cast<uint32_t>(i)))
					failures++;
			}
		});
	}
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(failures, 0);
	for (int t = 0; t < kThreads; t++) {
		RegistryKey key;
		ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, u"T\\" + U16(std::to_string(t)), key), ERROR_SUCCESS);
		std::vector<std::u16string> names;
		ASSERT_EQ(key.EnumValues(names), ERROR_SUCCESS);
		// Each thread's key must end with all 100 of its values.
		EXPECT_EQ(names.size(), static_cast<size_t>(kWrites));
	}
}

// Four processes write 1,000 two-value transactions each; one is killed
// while it holds a transaction open. Every committed transaction must be
// there in full, the killed one not at all, and the database intact.
TEST_F(RegistryTest, KilledWriterLeavesEveryCommittedValue)
{
	constexpr int kWriters = 4, kTransactions = 1000, kVictim = 0, kVictimCommits = 400;
	{
		// Create the hive before forking, then close it: no connection may
		// cross a fork.
		RegistryKey root;
		ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"Crash", root), ERROR_SUCCESS);
	}
	test::Pipe midTransaction, never;
	auto writer = [&](int w) {
		RegistryKey key;
		if (RegistryKey::Create(Hive::LocalMachine, u"Crash\\W" + U16(std::to_string(w)), key))
			return 2;
		// The victim commits only 400 transactions before opening one more that it never finishes.
		const int count = w == kVictim ? kVictimCommits : kTransactions;
		for (int i = 0; i < count; i++) {
			const std::u16string n = U16(std::to_string(i));
			if (key.BeginTransaction() || key.SetDword(u"a" + n, static_cast<uint32_t>(i)) ||
			    key.SetDword(u"b" + n, static_cast<uint32_t>(i)) || key.Commit())
				return 3;
		}
		if (w != kVictim)
			return 0;
		if (key.BeginTransaction() || key.SetDword(u"a" + U16(std::to_string(kVictimCommits)), 1))
			return 4;
		// Tells the parent that the victim's last transaction is open and has written; the parent
		// kills it as soon as it receives the signal.
		midTransaction.Signal();
		never.WaitSignal(60000); // killed here
		return 5;
	};
	std::vector<pid_t> pids;
	for (int w = 0; w < kWriters; w++)
		pids.push_back(test::ForkChild([&, w]() { return writer(w); }));
	ASSERT_TRUE(midTransaction.WaitSignal(60000));
	ASSERT_EQ(::kill(pids[kVictim], SIGKILL), 0);
	for (int w = 0; w < kWriters; w++)
		EXPECT_EQ(test::WaitChild(pids[w]), w == kVictim ? -SIGKILL : 0) << "writer " << w;

	// The database must pass its integrity check after the kill.
	EXPECT_EQ(registry::IntegrityCheck(Hive::LocalMachine), "ok");
	for (int w = 0; w < kWriters; w++) {
		RegistryKey key;
		ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, u"Crash\\W" + U16(std::to_string(w)), key),
			  ERROR_SUCCESS);
		const int committed = w == kVictim ? kVictimCommits : kTransactions;
		std::vector<std::u16string> names;
		ASSERT_EQ(key.EnumValues(names), ERROR_SUCCESS);
		// Exactly two values per committed transaction; the victim's uncommitted a400 must be
		// absent.
		EXPECT_EQ(names.size(), 2u * committed) << "writer " << w;
		for (int i = 0; i < committed; i++) {
			uint32_t a = 0, b = 0;
			const std::u16string n = U16(std::to_string(i));
			ASSERT_EQ(key.GetDword(u"a" + n, a), ERROR_SUCCESS) << w << "/" << i;
			ASSERT_EQ(key.GetDword(u"b" + n, b), ERROR_SUCCESS) << w << "/" << i;
			EXPECT_EQ(a, static_cast<uint32_t>(i));
			EXPECT_EQ(b, static_cast<uint32_t>(i));
		}
	}
	// The killed process's lock went with it.
	RegistryKey key;
	ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, u"Crash", key), ERROR_SUCCESS);
	EXPECT_EQ(key.SetDword(u"after", 1), ERROR_SUCCESS);
}

} // namespace

// --- another user's hive, read on that user's behalf ------------------------

class UserHiveTest : public RegistryTest
{
protected:
	// The running user's own hive with one small and one large value.
	void SetUp() override
	{
		// Creates the running user's own hive with a Locale string and a 70 KiB binary value,
		// which is larger than OpenUserHive lets a caller read.
		RegistryTest::SetUp();
		RegistryKey key;
		ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, u"Software\\Orvendale", key), ERROR_SUCCESS);
		ASSERT_EQ(key.SetString(u"Locale", u"00000409"), ERROR_SUCCESS);
		const std::vector<uint8_t> large(70 * 1024, 0x5a);
		ASSERT_EQ(key.SetBinary(u"Large", large.data(), large.size()), ERROR_SUCCESS);
	}

	// Builds the path of a uid's hive in this case's state folder, the same layout HivePath uses
	// for the current user.
	std::string HiveOf(uid_t uid) const { return m_state + "/users/" + std::to_string(uid) + ".db"; }
};

TEST_F(UserHiveTest, ReadsTheOwnersValuesAndNothingElse)
{
	RegistryKey key;
	// The caller here is the hive's owner, so the only limits met are the ones OpenUserHive itself
	// imposes.
	ASSERT_EQ(RegistryKey::OpenUserHive(::getuid(), u"Software\\Orvendale", key), ERROR_SUCCESS);
	std::u16string locale;
	EXPECT_EQ(key.GetString(u"Locale", locale), ERROR_SUCCESS);
	EXPECT_EQ(locale, u"00000409");
	// A value larger than a hive read for someone else may hold.
	std::vector<uint8_t> large;
	EXPECT_EQ(key.GetBinary(u"Large", large), ERROR_INVALID_DATA);
	EXPECT_TRUE(large.empty());
	// Read-only, whatever the file's mode would allow.
	RegistryKey sub;
	EXPECT_EQ(key.SetString(u"Locale", u"x"), ERROR_ACCESS_DENIED);
	EXPECT_EQ(key.CreateSubKey(u"New", sub), ERROR_ACCESS_DENIED);
	EXPECT_EQ(key.DeleteValue(u"Locale"), ERROR_ACCESS_DENIED);
	// A uid with no hive file is not found.
	EXPECT_EQ(RegistryKey::OpenUserHive(::getuid() + 1, u"Software", key), ERROR_FILE_NOT_FOUND);
}

// A file under another user's name is no hive of that user's: anyone may
// create files in the users folder, so the name alone proves nothing.
enum class Posing { CopyUnderOtherName, SymlinkUnderOtherName };

class UserHivePosing : public UserHiveTest, public testing::WithParamInterface<Posing>
{
};

TEST_P(UserHivePosing, IsRefused)
{
	const uid_t victim = ::getuid() + 1000;
	const std::string own = HiveOf(::getuid());
	// victim's hive name becomes either a byte copy of the caller's own hive or a symlink to it;
	// in both cases the name alone must not open it, and the handle stays closed.
	if (GetParam() == Posing::CopyUnderOtherName)
		test::WriteFile(HiveOf(victim), test::ReadFile(own));
	else
		ASSERT_EQ(::symlink(own.c_str(), HiveOf(victim).c_str()), 0);
	RegistryKey key;
	EXPECT_EQ(RegistryKey::OpenUserHive(victim, u"Software\\Orvendale", key), ERROR_ACCESS_DENIED);
	EXPECT_FALSE(key.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(, UserHivePosing, testing::Values(Posing::CopyUnderOtherName, Posing::SymlinkUnderOtherName),
			 [](const auto &info) {
				 return std::string(info.param == Posing::CopyUnderOtherName ? "Copy" : "Symlink");
			 });

// The user's own hive (Hive::CurrentUser) is refused too when another user
// created the file first.
TEST_F(UserHiveTest, OwnHiveCreatedByAnotherUserIsRefused)
{
	if (!test::CanSwitchUsers())
		GTEST_SKIP() << "only root can give a file to another user";
	// Gives the caller's own hive file to another account. Open and Create through
	// Hive::CurrentUser must then be denied, and the convenience read sees no value.
	ASSERT_EQ(::chown(HiveOf(::getuid()).c_str(), test::kOtherUid, test::kOtherGid), 0);
	RegistryKey key;
	EXPECT_EQ(RegistryKey::Open(Hive::CurrentUser, u"Software", key), ERROR_ACCESS_DENIED);
	EXPECT_EQ(RegistryKey::Create(Hive::CurrentUser, u"Software", key), ERROR_ACCESS_DENIED);
	EXPECT_EQ(RegReadString(Hive::CurrentUser, u"Software\\Orvendale", u"Locale"), std::nullopt);
}

// The service reads a user's hive through the group; a process outside it
// cannot.
TEST_F(UserHiveTest, GroupMembersReadItAndOthersDoNot)
{
	if (!test::CanSwitchUsers())
		GTEST_SKIP() << "another user is needed";
	// Opens the temp tree and the state folder to the group, so group membership alone decides
	// whether the other account reaches the hive.
	test::OpenTempTreeToGroup();
	::chmod(m_state.c_str(), 0750);
	const uid_t owner = ::getuid();
	for (const bool inGroup : { true, false }) {
		SCOPED_TRACE(inGroup ? "in the group" : "outside the group");
		// Each child switches to another account, with or without the parent's group as a
		// supplementary group. Its exit code tells apart a failed switch (10), a wrong success
		// outside the group (11), a failed read (12) and wrong content (13).
		const pid_t reader = test::ForkChild([&] {
			std::vector<gid_t> groups;
			if (inGroup)
				groups.push_back(::getgid());
			if (!test::BecomeUser(test::kOtherUid, test::kOtherGid, groups))
				return 10;
			RegistryKey key;
			const DWORD err = RegistryKey::OpenUserHive(owner, u"Software\\Orvendale", key);
			if (!inGroup)
				return err == ERROR_SUCCESS ? 11 : 0;
			std::u16string locale;
			if (err != ERROR_SUCCESS || key.GetString(u"Locale", locale) != ERROR_SUCCESS)
				return 12;
			return locale == u"00000409" ? 0 : 13;
		});
		EXPECT_EQ(test::WaitChild(reader), 0);
	}
}
