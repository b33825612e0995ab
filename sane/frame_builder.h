// One page side as SANE delivers it: the driver's blocks of that side,
// turned into SANE's layout as they arrive (RGB interleaved in red, green,
// blue order; gray with 0 black; line art packed with 1 black), or, when
// the scanner compressed the side, kept as JPEG and decoded at its end.
//
// One thread (the backend's reader thread) builds a frame; once finished
// it is handed over whole and only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sane/frame_store.h"
#include "sane/scan_options.h"

namespace m71k::sanebe {

// How a block's pixels are laid out, from its metadata document.
struct BlockLayout {
	int side = 0; // 0 front, 1 back, 2 both (interleaved groups of lines)
	uint32_t bytesPerLine = 0;
	uint32_t bitsPerPixel = 0; // 1, 8 or 24
	bool planar = false;
	bool bgr = false;
	bool whiteIsZero = false;
	bool jpeg = false;
	uint32_t linesPerSide = 0; // the scanner's estimate
	uint32_t errorCode = 0;	   // a double feed the driver let through
};
BlockLayout ParseBlockMeta(const std::u16string &meta);

struct Frame {
	explicit Frame(std::shared_ptr<MemoryBudget> budget) : data(std::move(budget)) {}
	uint32_t sheet = 0;
	int side = 0;
	Geometry geometry;
	FrameStore data; // geometry.bytesPerLine * geometry.lines bytes
};

class FrameBuilder
{
public:
	FrameBuilder(uint32_t sheet, int side, const BlockLayout &layout, std::shared_ptr<MemoryBudget> budget);

	// false with `error` when the data cannot form this frame.
	bool Append(const uint8_t *data, size_t size, std::string &error);
	// The finished frame; nullptr when the data ended inside a line or
	// the JPEG data do not decode.
	std::unique_ptr<Frame> Finish(std::string &error);
	bool Empty() const { return m_bytes == 0; }

private:
	bool Line(const uint8_t *raw, std::string &error);

	BlockLayout m_layout;
	std::unique_ptr<Frame> m_frame;
	std::vector<uint8_t> m_line;
	std::vector<uint8_t> m_partial; // a line split between blocks, or the JPEG data
	uint64_t m_bytes = 0;
};

} // namespace m71k::sanebe
