#include "tools/scan/page_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "tools/scan/output_files.h"

namespace m71k::scan {

namespace {

uint32_t PixelsPerLine(const PageLayout &lay)
{
	switch (lay.bitsPerPixel) {
	case 24:
		return lay.bytesPerLine / 3;
	case 8:
		return lay.bytesPerLine;
	default:
		return lay.bytesPerLine * 8;
	}
}

// Whether the scanner's lines are already in the sink's layout.
bool SinkLayout(const PageLayout &lay)
{
	if (lay.bitsPerPixel == 24)
		return !lay.planar && !lay.bgr;
	// Sinks take gray with 0 black and line art with 1 black; the scanner
	// sends both with 0 black unless it says white is zero.
	return lay.bitsPerPixel == 1 ? lay.whiteIsZero : !lay.whiteIsZero;
}

// Every colour byte of a job passes through one of these: the scanner's
// colour lines (three planes, or blue, green, red pixels) into the files'
// red, green, blue pixels. Each has a plain form and, on x86-64 with
// SSSE3, one that moves 16 bytes a shuffle.
void Interleave(const uint8_t *red, const uint8_t *green, const uint8_t *blue, uint8_t *out, uint32_t pixels)
{
	for (uint32_t i = 0; i < pixels; i++, out += 3) {
		out[0] = red[i];
		out[1] = green[i];
		out[2] = blue[i];
	}
}

void SwapRedBlue(const uint8_t *raw, uint8_t *out, uint32_t pixels)
{
	for (uint32_t i = 0; i < pixels; i++, raw += 3, out += 3) {
		out[0] = raw[2];
		out[1] = raw[1];
		out[2] = raw[0];
	}
}

#if defined(__x86_64__)
// For the k-th 16 bytes of 16 interleaved pixels, where each byte of one
// plane goes (-1: from another plane).
struct InterleaveMasks {
	int8_t at[3][3][16]; // [output sixteen][plane][output byte]
};

constexpr InterleaveMasks MakeInterleaveMasks()
{
	InterleaveMasks m {};
	for (int k = 0; k < 3; k++)
		for (int plane = 0; plane < 3; plane++)
			for (int i = 0; i < 16; i++) {
				const int byte = 16 * k + i;
				m.at[k][plane][i] = static_cast<int8_t>(byte % 3 == plane ? byte / 3 : -1);
			}
	return m;
}

constexpr InterleaveMasks kInterleave = MakeInterleaveMasks();

__attribute__((target("ssse3"))) void InterleaveSsse3(const uint8_t *red, const uint8_t *green, const uint8_t *blue,
						      uint8_t *out, uint32_t pixels)
{
	auto load = [](const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); };
	uint32_t done = 0;
	for (; pixels - done >= 16; done += 16) {
		const __m128i r = load(red + done), g = load(green + done), b = load(blue + done);
		for (int k = 0; k < 3; k++) {
			const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, load(kInterleave.at[k][0])),
								    _mm_shuffle_epi8(g, load(kInterleave.at[k][1]))),
						       _mm_shuffle_epi8(b, load(kInterleave.at[k][2])));
			_mm_storeu_si128(reinterpret_cast<__m128i *>(out + 3 * done + 16 * k), v);
		}
	}
	Interleave(red + done, green + done, blue + done, out + 3 * done, pixels - done);
}

// Five pixels a shuffle. Each step also writes the byte after its pixels
// (the next step's, written again there), so it stops 16 bytes before
// the end and the rest goes the plain way.
__attribute__((target("ssse3"))) void SwapRedBlueSsse3(const uint8_t *raw, uint8_t *out, uint32_t pixels)
{
	const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
	uint32_t done = 0;
	for (; (pixels - done) * 3 >= 16; done += 5) {
		const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(raw + done * 3));
		_mm_storeu_si128(reinterpret_cast<__m128i *>(out + done * 3), _mm_shuffle_epi8(v, order));
	}
	SwapRedBlue(raw + done * 3, out + done * 3, pixels - done);
}

bool HasSsse3()
{
	static const bool has = [] {
		__builtin_cpu_init();
		return __builtin_cpu_supports("ssse3") != 0;
	}();
	return has;
}
#endif

void ToRgb(const PageLayout &lay, const uint8_t *raw, uint8_t *out)
{
	const uint32_t px = lay.bytesPerLine / 3;
	const uint8_t *red = lay.bgr ? raw + 2 * px : raw, *green = raw + px;
	const uint8_t *blue = lay.bgr ? raw : raw + 2 * px;
#if defined(__x86_64__)
	if (HasSsse3()) {
		if (lay.planar)
			InterleaveSsse3(red, green, blue, out, px);
		else
			SwapRedBlueSsse3(raw, out, px);
		return;
	}
#endif
	if (lay.planar)
		Interleave(red, green, blue, out, px);
	else
		SwapRedBlue(raw, out, px);
}

// One scanner line in the sink's layout (when it is not in it already).
void Convert(const PageLayout &lay, const uint8_t *raw, uint8_t *out)
{
	if (lay.bitsPerPixel == 24)
		return ToRgb(lay, raw, out);
	const uint32_t bpl = lay.bytesPerLine;
	for (uint32_t i = 0; i < bpl; i++)
		out[i] = static_cast<uint8_t>(~raw[i]);
}

} // namespace

PageWriter::PageWriter(PageSink &sink, std::string spoolFolder) : m_sink(sink), m_folder(std::move(spoolFolder))
{
}

PageWriter::~PageWriter()
{
	Abandon();
}

void PageWriter::Drop(int side)
{
	Slot &slot = m_slot[side];
	if (slot.started)
		m_sink.AbortPage(side);
	if (slot.spool)
		std::fclose(slot.spool);
	slot = Slot {};
}

void PageWriter::Abandon()
{
	Drop(0);
	Drop(1);
}

bool PageWriter::Begin(uint32_t sheet, int side, const PageLayout &layout, std::string &error)
{
	Drop(side);
	if (!layout.jpeg && (layout.bytesPerLine == 0 ||
			     (layout.bitsPerPixel != 1 && layout.bitsPerPixel != 8 && layout.bitsPerPixel != 24))) {
		error = "the driver described a page layout this program cannot write";
		return false;
	}
	Slot &slot = m_slot[side];
	if (layout.jpeg) {
		slot.spool = ScratchFile(m_folder);
		if (!slot.spool) {
			error = m_folder + ": cannot make a spool file: " + std::strerror(errno);
			return false;
		}
	}
	slot.active = true;
	slot.layout = layout;
	slot.sheet = sheet;
	return true;
}

bool PageWriter::Line(int side, const uint8_t *raw, std::string &error)
{
	Slot &slot = m_slot[side];
	const PageLayout &lay = slot.layout;
	if (!slot.started) {
		PageInfo page;
		page.sheet = slot.sheet;
		page.side = side;
		page.width = PixelsPerLine(lay);
		page.lines = lay.expectedLines;
		page.bitsPerPixel = lay.bitsPerPixel;
		page.xResolution = lay.xResolution;
		page.yResolution = lay.yResolution;
		if (!m_sink.BeginPage(page, error))
			return false;
		slot.started = true;
	}
	slot.lines++;
	if (SinkLayout(lay))
		return m_sink.WriteLine(side, raw, error);
	m_line.resize(lay.bytesPerLine);
	Convert(lay, raw, m_line.data());
	return m_sink.WriteLine(side, m_line.data(), error);
}

bool PageWriter::Lines(int side, const uint8_t *data, size_t size, std::string &error)
{
	Slot &slot = m_slot[side];
	const size_t bpl = slot.layout.bytesPerLine;
	if (!slot.partial.empty()) {
		const size_t take = std::min(size, bpl - slot.partial.size());
		slot.partial.insert(slot.partial.end(), data, data + take);
		data += take;
		size -= take;
		if (slot.partial.size() < bpl)
			return true;
		if (!Line(side, slot.partial.data(), error))
			return false;
		slot.partial.clear();
	}
	for (; size >= bpl; data += bpl, size -= bpl)
		if (!Line(side, data, error))
			return false;
	slot.partial.assign(data, data + size);
	return true;
}

bool PageWriter::Append(int side, const uint8_t *data, size_t size, std::string &error)
{
	Slot &slot = m_slot[side];
	if (!slot.active) {
		error = "image data outside a page";
		return false;
	}
	slot.bytes += size;
	if (!slot.spool)
		return Lines(side, data, size, error);
	if (size && std::fwrite(data, 1, size, slot.spool) != size) {
		error = std::string("cannot spool image data: ") + std::strerror(errno);
		return false;
	}
	return true;
}

bool PageWriter::WriteJpeg(int side, std::string &error)
{
	Slot &slot = m_slot[side];
	std::fflush(slot.spool);
	std::rewind(slot.spool);
	PageInfo page;
	page.sheet = slot.sheet;
	page.side = side;
	page.xResolution = slot.layout.xResolution;
	page.yResolution = slot.layout.yResolution;
	return m_sink.WriteJpegPage(page, slot.spool, slot.bytes, error);
}

bool PageWriter::Finish(int side, std::string &error, bool &written)
{
	Slot &slot = m_slot[side];
	written = false;
	bool ok = true;
	if (slot.layout.jpeg) {
		ok = slot.bytes == 0 || WriteJpeg(side, error);
		written = ok && slot.bytes > 0;
	} else if (slot.started) {
		slot.started = false; // whatever EndPage says, the page is over
		ok = m_sink.EndPage(side, error);
		written = ok;
	}
	const uint32_t sheet = slot.sheet;
	Drop(side);
	if (ok && m_report)
		m_report(sheet, side, written);
	return ok;
}

bool PageWriter::End(int side, std::string &error, bool *written)
{
	Slot &slot = m_slot[side];
	if (written)
		*written = false;
	if (!slot.active) {
		error = "no page in progress";
		return false;
	}
	bool done = false;
	if (!Finish(side, error, done))
		return false;
	if (written)
		*written = done;
	return true;
}

} // namespace m71k::scan
