/*
 * Reads the first bytes of a JPEG stream and pulls out its frame size. It also builds a JFIF APP0
 * header that carries a dots-per-inch density, and copies a stream through a write callback with
 * that header spliced in. CopyJpegWithDensity reads the first chunk and asks JfifHeaderWithDensity
 * for the new header and how many source bytes it replaces. From that same chunk it may report the
 * frame, and then it passes the remaining bytes through unchanged. Only the first chunk, up to 64
 * KiB, is searched for the frame.
 */
#include "tools/scan/jpeg_header.h"

#include <cstring>
#include <vector>

namespace m71k::scan {

namespace {

uint16_t Be16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void PutBe16(std::string &s, uint32_t v)
{
	s += static_cast<char>((v >> 8) & 0xFF);
	s += static_cast<char>(v & 0xFF);
}

} // namespace

std::optional<JpegFrame> FindJpegFrame(const uint8_t *p, size_t size)
{
	if (size < 4 || p[0] != 0xFF || p[1] != 0xD8)
		return std::nullopt;
	size_t pos = 2;
	// Each segment spans 2 + len bytes from its 0xFF; for example, APP0 at pos 2 with len 16 puts
	// the next marker at 20.
	while (pos + 4 <= size) {
		if (p[pos] != 0xFF)
			return std::nullopt;
		const uint8_t marker = p[pos + 1];
		if (marker == 0xFF) { // fill byte
			pos++;
			continue;
		}
		const uint16_t len = Be16(p + pos + 2);
		if (len < 2)
			return std::nullopt;
		// For SOF0–SOF3 the precision byte is at pos+4, height at pos+5, width at pos+7 and
		// components at pos+9; the bound keeps pos+9 inside the data.
		if (marker >= 0xC0 && marker <= 0xC3) {
			if (pos + 4 + 6 > size)
				return std::nullopt;
			JpegFrame f;
			f.height = Be16(p + pos + 5);
			f.width = Be16(p + pos + 7);
			f.components = p[pos + 9];
			return f;
		}
		if (marker == 0xDA || marker == 0xD9) // image data before any frame header
			return std::nullopt;
		pos += 2 + len;
	}
	return std::nullopt;
}

std::optional<std::string> JfifHeaderWithDensity(const uint8_t *p, size_t size, uint32_t xdpi, uint32_t ydpi,
						 size_t &consumed)
{
	if (size < 2 || p[0] != 0xFF || p[1] != 0xD8)
		return std::nullopt;
	auto density = [&](std::string &out) {
		out += '\x01'; // dots per inch
		// Values above 16 bits are clamped; for example, 70000 is written as 65535.
		PutBe16(out, xdpi > 0xFFFF ? 0xFFFF : xdpi);
		PutBe16(out, ydpi > 0xFFFF ? 0xFFFF : ydpi);
	};
	static const uint8_t kJfif[] = { 'J', 'F', 'I', 'F', 0 };
	// SOI (2), marker (2), length (2), identifier (5) and version (2) make the 13 kept bytes;
	// units and both densities fill bytes 13–17, hence consumed = 18, and any thumbnail fields
	// pass through unchanged.
	if (size >= 18 && p[2] == 0xFF && p[3] == 0xE0 && Be16(p + 4) >= 16 && std::memcmp(p + 6, kJfif, 5) == 0) {
		// Keep the segment and its version; replace units and density.
		std::string out(reinterpret_cast<const char *>(p), 13);
		density(out);
		consumed = 18;
		return out;
	}
	// No JFIF segment: one goes right after SOI, where readers look for it.
	std::string out("\xFF\xD8\xFF\xE0", 4);
	// 16 = 2 length + 5 identifier + 2 version + 5 density + 2 thumbnail size.
	PutBe16(out, 16);
	out.append("JFIF\0\x01\x02", 7);
	density(out);
	out.append("\0\0", 2); // no thumbnail
	consumed = 2;
	return out;
}

bool CopyJpegWithDensity(std::FILE *in, uint64_t size, uint32_t xdpi, uint32_t ydpi,
			 const std::function<bool(const uint8_t *, size_t)> &write, JpegFrame *frame)
{
	std::vector<uint8_t> buf(64 * 1024);
	bool first = true;
	while (size > 0) {
		const size_t want = size < buf.size() ? static_cast<size_t>(size) : buf.size();
		if (std::fread(buf.data(), 1, want, in) != want)
			return false;
		size -= want;
		size_t skip = 0;
		if (first) {
			first = false;
			const auto header = JfifHeaderWithDensity(buf.data(), want, xdpi, ydpi, skip);
			if (!header)
				return false;
			if (frame) {
				if (auto f = FindJpegFrame(buf.data(), want))
					*frame = *f;
			}
			if (!write(reinterpret_cast<const uint8_t *>(header->data()), header->size()))
				return false;
		}
		// skip is nonzero only for the first chunk, where the header replaced the first `consumed`
		// source bytes.
		if (want > skip && !write(buf.data() + skip, want - skip))
			return false;
	}
	// false when size was 0, since no header was ever written.
	return !first;
}

} // namespace m71k::scan
