// The TIFF file and the per-page PNG, PNM and JPEG files.
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include "tools/scan/jpeg_header.h"
#include "tools/scan/output_files.h"
#include "tools/scan/page_sink.h"

namespace m71k::scan {

namespace {

size_t LineBytes(const PageInfo &p)
{
	return p.bitsPerPixel == 24 ? size_t(p.width) * 3 : p.bitsPerPixel == 8 ? p.width : (size_t(p.width) + 7) / 8;
}

// Every page in one TIFF file: LZW for gray and colour, CCITT group 4 for
// line art, the resolution in each page's directory.
class TiffSink final : public PageSink
{
public:
	TiffSink(std::string file, bool overwrite) : m_file(std::move(file)), m_overwrite(overwrite) {}
	~TiffSink() override
	{
		if (m_tiff)
			TIFFClose(m_tiff);
	}

	bool BeginPage(const PageInfo &p, std::string &error) override
	{
		if (!m_part) {
			m_part = PartFile::Create(m_file, m_overwrite, error);
			if (!m_part)
				return false;
			// libtiff closes what it is given; the part file keeps its
			// own descriptor to sync and rename the file.
			const int fd = ::dup(m_part->Fd());
			m_tiff = fd >= 0 ? TIFFFdOpen(fd, m_file.c_str(), "w") : nullptr;
			if (!m_tiff) {
				if (fd >= 0)
					::close(fd);
				error = m_file + ": cannot start the TIFF file";
				return false;
			}
		}
		TIFF *t = m_tiff;
		const bool bw = p.bitsPerPixel == 1;
		TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
		TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.lines);
		TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bw ? 1 : 8);
		TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, p.bitsPerPixel == 24 ? 3 : 1);
		TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
			     p.bitsPerPixel == 24 ? PHOTOMETRIC_RGB
			     : bw		  ? PHOTOMETRIC_MINISWHITE
						  : PHOTOMETRIC_MINISBLACK);
		TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
		TIFFSetField(t, TIFFTAG_COMPRESSION, bw ? COMPRESSION_CCITTFAX4 : COMPRESSION_LZW);
		TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
		TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(p.xResolution));
		TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(p.yResolution));
		TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
		TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
		TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(m_pages), static_cast<uint16_t>(0));
		TIFFSetField(t, TIFFTAG_SOFTWARE, "m71k-scan");
		m_row = 0;
		return true;
	}
	bool WriteLine(const uint8_t *line, std::string &error) override
	{
		if (TIFFWriteScanline(m_tiff, const_cast<uint8_t *>(line), m_row++, 0) < 0) {
			error = m_file + ": cannot write page " + std::to_string(m_pages + 1);
			return false;
		}
		return true;
	}
	bool EndPage(std::string &error) override
	{
		if (!TIFFWriteDirectory(m_tiff)) {
			error = m_file + ": cannot write page " + std::to_string(m_pages + 1);
			return false;
		}
		m_pages++;
		return true;
	}
	bool WriteJpegPage(const PageInfo &, std::FILE *, uint64_t, std::string &error) override
	{
		error = "a TIFF file takes uncompressed pages only";
		return false;
	}
	bool Finish(std::string &error) override
	{
		if (!m_part)
			return true;
		TIFFClose(m_tiff);
		m_tiff = nullptr;
		if (m_pages == 0) {
			m_part.reset();
			return true;
		}
		if (!m_part->Commit(error))
			return false;
		m_saved.push_back(m_file);
		m_part.reset();
		return true;
	}

private:
	std::string m_file;
	bool m_overwrite;
	std::unique_ptr<PartFile> m_part;
	TIFF *m_tiff = nullptr; // owned; writes through a dup of m_part's descriptor
	uint32_t m_row = 0;
};

// One file per page: PNG, PNM, or the scanner's JPEG data.
class PerPageSink final : public PageSink
{
public:
	PerPageSink(Format format, const NamePattern &pattern, bool overwrite)
	    : m_format(format), m_pattern(pattern), m_overwrite(overwrite)
	{
	}
	~PerPageSink() override { DropPng(); }

	bool BeginPage(const PageInfo &p, std::string &error) override
	{
		if (m_format == Format::Jpeg) {
			error = "the scanner sent uncompressed data for a JPEG file";
			return false;
		}
		if (!Open(p, error))
			return false;
		m_page = p;
		m_invert.assign(LineBytes(p), 0);
		std::FILE *f = m_part->Stream();
		if (m_format == Format::Pnm) {
			const char kind = p.bitsPerPixel == 1 ? '4' : p.bitsPerPixel == 8 ? '5' : '6';
			std::fprintf(f, "P%c\n%u %u\n", kind, p.width, p.lines);
			if (p.bitsPerPixel != 1)
				std::fprintf(f, "255\n");
			return true;
		}
		m_png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
		m_pngInfo = m_png ? png_create_info_struct(m_png) : nullptr;
		if (!m_png || !m_pngInfo || setjmp(png_jmpbuf(m_png))) {
			DropPng();
			error = m_part->FinalName() + ": cannot start the PNG file";
			return false;
		}
		png_init_io(m_png, f);
		png_set_IHDR(m_png, m_pngInfo, p.width, p.lines, p.bitsPerPixel == 1 ? 1 : 8,
			     p.bitsPerPixel == 24 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
			     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
		png_set_pHYs(m_png, m_pngInfo, static_cast<png_uint_32>(p.xResolution / 0.0254 + 0.5),
			     static_cast<png_uint_32>(p.yResolution / 0.0254 + 0.5), PNG_RESOLUTION_METER);
		png_write_info(m_png, m_pngInfo);
		return true;
	}
	bool WriteLine(const uint8_t *line, std::string &error) override
	{
		const size_t n = m_invert.size();
		if (m_format == Format::Pnm) {
			if (std::fwrite(line, 1, n, m_part->Stream()) != n) {
				error = m_part->FinalName() + ": " + std::strerror(errno);
				return false;
			}
			return true;
		}
		const uint8_t *row = line;
		if (m_page.bitsPerPixel == 1) {
			// PNG gray: 0 is black.
			for (size_t i = 0; i < n; i++)
				m_invert[i] = static_cast<uint8_t>(~line[i]);
			row = m_invert.data();
		}
		if (setjmp(png_jmpbuf(m_png))) {
			error = m_part->FinalName() + ": cannot write the PNG file";
			return false;
		}
		png_write_row(m_png, row);
		return true;
	}
	bool EndPage(std::string &error) override
	{
		if (m_png) {
			if (setjmp(png_jmpbuf(m_png))) {
				error = m_part->FinalName() + ": cannot write the PNG file";
				return false;
			}
			png_write_end(m_png, m_pngInfo);
			DropPng();
		}
		return Close(error);
	}
	bool WriteJpegPage(const PageInfo &p, std::FILE *data, uint64_t size, std::string &error) override
	{
		if (m_format != Format::Jpeg) {
			error = "the scanner sent JPEG data; choose --format jpeg or pdf";
			return false;
		}
		if (!Open(p, error))
			return false;
		std::FILE *out = m_part->Stream();
		const bool ok =
			CopyJpegWithDensity(data, size, p.xResolution, p.yResolution,
					    [&](const uint8_t *b, size_t n) { return std::fwrite(b, 1, n, out) == n; });
		if (!ok) {
			error = m_part->FinalName() + ": cannot write the JPEG file";
			return false;
		}
		return Close(error);
	}
	bool Finish(std::string &) override { return true; }

private:
	bool Open(const PageInfo &p, std::string &error)
	{
		m_part = PartFile::Create(m_pattern.Format(p.sheet, p.side), m_overwrite, error);
		return m_part &&
		       (m_part->Stream() || (error = m_part->FinalName() + ": " + std::strerror(errno), false));
	}
	bool Close(std::string &error)
	{
		if (!m_part->Commit(error))
			return false;
		m_saved.push_back(m_part->FinalName());
		m_part.reset();
		m_pages++;
		return true;
	}
	void DropPng()
	{
		if (m_png)
			png_destroy_write_struct(&m_png, &m_pngInfo);
		m_png = nullptr;
		m_pngInfo = nullptr;
	}

	Format m_format;
	NamePattern m_pattern;
	bool m_overwrite;
	PageInfo m_page;
	std::unique_ptr<PartFile> m_part;
	std::vector<uint8_t> m_invert;
	png_structp m_png = nullptr;
	png_infop m_pngInfo = nullptr;
};

} // namespace

std::unique_ptr<PageSink> MakeTiffSink(const std::string &file, bool overwrite)
{
	return std::make_unique<TiffSink>(file, overwrite);
}

std::unique_ptr<PageSink> MakePerPageSink(Format format, const NamePattern &pattern, bool overwrite)
{
	return std::make_unique<PerPageSink>(format, pattern, overwrite);
}

} // namespace m71k::scan
