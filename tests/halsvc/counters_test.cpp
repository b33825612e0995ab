// The registry copy of the usage counters: parsing by element name,
// unsigned numbers, key names from the serial, writes only of changes.
#include <gtest/gtest.h>

#include "common/platform/registry.h"
#include "halrpc/instances.h"
#include "halsvc/counters.h"

namespace m71k::halsvc {
namespace {

// ParseCount accepts the whole unsigned 32-bit range and a leading plus. Text past 4294967295, or
// with a minus sign, gives no value. Otherwise parsing stops at the first non-digit and keeps the
// digits read so far: "12abc" gives 12, while "abc" and the empty text give 0.
TEST(CountersTest, CountsAreUnsigned32BitNumbers)
{
	const struct {
		std::u16string_view text;
		std::optional<uint32_t> value;
	} cases[] = {
		{ u"0", 0u },
		{ u"17", 17u },
		{ u"+5", 5u },
		{ u"4294967295", 4294967295u },
		{ u"2147483648", 2147483648u },
		{ u"4294967296", std::nullopt },
		{ u"-1", std::nullopt },
		{ u"", 0u },
		{ u"abc", 0u },
		{ u"12abc", 12u },
	};
	// The UTF-16 case text is narrowed char by char only for the failure message, which is exact
	// for these ASCII cases.
	for (const auto &c : cases)
		EXPECT_EQ(ParseCount(c.text), c.value) << std::string(c.text.begin(), c.text.end());
}

TEST(CountersTest, ElementsAreFoundByNameNotBySubstring)
{
	CounterRecord r;
	// RollerScanCount is a suffix of both SeparationRollerScanCount and ClearRollerScanCount.
	// Index 2 staying 0 shows that a tag counts only when its whole name matches.
	ASSERT_TRUE(ParseCounterRecord(u"<LYNScanner><SerialNumber>S1</SerialNumber>"
				       u"<SeparationRollerScanCount>11</SeparationRollerScanCount>"
				       u"<ClearRollerScanCount>22</ClearRollerScanCount></LYNScanner>",
				       r));
	EXPECT_EQ(r.serial, u"S1");
	EXPECT_EQ(r.values[1], 11u); // SeparationRollerScanCount
	EXPECT_EQ(r.values[2], 0u);  // RollerScanCount: absent, not 11 or 22
	EXPECT_EQ(r.values[4], 22u);
	// A document without the LYNScanner element, and an empty one, make the parse return false.
	EXPECT_FALSE(ParseCounterRecord(u"<Other/>", r));
	EXPECT_FALSE(ParseCounterRecord(u"", r));
}

TEST(CountersTest, TheSerialNamesOneKeyOnly)
{
	EXPECT_EQ(SerialKeyName(u"EMU0001"), u"EMU0001");
	// Characters outside the kept set become %XX of their code, so a serial cannot climb out of
	// the counters key or split it. Here '.' becomes %2E and '\\' becomes %5C, yet the second '.'
	// is kept as it stands.
	EXPECT_EQ(SerialKeyName(u"..\\Other"), u"%2E.%5COther");
	EXPECT_EQ(SerialKeyName(u"a/b c"), u"a%2Fb%20c");
	// A 100-character serial is cut so the key name is 64 characters long.
	EXPECT_EQ(SerialKeyName(std::u16string(100, u'x')).size(), 64u);
}

TEST(CountersTest, OnlyChangedValuesAreWritten)
{
	CounterStore store;
	CounterRecord r;
	r.serial = u"S1";
	for (auto &v : r.values)
		v = 3u;
	uint32_t written = 0;
	// Nothing is stored yet, so the first write stores every counter.
	ASSERT_EQ(store.Write(r, &written), ERROR_SUCCESS);
	EXPECT_EQ(written, kCounterNames.size());
	r.values[0] = 4u;
	r.values[1] = std::nullopt; // out of range: the stored value stays
	// Only index 0 differs from what is stored, and index 1 is empty, so exactly one value is
	// written.
	ASSERT_EQ(store.Write(r, &written), ERROR_SUCCESS);
	EXPECT_EQ(written, 1u);
	const std::u16string key = std::u16string(halrpc::kCounterKey) + u"\\S1";
	EXPECT_EQ(RegReadDword(Hive::LocalMachine, key, kCounterNames[0]), 4u);
	EXPECT_EQ(RegReadDword(Hive::LocalMachine, key, kCounterNames[1]), 3u);
}

TEST(CountersTest, SleepTimeIsExtendedOnlyWhenFixed)
{
	uint32_t extended = 1, maximum = 0;
	// Without the SleepTime key the call returns false.
	EXPECT_FALSE(GetSleepTime(u"M71k", extended, maximum));
	RegistryKey key;
	ASSERT_EQ(
		RegistryKey::Create(Hive::LocalMachine, std::u16string(halrpc::kMakerKey) + u"\\M71k\\SleepTime", key),
		ERROR_SUCCESS);
	key.SetDword(u"ExtendedSleepTime", 240);
	key.SetDword(u"Max", 60);
	key.SetDword(u"Min", 15);
	// Min 15 below Max 60 is not a fixed time, so the call returns false and resets extended from
	// 1 to 0.
	EXPECT_FALSE(GetSleepTime(u"M71k", extended, maximum));
	EXPECT_EQ(extended, 0u);
	key.SetDword(u"Min", 60);
	// With Min equal to Max (both 60) the time is fixed, and ExtendedSleepTime 240 comes back.
	EXPECT_TRUE(GetSleepTime(u"M71k", extended, maximum));
	EXPECT_EQ(extended, 240u);
}

} // namespace
} // namespace m71k::halsvc
