// The scanner's reading of a window block: the line geometry it computes
// from the window's own fields, and the checks its firmware makes before
// it takes a window. A window that fails them is refused with "invalid
// field in parameter list" pointing at the first field found wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace m71k::emu {

// What the scanner can do, as its identification reports it. Lengths are
// in 1/300 inch there and in 1/1200 inch in the window.
struct ScannerLimits {
	static constexpr uint16_t kMinResolution = 50;
	static constexpr uint16_t kMaxResolution = 600;
	static constexpr uint32_t kFeederWidth300 = 2550;	  // the widest paper: 8.5 inch
	static constexpr uint32_t kFeederLength300 = 4200;	  // the longest page: 14 inch
	static constexpr uint32_t kLongDocumentLength300 = 70800; // a long document: 236 inch
	// The sensor sees a little more than the widest paper, so that a
	// window with overscan around the widest page fits.
	static constexpr uint32_t kScanWidth300 = 2650;
	// The pixel bound of every composition: a host may round a line's
	// pixels up to a multiple of it.
	static constexpr uint32_t kPixelBound = 16;
	// A JPEG image is made of 8-line blocks: its line count may be rounded
	// up to them.
	static constexpr uint32_t kJpegLineMultiple = 8;
};

// Image compositions of the window (byte 39).
enum class Composition : uint8_t {
	LineArt = 1,
	Dither = 2,   // halftone with a pattern
	Halftone = 4, // halftone without one
	Gray = 16,
	Color = 128,
};

struct WindowGeometry {
	uint16_t xResolution = 0, yResolution = 0;
	uint32_t left = 0, top = 0, width = 0, length = 0; // 1/1200 inch
	Composition composition = Composition::Gray;
	uint32_t pixelsPerLine = 0;
	uint32_t bytesPerLine = 0;
	uint32_t linesPerSide = 0;
	uint8_t source = 0; // 0 or 1 front, 4 both sides, 5 back
	bool jpeg = false;

	bool Duplex() const { return source == 4; }
	bool BackOnly() const { return source == 5; }
	bool Binary() const { return composition != Composition::Gray && composition != Composition::Color; }
};

struct WindowRefusal {
	uint32_t field = 0; // byte offset of the field in the window block
	std::string reason;
};

// Decodes a 96-byte window block; nullopt with *why set when the scanner
// refuses it.
std::optional<WindowGeometry> DecodeWindow(std::span<const uint8_t> block, WindowRefusal *why);

} // namespace m71k::emu
