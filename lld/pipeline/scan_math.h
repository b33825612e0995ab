// The arithmetic of the scan pipeline that needs no scanner: the duplex
// transfer mode table, block sizes, the background level of a side, the
// background fill of padding blocks and the content-line search.
//
// Pure functions over caller-owned buffers; any thread. Every function
// that takes a line width or raster size bounds its reads by the sizes it
// is given: a zero width or a raster shorter than a line never makes it
// read outside its input or divide by zero.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace m71k::pipeline {

// The three duplex flags the scanner's transfer mode sets.
struct DuplexFlags {
	bool lineGroupInterleave = false;
	bool sidesAlternate = true;
	bool oneStream = false;
	uint16_t groupLines = 16;
};

// Applies a transfer mode and its line-group size to the flags. Modes
// 1, 2 and 4 leave them as they are; unknown modes too.
void ApplyDuplexTransferMode(DuplexFlags &flags, uint8_t mode, uint16_t groupLines);

// Image compositions of the window.
inline constexpr uint8_t kCompLineArt = 0;
inline constexpr uint8_t kCompHalftone = 1;
inline constexpr uint8_t kCompGray = 2;
inline constexpr uint8_t kCompColor = 5;
inline bool IsColor(uint8_t composition)
{
	return composition > kCompGray;
}

// Largest block one Read delivers.
inline constexpr uint32_t kColorBlockLimit = 0x40000;
inline constexpr uint32_t kOtherBlockLimit = 0x20000;
inline uint32_t BlockLimit(uint8_t composition)
{
	return IsColor(composition) ? kColorBlockLimit : kOtherBlockLimit;
}

// Bytes of a block of whole lines (whole line pairs when pairs is set)
// that fit in `capacity`; 0 when not even one fits or the line is empty.
uint64_t WholeLines(uint64_t capacity, uint32_t bytesPerLine, bool pairs);

// The transfer request for line art and halftone without scanner-side
// cropping: rounded down to a multiple of 16 lines when that is not 0.
uint64_t SixteenLineRequest(uint64_t request, uint32_t bytesPerLine);

// Background levels of one side: gray (and line-art) level, and the red,
// green, blue levels of a colour line.
struct SideBackground {
	uint8_t gray = 0xFF;
	std::array<uint8_t, 3> rgb { 0xFF, 0xFF, 0xFF };
};

// Levels from one side's background line of `line` bytes; a colour line is
// three planes of line / 3 bytes each. An empty line leaves white.
SideBackground BackgroundAverages(std::span<const uint8_t> line, uint8_t composition);

// The fill byte for padding: the mean of the line for gray and colour;
// for line art and halftone 0xFF when at least half the bits are set,
// else 0x00. An empty line gives white (0xFF).
uint8_t BackgroundFillLevel(std::span<const uint8_t> line, uint8_t composition);

// The line of a side in a kept raster of two lines of `lineBytes` each
// (front first). Clamped to the raster: a raster shorter than the asked
// line gives what there is of it (possibly empty), never bytes beyond it.
std::span<const uint8_t> BackgroundLine(std::span<const uint8_t> raster, uint32_t lineBytes, bool back);

// Whether a line differs from the side's background (see the content-line
// search). `width` bytes of the line are examined.
bool LineHasContent(const uint8_t *line, uint32_t width, uint8_t composition, const SideBackground &bg);

// The content-line search over a block: lines of `pitch` bytes (the line
// pitch actually delivered), each examined as the last `width` bytes
// before the next line starts (all of it when width > pitch). Returns the
// 1-based position in the block of the last line with content, or 0 when
// none has any (or the block or pitch is empty).
uint32_t LastContentLine(std::span<const uint8_t> block, uint32_t pitch, uint32_t width, uint8_t composition,
			 const SideBackground &bg);

} // namespace m71k::pipeline
