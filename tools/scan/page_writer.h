// Page sides of a scan as the driver delivers them, into a PageSink. Lines
// go to the sink as they arrive, converted to its layout; the sink writes
// them out at once, so memory stays a few lines whatever the page or sheet
// count. The scanner may alternate the two sides of a sheet by block, so
// both may be in progress at once. JPEG sides go to an unlinked spool file
// next to the output (the JPEG header is rewritten before the data).
//
// One thread. Spools are made in the output's folder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/scan/page_sink.h"

namespace m71k::scan {

// How a side's pixels are laid out, from its block metadata.
struct PageLayout {
	uint32_t bytesPerLine = 0;
	uint32_t bitsPerPixel = 8; // 1, 8 or 24
	uint32_t xResolution = 200, yResolution = 200;
	uint32_t expectedLines = 0; // the scanner's estimate; 0 when unknown
	bool planar = false;	    // colour lines as three planes
	bool bgr = false;	    // colour samples in blue, green, red order
	bool whiteIsZero = false;   // 1-bit and gray: 0 is white
	bool jpeg = false;
};

class PageWriter
{
public:
	// sink: borrowed, outlives the writer. spoolFolder: where spools go.
	PageWriter(PageSink &sink, std::string spoolFolder);
	~PageWriter();
	PageWriter(const PageWriter &) = delete;
	PageWriter &operator=(const PageWriter &) = delete;

	// Called for every side that ends: written false for a blank side
	// left out.
	using Reporter = std::function<void(uint32_t sheet, int side, bool written)>;
	void OnSideDone(Reporter reporter) { m_report = std::move(reporter); }

	// Starts a page side; side 0 front, 1 back. Both sides of a sheet may
	// be in progress at once.
	bool Begin(uint32_t sheet, int side, const PageLayout &layout, std::string &error);
	bool Append(int side, const uint8_t *data, size_t size, std::string &error);
	// Ends the side and writes its page. An empty side (a blank page the
	// scanner left out) writes nothing and sets *written false.
	bool End(int side, std::string &error, bool *written = nullptr);
	// Drops the sides in progress (a failed or cancelled sheet).
	void Abandon();

	bool Active(int side) const { return m_slot[side].active; }
	uint32_t SheetOf(int side) const { return m_slot[side].sheet; }

private:
	struct Slot {
		bool active = false;
		std::FILE *spool = nullptr; // JPEG data (unlinked)
		PageLayout layout;
		uint32_t sheet = 0;
		uint64_t bytes = 0;
		uint32_t lines = 0;
		bool started = false;	      // the sink has its page
		std::vector<uint8_t> partial; // a line split between blocks
	};
	void Drop(int side);
	bool Lines(int side, const uint8_t *data, size_t size, std::string &error);
	bool Line(int side, const uint8_t *raw, std::string &error);
	bool Finish(int side, std::string &error, bool &written);
	bool WriteJpeg(int side, std::string &error);

	PageSink &m_sink;
	std::string m_folder;
	Slot m_slot[2];
	std::vector<uint8_t> m_line;
	Reporter m_report;
};

} // namespace m71k::scan
