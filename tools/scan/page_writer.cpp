#include "tools/scan/page_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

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

// One scanner line in the sink's layout (when it is not in it already).
void Convert(const PageLayout &lay, const uint8_t *raw, uint8_t *out)
{
	const uint32_t bpl = lay.bytesPerLine;
	if (lay.bitsPerPixel == 24) {
		const uint32_t px = bpl / 3;
		if (lay.planar) {
			const uint8_t *red = lay.bgr ? raw + 2 * px : raw, *green = raw + px;
			const uint8_t *blue = lay.bgr ? raw : raw + 2 * px;
			for (uint32_t i = 0; i < px; i++, out += 3) {
				out[0] = red[i];
				out[1] = green[i];
				out[2] = blue[i];
			}
		} else {
			for (uint32_t i = 0; i < px; i++, raw += 3, out += 3) {
				out[0] = raw[2];
				out[1] = raw[1];
				out[2] = raw[0];
			}
		}
		return;
	}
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
