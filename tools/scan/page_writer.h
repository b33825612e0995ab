// Page sides of a scan as the driver delivers them, into a PageSink. The
// bytes of a side go to an unlinked spool file next to the output as they
// arrive (the scanner may alternate the two sides of a sheet by block);
// when the side ends its lines are converted to the sink's layout and
// handed over in order. JPEG sides go over as bytes. Memory stays a few
// lines whatever the page or sheet count.
//
// One thread. Spools are made in the output's folder.
#pragma once

#include <cstdint>
#include <cstdio>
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
	bool planar = false;	  // colour lines as three planes
	bool bgr = false;	  // colour samples in blue, green, red order
	bool whiteIsZero = false; // 1-bit and gray: 0 is white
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

	// Starts a page side; side 0 front, 1 back. Both sides of a sheet may
	// be in progress at once.
	bool Begin(uint32_t sheet, int side, const PageLayout &layout, std::string &error);
	bool Append(int side, const uint8_t *data, size_t size, std::string &error);
	// Ends the side and writes its page. An empty side (a blank page the
	// scanner left out) writes nothing and sets *written false.
	bool End(int side, std::string &error, bool *written = nullptr);
	// Drops the sides in progress (a failed or cancelled sheet).
	void Abandon();

	bool Active(int side) const { return m_slot[side].spool != nullptr; }
	uint32_t SheetOf(int side) const { return m_slot[side].sheet; }

private:
	struct Slot {
		std::FILE *spool = nullptr; // raw side data (unlinked temp file)
		PageLayout layout;
		uint32_t sheet = 0;
		uint64_t bytes = 0;
	};
	void Drop(Slot &slot);
	bool WriteRawPage(Slot &slot, int side, std::string &error);
	// Reads the next spooled line into m_line in the sink's layout.
	bool NextLine(Slot &slot);

	PageSink &m_sink;
	std::string m_folder;
	Slot m_slot[2];
	std::vector<uint8_t> m_raw, m_line;
};

} // namespace m71k::scan
