/*
 * Pure arithmetic for the pipeline's duplex flags, block sizing and background handling. A side's
 * background line is taken from a two-line raster and reduced to gray and per-channel means. Those
 * means serve as the padding fill and as the reference the content search uses, which scans a
 * block backwards from its last line.
 */
#include "lld/pipeline/scan_math.h"

#include <algorithm>
#include <bit>

namespace m71k::pipeline {

// Modes 0 and 7 give the same flags; mode 3 turns on line-group interleave but leaves
// sidesAlternate as it was.
void ApplyDuplexTransferMode(DuplexFlags &flags, uint8_t mode, uint16_t groupLines)
{
	switch (mode) {
	case 0:
	case 7:
		flags.lineGroupInterleave = false;
		flags.sidesAlternate = true;
		flags.oneStream = false;
		break;
	case 3:
		flags.lineGroupInterleave = true;
		flags.oneStream = false;
		// A zero group size would make every group computation divide
		// by zero; keep the previous size then.
		if (groupLines)
			flags.groupLines = groupLines;
		break;
	case 5:
		flags.lineGroupInterleave = false;
		flags.sidesAlternate = false;
		flags.oneStream = false;
		break;
	case 6:
		flags.lineGroupInterleave = false;
		flags.sidesAlternate = true;
		flags.oneStream = true;
		break;
	default:
		break;
	}
}

uint64_t WholeLines(uint64_t capacity, uint32_t bytesPerLine, bool pairs)
{
	const uint64_t unit = uint64_t(bytesPerLine) * (pairs ? 2 : 1);
	if (unit == 0)
		return 0;
	// Rounds down to whole units: capacity 1000 with 300-byte lines and pairs gives a unit of 600,
	// so the result is 600.
	return capacity / unit * unit;
}

uint64_t SixteenLineRequest(uint64_t request, uint32_t bytesPerLine)
{
	const uint64_t unit = uint64_t(bytesPerLine) * 16;
	if (unit == 0)
		return request;
	const uint64_t rounded = request / unit * unit;
	// With 100-byte lines, 10000 becomes 9600; a request of 1000 rounds to 0 and so stays 1000.
	return rounded ? rounded : request;
}

namespace {

uint8_t Mean(const uint8_t *p, size_t n, size_t stride = 1)
{
	if (n == 0)
		return 0xFF;
	uint64_t sum = 0;
	for (size_t i = 0; i < n; i++)
		sum += p[i * stride];
	// The mean is truncated by integer division; an empty range reads as white.
	return static_cast<uint8_t>(sum / n);
}

// The gray rule: brighter than the background counts; darker counts only
// when the background itself is not dark (above 30).
bool Differs(uint32_t mean, uint8_t level)
{
	// An equal mean never counts, and on a background of 30 or less only brighter lines count.
	return mean > level || (mean < level && level > 30);
}

} // namespace

SideBackground BackgroundAverages(std::span<const uint8_t> line, uint8_t composition)
{
	SideBackground bg;
	if (line.empty())
		return bg;
	if (IsColor(composition)) {
		// The layout is planar, so each channel's mean covers its own third; bytes past the three
		// planes enter only the gray mean.
		const size_t plane = line.size() / 3;
		if (plane == 0)
			return bg;
		for (size_t c = 0; c < 3; c++)
			bg.rgb[c] = Mean(line.data() + c * plane, plane);
		bg.gray = Mean(line.data(), line.size());
	} else {
		bg.gray = Mean(line.data(), line.size());
		bg.rgb = { bg.gray, bg.gray, bg.gray };
	}
	return bg;
}

uint8_t BackgroundFillLevel(std::span<const uint8_t> line, uint8_t composition)
{
	if (line.empty())
		return 0xFF;
	if (composition <= kCompHalftone) {
		uint64_t ones = 0;
		for (uint8_t b : line)
			ones += static_cast<uint64_t>(std::popcount(b));
		// The majority of set bits decides: 16 bits with 8 set gives 0xFF, and with 7 set gives
		// 0x00.
		return ones * 2 >= uint64_t(line.size()) * 8 ? 0xFF : 0x00;
	}
	return Mean(line.data(), line.size());
}

std::span<const uint8_t> BackgroundLine(std::span<const uint8_t> raster, uint32_t lineBytes, bool back)
{
	const size_t start = back ? lineBytes : 0;
	if (start >= raster.size())
		return {};
	return raster.subspan(start, std::min<size_t>(lineBytes, raster.size() - start));
}

bool LineHasContent(const uint8_t *line, uint32_t width, uint8_t composition, const SideBackground &bg)
{
	if (width == 0)
		return false;
	if (composition == kCompLineArt)
		return std::any_of(line, line + width, [](uint8_t b) { return b != 0; });
	if (composition == kCompGray) {
		uint64_t sum = 0;
		for (uint32_t i = 0; i < width; i++)
			sum += line[i];
		return Differs(static_cast<uint32_t>(sum / width), bg.gray);
	}
	// Colour lines are read as pixel triples with one mean per channel; bytes past the last whole
	// triple are skipped.
	const uint32_t pixels = width / 3;
	if (pixels == 0)
		return false;
	for (uint32_t k = 0; k < 3; k++) {
		uint64_t sum = 0;
		for (uint32_t i = 0; i < pixels; i++)
			sum += line[i * 3 + k];
		if (Differs(static_cast<uint32_t>(sum / pixels), bg.rgb[k]))
			return true;
	}
	return false;
}

uint32_t LastContentLine(std::span<const uint8_t> block, uint32_t pitch, uint32_t width, uint8_t composition,
			 const SideBackground &bg)
{
	if (pitch == 0 || block.size() < pitch)
		return 0;
	const size_t lines = block.size() / pitch;
	// A width of 0 means the whole pitch; pitch 100 with width 80 examines bytes 20 to 99 of each
	// line.
	const uint32_t examined = std::min(width ? width : pitch, pitch);
	// Only whole lines count, and scanning from the end makes the first hit the last line with
	// content.
	for (size_t i = lines; i > 0; i--) {
		const uint8_t *end = block.data() + i * pitch;
		if (LineHasContent(end - examined, examined, composition, bg))
			return static_cast<uint32_t>(i);
	}
	return 0;
}

} // namespace m71k::pipeline
