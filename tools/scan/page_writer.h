// Page sides of a scan into image files, streamed: the bytes of a side go
// to a spool file next to the output as they arrive, and when the side
// ends it is encoded line by line into its page (a multi-page TIFF, or one
// PNG or PNM file per side). JPEG data from the scanner goes straight into
// its file. Memory stays a few lines whatever the page or sheet count.
//
// One thread. Files are created in the output's folder; names come from
// the user's --output option, never from the scanner.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace m71k::scan {

enum class Format { Tiff, Png, Pnm, Jpeg };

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
	// output: the TIFF file, or the name the per-side files are derived
	// from ("scans/demo.png" gives "scans/demo-001-front.png").
	PageWriter(Format format, std::string output);
	~PageWriter();
	PageWriter(const PageWriter &) = delete;
	PageWriter &operator=(const PageWriter &) = delete;

	// Starts a page side; side 0 front, 1 back. Both sides of a sheet may
	// be in progress at once (the scanner may alternate them by block).
	bool Begin(uint32_t sheet, int side, const PageLayout &layout, std::string &error);
	bool Append(int side, const uint8_t *data, size_t size, std::string &error);
	// Ends the side and writes its page (an empty side writes nothing);
	// false with the reason.
	bool End(int side, std::string &error);
	// Drops the sides in progress (a failed or cancelled job).
	void Abandon();
	bool Finish(std::string &error);

	bool Active(int side) const { return m_slot[side].spool != nullptr || m_slot[side].direct != nullptr; }
	uint64_t Bytes(int side) const { return m_slot[side].bytes; }
	uint32_t PagesWritten() const { return m_pages; }
	const std::string &LastFile() const { return m_lastFile; }

private:
	std::string SideFileName(uint32_t sheet, int side, const char *ext) const;
	struct Slot {
		std::FILE *spool = nullptr;  // raw side data (unlinked temp file)
		std::FILE *direct = nullptr; // JPEG file
		std::string directName;
		PageLayout layout;
		uint32_t sheet = 0;
		uint64_t bytes = 0;
	};
	void Drop(Slot &slot);
	bool WriteTiffPage(Slot &slot, std::string &error);
	bool WritePng(Slot &slot, const std::string &file, std::string &error);
	bool WritePnm(Slot &slot, const std::string &file, std::string &error);
	// Reads the next spooled line into m_line, converted to interleaved RGB
	// for colour and to the target's bit sense.
	bool NextLine(Slot &slot, bool blackIsOne);

	Format m_format;
	std::string m_output;
	Slot m_slot[2];
	void *m_tiff = nullptr; // TIFF*, opened at the first page
	uint32_t m_pages = 0;
	std::string m_lastFile;
	std::unique_ptr<uint8_t[]> m_raw, m_line;
};

} // namespace m71k::scan
