#include "lld/settings/m71k_scanner_settings.h"

#include <algorithm>
#include <string>

#include "common/platform/utf.h"
#include "lld/settings/setting_rules.h"
#include "lld/settings/settings_doc.h"

namespace m71k::settings {

namespace {

// Serial numbers above this prefix belong to scanners with the ERP
// time-out.
bool SerialAfter0BE(const std::string &s)
{
	auto at = [&](size_t i) { return i < s.size() ? s[i] : '\0'; };
	if (at(0) > '0')
		return true;
	if (at(0) != '0')
		return false;
	if (at(1) > 'B')
		return true;
	return at(1) == 'B' && at(2) > 'E';
}

// Without the double-feed decision buttons the only sensible action on a
// double feed is to stop.
void RemoveDoubleFeedDecisionButtons(SettingsDoc &doc, const XmlNode &root)
{
	for (const XmlNode &it : doc.Descendants(root, u"Item")) {
		if (doc.AttrIs(it, u"ID", u"Button7") || doc.AttrIs(it, u"ID", u"Button8"))
			doc.Remove(it);
	}
	for (const XmlNode &it : doc.Descendants(root, u"Item")) {
		if (!doc.AttrIs(it, u"ID", u"Ultrasonic"))
			continue;
		XmlNode e = doc.ChildPath(it, u"Action/Enum");
		for (const XmlNode &v : e ? doc.Children(e) : std::vector<XmlNode> {}) {
			const std::u16string t = doc.Text(v);
			if (t == u"Stop") {
				doc.SetAttr(v, u"IsCurrent", u"true");
				doc.SetAttr(v, u"IsDefault", u"true");
			} else if (t == u"StopAndContinue") {
				doc.RemoveAttr(v, u"IsCurrent");
				doc.RemoveAttr(v, u"IsDefault");
			}
		}
	}
}

// Line art has no gray levels for the threshold to act on alone: a
// threshold away from the middle is traded against brightness, in the
// settings the conversion then reads.
void TradeLineArtThresholdForBrightness(SettingsDoc &doc, const XmlNode &imageSource)
{
	XmlNode stream;
	for (const XmlNode &it : doc.Descendants(imageSource, u"Item")) {
		if (doc.AttrIs(it, u"Name", u"Stream") && doc.AttrIs(it, u"IsSet", u"true")) {
			stream = it;
			break;
		}
	}
	if (!stream || !doc.AttrIs(stream, u"BitDepth", u"1"))
		return;
	XmlNode tv = doc.ChildPath(doc.Descendant(stream, u"Threshold"), u"Range/Value");
	XmlNode bv = doc.ChildPath(doc.Descendant(stream, u"Brightness"), u"Range/Value");
	const int64_t t = (tv ? ParseMillionths(doc.Text(tv)) : std::nullopt).value_or(128000000);
	const int64_t b = (bv ? ParseMillionths(doc.Text(bv)) : std::nullopt).value_or(-1);
	if (b >= 0 && t != 128000000) {
		const int64_t ti = t / 1000000, bi = b / 1000000;
		int64_t nb = ti > 128 ? bi - (ti - 128) * bi / 128 : bi + (255 - bi) * (128 - ti) / 128;
		doc.SetText(bv, ToUtf16Decimal(std::clamp<int64_t>(nb, 0, 255)));
	}
}

} // namespace

CM71kScannerSettings::CM71kScannerSettings()
{
	ModelConstants c; // the M71k's values are the defaults
	SetModelConstants(c);
}

uint32_t CM71kScannerSettings::MaxLinesPerPage(uint32_t dpi)
{
	if (dpi < 300)
		return dpi * 236;
	if (dpi == 300)
		return 65400;
	return dpi * 59;
}

bool CM71kScannerSettings::ApplyNvData(SettingsDoc &doc)
{
	InquiryBlock inquiry {};
	NvramRecord nvram {};
	XmlNode root = doc.Root();
	if (root && hwcache::Load(inquiry, nvram)) {
		const NvramFields f = DecodeNvram(nvram);
		if (XmlNode n = doc.Descendant(root, u"ClearRollerScanCount")) {
			doc.SetText(n, ToUtf16Decimal(int64_t(f.adfSingleCount) + f.adfDuplexCount -
						      int64_t(f.flatbedCount)));
		}
		if (SerialAfter0BE(f.serial))
			hwcache::SetInquiryBits(inq::kAbilityByte164, 0x08);
		if (!(inquiry[inq::kAbilityEx8] & 0x80))
			RemoveDoubleFeedDecisionButtons(doc, root);
	}
	return CScannerSettings_AV::ApplyNvData(doc);
}

bool CM71kScannerSettings::ConvertXmlToSettingsForSource(SourceInput &in, SourceParameters &out)
{
	TradeLineArtThresholdForBrightness(in.doc, in.imageSource);
	if (!CScannerSettings_AV::ConvertXmlToSettingsForSource(in, out))
		return false;
	LimitHighResolution(in, out.record);
	LimitLongPage(in, out);
	return true;
}

// Fragile-paper handling and continuous feeding do not work above 300 dpi,
// and the scan is no wider than the scanner there.
void CM71kScannerSettings::LimitHighResolution(const SourceInput &in, WindowRecord &r) const
{
	const uint32_t xres = r.U16(wr::kXResolution);
	if (xres <= 300)
		return;
	if (r.U8(wr::kFragile)) {
		r.SetU8(wr::kFragile, 0);
		r.SetU8(wr::kSourceFlags, static_cast<uint8_t>(r.U8(wr::kSourceFlags) & ~kSourceContinuous));
	}
	if (in.maxWidth300 && r.U32(wr::kWidth) > 4 * in.maxWidth300) {
		const uint32_t width = 4 * in.maxWidth300;
		r.SetU32(wr::kWidth, width);
		r.SetBytesPerLine(BytesPerLine(uint64_t(width) * xres / 1200, r.U8(wr::kImageMode)));
		r.SetU32(wr::kLeft, 0);
	}
}

// An overscanned page longer than the scanner takes at its resolution is
// cut to the longest it takes, with the smallest overscan.
void CM71kScannerSettings::LimitLongPage(const SourceInput &in, SourceParameters &out) const
{
	WindowRecord &r = out.record;
	const uint32_t yres = r.U16(wr::kYResolution);
	if (yres == 0)
		return;
	const uint32_t maxLines = MaxLinesPerPage(yres);
	uint32_t lines = r.NumberOfLines();
	if (in.duplex)
		lines /= 2;
	if (lines <= maxLines || (out.overscanTop == 0 && out.overscanBottom == 0))
		return;
	out.overscanTop = 20;
	out.overscanBottom = 20;
	const bool jpeg = r.U8(wr::kCompression) != 0;
	const uint32_t multiple = std::max<uint32_t>(
		1, jpeg ? (in.duplex ? m_geometry.jpegLinesDuplex : m_geometry.jpegLinesSimplex) : 1);
	uint32_t total = in.duplex ? 2 * maxLines : maxLines;
	total = total / multiple * multiple;
	r.SetNumberOfLines(total);
	const uint32_t perSide = in.duplex ? total / 2 : total;
	r.SetU32(wr::kLength, static_cast<uint32_t>(uint64_t(perSide) * 1200 / yres));
}

} // namespace m71k::settings
