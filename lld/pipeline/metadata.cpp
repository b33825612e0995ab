#include "lld/pipeline/metadata.h"

#include <algorithm>
#include <string>

#include "common/platform/utf.h"
#include "common/xmlstore/xmlstore.h"
#include "lld/pipeline/pipeline_log.h"

namespace m71k::pipeline {

namespace {

using settings::WindowRecord;
namespace wr = settings::wr;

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
	std::u16string out;
	out.reserve(compact.size() * 2);
	size_t depth = 0;
	bool inline_ = false; // the last token was a start tag or text: an end tag stays on its line
	size_t i = 0;
	while (i < compact.size()) {
		if (compact[i] != u'<') {
			const size_t end = std::min(compact.find(u'<', i), compact.size());
			out.append(compact.substr(i, end - i));
			inline_ = true;
			i = end;
			continue;
		}
		const size_t close = compact.find(u'>', i);
		if (close == std::u16string_view::npos) {
			out.append(compact.substr(i));
			break;
		}
		const std::u16string_view tag = compact.substr(i, close - i + 1);
		if (tag.size() > 1 && tag[1] == u'/') {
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

std::string Narrow(std::u16string_view s)
{
	std::string out;
	for (char16_t c : s)
		out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
	return out;
}

// One generator call: the template store, the settings store and the
// log of the step that failed.
class Generator
{
public:
	Generator(const MetadataInputs &in, PipelineLog &log) : m_in(in), m_w(*in.window), m_log(log) {}

	bool Run(std::u16string &out);

private:
	bool Fail(const char *what)
	{
		m_log.Error("GenerateMetaData failed because %s", what);
		return false;
	}
	bool Set(const char16_t *path, std::u16string_view value)
	{
		if (m_meta.SetString(path, value))
			return true;
		m_log.Error("GenerateMetaData failed because SetString(%s) failed", Narrow(path).c_str());
		return false;
	}
	bool SetN(const char16_t *path, uint64_t value) { return Set(path, Num(value)); }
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
	bool Dimensions(uint32_t bytesPerLine, bool jpeg);
	bool Gamma();

	const MetadataInputs &m_in;
	const WindowRecord &m_w;
	PipelineLog &m_log;
	MSXML6StoreSTL m_meta;
	MSXML6StoreSTL &S() { return *m_settings; }
	MSXML6StoreSTL m_ownSettings;
	MSXML6StoreSTL *m_settings = &m_ownSettings; // own store, or the caller's cache
	int m_bitsPerPixel = 0;
	XmlSavedContextPtr m_stream;
};

bool Generator::FormatElements(bool jpeg)
{
	if (!S().SetContext(u"Format"))
		return Fail("SetContext(Format) failed");
	std::u16string pixels;
	if (!S().GetString(u"Pixels/Enum/Value[@IsCurrent=\"true\"]", pixels))
		return Fail("GetString(Pixels) failed");
	if (!Set(u"/Result/Format/Pixels", pixels))
		return false;
	if (pixels != u"SingleChannel") {
		std::u16string interleave;
		if (!S().GetString(u"Interleaves/Enum/Value[@IsCurrent=\"true\"]", interleave))
			return Fail("GetString(Interleaves) failed");
		if (!Set(u"/Result/Format/Interleave", interleave))
			return false;
	}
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
	S().RestoreContext(m_stream.get());
	m_bitsPerPixel = S().GetAttributeInt(u"BitDepth", 0);
	if (m_bitsPerPixel <= 0)
		return Fail("GetAttributeInt(kBITDEPTH) failed");
	return SetN(u"/Result/Format/BitsPerPixel", static_cast<uint64_t>(m_bitsPerPixel));
}

bool Generator::Dimensions(uint32_t bytesPerLine, bool jpeg)
{
	const uint32_t xres = m_w.U16(wr::kXResolution), yres = m_w.U16(wr::kYResolution);
	const uint64_t width = jpeg ? m_in.pixelWidth : uint64_t(bytesPerLine) * 8 / uint32_t(m_bitsPerPixel);
	if (!SetN(u"/Result/ImageDimensions/Width", width))
		return false;
	S().RestoreContext(m_stream.get());
	const int left = S().GetInt(u"Frame/Left", 0);
	const int top = S().GetInt(u"Frame/Top", 0);
	return SetN(u"/Result/ImageDimensions/Left", uint64_t(left > 0 ? left : 0) * xres / 1000) &&
	       SetN(u"/Result/ImageDimensions/Top", uint64_t(top > 0 ? top : 0) * yres / 1000);
}

bool Generator::Gamma()
{
	S().RestoreContext(m_stream.get());
	const bool on = S().SetContext(u"./UseVRSGammaTable/Enum/Value[.='On'][@IsCurrent='true']") ||
			S().SetContext(u"//UseVRSGammaTable/Enum/Value[.='On'][@IsCurrent='true']");
	if (!SetN(u"/Result/GammaApplied", on ? 1 : 0))
		return Fail("SetContext GammaApplied failed  ");
	return true;
}

bool Generator::Run(std::u16string &out)
{
	if (m_in.templateText.empty() || !m_meta.ParseXML(m_in.templateText))
		return Fail("ParseXML(strMetaData) failed");
	if (!m_meta.SeekRootNode())
		return Fail("SeekRootNode() failed");
	if (m_in.cache) {
		m_settings = m_in.cache->Get(m_in.currentSettings);
		if (!m_settings)
			return Fail("ParseXML(strCurrenSet) failed");
		if (!S().SeekRootNode())
			return Fail("SeekRootNode() failed");
	} else if (!S().ParseXML(m_in.currentSettings) || !S().SeekRootNode()) {
		return Fail("ParseXML(strCurrenSet) failed");
	}

	const bool duplex = m_w.U8(wr::kSourceFlags) & settings::kSourceDuplex;
	const bool jpeg = m_w.U8(wr::kCompression) != 0;
	const uint8_t comp = m_w.U8(wr::kImageMode);
	uint64_t estimate;
	if (m_w.U8(wr::kRotation) & 1) {
		estimate = m_w.BytesPerLine();
		if (comp == settings::kModeColor)
			estimate /= 3;
		else if (comp == settings::kModeLineArt)
			estimate *= 8;
	} else {
		estimate = m_w.NumberOfLines();
		if (duplex)
			estimate /= 2;
	}
	uint32_t bytesPerLine = m_in.bytesPerLine;
	if (!SetN(u"/Result/EstimateLength", estimate) || !SetN(u"/Result/EstimateImageSize", estimate * bytesPerLine))
		return false;
	if (!SetN(u"/Result/Address/Page", m_in.pageCounter))
		m_log.Error("GenerateMetaData failed because SetInt(Page) failed");
	if (!SetN(u"/Result/Address/Image", 1))
		return false;

	const bool crop = m_w.U8(wr::kCropDeskew) != 0;
	if (!Set(u"/Result/Address/ScanMode", duplex ? u"Duplex" : u"Simplex") ||
	    !Set(u"/Result/Address/OverScan", m_in.overScan ? u"On" : u"Off") ||
	    !SetN(u"/Result/Address/NumberOfLines", m_in.lines))
		return false;
	if (!Set(u"/Result/Address/Crop", crop || (!m_in.interleaved && (m_w.U8(wr::kRotation) & 1)) ? u"On" : u"Off"))
		m_log.Error("GenerateMetaData failed because SetString(Crop) failed");

	if (!m_in.interleaved && m_in.endOfImage && crop && m_in.pixelWidth) {
		const uint32_t w = m_in.pixelWidth;
		bytesPerLine = comp <= settings::kModeHalftone ? (w + 7) / 8 : comp == settings::kModeColor ? 3 * w : w;
	}
	if (!SetN(u"/Result/Format/BytesPerLine", bytesPerLine) ||
	    !SetN(u"/Result/Resolutions/X", m_w.U16(wr::kXResolution)) ||
	    !SetN(u"/Result/Resolutions/Y", m_w.U16(wr::kYResolution)))
		return false;

	const std::u16string source(m_in.documentSource);
	if (!S().SetContext(u"//Item[@Name=\"DocumentSource\"][@ID=\"" + source + u"\"]")) {
		m_log.Error("GenerateMetaData failed because SetContext(%s) failed", Narrow(source).c_str());
		return false;
	}
	XmlSavedContextPtr docSource = S().SaveContextPtr();
	std::u16string docId;
	if (!S().GetAttribute(u"ID", docId) || docId.empty())
		return Fail("strTemp.find(DocumentSources ID) failed");
	if (!Set(u"/Result/Address/DocumentSource", docId) ||
	    !SetN(u"/Result/Address/ImageFromTheStream", m_in.imageFromStream))
		return false;

	if (m_in.interleaved) {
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
		if (!Set(u"/Result/Address/Side", u"Both") ||
		    !SetN(u"/Result/Address/LineOffset",
			  m_in.sideLines >= m_in.lines ? m_in.sideLines - m_in.lines : 0) ||
		    !Set(u"/Result/Address/ImageSource", u"") || !Set(u"/Result/Address/Stream", u"") ||
		    !Set(u"/Result/Address/ImageSourceFrontSide", ids[1][0]) ||
		    !Set(u"/Result/Address/ImageSourceBackSide", ids[0][0]) ||
		    !Set(u"/Result/Address/StreamFrontSide", ids[1][1]) ||
		    !Set(u"/Result/Address/StreamBackSide", ids[0][1]))
			return false;
		if (!FormatElements(false) || !Dimensions(bytesPerLine, false))
			return false;
		if (!SetN(u"/Result/ImageDimensions/Length", m_in.endOfImage ? m_in.sideLines / 2 : 0) ||
		    !SetN(u"/Result/ImageDimensions/AddLines", 0) || !Gamma())
			return false;
	} else {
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

		uint64_t length = 0, addLines = 0, imageSize = 0;
		if (m_in.endOfImage) {
			imageSize = m_in.sideBytes;
			if (jpeg || (crop && m_in.scannerLines)) {
				length = m_in.scannerLines;
				if (m_w.U8(wr::kCompression) == 3 && m_in.scannerLines < estimate)
					addLines = estimate - m_in.scannerLines;
			} else {
				length = m_in.contentLength && m_in.endLine ? m_in.endLine : m_in.sideLines;
			}
		}
		if (!SetN(u"/Result/ImageDimensions/Length", length) ||
		    !SetN(u"/Result/ImageDimensions/AddLines", addLines) || !SetN(u"/Result/ImageSize", imageSize))
			return false;
		if (!Dimensions(bytesPerLine, jpeg) || !Gamma())
			return false;
		if (jpeg) {
			if (m_in.endOfImage && !SetN(u"/Result/Format/JPG_MCU", m_in.mcu))
				return false;
			if (!Remove(u"/Result/Address/NumberOfLines") || !Remove(u"/Result/Format/BytesPerLine"))
				return false;
			if (!SetN(u"/Result/Address/LineOffset", m_in.sideBytesBefore) ||
			    !SetN(u"/Result/Address/ByteOffset", m_in.sideBytesBefore) ||
			    !SetN(u"/Result/Address/NumberOfBytes", m_in.bytes))
				return false;
		} else {
			if (!SetN(u"/Result/Address/LineOffset", m_in.sideLinesBefore) ||
			    !SetN(u"/Result/Address/ByteOffset", m_in.sideLinesBefore * bytesPerLine) ||
			    !SetN(u"/Result/Address/NumberOfBytes", uint64_t(bytesPerLine) * m_in.lines))
				return false;
		}
	}

	if (!m_meta.SeekRootNode())
		return Fail("SeekRootNode() failed");
	if (m_in.doubleFeedRecord) {
		if (!m_meta.SetInt(u"ErrorCode", static_cast<int>(m_in.doubleFeedRecord)))
			return Fail("SetInt(m_errDFDErrWait) failed");
		if (!m_meta.SetString(u"Description", m_in.doubleFeedText))
			return Fail("SetString(Description) failed");
	}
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

} // namespace

SettingsCache::SettingsCache() = default;
SettingsCache::~SettingsCache() = default;

MSXML6StoreSTL *SettingsCache::Get(std::u16string_view text)
{
	if (!m_store || text != m_text) {
		m_store = std::make_unique<MSXML6StoreSTL>();
		m_text.assign(text);
		m_ok = m_store->ParseXML(text);
	}
	return m_ok ? m_store.get() : nullptr;
}

bool GenerateMetaData(const MetadataInputs &in, std::u16string &out, PipelineLog &log)
{
	out.clear();
	if (!in.window)
		return false;
	Generator g(in, log);
	return g.Run(out);
}

} // namespace m71k::pipeline
