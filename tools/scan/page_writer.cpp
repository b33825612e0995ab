#include "tools/scan/page_writer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

namespace m71k::scan {

namespace {

std::string Folder(const std::string &path)
{
	const auto slash = path.rfind('/');
	return slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
}

std::FILE *SpoolFile(const std::string &folder)
{
	std::string tmpl = folder + "/.m71k-scan-XXXXXX";
	const int fd = ::mkstemp(tmpl.data());
	if (fd < 0)
		return nullptr;
	::unlink(tmpl.c_str());
	std::FILE *f = ::fdopen(fd, "w+b");
	if (!f)
		::close(fd);
	return f;
}

// An output file for writing; refuses to follow a symlink planted at its
// name. nullptr with error set when it cannot be opened.
std::FILE *OpenOutput(const std::string &file, std::string &error)
{
	const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
	std::FILE *f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
	if (!f) {
		if (fd >= 0)
			::close(fd);
		error = file + ": " + std::strerror(errno);
	}
	return f;
}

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

PageWriter::PageWriter(Format format, std::string output) : m_format(format), m_output(std::move(output))
{
}

PageWriter::~PageWriter()
{
	Abandon();
	std::string ignored;
	Finish(ignored);
}

std::string PageWriter::SideFileName(uint32_t sheet, int side, const char *ext) const
{
	std::string stem = m_output;
	const auto slash = stem.rfind('/');
	const auto dot = stem.rfind('.');
	if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
		stem.resize(dot);
	char suffix[32];
	std::snprintf(suffix, sizeof(suffix), "-%03u-%s.%s", sheet, side ? "back" : "front", ext);
	return stem + suffix;
}

void PageWriter::Drop(Slot &slot)
{
	if (slot.spool)
		std::fclose(slot.spool);
	slot.spool = nullptr;
	if (slot.direct) {
		std::fclose(slot.direct);
		::unlink(slot.directName.c_str());
	}
	slot.direct = nullptr;
}

bool PageWriter::Begin(uint32_t sheet, int side, const PageLayout &layout, std::string &error)
{
	Slot &slot = m_slot[side];
	Drop(slot);
	slot.layout = layout;
	slot.sheet = sheet;
	slot.bytes = 0;
	if (m_format == Format::Jpeg || layout.jpeg) {
		if (!layout.jpeg) {
			error = "the scanner did not send JPEG data; choose tiff, png or pnm";
			return false;
		}
		slot.directName = SideFileName(sheet, side, "jpg");
		slot.direct = OpenOutput(slot.directName, error);
		return slot.direct != nullptr;
	}
	if (layout.bytesPerLine == 0 ||
	    (layout.bitsPerPixel != 1 && layout.bitsPerPixel != 8 && layout.bitsPerPixel != 24)) {
		error = "the driver described a page layout this program cannot write";
		return false;
	}
	slot.spool = SpoolFile(Folder(m_output));
	if (!slot.spool) {
		error = Folder(m_output) + ": cannot make a spool file: " + std::strerror(errno);
		return false;
	}
	return true;
}

bool PageWriter::Append(int side, const uint8_t *data, size_t size, std::string &error)
{
	Slot &slot = m_slot[side];
	std::FILE *f = slot.direct ? slot.direct : slot.spool;
	if (!f) {
		error = "image data outside a page";
		return false;
	}
	if (size && std::fwrite(data, 1, size, f) != size) {
		error = std::string("cannot write image data: ") + std::strerror(errno);
		return false;
	}
	slot.bytes += size;
	return true;
}

void PageWriter::Abandon()
{
	Drop(m_slot[0]);
	Drop(m_slot[1]);
}

bool PageWriter::NextLine(Slot &slot, bool blackIsOne)
{
	const PageLayout &lay = slot.layout;
	const uint32_t bpl = lay.bytesPerLine;
	if (std::fread(m_raw.get(), 1, bpl, slot.spool) != bpl)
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
	const bool invert = lay.bitsPerPixel == 1 ? (blackIsOne != lay.whiteIsZero) : lay.whiteIsZero;
	for (uint32_t i = 0; i < bpl; i++)
		m_line[i] = invert ? static_cast<uint8_t>(~m_raw[i]) : m_raw[i];
	return true;
}

bool PageWriter::End(int side, std::string &error)
{
	Slot &slot = m_slot[side];
	if (slot.direct) {
		const bool ok = std::fclose(slot.direct) == 0;
		slot.direct = nullptr;
		if (!ok) {
			error = slot.directName + ": " + std::strerror(errno);
			return false;
		}
		m_lastFile = slot.directName;
		m_pages++;
		return true;
	}
	if (!slot.spool) {
		error = "no page in progress";
		return false;
	}
	if (slot.bytes < slot.layout.bytesPerLine) {
		// Nothing to show (a blank page the scanner dropped).
		Drop(slot);
		return true;
	}
	std::fflush(slot.spool);
	std::rewind(slot.spool);
	m_raw.reset(new uint8_t[slot.layout.bytesPerLine]);
	m_line.reset(new uint8_t[slot.layout.bytesPerLine]);
	bool ok;
	const uint32_t bpp = slot.layout.bitsPerPixel;
	switch (m_format) {
	case Format::Tiff:
		ok = WriteTiffPage(slot, error);
		break;
	case Format::Png:
		m_lastFile = SideFileName(slot.sheet, side, "png");
		ok = WritePng(slot, m_lastFile, error);
		break;
	default:
		m_lastFile = SideFileName(slot.sheet, side, bpp == 1 ? "pbm" : bpp == 8 ? "pgm" : "ppm");
		ok = WritePnm(slot, m_lastFile, error);
		break;
	}
	std::fclose(slot.spool);
	slot.spool = nullptr;
	if (ok)
		m_pages++;
	return ok;
}

bool PageWriter::WriteTiffPage(Slot &slot, std::string &error)
{
	const PageLayout &lay = slot.layout;
	const uint32_t lines = static_cast<uint32_t>(slot.bytes / lay.bytesPerLine);
	if (!m_tiff) {
		const int fd = ::open(m_output.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
		if (fd < 0) {
			error = m_output + ": " + std::strerror(errno);
			return false;
		}
		m_tiff = TIFFFdOpen(fd, m_output.c_str(), "w");
		if (!m_tiff) {
			::close(fd);
			error = m_output + ": cannot start the TIFF file";
			return false;
		}
	}
	TIFF *t = static_cast<TIFF *>(m_tiff);
	const uint32_t bpp = lay.bitsPerPixel;
	const uint32_t width = PixelsPerLine(lay);
	TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
	TIFFSetField(t, TIFFTAG_IMAGELENGTH, lines);
	TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bpp == 1 ? 1 : 8);
	TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, bpp == 24 ? 3 : 1);
	TIFFSetField(t, TIFFTAG_PHOTOMETRIC, bpp == 24 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
	TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
	TIFFSetField(t, TIFFTAG_COMPRESSION, bpp == 1 ? COMPRESSION_CCITTFAX4 : COMPRESSION_LZW);
	if (bpp == 1)
		TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
	TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
	TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(lay.xResolution));
	TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(lay.yResolution));
	TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
	TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
	TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(m_pages), static_cast<uint16_t>(0));
	TIFFSetField(t, TIFFTAG_SOFTWARE, "m71k-scan");
	const uint32_t outBytes = bpp == 24 ? width * 3 : lay.bytesPerLine;
	for (uint32_t row = 0; row < lines; row++) {
		// TIFF 1-bit pages are written min-is-white: 1 is black.
		if (!NextLine(slot, true) || TIFFWriteScanline(t, m_line.get(), row, 0) < 0) {
			error = m_output + ": cannot write page " + std::to_string(m_pages + 1);
			return false;
		}
	}
	(void)outBytes;
	if (!TIFFWriteDirectory(t)) {
		error = m_output + ": cannot write page " + std::to_string(m_pages + 1);
		return false;
	}
	m_lastFile = m_output;
	return true;
}

bool PageWriter::WritePng(Slot &slot, const std::string &file, std::string &error)
{
	const PageLayout &lay = slot.layout;
	std::FILE *f = OpenOutput(file, error);
	if (!f)
		return false;
	png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
	png_infop info = png ? png_create_info_struct(png) : nullptr;
	if (!png || !info || setjmp(png_jmpbuf(png))) {
		png_destroy_write_struct(&png, &info);
		std::fclose(f);
		error = file + ": cannot write the PNG file";
		return false;
	}
	png_init_io(png, f);
	const uint32_t bpp = lay.bitsPerPixel;
	const uint32_t width = PixelsPerLine(lay);
	const uint32_t lines = static_cast<uint32_t>(slot.bytes / lay.bytesPerLine);
	png_set_IHDR(png, info, width, lines, bpp == 1 ? 1 : 8, bpp == 24 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
		     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
	const png_uint_32 ppm = static_cast<png_uint_32>(lay.xResolution / 0.0254 + 0.5);
	png_set_pHYs(png, info, ppm, static_cast<png_uint_32>(lay.yResolution / 0.0254 + 0.5), PNG_RESOLUTION_METER);
	png_write_info(png, info);
	for (uint32_t row = 0; row < lines; row++) {
		// PNG gray: 0 is black.
		if (!NextLine(slot, false))
			break;
		png_write_row(png, m_line.get());
	}
	png_write_end(png, info);
	png_destroy_write_struct(&png, &info);
	if (std::fclose(f) != 0) {
		error = file + ": " + std::strerror(errno);
		return false;
	}
	return true;
}

bool PageWriter::WritePnm(Slot &slot, const std::string &file, std::string &error)
{
	const PageLayout &lay = slot.layout;
	std::FILE *f = OpenOutput(file, error);
	if (!f)
		return false;
	const uint32_t bpp = lay.bitsPerPixel;
	const uint32_t width = PixelsPerLine(lay);
	const uint32_t lines = static_cast<uint32_t>(slot.bytes / lay.bytesPerLine);
	const uint32_t outBytes = bpp == 24 ? width * 3 : lay.bytesPerLine;
	std::fprintf(f, "P%c\n%u %u\n", bpp == 1 ? '4' : bpp == 8 ? '5' : '6', width, lines);
	if (bpp != 1)
		std::fprintf(f, "255\n");
	bool ok = true;
	for (uint32_t row = 0; row < lines && ok; row++)
		// PBM: 1 is black.
		ok = NextLine(slot, true) && std::fwrite(m_line.get(), 1, outBytes, f) == outBytes;
	if (std::fclose(f) != 0 || !ok) {
		error = file + ": " + std::strerror(errno);
		return false;
	}
	return true;
}

bool PageWriter::Finish(std::string &error)
{
	if (!m_tiff)
		return true;
	TIFFClose(static_cast<TIFF *>(m_tiff));
	m_tiff = nullptr;
	return true;
}

} // namespace m71k::scan
