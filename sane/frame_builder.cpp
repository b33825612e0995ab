/*
 * Turns one page side from the driver into a SANE frame. ParseBlockMeta reads a block's metadata
 * document into a BlockLayout, and a FrameBuilder made from that layout takes the block bytes
 * through Append. For JPEG, Append collects every byte and Finish decodes them at the end.
 * Otherwise Append cuts the bytes into lines, keeping a line split between blocks in m_partial,
 * and Line converts each line before it goes into the frame's FrameStore. Finish then checks that
 * no partial line remains, sets the line count and hands the frame over.
 */
#include "sane/frame_builder.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <jpeglib.h>

#include "common/xmlstore/xmlstore.h"

namespace m71k::sanebe {

namespace {

// Passes 0 as the fallback and clamps negative values to 0, so a negative number never wraps into
// a huge unsigned count.
uint32_t Int(MSXML6StoreSTL &s, const char16_t *path)
{
	return static_cast<uint32_t>(std::max(0, s.GetInt(path, 0)));
}

std::u16string Text(MSXML6StoreSTL &s, const char16_t *path)
{
	std::u16string t;
	s.GetString(path, t);
	return t;
}

// mgr must stay the first member: OnJpegError gets a pointer to mgr and casts it back to the whole
// struct to reach jump.
struct JpegError {
	jpeg_error_mgr mgr;
	std::jmp_buf jump;
};

// Takes the place of libjpeg's default error_exit, which would end the process. It jumps back to
// the setjmp in DecodeJpeg with the value 1.
void OnJpegError(j_common_ptr info)
{
	std::longjmp(reinterpret_cast<JpegError *>(info->err)->jump, 1);
}

// Decodes into out (RGB or gray, 8 bits) through row, one line at a time.
// Nothing in this function may need a destructor: the decoder's errors
// jump back into it.
bool DecodeJpeg(const uint8_t *data, size_t size, Geometry &g, uint8_t *row, size_t rowCapacity, FrameStore &out,
		std::string &error)
{
	jpeg_decompress_struct info;
	JpegError err;
	info.err = jpeg_std_error(&err.mgr);
	err.mgr.error_exit = OnJpegError;
	jpeg_create_decompress(&info);
	// A decoder error lands here with a nonzero value. Destroying the decompressor frees whatever
	// it had allocated up to that point.
	if (setjmp(err.jump)) {
		jpeg_destroy_decompress(&info);
		return false;
	}
	// The decoder reads straight from the collected bytes, so data must stay alive until the
	// decoder is destroyed.
	jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
	jpeg_read_header(&info, TRUE);
	const bool gray = info.num_components == 1;
	info.out_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
	jpeg_start_decompress(&info);
	// Example: an RGB side 2550 pixels wide gives 7650 bytes per line; a gray side of the same
	// width gives 2550.
	const size_t stride = static_cast<size_t>(info.output_width) * (gray ? 1 : 3);
	// A wider line would overrun row, whose size Finish chooses.
	if (stride > rowCapacity) {
		jpeg_destroy_decompress(&info);
		return false;
	}
	while (info.output_scanline < info.output_height) {
		// libjpeg takes an array of row pointers. Here it is a single pointer to row, so each line
		// is appended before the next call overwrites row.
		JSAMPROW rows = row;
		jpeg_read_scanlines(&info, &rows, 1);
		if (!out.Append(row, stride, error)) {
			jpeg_destroy_decompress(&info);
			return false;
		}
	}
	// The geometry comes from the decoded image and replaces what the constructor derived from the
	// block's layout.
	g.mode = gray ? Mode::Gray : Mode::Color;
	g.pixels = static_cast<int>(info.output_width);
	g.bytesPerLine = static_cast<int>(stride);
	g.lines = static_cast<int>(info.output_height);
	jpeg_finish_decompress(&info);
	jpeg_destroy_decompress(&info);
	return true;
}

} // namespace

// When the document does not parse, the layout stays all zero and false. A side of "Back" gives 1,
// "Both" gives 2, and anything else gives 0 (front).
BlockLayout ParseBlockMeta(const std::u16string &meta)
{
	BlockLayout b;
	MSXML6StoreSTL s;
	if (!s.ParseXML(meta) || !s.SeekRootNode())
		return b;
	const std::u16string side = Text(s, u"/Result/Address/Side");
	b.side = side == u"Back" ? 1 : side == u"Both" ? 2 : 0;
	b.bytesPerLine = Int(s, u"/Result/Format/BytesPerLine");
	b.bitsPerPixel = Int(s, u"/Result/Format/BitsPerPixel");
	b.planar = Text(s, u"/Result/Format/Interleave") == u"Plane";
	b.bgr = Text(s, u"/Result/Format/Pixels") == u"BGR";
	b.whiteIsZero = Text(s, u"/Result/Format/PixelGender") == u"WhiteIsZero";
	b.jpeg = Text(s, u"/Result/Format/Compression") == u"JPG";
	b.linesPerSide = Int(s, u"/Result/EstimateLength");
	b.errorCode = Int(s, u"/Result/ErrorCode");
	return b;
}

// Example of the pixel count: 24 bits at 7650 bytes per line gives 2550 pixels; 8 bits gives one
// pixel per byte; line art at 319 bytes gives 2552 pixels. The line count is left for Finish.
FrameBuilder::FrameBuilder(uint32_t sheet, int side, const BlockLayout &layout, std::shared_ptr<MemoryBudget> budget)
    : m_layout(layout), m_frame(std::make_unique<Frame>(std::move(budget)))
{
	m_frame->sheet = sheet;
	m_frame->side = side;
	Geometry &g = m_frame->geometry;
	g.mode = layout.bitsPerPixel == 24 ? Mode::Color : layout.bitsPerPixel == 8 ? Mode::Gray : Mode::Lineart;
	g.bytesPerLine = static_cast<int>(layout.bytesPerLine);
	g.pixels = static_cast<int>(layout.bitsPerPixel == 24  ? layout.bytesPerLine / 3
				    : layout.bitsPerPixel == 8 ? layout.bytesPerLine
							       : layout.bytesPerLine * 8);
}

bool FrameBuilder::Line(const uint8_t *raw, std::string &error)
{
	const uint32_t bpl = m_layout.bytesPerLine;
	m_line.resize(bpl);
	uint8_t *out = m_line.data();
	if (m_layout.bitsPerPixel == 24) {
		const uint32_t px = bpl / 3;
		// r and b are the output positions that red and blue take from the raw samples, swapped
		// for BGR. In the planar case with px 2550, raw[0..2549] holds the first plane,
		// raw[2550..5099] green and raw[5100..] the third plane.
		const int r = m_layout.bgr ? 2 : 0, b = m_layout.bgr ? 0 : 2;
		if (m_layout.planar) {
			for (uint32_t i = 0; i < px; i++) {
				out[i * 3 + r] = raw[i];
				out[i * 3 + 1] = raw[px + i];
				out[i * 3 + b] = raw[2 * px + i];
			}
		} else {
			for (uint32_t i = 0; i < px; i++) {
				out[i * 3 + r] = raw[i * 3];
				out[i * 3 + 1] = raw[i * 3 + 1];
				out[i * 3 + b] = raw[i * 3 + 2];
			}
		}
		return m_frame->data.Append(out, bpl, error);
	}
	// SANE: gray 0 is black, line art 1 is black. The scanner sends both
	// with 0 black unless it says white is zero.
	const bool invert = m_layout.bitsPerPixel == 1 ? !m_layout.whiteIsZero : m_layout.whiteIsZero;
	// Lines that need no change are appended straight from raw, without a copy into m_line.
	if (!invert)
		return m_frame->data.Append(raw, bpl, error);
	for (uint32_t i = 0; i < bpl; i++)
		out[i] = static_cast<uint8_t>(~raw[i]);
	return m_frame->data.Append(out, bpl, error);
}

bool FrameBuilder::Append(const uint8_t *data, size_t size, std::string &error)
{
	// m_bytes counts every byte, JPEG included, so Empty() reports whether any data came at all.
	m_bytes += size;
	// Compressed data cannot be cut into lines before decoding, so all of it is collected.
	if (m_layout.jpeg) {
		m_partial.insert(m_partial.end(), data, data + size);
		return true;
	}
	const size_t bpl = m_layout.bytesPerLine;
	// The layout is checked before any byte is used. A 24-bit line must hold whole pixels.
	if (bpl == 0 || (m_layout.bitsPerPixel != 1 && m_layout.bitsPerPixel != 8 && m_layout.bitsPerPixel != 24) ||
	    (m_layout.bitsPerPixel == 24 && bpl % 3)) {
		error = "the driver described a pixel layout this backend cannot deliver";
		return false;
	}
	// A line started in the last block is finished first. Example: with bpl 7650, 7000 bytes kept
	// and a block of 20000, take is 650, which completes the line. Of the 19350 bytes left, two
	// whole lines are converted and 4050 bytes wait for the next block.
	if (!m_partial.empty()) {
		const size_t take = std::min(size, bpl - m_partial.size());
		m_partial.insert(m_partial.end(), data, data + take);
		data += take;
		size -= take;
		if (m_partial.size() < bpl)
			return true;
		if (!Line(m_partial.data(), error))
			return false;
		m_partial.clear();
	}
	for (; size >= bpl; data += bpl, size -= bpl)
		if (!Line(data, error))
			return false;
	m_partial.assign(data, data + size);
	return true;
}

std::unique_ptr<Frame> FrameBuilder::Finish(std::string &error)
{
	Geometry &g = m_frame->geometry;
	if (m_layout.jpeg) {
		// Widest line the scanner makes: 600 dpi across 14 inches, RGB.
		m_line.resize(600 * 14 * 3);
		// DecodeJpeg fills error only when the frame store refuses bytes. A decode failure leaves
		// error empty, and the text below fills it.
		if (!DecodeJpeg(m_partial.data(), m_partial.size(), g, m_line.data(), m_line.size(), m_frame->data,
				error)) {
			if (error.empty())
				error = "the scanner's JPEG data do not decode";
			return nullptr;
		}
		return std::move(m_frame);
	}
	if (!m_partial.empty()) {
		error = "the scanner's data ended inside a line";
		return nullptr;
	}
	// Example: 25245000 stored bytes at 7650 bytes per line give 3300 lines.
	g.lines = static_cast<int>(m_frame->data.Size() / m_layout.bytesPerLine);
	return std::move(m_frame);
}

} // namespace m71k::sanebe
