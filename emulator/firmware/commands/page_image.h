// The generated image of a sheet's side: a page a person recognises as a
// scanned document (a heading with the sheet number and side, a rule,
// paragraphs of text, a grey photograph and white margins), drawn line by
// line in the window's composition and resolution, with every line
// stamped so that a consumer can check each byte it got.
//
// A line of at least kMinStampedLine bytes carries, over its first bytes,
// a stamp: 'K', the side (0 front, 1 back), then, complemented so that
// they draw light pixels, the sheet and line numbers and the line's
// format (composition, resolutions, blank flag); its last four bytes hold
// a checksum of the stamp and the line length. Everything else
// follows from the stamp, so a verifier regenerates the line from it and
// compares every byte. Shorter lines carry a ramp fixed by sheet, side
// and line.
//
// Colour lines are planar (the red, green and blue planes one after the
// other), as this scanner delivers them; one-bit lines have white as 1,
// the most significant bit first.
//
// Generation must not slow the transfers down: the rows a page is made of
// (paper, text rows, the heading, the photograph) are drawn once per
// format and copied into each line.
//
// Threads: a renderer is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/firmware/commands/window_geometry.h"

namespace m71k::emu {

// What a generated line looks like besides its place on the page.
struct LineFormat {
	Composition composition = Composition::Gray;
	uint16_t xResolution = 200;
	uint16_t yResolution = 200;
	bool blank = false; // a blank side: paper only

	bool operator==(const LineFormat &) const = default;
};

// What a stamped line says about itself.
struct LineStamp {
	uint32_t sheet = 0;
	uint8_t side = 0;
	uint32_t line = 0;
	LineFormat format;
};

class PageRenderer
{
public:
	static constexpr size_t kStampBytes = 16;
	static constexpr size_t kChecksumBytes = 4;
	static constexpr size_t kMinStampedLine = kStampBytes + kChecksumBytes + 2;

	// Writes line `line` of a side of `bytes` bytes per line.
	void Render(const LineFormat &format, uint32_t sheet, uint8_t side, uint32_t line, uint8_t *dst, size_t bytes);
	// True when `p` is exactly that line.
	bool Verify(const uint8_t *p, size_t bytes, uint32_t sheet, uint8_t side, uint32_t line);

	static std::optional<LineStamp> ReadStamp(const uint8_t *p, size_t bytes);

private:
	struct Tone {
		uint8_t r, g, b, gray;
	};
	void Configure(const LineFormat &format, size_t bytes);
	const uint8_t *TextRow(bool narrow, uint32_t textLine, uint32_t glyphRow);
	const uint8_t *HeadingRow(uint32_t sheet, uint8_t side, uint32_t glyphRow);
	void DrawPhotograph();
	void PhotographLine(uint32_t row, uint8_t *tones) const;
	void SetPixel(uint8_t *row, uint32_t x, Tone tone) const;
	std::vector<uint8_t> DrawText(const char *text, uint32_t glyphRow, uint32_t scaleX, uint32_t right,
				      Tone ink) const;

	LineFormat m_format;
	size_t m_bytes = 0;
	bool m_configured = false;
	uint32_t m_pixels = 0;
	std::vector<uint8_t> m_paper; // a line of paper, in the output format
	std::vector<uint8_t> m_rule;  // the line under the heading
	// Text rows drawn so far: [narrow][text line][glyph row], empty until used.
	std::array<std::vector<std::vector<uint8_t>>, 2> m_text;
	// The heading's rows for each side, and the sheet they were drawn for.
	std::array<std::vector<std::vector<uint8_t>>, 2> m_heading;
	std::array<std::optional<uint32_t>, 2> m_headingSheet;
	std::vector<uint16_t> m_hillTop; // the photograph's skyline, per column
	// The photograph in the output format, a row per line: grey tones (one
	// plane's worth for colour) or, for one bit per pixel, the whole bytes
	// it covers.
	std::vector<uint8_t> m_photo;
	size_t m_photoStride = 0;
	std::vector<uint8_t> m_check; // Verify's regenerated line
	// The text wrapped to the two widths a body line can have.
	std::array<std::vector<std::string>, 2> m_wrapped;
	// Where things are, in pixels and lines; scales are pixels (lines) per
	// font dot.
	uint32_t m_left = 0, m_right = 0;
	uint32_t m_headingTop = 0, m_headingScaleX = 1, m_headingScaleY = 1;
	uint32_t m_ruleTop = 0, m_ruleLines = 1;
	uint32_t m_bodyTop = 0, m_bodyScaleX = 1, m_bodyScaleY = 1, m_linePitch = 1;
	uint32_t m_photoLeft = 0, m_photoRight = 0, m_photoTop = 0, m_photoBottom = 0;
	uint32_t m_narrowRight = 0, m_narrowLines = 0;
};

} // namespace m71k::emu
