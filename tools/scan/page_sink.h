// The page formats m71k-scan writes, behind one interface that takes each
// page's lines in order (or, for a page the scanner compressed, its JPEG
// bytes), so that how pages reach a format can change without touching
// the formats.
//
// Lines handed to a sink: 24 bits per pixel are interleaved R, G, B; 8 are
// gray with 0 black; 1 are packed MSB first with 1 black. A page's height
// is known only at its end (the scanner's figure is an estimate), so the
// formats write lines as they come and fix the height when the page ends.
// Files appear under their final names only when complete
// (output_files.h). One thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/scan/options.h"

namespace m71k::scan {

class NamePattern;

struct PageInfo {
	uint32_t sheet = 0;
	int side = 0; // 0 front, 1 back
	uint32_t width = 0;
	uint32_t lines = 0;	   // expected at BeginPage (0: unknown), final at EndPage
	uint32_t bitsPerPixel = 8; // 1, 8 or 24
	uint32_t xResolution = 200, yResolution = 200;
};

class PageSink
{
public:
	virtual ~PageSink() = default;

	// Both sides of a sheet may be in progress at once (the scanner may
	// alternate them by block): `side` (PageInfo::side) names the page.
	// Callers end a sheet's front before its back: a multi-page file then
	// keeps the scanner's page order.
	virtual bool BeginPage(const PageInfo &page, std::string &error) = 0;
	virtual bool WriteLine(int side, const uint8_t *line, std::string &error) = 0;
	virtual bool EndPage(int side, std::string &error) = 0;
	// Drops a page in progress (a failed or cancelled sheet): it never
	// appears in the output.
	virtual void AbortPage(int side) = 0;
	// A JPEG image of `size` bytes read from `data` (at its current
	// position); page.width and lines may be 0 (the JPEG says).
	virtual bool WriteJpegPage(const PageInfo &page, std::FILE *data, uint64_t size, std::string &error) = 0;
	// Completes the output after the last page (a run without pages leaves
	// no file). false when the output could not be completed.
	virtual bool Finish(std::string &error) = 0;

	// Files complete so far, in order.
	const std::vector<std::string> &Saved() const { return m_saved; }
	uint32_t Pages() const { return m_pages; }

protected:
	std::vector<std::string> m_saved;
	uint32_t m_pages = 0;
};

// The sink for a run's format: multi-page formats write `file`, per-page
// formats name each page with `pattern`.
std::unique_ptr<PageSink> MakeTiffSink(const std::string &file, bool overwrite);
std::unique_ptr<PageSink> MakePdfSink(const std::string &file, bool overwrite);
std::unique_ptr<PageSink> MakePerPageSink(Format format, const NamePattern &pattern, bool overwrite);

} // namespace m71k::scan
