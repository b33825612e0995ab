// The TIFF file and the per-page PNG, PNM and JPEG files.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "tools/scan/jpeg_header.h"
#include "tools/scan/output_files.h"
#include "tools/scan/page_sink.h"

namespace m71k::scan {

namespace {

// Lines between two starts of a file's writeback (a few MB of colour).
constexpr uint32_t kWritebackLines = 512;

size_t LineBytes(const PageInfo &p)
{
	return p.bitsPerPixel == 24 ? size_t(p.width) * 3 : p.bitsPerPixel == 8 ? p.width : (size_t(p.width) + 7) / 8;
}

// libtiff writes through these. It writes a strip at a time (a line or
// two of colour) and seeks before each, so the writes are gathered here
// and go out as large positioned writes: a page costs a few system calls
// instead of two a strip. A page dropped half-way (a cancelled sheet) is
// kept out of the file: once discard is set nothing more is taken, and the
// file ends with the last complete page. A write that fails is remembered,
// so the page or file that needed it fails however late its bytes went out.
struct TiffFd {
	static constexpr size_t kGather = 256 * 1024;

	int fd = -1;
	bool discard = false;
	bool failed = false;
	int writeError = 0;	    // errno of the write that failed
	uint64_t pos = 0;	    // libtiff's position in the file
	uint64_t gatheredAt = 0;    // the file offset of gathered[0]
	std::vector<char> gathered; // taken and not yet written
	// The file's length as written so far: libtiff asks for the end
	// before every strip it appends.
	uint64_t length = 0;
	bool lengthKnown = false;

	uint64_t End()
	{
		if (!lengthKnown) {
			struct stat st {
			};
			if (::fstat(fd, &st) == 0)
				length = std::max<uint64_t>(length, static_cast<uint64_t>(st.st_size));
			lengthKnown = true;
		}
		return std::max<uint64_t>(length, gatheredAt + gathered.size());
	}

	// Writes what was gathered; false when this or an earlier write failed.
	bool Flush()
	{
		for (size_t done = 0; !failed && done < gathered.size();) {
			const ssize_t w = ::pwrite(fd, gathered.data() + done, gathered.size() - done,
						   static_cast<off_t>(gatheredAt + done));
			if (w < 0 && errno == EINTR)
				continue;
			if (w <= 0) {
				failed = true;
				writeError = w < 0 ? errno : ENOSPC;
			} else {
				done += static_cast<size_t>(w);
				length = std::max<uint64_t>(length, gatheredAt + done);
			}
		}
		gathered.clear();
		return !failed;
	}
};

tmsize_t TiffRead(thandle_t h, void *buf, tmsize_t n)
{
	auto *t = static_cast<TiffFd *>(h);
	if (!t->Flush())
		return -1;
	const ssize_t got = ::pread(t->fd, buf, static_cast<size_t>(n), static_cast<off_t>(t->pos));
	if (got > 0)
		t->pos += static_cast<uint64_t>(got);
	return got;
}

tmsize_t TiffWrite(thandle_t h, void *buf, tmsize_t n)
{
	auto *t = static_cast<TiffFd *>(h);
	if (t->discard)
		return n;
	if (t->failed || (!t->gathered.empty() && t->pos != t->gatheredAt + t->gathered.size() && !t->Flush()))
		return -1;
	if (t->gathered.empty())
		t->gatheredAt = t->pos;
	t->gathered.insert(t->gathered.end(), static_cast<char *>(buf), static_cast<char *>(buf) + n);
	t->pos += static_cast<uint64_t>(n);
	if (t->gathered.size() >= TiffFd::kGather && !t->Flush())
		return -1;
	return n;
}

toff_t TiffSize(thandle_t h)
{
	auto *t = static_cast<TiffFd *>(h);
	struct stat st {
	};
	if (!t->Flush() || ::fstat(t->fd, &st) != 0)
		return 0;
	return static_cast<toff_t>(st.st_size);
}

toff_t TiffSeek(thandle_t h, toff_t off, int whence)
{
	auto *t = static_cast<TiffFd *>(h);
	uint64_t base = 0;
	if (whence == SEEK_CUR) {
		base = t->pos;
	} else if (whence == SEEK_END) {
		base = t->End();
	} else if (whence != SEEK_SET) {
		return static_cast<toff_t>(-1);
	}
	const auto target = static_cast<int64_t>(base + off);
	if (target < 0)
		return static_cast<toff_t>(-1);
	t->pos = static_cast<uint64_t>(target);
	return static_cast<toff_t>(t->pos);
}

int TiffClose(thandle_t h)
{
	auto *t = static_cast<TiffFd *>(h);
	const bool flushed = t->Flush();
	const int rc = ::close(t->fd);
	return flushed ? rc : -1;
}

int TiffMap(thandle_t, void **, toff_t *)
{
	return 0;
}

void TiffUnmap(thandle_t, void *, toff_t)
{
}

TIFF *OpenTiff(const std::string &name, TiffFd &io)
{
	return TIFFClientOpen(name.c_str(), "w", &io, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, TiffMap,
			      TiffUnmap);
}

// One page's directory entries.
void SetPageFields(TIFF *t, const PageInfo &p, uint32_t lines, uint32_t pageNumber)
{
	const bool bw = p.bitsPerPixel == 1;
	TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
	TIFFSetField(t, TIFFTAG_IMAGELENGTH, lines);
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
	TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(pageNumber), static_cast<uint16_t>(0));
	TIFFSetField(t, TIFFTAG_SOFTWARE, "m71k-scan");
}

// Every page in one TIFF file: LZW for gray and colour, CCITT group 4 for
// line art, the resolution in each page's directory. A page's length grows
// with each line written (libtiff extends it and its strips). The file
// takes one page at a time: when both sides of a sheet are in progress,
// the second is compressed as it arrives into a TIFF of its own in an
// unlinked scratch file, and its compressed strips are copied over when
// the file is free.
class TiffSink final : public PageSink
{
public:
	TiffSink(std::string file, bool overwrite) : m_file(std::move(file)), m_overwrite(overwrite) {}
	~TiffSink() override
	{
		for (Page &pg : m_page)
			Close(pg);
		if (m_tiff) {
			m_io.discard = true;
			TIFFClose(m_tiff);
		}
	}

	bool BeginPage(const PageInfo &p, std::string &error) override
	{
		if (!m_part) {
			m_part = PartFile::Create(m_file, m_overwrite, error);
			if (!m_part)
				return false;
			// libtiff closes what it is given; the part file keeps its
			// own descriptor to sync and rename the file.
			m_io.fd = ::dup(m_part->Fd());
			m_tiff = m_io.fd >= 0 ? OpenTiff(m_file, m_io) : nullptr;
			if (!m_tiff) {
				if (m_io.fd >= 0)
					::close(m_io.fd);
				error = m_file + ": cannot start the TIFF file";
				return false;
			}
		}
		if (m_io.discard) {
			error = m_file + ": a page was dropped; no more pages can follow";
			return false;
		}
		Page &pg = m_page[p.side & 1];
		Close(pg);
		pg.info = p;
		pg.rows = 0;
		pg.active = true;
		if (m_mainSide < 0) {
			m_mainSide = p.side & 1;
			pg.tiff = m_tiff;
		} else {
			std::FILE *scratch = ScratchFile(FolderOf(m_file));
			pg.io.fd = scratch ? ::dup(::fileno(scratch)) : -1;
			if (scratch)
				std::fclose(scratch);
			pg.tiff = pg.io.fd >= 0 ? OpenTiff(m_file, pg.io) : nullptr;
			if (!pg.tiff) {
				if (pg.io.fd >= 0)
					::close(pg.io.fd);
				pg = Page {};
				error = FolderOf(m_file) + ": cannot make a spool file: " + std::strerror(errno);
				return false;
			}
		}
		SetPageFields(pg.tiff, p, 1, 0);
		return true;
	}
	bool WriteLine(int side, const uint8_t *line, std::string &error) override
	{
		Page &pg = m_page[side & 1];
		if (TIFFWriteScanline(pg.tiff, const_cast<uint8_t *>(line), pg.rows++, 0) < 0) {
			error = m_file + ": cannot write page " + std::to_string(m_pages + 1);
			return false;
		}
		if (pg.tiff == m_tiff && pg.rows % kWritebackLines == 0)
			m_part->StartWriteback();
		return true;
	}
	bool EndPage(int side, std::string &error) override
	{
		Page &pg = m_page[side & 1];
		pg.active = false;
		if (pg.tiff != m_tiff) {
			pg.ended = true;
			return m_mainSide >= 0 || CopyOver(pg, error);
		}
		// The page number goes in last: it counts the pages before.
		TIFFSetField(m_tiff, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(m_pages), static_cast<uint16_t>(0));
		const bool ok = TIFFWriteDirectory(m_tiff) != 0 && m_io.Flush();
		pg = Page {};
		m_mainSide = -1;
		if (!ok) {
			error = m_file + ": cannot write page " + std::to_string(m_pages + 1);
			return false;
		}
		m_pages++;
		Page &other = m_page[(side & 1) ^ 1];
		if (other.ended)
			return CopyOver(other, error);
		return true;
	}
	void AbortPage(int side) override
	{
		Page &pg = m_page[side & 1];
		if (pg.tiff == m_tiff && m_tiff) {
			m_io.discard = true;
			m_mainSide = -1;
			pg = Page {};
			return;
		}
		Close(pg);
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
		for (Page &pg : m_page)
			Close(pg);
		TIFFClose(m_tiff);
		m_tiff = nullptr;
		if (m_pages == 0) {
			m_part.reset();
			return true;
		}
		if (m_io.failed) {
			error = m_file + ": cannot write the file: " + std::strerror(m_io.writeError);
			return false;
		}
		if (!m_part->Commit(error))
			return false;
		m_saved.push_back(m_file);
		m_part.reset();
		return true;
	}

private:
	struct Page {
		PageInfo info;
		TIFF *tiff = nullptr; // m_tiff, or a scratch TIFF of its own
		TiffFd io;	      // the scratch TIFF's descriptor
		uint32_t rows = 0;
		bool active = false;
		bool ended = false; // complete in its scratch TIFF, waits for the file
	};

	void Close(Page &pg)
	{
		if (pg.tiff && pg.tiff != m_tiff) {
			pg.io.discard = true; // no directory needed
			TIFFClose(pg.tiff);
		}
		pg = Page {};
	}

	// Moves a page complete in its scratch TIFF into the file: the same
	// directory entries and its compressed strips as they are. The strips
	// lie one after another in the scratch file, so they are read a large
	// piece at a time.
	bool CopyOver(Page &pg, std::string &error)
	{
		bool ok = TIFFFlushData(pg.tiff) != 0 && pg.io.Flush();
		const uint32_t strips = TIFFNumberOfStrips(pg.tiff);
		uint64_t *offsets = nullptr, *sizes = nullptr;
		ok = ok && TIFFGetField(pg.tiff, TIFFTAG_STRIPOFFSETS, &offsets) &&
		     TIFFGetField(pg.tiff, TIFFTAG_STRIPBYTECOUNTS, &sizes);
		SetPageFields(m_tiff, pg.info, pg.rows, m_pages);
		std::vector<uint8_t> piece;
		uint64_t pieceAt = 0;
		for (uint32_t i = 0; ok && i < strips; i++) {
			const uint64_t at = offsets[i], size = sizes[i];
			if (at < pieceAt || at + size > pieceAt + piece.size()) {
				piece.resize(std::max<uint64_t>(size, TiffFd::kGather));
				const ssize_t got =
					::pread(pg.io.fd, piece.data(), piece.size(), static_cast<off_t>(at));
				pieceAt = at;
				piece.resize(got > 0 ? static_cast<size_t>(got) : 0);
				ok = piece.size() >= size;
			}
			ok = ok && TIFFWriteRawStrip(m_tiff, i, piece.data() + (at - pieceAt),
						     static_cast<tmsize_t>(size)) >= 0;
		}
		ok = ok && TIFFWriteDirectory(m_tiff) && m_io.Flush();
		Close(pg);
		if (!ok) {
			error = m_file + ": cannot write page " + std::to_string(m_pages + 1);
			return false;
		}
		m_pages++;
		return true;
	}

	std::string m_file;
	bool m_overwrite;
	std::unique_ptr<PartFile> m_part;
	TiffFd m_io;		// a dup of m_part's descriptor, owned by m_tiff
	TIFF *m_tiff = nullptr; // owned
	Page m_page[2];		// front, back
	int m_mainSide = -1;	// the page being written into m_tiff
};

void Put32(uint8_t *p, uint32_t v)
{
	p[0] = static_cast<uint8_t>(v >> 24);
	p[1] = static_cast<uint8_t>(v >> 16);
	p[2] = static_cast<uint8_t>(v >> 8);
	p[3] = static_cast<uint8_t>(v);
}

// A PNG written as its rows arrive: the height in the header is patched
// when the page ends. Rows are filtered as libpng does by default (the
// filter with the smallest sum of magnitudes for 8-bit samples, none for
// line art) and deflated into IDAT chunks.
class PngStream
{
public:
	~PngStream()
	{
		if (m_zInit)
			deflateEnd(&m_z);
	}

	bool Begin(std::FILE *f, const PageInfo &p)
	{
		m_f = f;
		m_rowBytes = LineBytes(p);
		m_bpp = p.bitsPerPixel == 24 ? 3 : 1;
		m_adaptive = p.bitsPerPixel != 1;
		m_prev.assign(m_rowBytes, 0);
		for (auto &c : m_cand)
			c.assign(m_rowBytes + 1, 0);
		m_out.resize(64 * 1024);
		if (deflateInit2(&m_z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8,
				 m_adaptive ? Z_FILTERED : Z_DEFAULT_STRATEGY) != Z_OK)
			return false;
		m_zInit = true;
		m_z.next_out = m_out.data();
		m_z.avail_out = static_cast<uInt>(m_out.size());
		static const uint8_t kSignature[8] = { 137, 80, 78, 71, 13, 10, 26, 10 };
		if (std::fwrite(kSignature, 1, 8, f) != 8)
			return false;
		m_header[0] = 0;
		Put32(m_header, p.width);
		Put32(m_header + 4, p.lines ? p.lines : 1);
		m_header[8] = p.bitsPerPixel == 1 ? 1 : 8;
		m_header[9] = p.bitsPerPixel == 24 ? 2 : 0;
		m_header[10] = m_header[11] = m_header[12] = 0;
		uint8_t phys[9];
		Put32(phys, static_cast<uint32_t>(p.xResolution / 0.0254 + 0.5));
		Put32(phys + 4, static_cast<uint32_t>(p.yResolution / 0.0254 + 0.5));
		phys[8] = 1; // metres
		return Chunk("IHDR", m_header, 13) && Chunk("pHYs", phys, 9);
	}

	bool Row(const uint8_t *row)
	{
		const uint8_t *best = Filter(row);
		m_prev.assign(row, row + m_rowBytes);
		m_z.next_in = const_cast<uint8_t *>(best);
		m_z.avail_in = static_cast<uInt>(m_rowBytes + 1);
		return Deflate(Z_NO_FLUSH);
	}

	// Completes the image of `rows` rows; fd is the stream's descriptor.
	bool End(int fd, uint32_t rows)
	{
		if (!Deflate(Z_FINISH) || !Flush() || !Chunk("IEND", nullptr, 0) || std::fflush(m_f) != 0)
			return false;
		Put32(m_header + 4, rows);
		uint8_t chunk[4 + 13 + 4];
		std::memcpy(chunk, "IHDR", 4);
		std::memcpy(chunk + 4, m_header, 13);
		Put32(chunk + 17, static_cast<uint32_t>(crc32(0, chunk, 17)));
		return ::pwrite(fd, chunk, sizeof(chunk), 12) == static_cast<ssize_t>(sizeof(chunk));
	}

private:
	const uint8_t *Filter(const uint8_t *row)
	{
		const size_t n = m_rowBytes, bpp = m_bpp;
		const uint8_t *up = m_prev.data();
		uint8_t *none = m_cand[0].data();
		none[0] = 0;
		std::memcpy(none + 1, row, n);
		if (!m_adaptive)
			return none;
		auto left = [&](size_t i) { return i >= bpp ? row[i - bpp] : 0; };
		auto upLeft = [&](size_t i) { return i >= bpp ? up[i - bpp] : 0; };
		for (int f = 1; f < 5; f++)
			m_cand[f][0] = static_cast<uint8_t>(f);
		uint8_t *sub = m_cand[1].data() + 1, *upf = m_cand[2].data() + 1, *avg = m_cand[3].data() + 1,
			*pae = m_cand[4].data() + 1;
		uint64_t sum[5] = {};
		auto mag = [](uint8_t v) { return static_cast<uint64_t>(v < 128 ? v : 256 - v); };
		for (size_t i = 0; i < n; i++) {
			const int a = left(i), b = up[i], c = upLeft(i);
			const int p = a + b - c;
			const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
			const int pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
			sub[i] = static_cast<uint8_t>(row[i] - a);
			upf[i] = static_cast<uint8_t>(row[i] - b);
			avg[i] = static_cast<uint8_t>(row[i] - ((a + b) >> 1));
			pae[i] = static_cast<uint8_t>(row[i] - pred);
			sum[0] += mag(row[i]);
			sum[1] += mag(sub[i]);
			sum[2] += mag(upf[i]);
			sum[3] += mag(avg[i]);
			sum[4] += mag(pae[i]);
		}
		int best = 0;
		for (int f = 1; f < 5; f++)
			if (sum[f] < sum[best])
				best = f;
		return m_cand[best].data();
	}

	bool Deflate(int flush)
	{
		for (;;) {
			const int rc = deflate(&m_z, flush);
			if (rc == Z_STREAM_ERROR)
				return false;
			if (m_z.avail_out == 0) {
				if (!Flush())
					return false;
				continue;
			}
			if (flush == Z_FINISH ? rc == Z_STREAM_END : m_z.avail_in == 0)
				return true;
		}
	}

	// Writes what deflate produced so far as one IDAT chunk.
	bool Flush()
	{
		const size_t n = m_out.size() - m_z.avail_out;
		m_z.next_out = m_out.data();
		m_z.avail_out = static_cast<uInt>(m_out.size());
		return n == 0 || Chunk("IDAT", m_out.data(), n);
	}

	bool Chunk(const char *type, const uint8_t *data, size_t n)
	{
		uint8_t head[8];
		Put32(head, static_cast<uint32_t>(n));
		std::memcpy(head + 4, type, 4);
		uLong crc = crc32(0, head + 4, 4);
		if (n)
			crc = crc32(crc, data, static_cast<uInt>(n));
		uint8_t tail[4];
		Put32(tail, static_cast<uint32_t>(crc));
		return std::fwrite(head, 1, 8, m_f) == 8 && (n == 0 || std::fwrite(data, 1, n, m_f) == n) &&
		       std::fwrite(tail, 1, 4, m_f) == 4;
	}

	std::FILE *m_f = nullptr;
	size_t m_rowBytes = 0, m_bpp = 1;
	bool m_adaptive = true;
	z_stream m_z {};
	bool m_zInit = false;
	uint8_t m_header[13] = {};
	std::vector<uint8_t> m_prev, m_out;
	std::vector<uint8_t> m_cand[5]; // the row under each filter, filter byte first
};

std::string PnmHeader(const PageInfo &p, uint32_t lines)
{
	const char kind = p.bitsPerPixel == 1 ? '4' : p.bitsPerPixel == 8 ? '5' : '6';
	char head[64];
	std::snprintf(head, sizeof(head), "P%c\n%u %u\n%s", kind, p.width, lines, p.bitsPerPixel == 1 ? "" : "255\n");
	return head;
}

// One file per page: PNG, PNM, or the scanner's JPEG data. Each side of a
// sheet has a file of its own, so both can be written at once.
class PerPageSink final : public PageSink
{
public:
	PerPageSink(Format format, const NamePattern &pattern, bool overwrite)
	    : m_format(format), m_pattern(pattern), m_overwrite(overwrite)
	{
	}

	bool BeginPage(const PageInfo &p, std::string &error) override
	{
		if (m_format == Format::Jpeg) {
			error = "the scanner sent uncompressed data for a JPEG file";
			return false;
		}
		Page &pg = m_page[p.side & 1];
		pg = Page {};
		if (!Open(pg, p, error))
			return false;
		pg.info = p;
		pg.invert.assign(LineBytes(p), 0);
		std::FILE *f = pg.part->Stream();
		if (m_format == Format::Pnm) {
			// The height is the scanner's estimate until the page ends.
			pg.header = PnmHeader(p, p.lines);
			if (std::fwrite(pg.header.data(), 1, pg.header.size(), f) != pg.header.size())
				return Failed(pg, error);
			return true;
		}
		pg.png = std::make_unique<PngStream>();
		if (!pg.png->Begin(f, p)) {
			error = pg.part->FinalName() + ": cannot start the PNG file";
			return false;
		}
		return true;
	}
	bool WriteLine(int side, const uint8_t *line, std::string &error) override
	{
		Page &pg = m_page[side & 1];
		const size_t n = pg.invert.size();
		if (++pg.rows % kWritebackLines == 0)
			pg.part->StartWriteback();
		if (m_format == Format::Pnm) {
			if (std::fwrite(line, 1, n, pg.part->Stream()) != n)
				return Failed(pg, error);
			return true;
		}
		const uint8_t *row = line;
		if (pg.info.bitsPerPixel == 1) {
			// PNG gray: 0 is black.
			for (size_t i = 0; i < n; i++)
				pg.invert[i] = static_cast<uint8_t>(~line[i]);
			row = pg.invert.data();
		}
		if (!pg.png->Row(row)) {
			error = pg.part->FinalName() + ": cannot write the PNG file";
			return false;
		}
		return true;
	}
	bool EndPage(int side, std::string &error) override
	{
		Page &pg = m_page[side & 1];
		if (pg.png) {
			if (!pg.png->End(pg.part->Fd(), pg.rows)) {
				error = pg.part->FinalName() + ": cannot write the PNG file";
				return false;
			}
			pg.png.reset();
		} else if (!FixPnmHeight(pg, error)) {
			return false;
		}
		return Close(pg, error);
	}
	void AbortPage(int side) override { m_page[side & 1] = Page {}; }
	bool WriteJpegPage(const PageInfo &p, std::FILE *data, uint64_t size, std::string &error) override
	{
		if (m_format != Format::Jpeg) {
			error = "the scanner sent JPEG data; choose --format jpeg or pdf";
			return false;
		}
		Page &pg = m_page[p.side & 1];
		pg = Page {};
		if (!Open(pg, p, error))
			return false;
		std::FILE *out = pg.part->Stream();
		const bool ok =
			CopyJpegWithDensity(data, size, p.xResolution, p.yResolution,
					    [&](const uint8_t *b, size_t n) { return std::fwrite(b, 1, n, out) == n; });
		if (!ok) {
			error = pg.part->FinalName() + ": cannot write the JPEG file";
			return false;
		}
		return Close(pg, error);
	}
	bool Finish(std::string &) override { return true; }

private:
	struct Page {
		PageInfo info;
		std::unique_ptr<PartFile> part;
		std::unique_ptr<PngStream> png;
		std::string header; // PNM
		std::vector<uint8_t> invert;
		uint32_t rows = 0;
	};

	bool Open(Page &pg, const PageInfo &p, std::string &error)
	{
		pg.part = PartFile::Create(m_pattern.Format(p.sheet, p.side), m_overwrite, error);
		return pg.part && (pg.part->Stream() || Failed(pg, error));
	}
	bool Failed(Page &pg, std::string &error)
	{
		error = pg.part->FinalName() + ": " + std::strerror(errno);
		return false;
	}
	// The header written at the start carries the scanner's estimate: put
	// the real height in. A height of another number of digits moves the
	// pixels, so the file is written again behind the right header.
	bool FixPnmHeight(Page &pg, std::string &error)
	{
		const std::string header = PnmHeader(pg.info, pg.rows);
		std::FILE *f = pg.part->Stream();
		if (std::fflush(f) != 0)
			return Failed(pg, error);
		if (header == pg.header)
			return true;
		if (header.size() == pg.header.size())
			return ::pwrite(pg.part->Fd(), header.data(), header.size(), 0) ==
				       static_cast<ssize_t>(header.size()) ||
			       Failed(pg, error);
		auto again = PartFile::Create(pg.part->FinalName(), m_overwrite, error);
		if (!again)
			return false;
		std::FILE *out = again->Stream();
		if (!out || std::fwrite(header.data(), 1, header.size(), out) != header.size())
			return Failed(pg, error);
		std::vector<uint8_t> buf(64 * 1024);
		off_t at = static_cast<off_t>(pg.header.size());
		for (;;) {
			const ssize_t n = ::pread(pg.part->Fd(), buf.data(), buf.size(), at);
			if (n < 0)
				return Failed(pg, error);
			if (n == 0)
				break;
			if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n))
				return Failed(pg, error);
			at += n;
		}
		pg.part = std::move(again);
		return true;
	}
	bool Close(Page &pg, std::string &error)
	{
		if (!pg.part->Commit(error))
			return false;
		m_saved.push_back(pg.part->FinalName());
		pg = Page {};
		m_pages++;
		return true;
	}

	Format m_format;
	NamePattern m_pattern;
	bool m_overwrite;
	Page m_page[2];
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
