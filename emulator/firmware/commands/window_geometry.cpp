/*
 * Checks a 96-byte window block the way the scanner's firmware would and, when it passes, returns
 * the geometry decoded from it. DecodeWindow reads big-endian fields at fixed byte offsets in a
 * set order and refuses at the first bad one, putting that field's offset in the WindowRefusal.
 * Dots turns an extent in 1/1200 inch into the range of dot counts a host may have computed. The
 * pixel and line checks widen that range by the roundings the scanner allows, so a host's count is
 * taken if it falls anywhere inside it.
 */
#include "emulator/firmware/commands/window_geometry.h"

#include <algorithm>
#include <tuple>

#include "common/platform/byte_order.h"

namespace m71k::emu {

using bytes::LoadBe16;
using bytes::LoadBe32;

namespace {

uint64_t RoundUp(uint64_t v, uint64_t multiple)
{
	// Rounds v up to a multiple of `multiple`, which must not be zero: RoundUp(601, 16) is (601 +
	// 15) / 16 * 16 = 608.
	return (v + multiple - 1) / multiple * multiple;
}

// The dots an extent of `extent` 1/1200 inch holds at `dpi`: at least the
// whole dots it covers, at most those of one 1/1200 inch more, since the
// host may round the extent to its own units before it converts.
struct DotRange {
	uint64_t least, most;
};

DotRange Dots(uint32_t extent, uint16_t dpi)
{
	// For 2400/1200 inch at 300 dpi, least is 2400 * 300 / 1200 = 600 and most is RoundUp(2401 *
	// 300, 1200) / 1200 = 601.
	return { uint64_t(extent) * dpi / 1200, RoundUp((uint64_t(extent) + 1) * dpi, 1200) / 1200 };
}

std::string Range(uint64_t least, uint64_t most)
{
	return least == most ? std::to_string(least) : std::to_string(least) + "-" + std::to_string(most);
}

bool KnownComposition(uint32_t c)
{
	// The cast keeps only the low byte of c, because the enum's underlying type is uint8_t, so
	// 0x110 would land on Gray; the c <= 0xFF test refuses such values.
	switch (Composition(c)) {
	case Composition::LineArt:
	case Composition::Dither:
	case Composition::Halftone:
	case Composition::Gray:
	case Composition::Color:
		return c <= 0xFF;
	}
	return false;
}

} // namespace

std::optional<WindowGeometry> DecodeWindow(std::span<const uint8_t> block, WindowRefusal *why)
{
	// Fills *why only when the caller passed one; a null why still gets nullopt.
	auto refuse = [&](uint32_t field, std::string reason) -> std::optional<WindowGeometry> {
		if (why)
			*why = { field, std::move(reason) };
		return std::nullopt;
	};
	if (block.size() < 96)
		return refuse(3, "a window block of " + std::to_string(block.size()) + " bytes");
	using L = ScannerLimits;

	if (LoadBe16(block, 5) != 1200)
		return refuse(5, "positions in 1/" + std::to_string(LoadBe16(block, 5)) + " inch, not 1/1200");
	WindowGeometry g;
	g.xResolution = LoadBe16(block, 23);
	g.yResolution = LoadBe16(block, 25);
	for (const auto &[field, dpi, axis] : { std::tuple { 23u, g.xResolution, "X" }, { 25u, g.yResolution, "Y" } })
		if (dpi < L::kMinResolution || dpi > L::kMaxResolution)
			return refuse(field, std::string(axis) + " resolution " + std::to_string(dpi) + " dpi, not " +
						     std::to_string(L::kMinResolution) + "-" +
						     std::to_string(L::kMaxResolution));

	const uint32_t composition = LoadBe32(block, 39);
	if (!KnownComposition(composition))
		return refuse(39, "image composition " + std::to_string(composition));
	// Stored before the compression check because Binary() reads it.
	g.composition = Composition(composition);
	const uint8_t compression = block[45];
	if (compression != 0 && compression != 3 && compression != 4)
		return refuse(45, "compression " + std::to_string(compression));
	g.jpeg = compression != 0;
	if (g.jpeg && g.Binary())
		return refuse(45, "JPEG for a composition of one bit per pixel");
	// Read as 16 bits but kept in a byte, so the full value is tested against 0xFF too, or 0x104
	// would pass as 4.
	g.source = uint8_t(LoadBe16(block, 43));
	if (LoadBe16(block, 43) > 0xFF || (g.source != 0 && g.source != 1 && g.source != 4 && g.source != 5))
		return refuse(43, "image source " + std::to_string(LoadBe16(block, 43)));

	// The area must lie on the paper path.
	g.left = LoadBe32(block, 7);
	g.top = LoadBe32(block, 11);
	g.width = LoadBe32(block, 15);
	g.length = LoadBe32(block, 19);
	// Limits in 1/300 inch are scaled by 4: 2650 * 4 = 10600 across, 70800 * 4 = 283200 along.
	const uint64_t maxWidth = uint64_t(L::kScanWidth300) * 4;
	const uint64_t maxLength = uint64_t(L::kLongDocumentLength300) * 4;
	// The sum is taken in 64 bits so a huge left plus width cannot wrap past the check; the
	// refusal names left when it alone is too far, else width.
	if (g.width == 0 || uint64_t(g.left) + g.width > maxWidth)
		return refuse(g.left > maxWidth ? 7 : 15,
			      "area " + std::to_string(g.left) + "+" + std::to_string(g.width) +
				      " wide beyond the sensor's " + std::to_string(maxWidth) + " (1/1200 inch)");
	if (g.length == 0 || uint64_t(g.top) + g.length > maxLength)
		return refuse(g.top > maxLength ? 11 : 19,
			      "area " + std::to_string(g.top) + "+" + std::to_string(g.length) + " long beyond the " +
				      std::to_string(maxLength) + " (1/1200 inch) the scanner can feed");

	// Pixels per line: those of the area's width, or that count rounded up
	// to the pixel bound (a line of one bit per pixel is whole bytes too).
	const uint32_t pixels = LoadBe32(block, 27);
	DotRange across = Dots(g.width, g.xResolution);
	// Example: 2400/1200 inch at 300 dpi gives 600-601, and rounding 601 up to the 16-pixel bound
	// widens it to 600-608; a binary composition rounds to at least 8 so its line is whole bytes.
	across.most = RoundUp(across.most, g.Binary() ? std::max<uint32_t>(8, L::kPixelBound) : L::kPixelBound);
	// A tiny extent at low resolution can give least 0; raising it to 1 keeps a zero count
	// refused.
	across.least = std::max<uint64_t>(across.least, 1);
	if (pixels < across.least || pixels > across.most)
		return refuse(27, std::to_string(pixels) + " pixels per line for " + std::to_string(g.width) +
					  "/1200 inch at " + std::to_string(g.xResolution) + " dpi (" +
					  Range(across.least, across.most) + ")");
	g.pixelsPerLine = pixels;

	const uint32_t bytes = LoadBe32(block, 35);
	// Color takes three bytes a pixel and a binary composition one bit rounded up to whole bytes
	// (601 pixels give 76 bytes).
	uint64_t expected = pixels; // gray
	if (g.composition == Composition::Color)
		expected = uint64_t(pixels) * 3;
	else if (g.Binary())
		expected = (uint64_t(pixels) + 7) / 8;
	if (bytes != expected || bytes > 0xFFFFFF)
		return refuse(35, std::to_string(bytes) + " bytes per line for " + std::to_string(pixels) +
					  " pixels of composition " + std::to_string(composition) + " (" +
					  std::to_string(expected) + ")");
	g.bytesPerLine = bytes;

	// Lines: those of the area's length, for each side; a JPEG image's
	// count may be rounded up to its 8-line blocks.
	const uint32_t lines = LoadBe32(block, 31);
	// A two-sided window (source 4) counts both sides, so the total must be even and is halved:
	// 4400 lines give 2200 per side.
	if (lines > 0xFFFFFF || (g.Duplex() && lines % 2))
		return refuse(31, std::to_string(lines) + " lines" + (g.Duplex() ? " for two sides" : ""));
	g.linesPerSide = g.Duplex() ? lines / 2 : lines;
	DotRange along = Dots(g.length, g.yResolution);
	if (g.jpeg)
		along.most = RoundUp(along.most, L::kJpegLineMultiple);
	along.least = std::max<uint64_t>(along.least, 1);
	if (g.linesPerSide < along.least || g.linesPerSide > along.most)
		return refuse(31, std::to_string(g.linesPerSide) + " lines per side for " + std::to_string(g.length) +
					  "/1200 inch at " + std::to_string(g.yResolution) + " dpi (" +
					  Range(along.least, along.most) + ")");
	return g;
}

} // namespace m71k::emu
