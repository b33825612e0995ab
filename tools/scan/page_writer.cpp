#include "tools/scan/page_writer.h"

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

} // namespace

PageWriter::PageWriter(PageSink &sink, std::string spoolFolder) : m_sink(sink), m_folder(std::move(spoolFolder))
{
}

PageWriter::~PageWriter()
{
	Abandon();
}

void PageWriter::Drop(Slot &slot)
{
	if (slot.spool)
		std::fclose(slot.spool);
	slot.spool = nullptr;
	slot.bytes = 0;
}

void PageWriter::Abandon()
{
	Drop(m_slot[0]);
	Drop(m_slot[1]);
}

bool PageWriter::Begin(uint32_t sheet, int side, const PageLayout &layout, std::string &error)
{
	Slot &slot = m_slot[side];
	Drop(slot);
	if (!layout.jpeg && (layout.bytesPerLine == 0 ||
			     (layout.bitsPerPixel != 1 && layout.bitsPerPixel != 8 && layout.bitsPerPixel != 24))) {
		error = "the driver described a page layout this program cannot write";
		return false;
	}
	slot.layout = layout;
	slot.sheet = sheet;
	slot.spool = ScratchFile(m_folder);
	if (!slot.spool) {
		error = m_folder + ": cannot make a spool file: " + std::strerror(errno);
		return false;
	}
	return true;
}

bool PageWriter::Append(int side, const uint8_t *data, size_t size, std::string &error)
{
	Slot &slot = m_slot[side];
	if (!slot.spool) {
		error = "image data outside a page";
		return false;
	}
	if (size && std::fwrite(data, 1, size, slot.spool) != size) {
		error = std::string("cannot spool image data: ") + std::strerror(errno);
		return false;
	}
	slot.bytes += size;
	return true;
}

bool PageWriter::NextLine(Slot &slot)
{
	const PageLayout &lay = slot.layout;
	const uint32_t bpl = lay.bytesPerLine;
	if (std::fread(m_raw.data(), 1, bpl, slot.spool) != bpl)
		return false;
	if (lay.bitsPerPixel == 24) {
		const uint32_t px = bpl / 3;
		for (uint32_t i = 0; i < px; i++) {
			uint8_t c[3];
			for (int k = 0; k < 3; k++)
				c[k] = lay.planar ? m_raw[k * px + i] : m_raw[i * 3 + k];
			if (lay.bgr)
				std::swap(c[0], c[2]);
			std::memcpy(&m_line[i * 3], c, 3);
		}
		return true;
	}
	// Sinks take gray with 0 black and line art with 1 black; the scanner
	// sends both with 0 black unless it says white is zero.
	const bool invert = lay.bitsPerPixel == 1 ? !lay.whiteIsZero : lay.whiteIsZero;
	for (uint32_t i = 0; i < bpl; i++)
		m_line[i] = invert ? static_cast<uint8_t>(~m_raw[i]) : m_raw[i];
	return true;
}

bool PageWriter::WriteRawPage(Slot &slot, int side, std::string &error)
{
	const PageLayout &lay = slot.layout;
	PageInfo page;
	page.sheet = slot.sheet;
	page.side = side;
	page.width = PixelsPerLine(lay);
	page.lines = static_cast<uint32_t>(slot.bytes / lay.bytesPerLine);
	page.bitsPerPixel = lay.bitsPerPixel;
	page.xResolution = lay.xResolution;
	page.yResolution = lay.yResolution;
	m_raw.resize(lay.bytesPerLine);
	m_line.resize(lay.bytesPerLine);
	if (!m_sink.BeginPage(page, error))
		return false;
	for (uint32_t row = 0; row < page.lines; row++) {
		if (!NextLine(slot)) {
			error = std::string("cannot read the page spool: ") + std::strerror(errno);
			return false;
		}
		if (!m_sink.WriteLine(m_line.data(), error))
			return false;
	}
	return m_sink.EndPage(error);
}

bool PageWriter::End(int side, std::string &error, bool *written)
{
	Slot &slot = m_slot[side];
	if (written)
		*written = false;
	if (!slot.spool) {
		error = "no page in progress";
		return false;
	}
	const bool empty = slot.layout.jpeg ? slot.bytes == 0 : slot.bytes < slot.layout.bytesPerLine;
	bool ok = true;
	if (!empty) {
		std::fflush(slot.spool);
		std::rewind(slot.spool);
		if (slot.layout.jpeg) {
			PageInfo page;
			page.sheet = slot.sheet;
			page.side = side;
			page.xResolution = slot.layout.xResolution;
			page.yResolution = slot.layout.yResolution;
			ok = m_sink.WriteJpegPage(page, slot.spool, slot.bytes, error);
		} else {
			ok = WriteRawPage(slot, side, error);
		}
		if (written)
			*written = ok;
	}
	Drop(slot);
	return ok;
}

} // namespace m71k::scan
