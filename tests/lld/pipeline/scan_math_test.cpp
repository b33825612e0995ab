// Duplex mode table, block sizes, background levels, the padding fill and
// the content-line search, including inputs that must not make them read
// outside their buffers or divide by zero.
#include <gtest/gtest.h>

#include <vector>

#include "lld/pipeline/scan_math.h"

namespace m71k::pipeline {
namespace {

// One case of the duplex mode table: the flags and group size expected after applying the mode,
// with 32 offered as the group size, to flags that start at {true, false, true, 9}.
struct ModeRow {
	uint8_t mode;
	bool interleave, alternate, oneStream;
	uint16_t group;
};

// Read down the table: only mode 3 takes the offered group size, so its row expects 32 while every
// other row keeps the starting 9.
TEST(DuplexTransferMode, SetsTheThreeFlagsByTheTable)
{
	// Starting from the opposite of the defaults shows what each mode leaves alone.
	const ModeRow rows[] = {
		{ 0, false, true, false, 9 },  { 7, false, true, false, 9 }, { 3, true, false, false, 32 },
		{ 5, false, false, false, 9 }, { 6, false, true, true, 9 },  { 1, true, false, true, 9 },
		{ 2, true, false, true, 9 },   { 4, true, false, true, 9 },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(int(r.mode));
		DuplexFlags f { true, false, true, 9 };
		ApplyDuplexTransferMode(f, r.mode, 32);
		EXPECT_EQ(f.lineGroupInterleave, r.interleave);
		EXPECT_EQ(f.sidesAlternate, r.alternate);
		EXPECT_EQ(f.oneStream, r.oneStream);
		EXPECT_EQ(f.groupLines, r.group);
	}
	// Default-constructed flags, so the expected 16 is the group size DuplexFlags starts with, and
	// a zero request must leave it unchanged.
	DuplexFlags f;
	ApplyDuplexTransferMode(f, 3, 0);
	EXPECT_EQ(f.groupLines, 16) << "a zero group size is not taken";
}

TEST(BlockSizes, WholeLinesAndSixteenLineRequests)
{
	// 1000 bytes at a 96-byte pitch hold 10 whole lines, so 960 bytes.
	EXPECT_EQ(WholeLines(1000, 96, false), 960u);
	EXPECT_EQ(WholeLines(1000, 96, true), 960u);
	// With the flag set, 900 / 100 gives 9 lines, which drops to 8 (800 bytes). The 10 lines of
	// the first case are even and stay 960.
	EXPECT_EQ(WholeLines(900, 100, true), 800u);
	// Less than one line gives 0, and a zero pitch also gives 0 without dividing.
	EXPECT_EQ(WholeLines(50, 96, false), 0u);
	EXPECT_EQ(WholeLines(1000, 0, false), 0u);
	// Sixteen lines of 12 bytes are 192 bytes, and 1000 / 192 = 5 such requests, which is 960
	// bytes.
	EXPECT_EQ(SixteenLineRequest(1000, 12), 960u);
	// 100 bytes are less than one 16-line request, so the size comes back unchanged; a zero pitch
	// does the same.
	EXPECT_EQ(SixteenLineRequest(100, 12), 100u);
	EXPECT_EQ(SixteenLineRequest(100, 0), 100u);
	EXPECT_EQ(BlockLimit(5), 0x40000u);
	EXPECT_EQ(BlockLimit(2), 0x20000u);
}

TEST(BackgroundFill, GrayAndColourUseTheMeanLineArtTheMajorityOfBits)
{
	// The mean is (100 + 200 + 150 + 154) / 4 = 604 / 4 = 151, the same for gray and colour.
	const std::vector<uint8_t> gray { 100, 200, 150, 154 };
	EXPECT_EQ(BackgroundFillLevel(gray, kCompGray), 151);
	EXPECT_EQ(BackgroundFillLevel(gray, kCompColor), 151);
	// 0xFF and 0x0F have 12 of their 16 bits set, a majority, so the result is 0xFF. 0x0F and 0x07
	// have 7 of 16 set, so the result is 0x00.
	EXPECT_EQ(BackgroundFillLevel(std::vector<uint8_t> { 0xFF, 0x0F }, kCompLineArt), 0xFF);
	EXPECT_EQ(BackgroundFillLevel(std::vector<uint8_t> { 0x0F, 0x07 }, kCompLineArt), 0x00);
	EXPECT_EQ(BackgroundFillLevel({}, kCompGray), 0xFF);
}

TEST(BackgroundLine, NeverReachesOutsideTheRaster)
{
	// A 10-byte raster. With the flag set, the result holds what is left after the first width
	// bytes: 4 leaves 4, 8 leaves 2, and 12 leaves nothing.
	const std::vector<uint8_t> raster(10, 1);
	EXPECT_EQ(BackgroundLine(raster, 4, false).size(), 4u);
	EXPECT_EQ(BackgroundLine(raster, 4, true).size(), 4u);
	EXPECT_EQ(BackgroundLine(raster, 8, true).size(), 2u);
	EXPECT_TRUE(BackgroundLine(raster, 12, true).empty());
	EXPECT_TRUE(BackgroundLine({}, 4, false).empty());
}

TEST(BackgroundAverages, ColourLinesAreThreePlanes)
{
	std::vector<uint8_t> line;
	line.insert(line.end(), 4, 10);
	line.insert(line.end(), 4, 20);
	line.insert(line.end(), 4, 30);
	// The 12 bytes are read as three planes of 4, so each channel averages to its own plane value.
	const SideBackground bg = BackgroundAverages(line, kCompColor);
	EXPECT_EQ(bg.rgb[0], 10);
	EXPECT_EQ(bg.rgb[1], 20);
	EXPECT_EQ(bg.rgb[2], 30);
	EXPECT_EQ(BackgroundAverages(std::vector<uint8_t> { 1, 2 }, kCompColor).rgb[0], 0xFF) << "shorter than 3";
}

// One LineHasContent case. The single background value is used for the gray level and for all
// three rgb levels.
struct ContentRow {
	const char *name;
	uint8_t composition;
	uint8_t background;
	std::vector<uint8_t> line;
	bool content;
};

// A gray line counts as content when it is brighter than the background. A darker line counts on
// the light background (100) but not on the dark one (30). Line art counts any set bit, and colour
// counts any brighter channel.
TEST(ContentLine, FollowsTheGrayRuleAndTheLineArtBits)
{
	const ContentRow rows[] = {
		{ "brighter gray", kCompGray, 100, { 101, 101 }, true },
		{ "same gray", kCompGray, 100, { 100, 100 }, false },
		{ "darker gray, light background", kCompGray, 100, { 50, 50 }, true },
		{ "darker gray, dark background", kCompGray, 30, { 10, 10 }, false },
		{ "line art set bit", kCompLineArt, 0, { 0, 1 }, true },
		{ "line art empty", kCompLineArt, 0, { 0, 0 }, false },
		{ "colour one channel brighter", kCompColor, 100, { 100, 100, 120, 100, 100, 120 }, true },
		{ "colour background", kCompColor, 100, { 100, 100, 100 }, false },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		SideBackground bg;
		bg.gray = r.background;
		bg.rgb = { r.background, r.background, r.background };
		EXPECT_EQ(LineHasContent(r.line.data(), uint32_t(r.line.size()), r.composition, bg), r.content);
	}
}

TEST(ContentLine, TheSearchStepsByTheDeliveredPitch)
{
	SideBackground bg;
	bg.gray = 0;
	// Pitch 6 with a window width of 4: the examined bytes are the last 4
	// of each 6-byte line.
	std::vector<uint8_t> block(6 * 5, 0);
	block[6 * 2 + 5] = 9; // line 3 has content in its examined part
	block[6 * 4 + 0] = 9; // line 5 only outside it
	EXPECT_EQ(LastContentLine(block, 6, 4, kCompGray, bg), 3u);
	// A zero pitch and an empty block both give 0, meaning no content line.
	EXPECT_EQ(LastContentLine(block, 0, 4, kCompGray, bg), 0u);
	EXPECT_EQ(LastContentLine({}, 6, 4, kCompGray, bg), 0u);
	EXPECT_EQ(LastContentLine(block, 6, 0, kCompGray, bg), 5u) << "width 0 examines the whole pitch";
}

} // namespace
} // namespace m71k::pipeline
