/*
 * Builds the XML metadata document for one scanned block. A Generator parses the template into one
 * store and the current settings into another (or borrows the SettingsCache's parsed copy), fills
 * /Result paths with values from the window record, the block's counters and the settings' current
 * enums, and lays the compact XML out with indentation. Most of a document depends only on
 * template, settings, window and side, so SettingsCache keeps shapes: a document generated once
 * with private-use placeholder characters for the changing fields, cut at them, and checked
 * against a real generation. GenerateMetaData fills a matching shape when one exists and otherwise
 * runs the Generator, then tries to record a shape for next time. The cache is caller-owned
 * mutable state shared by these calls.
 */
#include "lld/pipeline/metadata.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/utf.h"
#include "common/xmlstore/xmlstore.h"
#include "lld/core/driver_log.h"

namespace m71k::pipeline {

namespace {

using settings::WindowRecord;
namespace wr = settings::wr;

// Digits are ASCII, so widening byte by byte is exact; AppendNum must give the same text for
// cached fills to match.
std::u16string Num(uint64_t v)
{
	const std::string s = std::to_string(v);
	return std::u16string(s.begin(), s.end());
}

// The document's layout: each element on its own line, two blanks of
// indent per level, text-only elements on one line. The store keeps no
// whitespace, so its compact text is laid out here.
std::u16string Indented(std::u16string_view compact)
{
	// Worked trace: "<a><b>1</b></a>" gives "<a>", newline, two blanks, "<b>1</b>", newline,
	// "</a>".
	std::u16string out;
	out.reserve(compact.size() * 2);
	size_t depth = 0;
	bool inline_ = false; // the last token was a start tag or text: an end tag stays on its line
	size_t i = 0;
	while (i < compact.size()) {
		// Text is copied as it stands and keeps a following end tag on its line.
		if (compact[i] != u'<') {
			const size_t end = std::min(compact.find(u'<', i), compact.size());
			out.append(compact.substr(i, end - i));
			inline_ = true;
			i = end;
			continue;
		}
		const size_t close = compact.find(u'>', i);
		// An unclosed '<' ends the layout with the rest copied unchanged.
		if (close == std::u16string_view::npos) {
			out.append(compact.substr(i));
			break;
		}
		const std::u16string_view tag = compact.substr(i, close - i + 1);
		if (tag.size() > 1 && tag[1] == u'/') {
			// Depth never goes below 0. An end tag after another end tag or an empty element
			// starts its own line at the reduced indent.
			depth = depth ? depth - 1 : 0;
			if (!inline_) {
				out += u'\n';
				out.append(2 * depth, u' ');
			}
			inline_ = false;
		} else {
			if (!out.empty())
				out += u'\n';
			out.append(2 * depth, u' ');
			// An empty element like "<x/>" opens no level and lets a following end tag drop to a
			// new line.
			const bool empty = tag[tag.size() - 2] == u'/';
			if (!empty)
				depth++;
			inline_ = !empty;
		}
		out.append(tag);
		i = close + 1;
	}
	return out;
}

// For log messages only: non-ASCII characters become '?'.
std::string Narrow(std::u16string_view s)
{
	std::string out;
	for (char16_t c : s)
		out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
	return out;
}

// The values of a document that change from block to block. Everything
// else in it follows from the template, the settings, the window and the
// side, which stay put for the blocks of a side.
enum Field : uint8_t {
	// Each value indexes Fields and also names its placeholder, kSentinelBase + value, so the
	// order is part of the cached shapes.
	kFieldPage,
	kFieldLines,
	kFieldEstimateSize,
	kFieldBytesPerLine,
	kFieldImageFromStream,
	kFieldLineOffset,
	kFieldByteOffset,
	kFieldNumberOfBytes,
	kFieldLength,
	kFieldAddLines,
	kFieldImageSize,
	kFieldWidth,
	kFieldMcu,
	// Thirteen fields, so placeholders run from U+E000 to U+E00C; must stay last.
	kFieldCount
};
using Fields = std::array<uint64_t, kFieldCount>;

// Stands for a field in a document laid out once per shape: a character
// from the private use area (a document that happened to hold one is
// caught by the check that follows the split).
constexpr char16_t kSentinelBase = 0xE000;

// For a rotation by an odd number of quarter turns the line count comes from the line width:
// colour divides by 3 bytes a pixel, line art multiplies by 8 pixels a byte (3000 colour bytes
// give 1000). Otherwise it is the window's line count, halved for duplex.
uint64_t Estimate(const WindowRecord &w)
{
	const uint8_t comp = w.U8(wr::kImageMode);
	uint64_t estimate;
	if (w.U8(wr::kRotation) & 1) {
		estimate = w.BytesPerLine();
		if (comp == settings::kModeColor)
			estimate /= 3;
		else if (comp == settings::kModeLineArt)
			estimate *= 8;
	} else {
		estimate = w.NumberOfLines();
		if (w.U8(wr::kSourceFlags) & settings::kSourceDuplex)
			estimate /= 2;
	}
	return estimate;
}

// The changing values of a block; bitsPerPixel comes from the settings
// (0 while it is not known yet: the width is then 0).
Fields ComputeFields(const MetadataInputs &in, int bitsPerPixel)
{
	const WindowRecord &w = *in.window;
	const bool jpeg = w.U8(wr::kCompression) != 0;
	const bool crop = w.U8(wr::kCropDeskew) != 0;
	const uint8_t comp = w.U8(wr::kImageMode);
	const uint64_t estimate = Estimate(w);
	Fields f {};
	f[kFieldPage] = in.pageCounter;
	f[kFieldLines] = in.lines;
	// Estimated lines times the block's bytes per line.
	f[kFieldEstimateSize] = estimate * in.bytesPerLine;
	uint64_t bytesPerLine = in.bytesPerLine;
	// At the end of a cropped, non-interleaved image with a known width, bytes per line are
	// recomputed: modes up to halftone pack 8 pixels a byte, rounded up (1001 pixels give 126),
	// colour takes 3 bytes, the rest 1.
	if (!in.interleaved && in.endOfImage && crop && in.pixelWidth) {
		const uint64_t px = in.pixelWidth;
		bytesPerLine = comp <= settings::kModeHalftone ? (px + 7) / 8
			       : comp == settings::kModeColor  ? 3 * px
							       : px;
	}
	f[kFieldBytesPerLine] = bytesPerLine;
	f[kFieldImageFromStream] = in.imageFromStream;
	// Non-interleaved JPEG reports the pixel width itself; otherwise 3000 bytes at 24 bits per
	// pixel give 1000.
	f[kFieldWidth] = !in.interleaved && jpeg ? in.pixelWidth
			 : bitsPerPixel > 0	 ? bytesPerLine * 8 / uint32_t(bitsPerPixel)
						 : 0;
	f[kFieldMcu] = in.mcu;
	// Interleaved blocks set only the line offset within the side and, at the end of the image,
	// half of sideLines as length; other fields stay 0.
	if (in.interleaved) {
		f[kFieldLineOffset] = in.sideLines >= in.lines ? in.sideLines - in.lines : 0;
		f[kFieldLength] = in.endOfImage ? in.sideLines / 2 : 0;
		return f;
	}
	// Image size, length and added lines are only given on the last block of a side; earlier
	// blocks report 0.
	if (in.endOfImage) {
		f[kFieldImageSize] = in.sideBytes;
		if (jpeg || (crop && in.scannerLines)) {
			f[kFieldLength] = in.scannerLines;
			// Only for compression value 3: the lines the scanner fell short of the estimate, e.g.
			// 3300 estimated, 3280 sent, 20 added.
			if (w.U8(wr::kCompression) == 3 && in.scannerLines < estimate)
				f[kFieldAddLines] = estimate - in.scannerLines;
		} else {
			// The end line wins only when contentLength and endLine are both non-zero.
			f[kFieldLength] = in.contentLength && in.endLine ? in.endLine : in.sideLines;
		}
	}
	// JPEG offsets count bytes, so line and byte offset both take the bytes before the block; raw
	// offsets count lines, and the byte offset is lines times bytes per line.
	if (jpeg) {
		f[kFieldLineOffset] = in.sideBytesBefore;
		f[kFieldByteOffset] = in.sideBytesBefore;
		f[kFieldNumberOfBytes] = in.bytes;
	} else {
		f[kFieldLineOffset] = in.sideLinesBefore;
		f[kFieldByteOffset] = in.sideLinesBefore * bytesPerLine;
		f[kFieldNumberOfBytes] = bytesPerLine * in.lines;
	}
	return f;
}

// One generator call: the template store, the settings store and the
// log of the step that failed.
class Generator
{
public:
	// sentinels: lay the document out with a placeholder for each field
	// instead of its value.
	Generator(const MetadataInputs &in, lld::DriverLog &log, bool sentinels = false)
	    : m_in(in), m_w(*in.window), m_log(log), m_sentinels(sentinels), m_f(ComputeFields(in, 0))
	{
	}
	int BitsPerPixel() const { return m_bitsPerPixel; }

	bool Run(std::u16string &out);

private:
	// Logs and returns false so a caller can write return Fail(...).
	bool Fail(const char *what)
	{
		m_log.Error("GenerateMetaData failed because %s", what);
		return false;
	}
	// The path is absolute in the template store; a failure is logged with the path in ASCII.
	bool Set(const char16_t *path, std::u16string_view value)
	{
		if (m_meta.SetString(path, value))
			return true;
		m_log.Error("GenerateMetaData failed because SetString(%s) failed", Narrow(path).c_str());
		return false;
	}
	bool SetN(const char16_t *path, uint64_t value) { return Set(path, Num(value)); }
	// In placeholder mode the value is one character, kSentinelBase + field: Width becomes U+E00B.
	bool SetF(const char16_t *path, Field field)
	{
		if (m_sentinels)
			return Set(path, std::u16string(1, char16_t(kSentinelBase + field)));
		return SetN(path, m_f[field]);
	}
	// Either a missing node or a failed removal yields the same log line.
	bool Remove(const char16_t *path)
	{
		if (!m_meta.SetContext(path) || !m_meta.RemoveContextNode())
			return Fail("RemoveContextNode() failed");
		return true;
	}
	// The identifier of the item a relative XPath selects from the
	// settings context.
	bool ItemId(const std::u16string &xpath, const char *what, const char *whatId, std::u16string &id)
	{
		// A successful SetContext leaves the settings context on the found item, so the Stream
		// lookup that follows searches below the ImageSource item, and Run saves that stream
		// context next.
		if (!S().SetContext(xpath)) {
			m_log.Error("GenerateMetaData failed because strTemp.find(%s) failed", what);
			return false;
		}
		if (!S().GetAttribute(u"ID", id) || id.empty()) {
			m_log.Error("GenerateMetaData failed because strTemp.find(%s) failed", whatId);
			return false;
		}
		return true;
	}
	bool FormatElements(bool jpeg);
	bool Dimensions();
	bool Gamma();

	const MetadataInputs &m_in;
	const WindowRecord &m_w;
	lld::DriverLog &m_log;
	// The template being filled; every /Result path is written here.
	MSXML6StoreSTL m_meta;
	MSXML6StoreSTL &S() { return *m_settings; }
	MSXML6StoreSTL m_ownSettings;
	MSXML6StoreSTL *m_settings = &m_ownSettings; // own store, or the caller's cache
	// Set by FormatElements from the stream's BitDepth; 0 until then, which keeps Width at 0.
	int m_bitsPerPixel = 0;
	bool m_sentinels;
	// First computed with 0 bits per pixel in the constructor, recomputed in Dimensions once the
	// bit depth is known.
	Fields m_f;
	// The settings context of the side's stream; FormatElements, Dimensions and Gamma restore it
	// before reading, so Run sets it before calling them.
	XmlSavedContextPtr m_stream;
};

bool Generator::FormatElements(bool jpeg)
{
	// Format is looked up relative to the current context, which must be the stream.
	if (!S().SetContext(u"Format"))
		return Fail("SetContext(Format) failed");
	std::u16string pixels;
	if (!S().GetString(u"Pixels/Enum/Value[@IsCurrent=\"true\"]", pixels))
		return Fail("GetString(Pixels) failed");
	if (!Set(u"/Result/Format/Pixels", pixels))
		return false;
	// Interleave is written only for multi-channel pixels.
	if (pixels != u"SingleChannel") {
		std::u16string interleave;
		if (!S().GetString(u"Interleaves/Enum/Value[@IsCurrent=\"true\"]", interleave))
			return Fail("GetString(Interleaves) failed");
		if (!Set(u"/Result/Format/Interleave", interleave))
			return false;
	}
	// Alignment 0, missing or negative is a failure.
	const int alignment = S().GetInt(u"Alignments/Range/Value", 0);
	if (alignment < 1) {
		m_log.Error("GenerateMetaData failed because GetInt(%s) failed", "Alignments/Range/Value");
		return false;
	}
	if (!SetN(u"/Result/Format/Alignment", static_cast<uint64_t>(alignment)))
		return false;
	if (!Set(u"/Result/Format/Compression", jpeg ? u"JPG" : u"None"))
		return false;
	static const struct {
		const char16_t *from;
		const char16_t *to;
	} kEnums[] = {
		{ u"LineOrders/Enum/Value[@IsCurrent=\"true\"]", u"/Result/Format/LineOrder" },
		{ u"PixelOrders/Enum/Value[@IsCurrent=\"true\"]", u"/Result/Format/PixelOrder" },
		{ u"PixelGenders/Enum/Value[@IsCurrent=\"true\"]", u"/Result/Format/PixelGender" },
		{ u"BitOrders/Enum/Value[@IsCurrent=\"true\"]", u"/Result/Format/BitOrder" },
	};
	for (const auto &e : kEnums) {
		std::u16string v;
		if (!S().GetString(e.from, v)) {
			m_log.Error("GenerateMetaData failed because GetString(%s) failed", Narrow(e.from).c_str());
			return false;
		}
		if (!Set(e.to, v))
			return false;
	}
	// SetContext(Format) moved the context; BitDepth is read as an attribute of the stream item
	// itself.
	S().RestoreContext(m_stream.get());
	m_bitsPerPixel = S().GetAttributeInt(u"BitDepth", 0);
	if (m_bitsPerPixel <= 0)
		return Fail("GetAttributeInt(kBITDEPTH) failed");
	return SetN(u"/Result/Format/BitsPerPixel", static_cast<uint64_t>(m_bitsPerPixel));
}

bool Generator::Dimensions()
{
	const uint32_t xres = m_w.U16(wr::kXResolution), yres = m_w.U16(wr::kYResolution);
	// Recomputes with the bit depth now known, so Width and later SetF calls use it.
	m_f = ComputeFields(m_in, m_bitsPerPixel);
	if (!SetF(u"/Result/ImageDimensions/Width", kFieldWidth))
		return false;
	S().RestoreContext(m_stream.get());
	const int left = S().GetInt(u"Frame/Left", 0);
	const int top = S().GetInt(u"Frame/Top", 0);
	// Frame offsets are scaled by resolution / 1000; negatives count as 0. Left 500 at 300 gives
	// 150.
	return SetN(u"/Result/ImageDimensions/Left", uint64_t(left > 0 ? left : 0) * xres / 1000) &&
	       SetN(u"/Result/ImageDimensions/Top", uint64_t(top > 0 ? top : 0) * yres / 1000);
}

bool Generator::Gamma()
{
	S().RestoreContext(m_stream.get());
	// First below the stream, then anywhere in the settings; GammaApplied is 1 when either finds
	// the current value On.
	const bool on = S().SetContext(u"./UseVRSGammaTable/Enum/Value[.='On'][@IsCurrent='true']") ||
			S().SetContext(u"//UseVRSGammaTable/Enum/Value[.='On'][@IsCurrent='true']");
	if (!SetN(u"/Result/GammaApplied", on ? 1 : 0))
		return Fail("SetContext GammaApplied failed  ");
	return true;
}

bool Generator::Run(std::u16string &out)
{
	// An empty template counts as a parse failure.
	if (m_in.templateText.empty() || !m_meta.ParseXML(m_in.templateText))
		return Fail("ParseXML(strMetaData) failed");
	if (!m_meta.SeekRootNode())
		return Fail("SeekRootNode() failed");
	if (m_in.cache) {
		// Borrows the cache's parsed store, so this Generator does not parse the settings itself.
		m_settings = m_in.cache->Get(m_in.currentSettings, m_in.settingsVersion);
		if (!m_settings)
			return Fail("ParseXML(strCurrenSet) failed");
		if (!S().SeekRootNode())
			return Fail("SeekRootNode() failed");
	} else if (!S().ParseXML(m_in.currentSettings) || !S().SeekRootNode()) {
		return Fail("ParseXML(strCurrenSet) failed");
	}

	const bool duplex = m_w.U8(wr::kSourceFlags) & settings::kSourceDuplex;
	const bool jpeg = m_w.U8(wr::kCompression) != 0;
	if (!SetN(u"/Result/EstimateLength", Estimate(m_w)) || !SetF(u"/Result/EstimateImageSize", kFieldEstimateSize))
		return false;
	// A failed Page write is logged, but the document goes on.
	if (!SetF(u"/Result/Address/Page", kFieldPage))
		m_log.Error("GenerateMetaData failed because SetInt(Page) failed");
	if (!SetN(u"/Result/Address/Image", 1))
		return false;

	const bool crop = m_w.U8(wr::kCropDeskew) != 0;
	if (!Set(u"/Result/Address/ScanMode", duplex ? u"Duplex" : u"Simplex") ||
	    !Set(u"/Result/Address/OverScan", m_in.overScan ? u"On" : u"Off") ||
	    !SetF(u"/Result/Address/NumberOfLines", kFieldLines))
		return false;
	// Crop reads On for crop/deskew, or for a non-interleaved window rotated by an odd number of
	// quarter turns; a failure is only logged.
	if (!Set(u"/Result/Address/Crop", crop || (!m_in.interleaved && (m_w.U8(wr::kRotation) & 1)) ? u"On" : u"Off"))
		m_log.Error("GenerateMetaData failed because SetString(Crop) failed");

	if (!SetF(u"/Result/Format/BytesPerLine", kFieldBytesPerLine) ||
	    !SetN(u"/Result/Resolutions/X", m_w.U16(wr::kXResolution)) ||
	    !SetN(u"/Result/Resolutions/Y", m_w.U16(wr::kYResolution)))
		return false;

	const std::u16string source(m_in.documentSource);
	if (!S().SetContext(u"//Item[@Name=\"DocumentSource\"][@ID=\"" + source + u"\"]")) {
		m_log.Error("GenerateMetaData failed because SetContext(%s) failed", Narrow(source).c_str());
		return false;
	}
	// Kept so each side's searches in the interleaved loop start again from the document source
	// item.
	XmlSavedContextPtr docSource = S().SaveContextPtr();
	std::u16string docId;
	if (!S().GetAttribute(u"ID", docId) || docId.empty())
		return Fail("strTemp.find(DocumentSources ID) failed");
	if (!Set(u"/Result/Address/DocumentSource", docId) ||
	    !SetF(u"/Result/Address/ImageFromTheStream", kFieldImageFromStream))
		return false;

	if (m_in.interleaved) {
		// The loop ends on the front side, so the context saved after it is the front stream.
		std::u16string ids[2][2]; // [back, front][image source, stream]
		const char16_t *types[2] = { u"Back", u"Front" };
		for (int s = 0; s < 2; s++) {
			S().RestoreContext(docSource.get());
			if (!ItemId(u".//Item[@Name=\"ImageSource\"][@Type=\"" + std::u16string(types[s]) +
					    u"\"][@IsSet=\"true\"]",
				    "ImageSources", "ImageSources ID", ids[s][0]) ||
			    !ItemId(u".//Item[@Name=\"Stream\"][@IsSet=\"true\"]", "Streams", "Streams ID", ids[s][1]))
				return false;
		}
		m_stream = S().SaveContextPtr(); // the front stream
		if (!Set(u"/Result/Address/Side", u"Both") || !SetF(u"/Result/Address/LineOffset", kFieldLineOffset) ||
		    !Set(u"/Result/Address/ImageSource", u"") || !Set(u"/Result/Address/Stream", u"") ||
		    !Set(u"/Result/Address/ImageSourceFrontSide", ids[1][0]) ||
		    !Set(u"/Result/Address/ImageSourceBackSide", ids[0][0]) ||
		    !Set(u"/Result/Address/StreamFrontSide", ids[1][1]) ||
		    !Set(u"/Result/Address/StreamBackSide", ids[0][1]))
			return false;
		// Interleaved documents always report uncompressed data.
		if (!FormatElements(false) || !Dimensions())
			return false;
		if (!SetF(u"/Result/ImageDimensions/Length", kFieldLength) ||
		    !SetF(u"/Result/ImageDimensions/AddLines", kFieldAddLines) || !Gamma())
			return false;
	} else {
		// otherSideText flips the side label; Shape::Matches and AddShape apply the same flip.
		const bool back = m_in.otherSideText ? !m_in.back : m_in.back;
		const std::u16string sideText = back ? u"Back" : u"Front";
		if (!Set(u"/Result/Address/Side", sideText))
			return false;
		std::u16string imageId, streamId;
		if (!ItemId(u".//Item[@Name=\"ImageSource\"][@Type=\"" + sideText + u"\"][@IsSet=\"true\"]",
			    "ImageSources", "ImageSources ID", imageId) ||
		    !ItemId(u".//Item[@Name=\"Stream\"][@IsSet=\"true\"]", "Streams", "Streams ID", streamId))
			return false;
		m_stream = S().SaveContextPtr();
		if (!Set(u"/Result/Address/ImageSource", imageId) || !Set(u"/Result/Address/Stream", streamId))
			return false;
		if (!FormatElements(jpeg))
			return false;
		if (!SetF(u"/Result/ImageDimensions/Length", kFieldLength) ||
		    !SetF(u"/Result/ImageDimensions/AddLines", kFieldAddLines) ||
		    !SetF(u"/Result/ImageSize", kFieldImageSize))
			return false;
		if (!Dimensions() || !Gamma())
			return false;
		if (jpeg) {
			// The MCU size is written only on the last block; NumberOfLines and BytesPerLine, set
			// above, are then removed for JPEG.
			if (m_in.endOfImage && !SetF(u"/Result/Format/JPG_MCU", kFieldMcu))
				return false;
			if (!Remove(u"/Result/Address/NumberOfLines") || !Remove(u"/Result/Format/BytesPerLine"))
				return false;
		}
		if (!SetF(u"/Result/Address/LineOffset", kFieldLineOffset) ||
		    !SetF(u"/Result/Address/ByteOffset", kFieldByteOffset) ||
		    !SetF(u"/Result/Address/NumberOfBytes", kFieldNumberOfBytes))
			return false;
	}

	// Back at the root so ErrorCode, Description and PageWasBlank land directly beneath it.
	if (!m_meta.SeekRootNode())
		return Fail("SeekRootNode() failed");
	if (m_in.doubleFeedRecord) {
		if (!m_meta.SetInt(u"ErrorCode", static_cast<int>(m_in.doubleFeedRecord)))
			return Fail("SetInt(m_errDFDErrWait) failed");
		if (!m_meta.SetString(u"Description", m_in.doubleFeedText))
			return Fail("SetString(Description) failed");
	}
	// PageWasBlank is added only for non-interleaved documents.
	if (m_in.blank && !m_in.interleaved) {
		if (!m_meta.CreateNode(u"PageWasBlank"))
			return Fail("CreateNode PageWasBlank failed  ");
	}
	std::u16string compact;
	if (!m_meta.GetXML(compact))
		return Fail("GetXML() failed");
	out = Indented(compact);
	return true;
}

// Twenty digits hold any uint64_t; the do-while writes "0" for 0. Digits are produced backwards
// and appended in reverse.
void AppendNum(std::u16string &out, uint64_t v)
{
	char16_t digits[20];
	size_t n = 0;
	do {
		digits[n++] = static_cast<char16_t>(u'0' + v % 10);
		v /= 10;
	} while (v);
	while (n)
		out += digits[--n];
}

} // namespace

// A document shape: the text of a document cut at its changing fields.
struct SettingsCache::Shape {
	// What the text depends on besides the fields.
	settings::WindowRecord window;
	std::u16string templateText;
	std::u16string documentSource;
	bool interleaved = false;
	bool back = false;
	bool overScan = false;
	bool endOfImage = false;
	// The text: literal pieces[i], then field fields[i]; the last piece
	// has no field after it.
	std::vector<std::u16string> pieces;
	// pieces holds one more entry than fields: the text ends with a literal piece.
	std::vector<uint8_t> fields;
	int bitsPerPixel = 0;
	// Length of the placeholder text, used only to reserve room when filling.
	size_t size = 0;
	bool usable = false; // the cut text gave the same document as the store

	// Compares everything the text depends on except the fields; the window by its raw bytes and
	// the side after the otherSideText flip. Settings are not compared because a change of
	// settings text clears all shapes in Get.
	bool Matches(const MetadataInputs &in) const
	{
		return interleaved == in.interleaved && back == (in.otherSideText ? !in.back : in.back) &&
		       overScan == in.overScan && endOfImage == in.endOfImage && documentSource == in.documentSource &&
		       window.bytes == in.window->bytes && templateText == in.templateText;
	}
	// Fields are recomputed with the shape's bit depth; reserving 16 characters a field covers
	// most numbers.
	void Fill(const MetadataInputs &in, std::u16string &out) const
	{
		const Fields f = ComputeFields(in, bitsPerPixel);
		out.clear();
		out.reserve(size + 16 * fields.size());
		for (size_t i = 0; i < pieces.size(); i++) {
			out += pieces[i];
			if (i < fields.size())
				AppendNum(out, f[fields[i]]);
		}
	}
};

SettingsCache::SettingsCache() = default;
SettingsCache::~SettingsCache() = default;

// A non-zero version equal to the last one skips comparing the settings text; version 0 always
// compares. New text is parsed into a fresh store and clears all shapes, which depend on it. A
// parse failure is remembered and answers null until the text changes.
MSXML6StoreSTL *SettingsCache::Get(std::u16string_view text, uint64_t version)
{
	if (m_store && version != 0 && version == m_version)
		return m_ok ? m_store.get() : nullptr;
	if (!m_store || text != m_text) {
		m_store = std::make_unique<MSXML6StoreSTL>();
		m_text.assign(text);
		m_ok = m_store->ParseXML(text);
		m_shapes.clear();
	}
	m_version = version;
	return m_ok ? m_store.get() : nullptr;
}

const SettingsCache::Shape *SettingsCache::Find(const MetadataInputs &in) const
{
	// Linear search; the first match is returned.
	for (const auto &s : m_shapes)
		if (s->Matches(in))
			return s.get();
	return nullptr;
}

// Lays the document out once with placeholders, cuts it at them, and keeps
// the cut text only when filling it in gives exactly the document the
// store made for these inputs.
bool SettingsCache::AddShape(const MetadataInputs &in, const std::u16string &expected, lld::DriverLog &log)
{
	Generator g(in, log, true);
	std::u16string text;
	if (!g.Run(text))
		return false;
	auto shape = std::make_unique<Shape>();
	shape->window = *in.window;
	shape->templateText.assign(in.templateText);
	shape->documentSource.assign(in.documentSource);
	shape->interleaved = in.interleaved;
	shape->back = in.otherSideText ? !in.back : in.back;
	shape->overScan = in.overScan;
	shape->endOfImage = in.endOfImage;
	shape->bitsPerPixel = g.BitsPerPixel();
	shape->size = text.size();
	std::u16string piece;
	for (char16_t c : text) {
		// Characters in the placeholder range cut the text; such a character already present in
		// the template or settings would split wrongly, and the check below then marks the shape
		// unusable.
		if (c >= kSentinelBase && c < kSentinelBase + kFieldCount) {
			shape->pieces.push_back(std::move(piece));
			piece.clear();
			shape->fields.push_back(static_cast<uint8_t>(c - kSentinelBase));
		} else {
			piece += c;
		}
	}
	shape->pieces.push_back(std::move(piece));
	std::u16string check;
	shape->Fill(in, check);
	// An unusable shape is still kept, so Find hits it and GenerateMetaData stops trying to record
	// a shape for those inputs.
	shape->usable = check == expected;
	// The shapes of a job are few (side, end of image); a bound keeps a
	// caller that changes them all the time from growing the list.
	if (m_shapes.size() >= kMaxShapes)
		m_shapes.erase(m_shapes.begin());
	m_shapes.push_back(std::move(shape));
	return true;
}

bool GenerateMetaData(const MetadataInputs &in, std::u16string &out, lld::DriverLog &log)
{
	out.clear();
	// A missing window record fails without a log entry.
	if (!in.window)
		return false;
	// The fast form covers the documents of ordinary blocks; a double-feed
	// record or a blank page (once a sheet at most) go through the store.
	bool cacheable = in.cache && !in.doubleFeedRecord && !in.blank;
	// A settings parse failure here falls through to the Generator, which asks the cache again and
	// logs it.
	if (cacheable && in.cache->Get(in.currentSettings, in.settingsVersion)) {
		if (const auto *shape = in.cache->Find(in)) {
			if (shape->usable) {
				shape->Fill(in, out);
				return true;
			}
			// A known but unusable shape: generate through the store and do not add it again.
			cacheable = false;
		}
	}
	Generator g(in, log);
	if (!g.Run(out))
		return false;
	// Failing to keep a shape is only logged; out already holds the full document.
	if (cacheable && !in.cache->AddShape(in, out, log))
		log.Error("GenerateMetaData could not keep the document's layout");
	return true;
}

} // namespace m71k::pipeline
