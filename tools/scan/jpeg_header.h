// The few facts m71k-scan reads from and writes into the header of a JPEG
// image the scanner made: its size, and the resolution in the JFIF
// segment. The image data itself is never decoded or re-encoded.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace m71k::scan {

struct JpegFrame {
	uint32_t width = 0, height = 0, components = 0;
};

// The frame header (SOF0-SOF3) of a JPEG stream's first bytes.
std::optional<JpegFrame> FindJpegFrame(const uint8_t *data, size_t size);

// The header bytes to write in place of the first `consumed` bytes of a
// JPEG stream so that it says xdpi by ydpi dots per inch: the JFIF segment
// after SOI is rewritten, or one is inserted when the stream has none.
// nullopt when the data does not start with SOI.
std::optional<std::string> JfifHeaderWithDensity(const uint8_t *data, size_t size, uint32_t xdpi, uint32_t ydpi,
						 size_t &consumed);

// Copies `size` bytes of a JPEG stream from `in` (at its position) to
// `write` with the density set as above; the first bytes are looked at
// once, the rest passes through in chunks. false when reading or writing
// fails or the data is not JPEG; the frame is reported when found.
bool CopyJpegWithDensity(std::FILE *in, uint64_t size, uint32_t xdpi, uint32_t ydpi,
			 const std::function<bool(const uint8_t *, size_t)> &write, JpegFrame *frame = nullptr);

} // namespace m71k::scan
