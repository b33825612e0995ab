/*
 * PageRenderer draws made-up scanned pages one line at a time, in the requested composition and
 * resolution: paper, a heading naming the sheet and side, a rule, wrapped body text, and a
 * landscape photograph beside the first paragraphs, dithered for one-bit formats. Render runs
 * Configure to lay the page out whenever the format (ignoring blank) or the line length changes,
 * and caches text and heading rows, so most later lines are copies. Every line long enough gets a
 * stamp at its start, holding side, sheet, line and format, and a checksum at its end; shorter
 * lines carry a plain byte ramp instead. ReadStamp decodes a stamp, and Verify checks a received
 * line by rendering it again from its stamp and comparing every byte.
 */
#include "emulator/firmware/commands/page_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "common/platform/byte_order.h"

namespace m71k::emu {

using bytes::LoadBe32;
using bytes::StoreBe16;
using bytes::StoreBe32;

namespace {

// ---------------------------------------------------------------- the font

// 5 x 8 dots; rows 0-6 hold capitals and ascenders, row 7 descenders.
struct GlyphRows {
	// Each of the eight rows is a five-character string, '#' for a dot and '.' for none.
	char c;
	const char *rows[8];
};

// clang-format off
constexpr GlyphRows kGlyphs[] = {
	{ 'A', { ".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#", "....." } },
	{ 'B', { "####.", "#...#", "#...#", "####.", "#...#", "#...#", "####.", "....." } },
	{ 'C', { ".###.", "#...#", "#....", "#....", "#....", "#...#", ".###.", "....." } },
	{ 'D', { "####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####.", "....." } },
	{ 'E', { "#####", "#....", "#....", "####.", "#....", "#....", "#####", "....." } },
	{ 'F', { "#####", "#....", "#....", "####.", "#....", "#....", "#....", "....." } },
	{ 'G', { ".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####", "....." } },
	{ 'H', { "#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#", "....." } },
	{ 'I', { ".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###.", "....." } },
	{ 'J', { "..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##..", "....." } },
	{ 'K', { "#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#", "....." } },
	{ 'L', { "#....", "#....", "#....", "#....", "#....", "#....", "#####", "....." } },
	{ 'M', { "#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#", "....." } },
	{ 'N', { "#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "....." } },
	{ 'O', { ".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###.", "....." } },
	{ 'P', { "####.", "#...#", "#...#", "####.", "#....", "#....", "#....", "....." } },
	{ 'Q', { ".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#", "....." } },
	{ 'R', { "####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#", "....." } },
	{ 'S', { ".####", "#....", "#....", ".###.", "....#", "....#", "####.", "....." } },
	{ 'T', { "#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#..", "....." } },
	{ 'U', { "#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###.", "....." } },
	{ 'V', { "#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#..", "....." } },
	{ 'W', { "#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#.", "....." } },
	{ 'X', { "#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#", "....." } },
	{ 'Y', { "#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#..", "....." } },
	{ 'Z', { "#####", "....#", "...#.", "..#..", ".#...", "#....", "#####", "....." } },
	{ 'a', { ".....", ".....", ".###.", "....#", ".####", "#...#", ".####", "....." } },
	{ 'b', { "#....", "#....", "#.##.", "##..#", "#...#", "#...#", "####.", "....." } },
	{ 'c', { ".....", ".....", ".###.", "#....", "#....", "#...#", ".###.", "....." } },
	{ 'd', { "....#", "....#", ".##.#", "#..##", "#...#", "#...#", ".####", "....." } },
	{ 'e', { ".....", ".....", ".###.", "#...#", "#####", "#....", ".###.", "....." } },
	{ 'f', { "..##.", ".#..#", ".#...", "###..", ".#...", ".#...", ".#...", "....." } },
	{ 'g', { ".....", ".....", ".####", "#...#", "#...#", ".####", "....#", ".###." } },
	{ 'h', { "#....", "#....", "#.##.", "##..#", "#...#", "#...#", "#...#", "....." } },
	{ 'i', { "..#..", ".....", ".##..", "..#..", "..#..", "..#..", ".###.", "....." } },
	{ 'j', { "...#.", ".....", "..##.", "...#.", "...#.", "...#.", "#..#.", ".##.." } },
	{ 'k', { "#....", "#....", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "....." } },
	{ 'l', { ".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###.", "....." } },
	{ 'm', { ".....", ".....", "##.#.", "#.#.#", "#.#.#", "#...#", "#...#", "....." } },
	{ 'n', { ".....", ".....", "#.##.", "##..#", "#...#", "#...#", "#...#", "....." } },
	{ 'o', { ".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###.", "....." } },
	{ 'p', { ".....", ".....", "####.", "#...#", "#...#", "####.", "#....", "#...." } },
	{ 'q', { ".....", ".....", ".##.#", "#..##", "#...#", ".####", "....#", "....#" } },
	{ 'r', { ".....", ".....", "#.##.", "##..#", "#....", "#....", "#....", "....." } },
	{ 's', { ".....", ".....", ".###.", "#....", ".###.", "....#", "####.", "....." } },
	{ 't', { ".#...", ".#...", "###..", ".#...", ".#...", ".#..#", "..##.", "....." } },
	{ 'u', { ".....", ".....", "#...#", "#...#", "#...#", "#..##", ".##.#", "....." } },
	{ 'v', { ".....", ".....", "#...#", "#...#", "#...#", ".#.#.", "..#..", "....." } },
	{ 'w', { ".....", ".....", "#...#", "#...#", "#.#.#", "#.#.#", ".#.#.", "....." } },
	{ 'x', { ".....", ".....", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "....." } },
	{ 'y', { ".....", ".....", "#...#", "#...#", "#...#", ".####", "....#", ".###." } },
	{ 'z', { ".....", ".....", "#####", "...#.", "..#..", ".#...", "#####", "....." } },
	{ '0', { ".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###.", "....." } },
	{ '1', { "..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###.", "....." } },
	{ '2', { ".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####", "....." } },
	{ '3', { "#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###.", "....." } },
	{ '4', { "...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#.", "....." } },
	{ '5', { "#####", "#....", "####.", "....#", "....#", "#...#", ".###.", "....." } },
	{ '6', { "..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###.", "....." } },
	{ '7', { "#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#...", "....." } },
	{ '8', { ".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###.", "....." } },
	{ '9', { ".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##..", "....." } },
	{ '.', { ".....", ".....", ".....", ".....", ".....", ".##..", ".##..", "....." } },
	{ ',', { ".....", ".....", ".....", ".....", ".##..", ".##..", "..#..", ".#..." } },
	{ '-', { ".....", ".....", ".....", ".###.", ".....", ".....", ".....", "....." } },
	{ '~', { ".....", ".....", ".....", "#####", ".....", ".....", ".....", "....." } }, // em dash
	{ ':', { ".....", ".##..", ".##..", ".....", ".##..", ".##..", ".....", "....." } },
	{ ';', { ".....", ".##..", ".##..", ".....", ".##..", ".##..", "..#..", ".#..." } },
	{ '\'', { ".##..", "..#..", ".#...", ".....", ".....", ".....", ".....", "....." } },
	{ '(', { "...#.", "..#..", ".#...", ".#...", ".#...", "..#..", "...#.", "....." } },
	{ ')', { ".#...", "..#..", "...#.", "...#.", "...#.", "..#..", ".#...", "....." } },
	{ '/', { ".....", "....#", "...#.", "..#..", ".#...", "#....", ".....", "....." } },
};
// clang-format on

struct Font {
	// Indexed by character code; a character with no glyph keeps zero rows and draws as an empty
	// cell.
	uint8_t rows[128][8] = {}; // bit 4 = the leftmost dot
	Font()
	{
		// Dot x of a row sets bit 0x10 >> x, so row 0 of 'A', ".###.", becomes 0x0E.
		for (const GlyphRows &g : kGlyphs)
			for (int r = 0; r < 8; r++)
				for (int x = 0; x < 5; x++)
					if (g.rows[r][x] == '#')
						rows[uint8_t(g.c)][r] |= uint8_t(0x10 >> x);
	}
};
// Built once at static initialisation and only read afterwards.
const Font kFont;

// At scale s a character cell is 6 * s pixels wide.
constexpr uint32_t kCellDots = 6; // 5 dots and a space

// The body text: a memo a scanner's owner might feed through it.
constexpr const char *kText =
	"The quarterly report covers the upkeep of the document scanners in the east wing. Every unit was "
	"cleaned, its rollers were checked for wear and the feeder was calibrated against the reference sheet. "
	"Two scanners needed new separation pads after more than forty thousand sheets. The ultrasonic sensors "
	"found no false double feeds in the test stack of three hundred pages, and the blank-page detection "
	"kept every page with a signature on it. Please return the signed form to the office by the end of the "
	"month, together with the counter readings of each scanner (roller, jam and multifeed counts). "
	"Questions about the schedule go to the facilities desk, room 214. Thank you for keeping the machines "
	"in good order: a clean paper path saves more time than any setting. Next quarter the scanners on the "
	"second floor move to the new archive room. Before the move, each stack of files is sorted by year, "
	"staples and paper clips are taken out, and torn pages go into a carrier sheet. Thin paper and old "
	"carbon copies scan best one sheet at a time with the fragile setting. The archive keeps colour scans "
	"at 300 dpi and text pages in grey at 200 dpi; drawings stay in colour. Each batch ends with a check of "
	"the page count against the sheets fed, and any page that looks wrong is scanned again before the paper "
	"leaves the room. The old cabinets will be collected on Friday. Label every box with its shelf number "
	"and the range of dates it holds, and list the boxes on the form attached to this note.";

// Greedy wrapping at spaces: a word goes on the current line if it still fits, else it starts a
// new one. With 10 columns, "Every unit was" gives "Every unit" and "was". Repeated spaces make
// empty words, which are skipped, and text with no words gives no lines.
std::vector<std::string> Wrap(const char *text, uint32_t columns)
{
	std::vector<std::string> lines;
	std::string line, word;
	auto flushWord = [&] {
		if (word.empty())
			return;
		if (!line.empty() && line.size() + 1 + word.size() > columns) {
			lines.push_back(line);
			line.clear();
		}
		if (!line.empty())
			line += ' ';
		// A word longer than a whole line is cut to the column count, and its rest is dropped.
		line += word.substr(0, columns);
		word.clear();
	};
	for (const char *p = text; *p; p++) {
		if (*p == ' ')
			flushWord();
		else
			word += *p;
	}
	flushWord();
	if (!line.empty())
		lines.push_back(line);
	return lines;
}

// Inks of the page, as colour and as grey.
constexpr uint8_t kPaperR = 244, kPaperG = 242, kPaperB = 236, kPaperGray = 242;

// 0..255 twice, so that any 256-byte run of the ramp starts anywhere.
struct Ramp {
	// FillPattern reads from offsets up to 255 plus 256 bytes, at most index 511.
	uint8_t bytes[512];
	Ramp()
	{
		for (int i = 0; i < 512; i++)
			bytes[i] = uint8_t(i);
	}
};
const Ramp kRamp;

uint8_t PatternBase(uint32_t sheet, uint8_t side, uint32_t line)
{
	return uint8_t(sheet * 7u + side * 13u + line);
}

// Each 256-byte chunk restarts at start, so byte i is start + i modulo 256, the rule Verify
// checks; start 250 gives 250 to 255, then 0, 1 and so on.
void FillPattern(uint8_t *dst, size_t n, uint8_t start)
{
	while (n > 0) {
		const size_t run = std::min<size_t>(n, 256);
		std::memcpy(dst, kRamp.bytes + start, run);
		dst += run;
		n -= run;
	}
}

// Two running sums without a modulus, both wrapping at 32 bits; the second weights earlier bytes
// more, so swapped bytes change the result.
uint32_t Checksum(const uint8_t *p, size_t n)
{
	uint32_t a = 1, b = 0;
	for (size_t i = 0; i < n; i++) {
		a += p[i];
		b += a;
	}
	return (b << 16) ^ a;
}

// Rounds to the nearest dot: 0.6 inch at 300 dpi is 180.
uint32_t Dots(double inches, uint32_t dpi)
{
	return uint32_t(std::lround(inches * dpi));
}

// A font scale for letters `inches` high (7 dots), at least 1.
uint32_t Scale(double inches, uint32_t dpi)
{
	// Divides by seven dot rows: 0.22 inch at 300 dpi gives 9, 0.1 inch gives 4, and 0.1 inch at
	// 50 dpi rounds to 0 and is raised to 1.
	return std::max<uint32_t>(1, Dots(inches / 7, dpi));
}

// ReadStamp uses this to reject a stamp whose composition byte is none of the five known values.
bool KnownComposition(uint8_t c)
{
	return c == uint8_t(Composition::LineArt) || c == uint8_t(Composition::Dither) ||
	       c == uint8_t(Composition::Halftone) || c == uint8_t(Composition::Gray) ||
	       c == uint8_t(Composition::Color);
}

// Every composition other than Gray and Color, including unknown values, packs eight pixels per
// byte.
bool Binary(Composition c)
{
	return c != Composition::Gray && c != Composition::Color;
}

} // namespace

// ---------------------------------------------------------------- layout

void PageRenderer::Configure(const LineFormat &format, size_t bytes)
{
	m_format = format;
	// Blank is cleared so that blank and drawn lines of one format share a layout; Render compares
	// with blank cleared as well.
	m_format.blank = false;
	m_bytes = bytes;
	m_configured = true;
	const Composition c = format.composition;
	// Colour lines hold three planes of equal size, one-bit lines eight pixels per byte: a
	// 7650-byte colour line and a 2550-byte grey line both give 2550 pixels.
	m_pixels = uint32_t(c == Composition::Color ? bytes / 3 : Binary(c) ? bytes * 8 : bytes);
	const uint32_t xdpi = format.xResolution, ydpi = format.yResolution;

	// Margins of 0.6 inch, and wider than the stamp at the line's start and
	// the checksum at its end; less on a page too narrow for them.
	const uint32_t pixelsPerByte = Binary(c) ? 8 : 1;
	m_left = std::max(Dots(0.6, xdpi), uint32_t(kStampBytes) * pixelsPerByte + Dots(0.1, xdpi));
	uint32_t rightMargin = std::max(Dots(0.6, xdpi), uint32_t(kChecksumBytes) * pixelsPerByte + Dots(0.1, xdpi));
	// When the margins plus two inches of text do not fit, each margin shrinks to a tenth of the
	// line; at 300 dpi, if the 0.6-inch margins are the larger, a line needs 960 pixels, so a
	// 900-pixel line gets 90 each side.
	if (uint64_t(m_left) + rightMargin + Dots(2, xdpi) > m_pixels) {
		m_left = m_pixels / 10;
		rightMargin = m_pixels / 10;
	}
	m_right = m_pixels - rightMargin;

	// The heading starts half an inch down and is eight scaled glyph rows tall; the rule follows a
	// tenth of an inch below it, and the body 0.3 inch below the rule.
	m_headingTop = Dots(0.5, ydpi);
	m_headingScaleX = Scale(0.22, xdpi);
	m_headingScaleY = Scale(0.22, ydpi);
	m_ruleTop = m_headingTop + 8 * m_headingScaleY + Dots(0.1, ydpi);
	m_ruleLines = std::max<uint32_t>(1, Dots(0.012, ydpi));
	m_bodyTop = m_ruleTop + m_ruleLines + Dots(0.3, ydpi);
	m_bodyScaleX = Scale(0.1, xdpi);
	m_bodyScaleY = Scale(0.1, ydpi);
	// Thirteen dot rows per text line: eight of glyph and five of space.
	m_linePitch = 13 * m_bodyScaleY;

	// A photograph beside the first paragraphs, the text running past it.
	m_photoLeft = m_left + (m_right - m_left) * 58 / 100;
	m_photoRight = m_right;
	m_photoTop = m_bodyTop;
	m_photoBottom = m_photoTop + Dots(2.2, ydpi);
	// Text beside the photograph stops a quarter inch short of it; 0 when the photograph starts
	// nearer the edge than that.
	m_narrowRight = m_photoLeft > Dots(0.25, xdpi) ? m_photoLeft - Dots(0.25, xdpi) : 0;
	// The + 1 includes the text line that overlaps the photograph's bottom: 660 photo rows at a
	// pitch of 52 give 12 + 1 = 13 narrow lines.
	m_narrowLines = (m_photoBottom - m_bodyTop) / m_linePitch + 1;

	const uint32_t cell = kCellDots * m_bodyScaleX;
	m_wrapped[0] = Wrap(kText, std::max<uint32_t>(1, (m_right - m_left) / cell));
	// min keeps the width at zero rather than wrapping when the narrow edge lies left of the
	// margin, and max then allows one column.
	m_wrapped[1] = Wrap(kText, std::max<uint32_t>(1, (m_narrowRight - std::min(m_narrowRight, m_left)) / cell));
	for (int narrow = 0; narrow < 2; narrow++)
		m_text[narrow].assign(m_wrapped[narrow].size() * 8, {});
	m_heading[0].clear();
	m_heading[1].clear();
	m_headingSheet = {};

	// Paper, and the rule under the heading.
	m_paper.assign(bytes, 0);
	// m_paper starts zeroed, so every pixel must be set; in one-bit formats the paper grey of 242
	// sets each bit.
	for (uint32_t x = 0; x < m_pixels; x++)
		SetPixel(m_paper.data(), x, { kPaperR, kPaperG, kPaperB, kPaperGray });
	// The rule row is the paper with a dark bar between the margins.
	m_rule = m_paper;
	for (uint32_t x = m_left; x < m_right; x++)
		SetPixel(m_rule.data(), x, { 96, 100, 110, 100 });

	// Runs last because it needs m_format and the photograph's bounds set above.
	DrawPhotograph();
}

void PageRenderer::SetPixel(uint8_t *row, uint32_t x, Tone tone) const
{
	// Colour lines are planar: red at x, green at m_pixels + x, blue at 2 * m_pixels + x.
	switch (m_format.composition) {
	case Composition::Color:
		row[x] = tone.r;
		row[m_pixels + x] = tone.g;
		row[2 * m_pixels + x] = tone.b;
		return;
	case Composition::Gray:
		row[x] = tone.gray;
		return;
	default: {
		// Bits run from the byte's top bit, so x = 10 is byte 1, mask 0x20; grey from 128 up sets
		// the bit and darker clears it.
		const uint8_t bit = uint8_t(0x80 >> (x % 8));
		row[x / 8] = tone.gray >= 128 ? row[x / 8] | bit : row[x / 8] & ~bit;
		return;
	}
	}
}

// One dot row of a text line, in the output format, clipped at `right`.
std::vector<uint8_t> PageRenderer::DrawText(const char *text, uint32_t glyphRow, uint32_t scaleX, uint32_t right,
					    Tone ink) const
{
	// Starts from a copy of the paper; each glyph dot is widened scaleX times here, and the caller
	// picks glyphRow to stretch vertically.
	std::vector<uint8_t> row = m_paper;
	uint32_t x = m_left;
	// Drawing stops at the first character that starts at or past `right`, and dots beyond it are
	// dropped below.
	for (const char *p = text; *p && x < right; p++, x += kCellDots * scaleX) {
		// The mask keeps the index inside the 128-entry table for bytes above 127.
		const uint8_t dots = kFont.rows[uint8_t(*p) & 0x7F][glyphRow];
		for (uint32_t d = 0; d < 5; d++) {
			if (!(dots & (0x10 >> d)))
				continue;
			for (uint32_t s = 0; s < scaleX; s++) {
				const uint32_t px = x + d * scaleX + s;
				if (px < right)
					SetPixel(row.data(), px, ink);
			}
		}
	}
	return row;
}

const uint8_t *PageRenderer::TextRow(bool narrow, uint32_t textLine, uint32_t glyphRow)
{
	// The slot for text line t and glyph row r is t * 8 + r.
	auto &rows = m_text[narrow];
	auto &row = rows[textLine * 8 + glyphRow];
	if (row.empty())
		row = DrawText(m_wrapped[narrow][textLine].c_str(), glyphRow, m_bodyScaleX,
			       narrow ? m_narrowRight : m_right, { 34, 36, 44, 36 });
	return row.data();
}

const uint8_t *PageRenderer::HeadingRow(uint32_t sheet, uint8_t side, uint32_t glyphRow)
{
	auto &rows = m_heading[side];
	// Only the last sheet drawn is kept per side; a new sheet number redraws all eight rows.
	if (m_headingSheet[side] != sheet) {
		const std::string text = "Sheet " + std::to_string(sheet) + (side ? " ~ back" : " ~ front");
		rows.clear();
		for (uint32_t r = 0; r < 8; r++)
			rows.push_back(DrawText(text.c_str(), r, m_headingScaleX, m_right, { 24, 56, 140, 58 }));
		m_headingSheet[side] = sheet;
	}
	return rows[glyphRow].data();
}

// A grey landscape: a sky darkening upwards, a sun, two rows of hills,
// a dark frame. One row of it, as grey tones.
void PageRenderer::PhotographLine(uint32_t row, uint8_t *t) const
{
	const uint32_t w = m_photoRight - m_photoLeft, h = m_photoBottom - m_photoTop;
	// The first and last rows are the dark frame.
	if (row == 0 || row + 1 == h) {
		std::memset(t, 60, w);
		return;
	}
	const uint8_t sky = uint8_t(150 + 80 * row / h);
	for (uint32_t x = 0; x < w; x++) {
		const int32_t depth = int32_t(row) - int32_t(m_hillTop[x]);
		// Below the hill line the grey falls from 120 with depth, down to at least 50: depth 100
		// in a 660-row photograph takes 24 off, giving 96.
		t[x] = depth >= 0 ? uint8_t(120 - std::min<int32_t>(70, depth * 160 / int32_t(h))) : sky;
	}
	// The sun, high above the hills: the chord of a disc.
	const int64_t cx = w * 70 / 100, cy = h * 25 / 100, r = std::min(w, h) / 9;
	const int64_t dy = int64_t(row) - cy;
	if (dy * dy < r * r) {
		// Half the chord width from Pythagoras; clamping x0 to 1 and x1 to w - 1 keeps the frame
		// columns.
		const int64_t half = int64_t(std::sqrt(double(r * r - dy * dy)));
		const uint32_t x0 = uint32_t(std::max<int64_t>(1, cx - half));
		const uint32_t x1 = uint32_t(std::min<int64_t>(w - 1, cx + half));
		if (x1 > x0)
			std::memset(t + x0, 250, x1 - x0);
	}
	t[0] = t[w - 1] = 60;
}

void PageRenderer::DrawPhotograph()
{
	// Cleared first, so a photograph too small to draw leaves nothing behind.
	m_photo.clear();
	m_photoStride = 0;
	const uint32_t w = m_photoRight - m_photoLeft, h = m_photoBottom - m_photoTop;
	if (w < 4 || h < 4) {
		// Moving the bottom up to the top also leaves Render's photograph test never true.
		m_photoBottom = m_photoTop; // too small to draw: none
		return;
	}
	m_hillTop.resize(w);
	for (uint32_t x = 0; x < w; x++) {
		const double t = double(x) / w;
		// Two sine waves give each column's hill line, as a fraction of the height clamped to h.
		const double top = 0.58 + 0.10 * std::sin(t * 7.0 + 0.4) + 0.05 * std::sin(t * 23.0);
		m_hillTop[x] = uint16_t(std::min<double>(h, top * h));
	}
	std::vector<uint8_t> tones(w);
	// Grey and colour store the tones directly, one byte per pixel.
	if (!Binary(m_format.composition)) {
		m_photoStride = w;
		m_photo.resize(size_t(w) * h);
		for (uint32_t row = 0; row < h; row++)
			PhotographLine(row, m_photo.data() + size_t(row) * w);
		return;
	}
	// One bit per pixel: ordered dither keeps the shades; the whole bytes
	// the photograph touches are kept, paper around it.
	static constexpr uint8_t kBayer[4][4] = {
		{ 0, 8, 2, 10 }, { 12, 4, 14, 6 }, { 3, 11, 1, 9 }, { 15, 7, 13, 5 }
	};
	// Whole bytes from the one holding the first photo pixel to the one after the last.
	const uint32_t first = m_photoLeft / 8, last = (m_photoRight + 7) / 8;
	m_photoStride = last - first;
	// 0xFF is white in one-bit lines, so pixels start as paper and only dark dots are cleared.
	m_photo.assign(m_photoStride * h, 0xFF);
	for (uint32_t row = 0; row < h; row++) {
		PhotographLine(row, tones.data());
		// The pointer is shifted back by `first`, so out[x / 8] takes the absolute byte column.
		uint8_t *out = m_photo.data() + size_t(row) * m_photoStride - first;
		// Absolute page coordinates keep the dither pattern aligned across rows.
		const uint32_t y = m_photoTop + row;
		for (uint32_t i = 0; i < w; i++) {
			const uint32_t x = m_photoLeft + i;
			// A pixel goes dark when its tone is at or below a threshold from 8 to 248; tone 100
			// is dark in the 10 of 16 cells whose value is 6 or more.
			if (tones[i] <= kBayer[y % 4][x % 4] * 16 + 8)
				out[x / 8] &= uint8_t(~(0x80 >> (x % 8)));
		}
	}
}

// ---------------------------------------------------------------- lines

void PageRenderer::Render(const LineFormat &format, uint32_t sheet, uint8_t side, uint32_t line, uint8_t *dst,
			  size_t bytes)
{
	// Lines too short for a stamp carry only the ramp pattern, which Verify checks byte by byte.
	if (bytes < kMinStampedLine) {
		FillPattern(dst, bytes, PatternBase(sheet, side, line));
		return;
	}
	LineFormat layoutFormat = format;
	layoutFormat.blank = false;
	// Relayout redraws the paper, the wrapped text and the photograph, so it runs only when the
	// format or line length differs from the last one.
	if (!m_configured || !(layoutFormat == m_format) || bytes != m_bytes)
		Configure(format, bytes);
	// Only the low bit is kept, so the side indexes the two-entry heading arrays.
	side &= 1;

	const uint8_t *src = m_paper.data();
	bool photo = false;
	if (!format.blank) {
		// Divides by the scale, so each glyph row is repeated m_headingScaleY lines.
		if (line >= m_headingTop && line < m_headingTop + 8 * m_headingScaleY) {
			src = HeadingRow(sheet, side, (line - m_headingTop) / m_headingScaleY);
		} else if (line >= m_ruleTop && line < m_ruleTop + m_ruleLines) {
			src = m_rule.data();
		} else if (line >= m_bodyTop) {
			const uint32_t k = (line - m_bodyTop) / m_linePitch;
			// Rows 8 to 12 of each pitch fall in the gap and stay paper.
			const uint32_t glyphRow = (line - m_bodyTop) % m_linePitch / m_bodyScaleY;
			// Paragraphs of six lines; each page starts elsewhere in the text.
			const bool paragraphBreak = (k + sheet) % 7 == 6;
			if (glyphRow < 8 && !paragraphBreak) {
				const bool narrow = k < m_narrowLines;
				const size_t count = m_wrapped[narrow].size();
				if (count)
					src = TextRow(narrow, uint32_t((k + sheet * 5 + side * 3) % count), glyphRow);
			}
			// The photograph is laid only over body lines, and never on blank lines.
			photo = line >= m_photoTop && line < m_photoBottom;
		}
	}
	std::memcpy(dst, src, bytes);
	if (photo) {
		// Colour copies the grey tones into all three planes; one-bit copies whole bytes from the
		// photograph's first byte column.
		const uint8_t *row = m_photo.data() + size_t(line - m_photoTop) * m_photoStride;
		if (m_format.composition == Composition::Color)
			for (uint32_t plane = 0; plane < 3; plane++)
				std::memcpy(dst + plane * m_pixels + m_photoLeft, row, m_photoStride);
		else if (m_format.composition == Composition::Gray)
			std::memcpy(dst + m_photoLeft, row, m_photoStride);
		else
			std::memcpy(dst + m_photoLeft / 8, row, m_photoStride);
	}

	// The stamp's numbers are stored complemented: mostly small, they
	// would otherwise draw a dark stripe along the page's edge.
	const std::span<uint8_t> stamped(dst, bytes);
	// The stamp covers the first bytes and the checksum the last ones, both inside the margins,
	// where no text or photograph is drawn.
	stamped[0] = 'K';
	stamped[1] = side;
	StoreBe32(stamped, 2, ~sheet);
	StoreBe32(stamped, 6, ~line);
	stamped[10] = uint8_t(~uint8_t(format.composition));
	stamped[11] = format.blank ? 0xFE : 0xFF;
	StoreBe16(stamped, 12, ~uint32_t(format.xResolution));
	StoreBe16(stamped, 14, ~uint32_t(format.yResolution));
	// The checksum covers only the stamp, mixed with the line length, so a line of another length
	// fails; Verify checks the image itself by rendering again.
	StoreBe32(stamped, bytes - kChecksumBytes, Checksum(dst, kStampBytes) ^ uint32_t(bytes));
}

std::optional<LineStamp> PageRenderer::ReadStamp(const uint8_t *p, size_t bytes)
{
	// Rejected when too short, without the K marker, with a side above 1, an unknown composition,
	// or a blank byte other than 0xFE or 0xFF.
	if (bytes < kMinStampedLine || p[0] != 'K' || p[1] > 1 || !KnownComposition(uint8_t(~p[10])) || p[11] < 0xFE)
		return std::nullopt;
	const std::span<const uint8_t> stamped(p, bytes);
	if (LoadBe32(stamped, bytes - kChecksumBytes) != (Checksum(p, kStampBytes) ^ uint32_t(bytes)))
		return std::nullopt;
	LineStamp s;
	s.side = p[1];
	s.sheet = ~LoadBe32(stamped, 2);
	s.line = ~LoadBe32(stamped, 6);
	s.format.composition = Composition(uint8_t(~p[10]));
	s.format.blank = p[11] == 0xFE;
	s.format.xResolution = uint16_t(~(p[12] << 8 | p[13]));
	s.format.yResolution = uint16_t(~(p[14] << 8 | p[15]));
	// A stored resolution of 0 reads back as 0 and is refused.
	if (s.format.xResolution == 0 || s.format.yResolution == 0)
		return std::nullopt;
	return s;
}

bool PageRenderer::Verify(const uint8_t *p, size_t bytes, uint32_t sheet, uint8_t side, uint32_t line)
{
	// Short lines are checked against the ramp FillPattern writes.
	if (bytes < kMinStampedLine) {
		const uint8_t base = PatternBase(sheet, side, line);
		for (size_t i = 0; i < bytes; i++)
			if (p[i] != uint8_t(base + i))
				return false;
		return true;
	}
	const auto stamp = ReadStamp(p, bytes);
	if (!stamp || stamp->sheet != sheet || stamp->side != side || stamp->line != line)
		return false;
	// m_check is reused between calls as scratch space.
	m_check.resize(bytes);
	// Renders with the format read from the stamp, blank flag included, which can reconfigure this
	// renderer's layout.
	Render(stamp->format, sheet, side, line, m_check.data(), bytes);
	return std::memcmp(p, m_check.data(), bytes) == 0;
}

} // namespace m71k::emu
