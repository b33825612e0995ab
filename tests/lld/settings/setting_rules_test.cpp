// Range snapping, number parsing and frame limits.
#include "lld/settings/setting_rules.h"

#include <gtest/gtest.h>

namespace m71k::settings {
namespace {

TEST(ParseMillionths, Rows)
{
	struct {
		std::u16string text;
		std::optional<int64_t> v;
	} rows[] = {
		{ u"12", 12000000 },	  { u" 1.001 ", 1001000 },    { u"-0.5", -500000 },
		{ u"+3", 3000000 },	  { u"1e2", 100000000 },      { u"", std::nullopt },
		{ u"abc", std::nullopt }, { u"12abc", std::nullopt }, { u"inf", std::nullopt },
		{ u"nan", std::nullopt }, { u"1e300", std::nullopt }, { u"\u0661", std::nullopt }, // a non-ASCII digit
	};
	// The message narrows each UTF-16 unit to char, so ASCII rows print as typed and the non-ASCII
	// row prints as a different byte.
	for (const auto &r : rows)
		EXPECT_EQ(ParseMillionths(r.text), r.v) << std::string(r.text.begin(), r.text.end());
}

// Every numeric field is text that the test runs through ParseMillionths, so a row also depends on
// the parser accepting it.
struct RangeRow {
	const char *name;
	const char16_t *value, *min, *max, *step;
	bool adjusted;
	const char *text; // replacement text when adjusted
};

class CheckRangeRows : public ::testing::TestWithParam<RangeRow>
{
};

TEST_P(CheckRangeRows, SnapsAndFormats)
{
	const RangeRow &r = GetParam();
	// The parsed optionals are dereferenced unchecked, so each row's value, min, max and step must
	// be text that ParseMillionths accepts.
	RangeCheck c = CheckRange(*ParseMillionths(r.value), *ParseMillionths(r.min), *ParseMillionths(r.max),
				  *ParseMillionths(r.step));
	EXPECT_EQ(c.adjusted, r.adjusted);
	// The text field is only compared when a row expects adjustment; unadjusted rows leave it
	// empty and it is ignored.
	if (r.adjusted) {
		EXPECT_EQ(c.text, r.text);
	}
}

// The rows expect snapping downward rather than to nearest: 1.25 on a 0.1 grid from 0.5 becomes
// 1.2, and 7.5 on a whole-number grid becomes 7. A zero or negative step leaves 7.5 untouched. A
// value clamped to a fractional max keeps that max's places, so 9 becomes 4.5 even though the step
// is 1.
INSTANTIATE_TEST_SUITE_P(
	Rows, CheckRangeRows,
	::testing::Values(RangeRow { "AboveMax", u"105", u"0", u"100", u"1", true, "100" },
			  RangeRow { "BelowMin", u"0", u"1", u"120", u"1", true, "1" },
			  RangeRow { "FractionSnapsDown", u"1.25", u"0.5", u"4.0", u"0.1", true, "1.2" },
			  RangeRow { "OnStepKept", u"1.2", u"0.5", u"4.0", u"0.1", false, "" },
			  RangeRow { "MillisecondStepIsExact", u"1.001", u"0", u"2", u"0.001", false, "" },
			  RangeRow { "WholeRangeGetsFraction", u"7.5", u"0", u"100", u"1", true, "7" },
			  RangeRow { "ZeroStepSkipsGrid", u"7.5", u"0", u"100", u"0", false, "" },
			  RangeRow { "NegativeStepSkipsGrid", u"7.5", u"0", u"100", u"-1", false, "" },
			  RangeRow { "FractionalMaxKeepsPlaces", u"9", u"0", u"4.5", u"1", true, "4.5" }),
	[](const auto &info) { return std::string(info.param.name); });

TEST(CheckFrame, Rows)
{
	// The rows expect left plus width held within 8500 (TooWide: 1000 + 8000 gives width 7500) and
	// length held between 2000 and 236000 without the adjusted flag. Where shrinking the width
	// would take it under 2000, left is reset to 0 instead (LeftBeyondMinWidth).
	const FrameLimits lim { 8500, 2000, 2000, 236000 };
	struct {
		const char *name;
		FrameValues in, out;
		bool adjusted;
	} rows[] = {
		{ "InsideAccepted", { 13000, 0, 8500, 11000 }, { 13000, 0, 8500, 11000 }, false },
		{ "TooLongClampedWithoutAdjusting", { 0, 0, 8500, 240000 }, { 0, 0, 8500, 236000 }, false },
		{ "TooShortRaised", { 0, 0, 8500, 100 }, { 0, 0, 8500, 2000 }, false },
		{ "TooWide", { 0, 1000, 8000, 11000 }, { 0, 1000, 7500, 11000 }, true },
		{ "NegativeTop", { -1, 0, 8500, 11000 }, { 0, 0, 8500, 11000 }, true },
		{ "LeftBeyondMinWidth", { 0, 7000, 2000, 11000 }, { 0, 0, 2000, 11000 }, true },
		// Sums that would overflow 32 bits stay exact in 64.
		{ "HugeLength", { 0, 0, 8500, 4000000000LL }, { 0, 0, 8500, 236000 }, false },
	};
	// Each field is compared on its own and tagged with the row name, so a failure names both the
	// row and the field.
	for (const auto &r : rows) {
		FrameCheck c = CheckFrame(r.in, lim);
		EXPECT_EQ(c.values.top, r.out.top) << r.name;
		EXPECT_EQ(c.values.left, r.out.left) << r.name;
		EXPECT_EQ(c.values.width, r.out.width) << r.name;
		EXPECT_EQ(c.values.length, r.out.length) << r.name;
		EXPECT_EQ(c.adjusted, r.adjusted) << r.name;
	}
}

} // namespace
} // namespace m71k::settings
