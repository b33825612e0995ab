/*
 * Runs the scan tool and other programs in a chosen directory, capturing standard output, standard
 * error, exit status and peak memory, and decodes the images they write so tests can check them
 * against the emulator's generated lines. ReadTiff, ReadPng, ReadPnm and ReadJpeg fill the same
 * Page shape: size, total bits per pixel, resolution when the file records one, and rows in the
 * file's own sample order, with 1-bit rows turned so a set bit is black. PageStamp and
 * FirstBadLine convert rows back to the scanner's layout and compare them with ScannerEngine's
 * stamps and lines, exactly for lossless files and by mean distance for JPEG.
 */
#include "tests/e2e/scan_e2e_support.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <jpeglib.h>
#include <png.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include "emulator/firmware/commands/scanner_engine.h"

namespace m71k::e2e {

using emu::Composition;
using emu::LineFormat;
using emu::ScannerEngine;

namespace {

// The signal goes out once, when standard error first contains signalAfter; an empty signalAfter
// never sends one.
ScanRun RunIn(const std::string &program, const std::string &dir, std::vector<std::string> args,
	      const std::string &signalAfter, int signal)
{
	int out[2], err[2];
	// A failed pipe returns a value-initialised ScanRun without starting anything.
	if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
		return {};
	std::vector<std::string> all { program };
	all.insert(all.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (auto &a : all)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	const pid_t pid = ::fork();
	if (pid == 0) {
		::dup2(out[1], 1);
		::dup2(err[1], 2);
		// A directory that cannot be entered gives the same exit code 127 as a failed exec.
		if (::chdir(dir.c_str()) != 0)
			::_exit(127);
		::execv(program.c_str(), argv.data());
		::_exit(127);
	}
	::close(out[1]);
	::close(err[1]);
	ScanRun r;
	bool sent = false;
	pollfd fds[2] = { { out[0], POLLIN, 0 }, { err[0], POLLIN, 0 } };
	std::string *sinks[2] = { &r.out, &r.err };
	int open = 2;
	// Both pipes are drained together so the child never blocks on one full pipe while the parent
	// reads the other; poll skips closed entries set to -1, and the loop ends once both have hit
	// end of file.
	while (open > 0 && ::poll(fds, 2, -1) > 0) {
		for (int i = 0; i < 2; i++) {
			// POLLHUP alone still leads to a read, which then returns 0 and closes that pipe.
			if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
				continue;
			char buf[4096];
			const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
			if (n > 0) {
				sinks[i]->append(buf, static_cast<size_t>(n));
			} else {
				::close(fds[i].fd);
				fds[i].fd = -1;
				open--;
			}
		}
		// Searches the accumulated text, so a marker split across two reads still matches.
		if (!sent && !signalAfter.empty() && r.err.find(signalAfter) != std::string::npos) {
			::kill(pid, signal);
			sent = true;
		}
	}
	int status = 0;
	struct rusage ru {
	};
	::wait4(pid, &status, 0, &ru);
	// Exit code when the child exited, else the negated signal: a child killed by SIGTERM gives
	// -15.
	r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
	// wait4 reports ru_maxrss in kilobytes on Linux.
	r.maxRssKiB = ru.ru_maxrss;
	return r;
}

} // namespace

ScanRun Scan(const std::string &dir, std::vector<std::string> args, const std::string &signalAfter, int signal)
{
	return RunIn(M71K_SCAN_PROGRAM, dir, std::move(args), signalAfter, signal);
}

ScanRun RunProgram(const std::string &program, std::vector<std::string> args, const std::string &dir)
{
	return RunIn(program, dir, std::move(args), "", 0);
}

std::vector<Page> ReadTiff(const std::string &file)
{
	std::vector<Page> pages;
	TIFF *t = TIFFOpen(file.c_str(), "r");
	if (!t)
		return pages;
	// One Page for each TIFF directory, that is each page of a multi-page file.
	do {
		Page p;
		uint16_t samples = 1, bits = 8, photometric = 0;
		float xr = 0, yr = 0;
		TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.width);
		TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p.height);
		TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
		TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
		TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
		TIFFGetField(t, TIFFTAG_XRESOLUTION, &xr);
		TIFFGetField(t, TIFFTAG_YRESOLUTION, &yr);
		p.xdpi = xr;
		p.ydpi = yr;
		// Total bits per pixel: 3 samples of 8 bits give 24.
		p.bits = samples * bits;
		std::vector<uint8_t> line(TIFFScanlineSize(t));
		for (uint32_t row = 0; row < p.height; row++) {
			if (TIFFReadScanline(t, line.data(), row, 0) < 0)
				break;
			// In MINISBLACK line art 0 is black; inverting gives the set-bit-is-black form that
			// MINISWHITE and PBM pages already have.
			if (p.bits == 1 && photometric == PHOTOMETRIC_MINISBLACK)
				for (auto &b : line)
					b = static_cast<uint8_t>(~b);
			p.rows.push_back(line);
		}
		pages.push_back(std::move(p));
	} while (TIFFReadDirectory(t));
	TIFFClose(t);
	return pages;
}

bool ReadPng(const std::string &file, Page &p)
{
	std::FILE *f = std::fopen(file.c_str(), "rb");
	if (!f)
		return false;
	png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
	png_infop info = png_create_info_struct(png);
	// libpng longjmps here on any later error, so this must run before the first read.
	if (setjmp(png_jmpbuf(png))) {
		png_destroy_read_struct(&png, &info, nullptr);
		std::fclose(f);
		return false;
	}
	png_init_io(png, f);
	png_read_info(png, info);
	p.width = png_get_image_width(png, info);
	p.height = png_get_image_height(png, info);
	const int depth = png_get_bit_depth(png, info);
	const int channels = png_get_channels(png, info);
	p.bits = static_cast<uint32_t>(depth * channels);
	png_uint_32 xppm = 0, yppm = 0;
	int unit = 0;
	if (png_get_pHYs(png, info, &xppm, &yppm, &unit) && unit == PNG_RESOLUTION_METER) {
		// Pixels per metre times 0.0254 metres per inch: 3937 gives 99.9998 dpi.
		p.xdpi = xppm * 0.0254;
		p.ydpi = yppm * 0.0254;
	}
	const size_t bytes = png_get_rowbytes(png, info);
	for (uint32_t r = 0; r < p.height; r++) {
		std::vector<uint8_t> row(bytes);
		// Rows are read with no transforms, so they keep the file's packing, for example eight
		// 1-bit pixels per byte.
		png_read_row(png, row.data(), nullptr);
		if (p.bits == 1) // PNG gray: 0 is black
			for (auto &b : row)
				b = static_cast<uint8_t>(~b);
		p.rows.push_back(std::move(row));
	}
	png_destroy_read_struct(&png, &info, nullptr);
	std::fclose(f);
	return true;
}

bool ReadPnm(const std::string &file, Page &p)
{
	std::FILE *f = std::fopen(file.c_str(), "rb");
	if (!f)
		return false;
	char kind = 0;
	unsigned maxval = 1;
	// Only P5 and P6 headers carry a maxval; P4 bitmaps go straight to the raster.
	bool ok = std::fscanf(f, "P%c %u %u", &kind, &p.width, &p.height) == 3;
	if (ok && kind != '4')
		ok = std::fscanf(f, " %u", &maxval) == 1;
	// Consumes the single whitespace byte that separates the header from the raster.
	ok = ok && std::fgetc(f) != EOF;
	p.bits = kind == '4' ? 1 : kind == '5' ? 8 : 24;
	// Width 10 gives 2 bytes a row at 1 bit and 30 bytes at 24 bits.
	const size_t bytes = p.bits == 1 ? (p.width + 7) / 8 : size_t(p.width) * p.bits / 8;
	for (uint32_t r = 0; ok && r < p.height; r++) {
		std::vector<uint8_t> row(bytes);
		ok = std::fread(row.data(), 1, bytes, f) == bytes;
		p.rows.push_back(std::move(row));
	}
	std::fclose(f);
	return ok;
}

namespace {
// mgr must stay the first member: OnJpegError casts the jpeg_error_mgr pointer in c->err back to
// the whole JpegError.
struct JpegError {
	jpeg_error_mgr mgr;
	jmp_buf jump;
};
void OnJpegError(j_common_ptr c)
{
	// libjpeg expects error_exit not to return, so this jumps back to ReadJpeg's setjmp.
	longjmp(reinterpret_cast<JpegError *>(c->err)->jump, 1);
}
} // namespace

bool ReadJpeg(const std::string &file, Page &p)
{
	std::FILE *f = std::fopen(file.c_str(), "rb");
	if (!f)
		return false;
	jpeg_decompress_struct c {};
	JpegError err {};
	c.err = jpeg_std_error(&err.mgr);
	err.mgr.error_exit = OnJpegError;
	if (setjmp(err.jump)) {
		jpeg_destroy_decompress(&c);
		std::fclose(f);
		return false;
	}
	jpeg_create_decompress(&c);
	jpeg_stdio_src(&c, f);
	jpeg_read_header(&c, TRUE);
	// A JFIF density unit of 1 means dots per inch; any other unit leaves the resolution unset.
	if (c.saw_JFIF_marker && c.density_unit == 1) {
		p.xdpi = c.X_density;
		p.ydpi = c.Y_density;
	}
	jpeg_start_decompress(&c);
	p.width = c.output_width;
	p.height = c.output_height;
	p.bits = static_cast<uint32_t>(8 * c.output_components);
	while (c.output_scanline < c.output_height) {
		// Decoded rows are interleaved, output_components bytes per pixel.
		std::vector<uint8_t> row(size_t(p.width) * c.output_components);
		JSAMPROW rp = row.data();
		jpeg_read_scanlines(&c, &rp, 1);
		p.rows.push_back(std::move(row));
	}
	jpeg_finish_decompress(&c);
	jpeg_destroy_decompress(&c);
	std::fclose(f);
	return true;
}

namespace {

// A row back in the scanner's bytes: colour planes, line art with 0 black.
std::vector<uint8_t> RawRow(const Page &page, const std::vector<uint8_t> &row)
{
	std::vector<uint8_t> raw(row.size());
	// Interleaved to planar: with width 2, R0 G0 B0 R1 G1 B1 becomes R0 R1 G0 G1 B0 B1.
	if (page.bits == 24) {
		const size_t px = page.width;
		for (size_t i = 0; i < px; i++)
			for (size_t k = 0; k < 3; k++)
				raw[k * px + i] = row[i * 3 + k];
	} else if (page.bits == 1) {
		// Undoes the readers' inversion so 0 is black again, as the scanner sends it.
		for (size_t i = 0; i < row.size(); i++)
			raw[i] = static_cast<uint8_t>(~row[i]);
	} else {
		raw = row;
	}
	return raw;
}

} // namespace

bool PageStamp(const Page &page, uint32_t &sheet, uint8_t &side)
{
	if (page.rows.empty())
		return false;
	// The stamp is read from the first row alone.
	const std::vector<uint8_t> raw = RawRow(page, page.rows[0]);
	const auto stamp = ScannerEngine::ReadStamp(raw.data(), raw.size());
	if (!stamp)
		return false;
	sheet = stamp->sheet;
	side = stamp->side;
	return true;
}

int FirstBadLine(const Page &page, uint32_t sheet, uint8_t side, bool lossy)
{
	if (page.rows.size() != page.height || page.height == 0)
		return 0;
	for (uint32_t r = 0; r < page.height; r++) {
		const auto &row = page.rows[r];
		if (!lossy) {
			const std::vector<uint8_t> raw = RawRow(page, row);
			if (!ScannerEngine::VerifyLine(raw.data(), raw.size(), sheet, side, r))
				return static_cast<int>(r);
			continue;
		}
		// A JPEG line is near its own generated line and, where the
		// lines differ (text, heading, photograph), further from the
		// same line of the other side and of the next sheet; margins
		// are alike on every page. The scanner compresses interleaved
		// samples, so colour lines are compared interleaved.
		auto generated = [&](uint32_t s, uint8_t d) {
			LineFormat format;
			format.composition = page.bits == 24 ? Composition::Color : Composition::Gray;
			format.xResolution = static_cast<uint16_t>(page.xdpi);
			format.yResolution = static_cast<uint16_t>(page.ydpi);
			std::vector<uint8_t> planar(row.size());
			ScannerEngine::GenerateLine(format, s, d, r, planar.data(), planar.size());
			if (page.bits != 24)
				return planar;
			std::vector<uint8_t> interleaved(row.size());
			const size_t px = page.width;
			for (size_t i = 0; i < px; i++)
				for (size_t k = 0; k < 3; k++)
					interleaved[i * 3 + k] = planar[k * px + i];
			return interleaved;
		};
		auto distance = [](const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
			double sum = 0;
			for (size_t i = 0; i < a.size(); i++)
				sum += std::abs(int(a[i]) - int(b[i]));
			return sum / static_cast<double>(a.size());
		};
		const std::vector<uint8_t> own = generated(sheet, side);
		const double fromOwn = distance(row, own);
		// A mean absolute difference above 12 per byte means the row is not its own line.
		if (fromOwn > 12)
			return static_cast<int>(r);
		// A rival line counts only where it differs from the expected line by more than 24 per
		// byte on average; the row must then be strictly nearer its own. With fromOwn 8 and 9 to
		// the rival it passes, and with 10 and 10 it fails.
		for (const auto &other : { generated(sheet + 1, side), generated(sheet, uint8_t(side ^ 1)) }) {
			if (distance(own, other) > 2 * 12 && fromOwn >= distance(row, other))
				return static_cast<int>(r);
		}
	}
	return -1;
}

std::vector<std::string> FilesIn(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = ::opendir(dir.c_str())) {
		while (const dirent *e = ::readdir(d)) {
			const std::string n = e->d_name;
			if (n != "." && n != "..")
				names.push_back(n);
		}
		::closedir(d);
	}
	// Sorted so the order does not depend on readdir; a directory that cannot be opened gives an
	// empty list.
	std::sort(names.begin(), names.end());
	return names;
}

} // namespace m71k::e2e
