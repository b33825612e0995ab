#include "lld/settings/scanner_settings_av.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "common/diag/functrace.h"
#include "common/platform/ini.h"
#include "common/platform/paths.h"
#include "lld/settings/setting_rules.h"
#include "lld/settings/settings_doc.h"

namespace m71k::settings {

using diag::U8;

namespace {

std::optional<int64_t> Whole(const std::optional<std::u16string> &text)
{
	if (!text)
		return std::nullopt;
	auto v = ParseMillionths(*text);
	if (!v)
		return std::nullopt;
	int64_t q = *v / 1000000;
	if (*v % 1000000 < 0)
		q--;
	return q;
}

std::optional<double> Real(const std::optional<std::u16string> &text)
{
	if (!text)
		return std::nullopt;
	auto v = ParseMillionths(*text);
	if (!v)
		return std::nullopt;
	return static_cast<double>(*v) / 1e6;
}

std::u16string Dec(int64_t v)
{
	std::string s = std::to_string(v);
	return std::u16string(s.begin(), s.end());
}

std::u16string Hex4(uint16_t v)
{
	char buf[8];
	std::snprintf(buf, sizeof(buf), "%.4X", v);
	return std::u16string(buf, buf + 4);
}

// The first descendant of scope with that name and its current value.
std::optional<std::u16string> Current(SettingsDoc &doc, const XmlNode &scope, std::u16string_view name)
{
	XmlNode n = doc.Descendant(scope, name);
	return n ? doc.CurrentValue(n) : std::nullopt;
}

// The first item below scope with Name="name" and IsSet="true".
XmlNode SelectedItem(SettingsDoc &doc, const XmlNode &scope, std::u16string_view name)
{
	for (const XmlNode &it : doc.Descendants(scope, u"Item")) {
		if (doc.AttrIs(it, u"Name", name) && doc.AttrIs(it, u"IsSet", u"true"))
			return it;
	}
	return nullptr;
}

void AllElements(SettingsDoc &doc, const XmlNode &root, std::vector<XmlNode> &out)
{
	std::vector<XmlNode> stack { root };
	while (!stack.empty()) {
		XmlNode n = std::move(stack.back());
		stack.pop_back();
		auto kids = doc.Children(n);
		stack.insert(stack.end(), kids.rbegin(), kids.rend());
		out.push_back(std::move(n));
	}
}

} // namespace

HwipFlags ReadHwipFlags()
{
	IniFile ini(paths::ConfigDir() + "/HWProps.ini");
	HwipFlags f;
	struct {
		const char16_t *key;
		bool HwipFlags::*flag;
	} const keys[] = {
		{ u"HWIP_ACD", &HwipFlags::acd },
		{ u"HWIP_BDR", &HwipFlags::bdr },
		{ u"HWIP_Filter", &HwipFlags::filter },
		{ u"HWIP_CropDeskew", &HwipFlags::cropDeskew },
		{ u"HWIP_Despeckle", &HwipFlags::despeckle },
		{ u"HWIP_IE", &HwipFlags::ie },
		{ u"HWIP_RB", &HwipFlags::rb },
		{ u"HWIP_Rotate", &HwipFlags::rotate },
		{ u"HWIP_BPD", &HwipFlags::bpd },
		{ u"HWIP_BPD_MODE2", &HwipFlags::bpdMode2 },
		{ u"HWIP_SB", &HwipFlags::sb },
		{ u"HWIP_ColorDropout", &HwipFlags::colorDropout },
		{ u"HWIP_WFP", &HwipFlags::wfp },
		{ u"HWIP_TextBrightness", &HwipFlags::textBrightness },
		{ u"HWIP_TextEnhancement", &HwipFlags::textEnhancement },
		{ u"HWIP_Autobrightness", &HwipFlags::autobrightness },
		{ u"HWIP_Moire", &HwipFlags::moire },
	};
	for (const auto &k : keys)
		f.*k.flag = ini.GetInt(u"TWAIN", k.key, 1) != 0;
	return f;
}

CScannerSettings_AV::CScannerSettings_AV() = default;

bool CScannerSettings_AV::Init(const InquiryBlock &inquiry, const NvramRecord &nvram, std::u16string_view driverVersion,
			       std::u16string_view twainVersion)
{
	int32_t ok = 0;
	diag::CFuncTraceHolder trace;
	if (trace.Open("CScannerSettings_AV::Init", *this))
		trace->BindResult(ok);
	const NvramFields f = DecodeNvram(nvram);
	M71K_LOG_DATA_INFO("VelantInq.ProductQualifier = 0x%X,  VelantNVMData.BornDay = %d",
			   inquiry[inq::kProductQualifier], f.bornDay);
	m_hwip = ReadHwipFlags();
	if (!driverVersion.empty())
		m_driverVersion = driverVersion;
	if (!twainVersion.empty())
		m_twainVersion = twainVersion;
	m_timeouts = { f.powerSavingTime, f.powerOffTime, f.erpTime };
	hwcache::Store(inquiry, nvram);
	if (!Reset()) {
		M71K_LOG_ERROR("Init failed because Reset() failed");
		return false;
	}
	hwcache::SetInitialized(true);
	ok = 1;
	return true;
}

bool CScannerSettings_AV::Init(const uint8_t *inquiry, size_t inquirySize, const uint8_t *nvram, size_t nvramSize,
			       std::u16string_view driverVersion, std::u16string_view twainVersion)
{
	if (!inquiry || !nvram || inquirySize < kInquirySize || nvramSize < kNvramSize) {
		M71K_LOG_ERROR("Init failed because of short hardware data (%zu, %zu)", inquirySize, nvramSize);
		return false;
	}
	InquiryBlock inq;
	NvramRecord nv;
	std::copy_n(inquiry, kInquirySize, inq.begin());
	std::copy_n(nvram, kNvramSize, nv.begin());
	return Init(inq, nv, driverVersion, twainVersion);
}

uint32_t CScannerSettings_AV::BytesPerLine(uint64_t pixels, uint8_t mode) const
{
	const uint64_t align =
		std::max<uint32_t>(1, mode == kModeColor ? m_geometry.colorPixelAlign : m_geometry.grayPixelAlign);
	pixels = (pixels + align - 1) / align * align;
	uint64_t bytes;
	if (mode == kModeColor)
		bytes = pixels * 3;
	else if (mode == kModeGray)
		bytes = pixels;
	else
		bytes = (pixels + 7) / 8;
	return static_cast<uint32_t>(std::min<uint64_t>(bytes, 0xFFFFFF));
}

bool CScannerSettings_AV::ConvertXmlToSettings(std::u16string_view currentSettings)
{
	int32_t ok = 0;
	diag::CFuncTraceHolder trace;
	if (trace.Open("CScannerSettings_AV::ConvertXmlToSettings", *this))
		trace->BindResult(ok);
	ok = ConvertImpl(currentSettings);
	return ok != 0;
}

bool CScannerSettings_AV::ConvertImpl(std::u16string_view currentSettings)
{
	SettingsDoc doc;
	if (!doc.Parse(currentSettings)) {
		M71K_LOG_ERROR("ConvertXmlToSettings failed to parse strCurrentSettings");
		return false;
	}
	XmlNode root = doc.Root();
	XmlNode docSource = SelectedItem(doc, root, u"DocumentSource");
	if (!docSource) {
		M71K_LOG_ERROR("ConvertXmlToSettings cannot find current DocumentSource");
		return false;
	}
	auto type = doc.Attr(docSource, u"Type");
	if (!type) {
		M71K_LOG_ERROR("ConvertXmlToSettings cannot find DocumentSource type");
		return false;
	}
	std::vector<XmlNode> images;
	for (const XmlNode &it : doc.Descendants(docSource, u"Item")) {
		if (doc.AttrIs(it, u"Name", u"ImageSource") && doc.AttrIs(it, u"IsSet", u"true"))
			images.push_back(it);
	}
	// The main source first: a rear tray comes after the others.
	std::stable_partition(images.begin(), images.end(), [&](const XmlNode &n) {
		return !(doc.AttrIs(n, u"Type", u"Feeder") && doc.AttrIs(n, u"ID", u"RearTray"));
	});
	if (images.empty()) {
		M71K_LOG_ERROR("ConvertXmlToSettings cannot find current image source");
		return false;
	}

	InquiryBlock inquiry {};
	NvramRecord nvram {};
	const uint32_t maxWidth300 = hwcache::Load(inquiry, nvram) ? InquiryMaxWidth300(inquiry) : 0;

	ScanParameters sp;
	sp.count = images.size() >= 2 ? 2 : 1;
	sp.flatbed = *type == u"Flatbed";
	for (int i = 0; i < sp.count; i++) {
		auto id = doc.Attr(images[i], u"ID");
		if (!id) {
			M71K_LOG_ERROR("ConvertXmlToSettings cannot find second image source type");
			return false;
		}
		SourceInput in { doc, docSource, images[i], sp.count == 2, maxWidth300 };
		sp.sources[i].imageSourceId = *id;
		if (!ConvertXmlToSettingsForSource(in, sp.sources[i]))
			return false;
	}
	m_scan = std::move(sp);
	return true;
}

bool CScannerSettings_AV::ConvertXmlToSettingsForSource(SourceInput &in, SourceParameters &out)
{
	SettingsDoc &doc = in.doc;
	const XmlNode &ds = in.docSource;
	const XmlNode &img = in.imageSource;
	WindowRecord &r = out.record;
	r.Clear();
	auto fail = [&](const char *msg) {
		M71K_LOG_ERROR("%s", msg);
		return false;
	};

	// 1. Kind of document source.
	auto dsType = doc.Attr(ds, u"Type").value_or(u"");
	const bool flatbed = dsType == u"Flatbed";
	const bool feeder = dsType == u"ADF" || dsType == u"Feeder";

	// 2. Operating mode.
	uint8_t sourceFlags = 0, dfFlags = 0, paperOptions = 0;
	uint32_t paperFlags = 0;
	auto op = Current(doc, ds, u"OperatingModes");
	if (!op)
		return fail("ConvertXmlToSettings cannot find current Operation mode for main source");
	if (*op == u"Continuous") {
		r.SetU8(wr::kOperatingMode, 0);
		sourceFlags |= kSourceContinuous;
	} else {
		r.SetU8(wr::kOperatingMode, 1);
	}

	// 3. Ultrasonic double-feed detection.
	XmlNode dfd;
	for (const XmlNode &it : doc.Descendants(ds, u"Item")) {
		if (doc.AttrIs(it, u"Type", u"DFD")) {
			dfd = it;
			break;
		}
	}
	if (dfd) {
		XmlNode sv = doc.ChildPath(dfd, u"Sensitivities/Range/Value");
		auto sens = sv ? Whole(doc.Text(sv)) : std::optional<int64_t>(1);
		if (!sens || *sens < 0 || *sens > 2)
			return fail("ConvertXmlToSettings cannot find DFD sensitivity");
		static const uint8_t kSensitivity[] = { 128, 0, 127 };
		r.SetU8(wr::kDoubleFeedSensitivity, kSensitivity[*sens]);
		auto enabled = Current(doc, dfd, u"IsEnabled");
		if (!enabled)
			return fail("ConvertXmlToSettings cannot find DFD state");
		if (*enabled == u"On")
			dfFlags |= kDfdUltrasonicOn;
		auto action = Current(doc, dfd, u"Action");
		if (!action)
			return fail("ConvertXmlToSettings cannot find DFD action mode");
		if (*action == u"StopAndContinue")
			dfFlags |= kDfdStopAndContinue;
		else if (*action != u"Stop")
			sourceFlags |= kSourceDfdActionNone;
		// Three-sensor models switch each sensor on its own.
		static const char16_t *const kSensors[] = { u"DFDSensorLeft", u"DFDSensorCenter", u"DFDSensorRight" };
		for (size_t i = 0; i < 3; i++) {
			auto v = Current(doc, dfd, kSensors[i]);
			out.individualSensors = out.individualSensors || v.has_value();
			out.ultrasonicSensors[i] = v && *v == u"On" ? 1 : 0;
		}
	}

	// 4. Paper handling of the document source.
	auto on = [&](const XmlNode &scope, std::u16string_view name) {
		auto v = Current(doc, scope, name);
		return v && *v == u"On";
	};
	bool lengthDetection = true;
	if (auto v = Current(doc, ds, u"LengthDetection"); v && *v == u"Off" && feeder)
		lengthDetection = false;
	if (auto v = Current(doc, ds, u"PaperHandling"); v && *v == u"Fragile")
		r.SetU8(wr::kFragile, 0x40);
	if (on(ds, u"LongLengthEnabled")) {
		paperFlags |= kPaperLongLength;
		dfFlags &= static_cast<uint8_t>(~kDfdUltrasonicOn);
	}
	if (on(ds, u"CarrierSheetMode"))
		paperFlags |= kPaperCarrierSheet;
	if (on(ds, u"LongDocumentMode"))
		paperOptions |= 0x20;
	if (on(ds, u"Paperweight"))
		paperOptions |= 0x08;
	if (on(ds, u"CatchPageOnExit"))
		paperFlags |= kPaperCatchOnExit;
	if (on(ds, u"StopAfterPageLength"))
		paperFlags |= kPaperStopAfterLength;
	if (on(ds, u"DoNotRewindAfterStop"))
		paperFlags |= kPaperNoRewind;

	// 5. Duplex or back side alone.
	if (in.duplex)
		sourceFlags |= kSourceDuplex;
	else if (doc.AttrIs(img, u"Type", u"Back"))
		sourceFlags |= kSourceBackOnly;

	// 6. Image-source options. Every lookup from here on stays inside
	// this image source, so a back side with its own stream is converted
	// with its own settings, not the front's.
	if (on(img, u"DiscardBlankPages")) {
		XmlNode t = doc.Descendant(img, u"BlankPageThreshold");
		auto v = t ? Whole(doc.CurrentValue(t)) : std::nullopt;
		r.SetU8(wr::kBlankPageThreshold,
			static_cast<uint8_t>(std::clamp<int64_t>(v.value_or(0) * 255 / 100, 1, 255)));
	}
	const bool autoCrop = on(img, u"AutoCrop");
	const bool straighten = on(img, u"Straighten");
	if (auto rot = Current(doc, img, u"Rotations")) {
		if (*rot == u"Auto")
			r.SetU8(wr::kAutoRotation, 1);
		else if (*rot == u"90")
			r.SetU8(wr::kRotation, 1);
		else if (*rot == u"180")
			r.SetU8(wr::kRotation, 2);
		else if (*rot == u"270")
			r.SetU8(wr::kRotation, 3);
	}

	// 7. Stream and image mode.
	XmlNode stream = SelectedItem(doc, img, u"Stream");
	if (!stream)
		return fail("ConvertXmlToSettings cannot find current stream");
	auto bitDepth = doc.Attr(stream, u"BitDepth");
	if (!bitDepth)
		return fail("ConvertXmlToSettings cannot find current bit depth");
	uint8_t mode = *bitDepth == u"24" ? kModeColor : *bitDepth == u"8" ? kModeGray : kModeLineArt;
	const bool color = mode == kModeColor;
	const bool lineArt = mode == kModeLineArt;
	r.SetU8(wr::kBitsPerSample, lineArt ? 1 : 8);
	r.SetU8(wr::kThreshold, 128);
	if (!lineArt)
		r.SetU16(wr::kHalftonePattern, m_model.halftonePattern);
	if (on(stream, u"TextEnhanced"))
		r.SetU8(wr::kTextEnhancement, 1);

	// 8. Resolution and scanner-side crop and deskew.
	auto res = Whole(Current(doc, stream, u"Resolutions"));
	if (!res || *res <= 0 || *res > 0xFFFF)
		return fail("ConvertXmlToSettings cannot find current resolution");
	r.SetU16(wr::kXResolution, static_cast<uint16_t>(*res));
	r.SetU16(wr::kYResolution, static_cast<uint16_t>(*res));
	auto maxDpi = [&](std::u16string_view name, const char *msg) -> std::optional<int64_t> {
		XmlNode n = doc.Descendant(img, name);
		auto v = n ? Whole(doc.Attr(n, u"MaxDPI")) : std::nullopt;
		// Absent when the installation does not offer the feature: the
		// scanner then does neither.
		if (!v)
			M71K_LOG_INFO("%s", msg);
		return v;
	};
	auto cropMax = maxDpi(u"AutoCrop", "ConvertXmlToSettings cannot find AutoCropMaxDPI");
	auto deskewMax = maxDpi(u"Straighten", "ConvertXmlToSettings cannot find StraightenMaxDPI");
	const bool cropOk = autoCrop && cropMax && *res <= *cropMax;
	const bool deskewOk = straighten && deskewMax && *res <= *deskewMax;
	r.SetU8(wr::kCropDeskew, static_cast<uint8_t>((cropOk ? 1 : 0) | (deskewOk ? 2 : 0)));

	// 9. Filters done by the scanner.
	if (on(stream, u"Blur"))
		r.SetU8(wr::kBlur, 1);
	if (on(stream, u"BackgroundRemoval") || on(img, u"BackgroundRemoval"))
		r.SetU8(wr::kBackgroundRemoval, 255);
	if (auto f = Current(doc, stream, u"ImageFilters"); f && (*f == u"Blur" || *f == u"Sharpen")) {
		XmlNode m = doc.Descendant(stream, u"FilterMask");
		auto mask = m ? Whole(doc.CurrentValue(m)) : std::nullopt;
		r.SetU8(*f == u"Blur" ? wr::kBlurMask : wr::kSharpenMask,
			static_cast<uint8_t>(std::clamp<int64_t>(mask.value_or(0), 0, 255)));
	}

	// 13 (needed by 11). Compression; JPEG only exists for gray and colour.
	const bool jpeg = (color || mode == kModeGray) && on(stream, u"JPEGTransfer");
	if (jpeg) {
		XmlNode c = doc.Descendant(stream, u"CompressionRatio");
		auto ratio = c ? Whole(doc.CurrentValue(c)) : std::nullopt;
		if (!ratio)
			return fail("ConvertXmlToSettings failed to find current CompressionRatio value");
		r.SetU8(wr::kJpegQuality, static_cast<uint8_t>(JpegQualityFromRatio(
						  static_cast<int>(std::clamp<int64_t>(*ratio, -1, 101)),
						  m_model.jpegQualityMin, m_model.jpegQualityMax)));
		r.SetU8(wr::kCompression, 2);
		if (!color) {
			r.SetU8(wr::kJpegSubsampling, 4);
		} else {
			auto sub = Current(doc, stream, u"CompressionSubSamping");
			r.SetU8(wr::kJpegSubsampling, sub && *sub == u"1" ? 3 : sub && *sub == u"2" ? 2 : 1);
		}
	}

	// 10. Frame.
	XmlNode frame = doc.Child(stream, u"Frame");
	if (!frame)
		return fail("ConvertXmlToSettings cannot find Frame");
	bool overscan = false;
	auto part = [&](std::u16string_view name, const char *msg, int64_t &v) {
		XmlNode p = doc.Child(frame, name);
		auto n = p ? Whole(doc.Text(p)) : std::nullopt;
		if (!n) {
			M71K_LOG_ERROR("%s", msg);
			return false;
		}
		auto os = doc.Attr(p, u"OverScan");
		overscan |= os && (*os == u"On" || *os == u"Auto");
		v = std::clamp<int64_t>(*n, 0, 10000000);
		return true;
	};
	int64_t left, width, top, length;
	if (!part(u"Left", "ConvertXmlToSettings cannot find Frame.Left", left) ||
	    !part(u"Width", "ConvertXmlToSettings cannot find Frame.Width", width) ||
	    !part(u"Top", "ConvertXmlToSettings cannot find Frame.Top", top) ||
	    !part(u"Length", "ConvertXmlToSettings cannot find Frame.Length", length))
		return false;
	out.overscanTop = overscan ? m_model.overscanTopExtra : 0;
	out.overscanBottom = overscan ? m_model.overscanBottomExtra : 0;
	if (overscan) {
		const int64_t margin = m_model.overscanMargin;
		if (left - margin < 0) {
			width += margin + left;
			left = 0;
		} else {
			width += 2 * margin;
			left -= margin;
		}
	}
	const int64_t maxWidth = in.maxWidth300 ? int64_t(in.maxWidth300) * 10 / 3 : m_docMaxWidth;
	const int64_t maxWidth1200 = in.maxWidth300 ? int64_t(in.maxWidth300) * 4 : maxWidth * 12 / 10;
	if (width > maxWidth) {
		width = maxWidth;
		left = 0;
	}
	int64_t left1200 = left * 12 / 10;
	const int64_t top1200 = top * 12 / 10;
	const int64_t width1200 = width * 12 / 10;
	if (feeder && left == 0)
		left1200 = std::max<int64_t>(0, (maxWidth1200 - width1200) / 2);
	if (overscan) {
		if (feeder)
			length += out.overscanTop + out.overscanBottom;
		else if (flatbed)
			length = std::min<int64_t>(length + 2 * m_model.overscanMargin, m_model.maxLength);
	}

	// 11. Line geometry.
	const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(*res) / 1000;
	r.SetBytesPerLine(BytesPerLine(pixels, mode));
	uint64_t lines = static_cast<uint64_t>(length) * static_cast<uint64_t>(*res) / 1000;
	const uint64_t pageLines = lines;
	if (in.duplex)
		lines *= 2;
	const uint64_t multiple = std::max<uint32_t>(
		1, jpeg ? (in.duplex ? m_geometry.jpegLinesDuplex : m_geometry.jpegLinesSimplex) : 1);
	lines = (lines + multiple - 1) / multiple * multiple;
	r.SetNumberOfLines(static_cast<uint32_t>(std::min<uint64_t>(lines, 0xFFFFFF)));
	r.SetU32(wr::kLeft, static_cast<uint32_t>(left1200));
	r.SetU32(wr::kTop, static_cast<uint32_t>(top1200));
	r.SetU32(wr::kWidth, static_cast<uint32_t>(width1200));
	const int64_t length1200 =
		in.duplex ? static_cast<int64_t>(lines / 2 * 1200 / static_cast<uint64_t>(*res)) : length * 12 / 10;
	r.SetU32(wr::kLength, static_cast<uint32_t>(length1200));

	// 12. Gamma tables and matrix.
	XmlNode eightBit = doc.ChildPath(doc.Descendant(stream, u"Gamma"), u"EightBit");
	auto table = [&](std::u16string_view ch, GammaTable &t, const char *name) {
		XmlNode n = eightBit ? doc.Child(eightBit, ch) : nullptr;
		if (!n) {
			M71K_LOG_ERROR("ConvertXmlToSettings cannot find %s gamma table", name);
			return false;
		}
		if (ParseGamma(doc.Text(n), t.data()) != ParseStatus::Ok) {
			M71K_LOG_ERROR("ConvertXmlToSettings failed to parse %s gamma table", name);
			return false;
		}
		return true;
	};
	if (color) {
		if (!table(u"Red", out.red, "red") || !table(u"Green", out.green, "green") ||
		    !table(u"Blue", out.blue, "blue"))
			return false;
	} else {
		if (!table(u"Gray", out.red, "gray"))
			return false;
		out.green = out.blue = out.red;
	}
	XmlNode matrix = doc.Child(doc.Descendant(stream, u"Matrix"), u"TwelveBitMatrix");
	if (!matrix)
		return fail("ConvertXmlToSettings failed to find 3x3 matrix");
	if (ParseMatrix(doc.Text(matrix), out.matrix.data()) != ParseStatus::Ok)
		return fail("ConvertXmlToSettings failed to parse 3x3 matrix");

	// 14. Length detection.
	uint32_t pageLength = static_cast<uint32_t>(std::min<uint64_t>(pageLines, 0xFFFFFFFF));
	if ((!lengthDetection && feeder) || overscan)
		pageLength = 0;
	else if (jpeg)
		r.SetU8(wr::kCompression, 3);
	else
		r.SetU8(wr::kLengthDetection, 1);
	r.SetU32(wr::kPageLengthLines, pageLength);

	// 15. Invert.
	auto invert = Current(doc, stream, u"Invert");
	if (!invert)
		return fail("ConvertXmlToSettings failed to find current Invert value");
	r.SetU8(wr::kInvert, static_cast<uint8_t>(3 | (*invert == u"On" && lineArt ? 0x80 : 0)));

	// 16-18. Brightness, contrast and gamma go into the gamma tables.
	auto channelValue = [&](std::u16string_view name, std::u16string_view channel) -> std::optional<double> {
		for (const XmlNode &n : doc.Descendants(stream, name)) {
			if (channel.empty() || doc.AttrIs(n, u"DependsOnValue", channel))
				return Real(doc.CurrentValue(n));
		}
		return std::nullopt;
	};
	ToneCurve curves[3];
	const bool perChannel = color && doc.Descendant(stream, u"RGBChannel");
	static const char16_t *const kChannels[] = { u"Red", u"Green", u"Blue" };
	auto mainB = channelValue(u"Brightness", perChannel ? u"Main" : u"");
	auto mainC = channelValue(u"Contrast", perChannel ? u"Main" : u"");
	auto mainG = channelValue(u"GammaCorrection", perChannel ? u"Main" : u"");
	if (!mainB)
		return fail("ConvertXmlToSettings failed to find current Brightness value");
	if (!mainC)
		return fail("ConvertXmlToSettings failed to find current Contrast value");
	if (!mainG)
		return fail("ConvertXmlToSettings failed to find current Gamma value");
	for (int i = 0; i < 3; i++) {
		double b = *mainB, c = *mainC, g = *mainG;
		if (perChannel) {
			auto cb = channelValue(u"Brightness", kChannels[i]);
			auto cc = channelValue(u"Contrast", kChannels[i]);
			auto cg = channelValue(u"GammaCorrection", kChannels[i]);
			if (!cb)
				return fail("ConvertXmlToSettings failed to find current Brightness value");
			if (!cc)
				return fail("ConvertXmlToSettings failed to find current Contrast value");
			if (!cg)
				return fail("ConvertXmlToSettings failed to find current Gamma value");
			b = std::clamp(b - 128 + *cb, 0.0, 255.0);
			c = std::clamp(c - 128 + *cc, 0.0, 255.0);
			g = g * *cg;
		}
		curves[i].brightness = static_cast<int>(std::clamp(b, 0.0, 255.0));
		curves[i].contrast = static_cast<int>(std::clamp(c, 0.0, 255.0));
		curves[i].gamma = g;
	}
	XmlNode wl = doc.Descendant(stream, u"WhiteLevel");
	XmlNode bl = doc.Descendant(stream, u"BlackLevel");
	const int white = static_cast<int>(
		std::clamp<int64_t>((wl ? Whole(doc.CurrentValue(wl)) : std::nullopt).value_or(255), 0, 255));
	const int black = static_cast<int>(
		std::clamp<int64_t>((bl ? Whole(doc.CurrentValue(bl)) : std::nullopt).value_or(0), 0, 255));
	GammaTable *tables[3] = { &out.red, &out.green, &out.blue };
	for (int i = 0; i < 3; i++) {
		curves[i].whiteLevel = white;
		curves[i].blackLevel = black;
		ApplyToneCurve(*tables[i], curves[i]);
	}

	// 19. Exposure, highlight and shadow.
	auto rangeIn = [&](const XmlNode &scope, std::u16string_view path) -> std::optional<int64_t> {
		XmlNode n = doc.ChildPath(scope, path);
		return n ? Whole(doc.Text(n)) : std::nullopt;
	};
	XmlNode exposure = doc.Descendant(stream, u"Exposure");
	static const struct {
		const char16_t *path;
		size_t offset;
		const char *msg;
	} kExposure[] = {
		{ u"Red/Range/Value", wr::kExposureRed,
		  "ConvertXmlToSettings failed to find current Exposure Red value" },
		{ u"Green/Range/Value", wr::kExposureGreen,
		  "ConvertXmlToSettings failed to find current Exposure Green value" },
		{ u"Blue/Range/Value", wr::kExposureBlue,
		  "ConvertXmlToSettings failed to find current Exposure Blue value" },
	};
	for (const auto &e : kExposure) {
		auto v = exposure ? rangeIn(exposure, e.path) : std::nullopt;
		if (!v)
			return fail(e.msg);
		r.SetU16(e.offset, static_cast<uint16_t>(std::clamp<int64_t>(*v, 0, 65535)));
	}
	XmlNode hl = doc.Descendant(stream, u"Highlight");
	auto highlight = hl ? Whole(doc.CurrentValue(hl)) : std::nullopt;
	if (!highlight)
		return fail("ConvertXmlToSettings failed to find current Highlight value");
	XmlNode sh = doc.Descendant(stream, u"Shadow");
	auto shadow = sh ? Whole(doc.CurrentValue(sh)) : std::nullopt;
	if (!shadow)
		return fail("ConvertXmlToSettings failed to find current Shadow value");
	r.SetU8(wr::kHighlight, static_cast<uint8_t>(std::clamp<int64_t>(*highlight, 0, 255)));
	r.SetU8(wr::kShadow, static_cast<uint8_t>(std::clamp<int64_t>(*shadow, 0, 255)));

	// 20. Line art: threshold and bit-depth reduction.
	if (lineArt) {
		XmlNode th = doc.Descendant(stream, u"Threshold");
		auto t = th ? Whole(doc.CurrentValue(th)) : std::nullopt;
		if (!t)
			return fail("ConvertXmlToSettings failed to find current Threshold value");
		r.SetU8(wr::kThreshold, static_cast<uint8_t>(std::clamp<int64_t>(*t == 0 ? 1 : *t, 1, 255)));
		auto red = Current(doc, stream, u"BitDepthReductions");
		if (!red)
			return fail("ConvertXmlToSettings failed to find current Bitdepth reduction value");
		if (*red == u"ErrorDiffusion" || *red == u"Halftone" || *red == u"Bayer") {
			mode = kModeHalftone;
			r.SetU16(wr::kHalftonePattern, *red == u"ErrorDiffusion" ? 0 : *red == u"Halftone" ? 1 : 2);
		} else if (*red != u"Threshold") {
			return fail("ConvertXmlToSettings failed because of unsupported Bitdepth reduction");
		}
	}
	r.SetU8(wr::kImageMode, mode);

	// 21. Filter byte: source kind, colour, and the dropped channel.
	auto filter = Current(doc, stream, u"Filters");
	if (!filter)
		return fail("ConvertXmlToSettings failed to find current Filter value");
	uint8_t fb = flatbed ? 0x40 : 0xC0;
	if (color)
		fb |= 0x20;
	else
		fb += *filter == u"Red" ? 8 : *filter == u"Green" ? 16 : *filter == u"Blue" ? 24 : 48;
	r.SetU8(wr::kFilter, fb);

	r.SetU8(wr::kSourceFlags, sourceFlags);
	r.SetU8(wr::kDoubleFeedFlags, dfFlags);
	r.SetU8(wr::kPaperOptions, paperOptions);
	r.SetU32(wr::kPaperFlags, paperFlags);
	return true;
}

bool CScannerSettings_AV::ApplyNvData(SettingsDoc &doc)
{
	XmlNode root = doc.Root();
	if (!root)
		return false;
	bool ok = true;

	m_dfd3Buttons = false;
	for (const XmlNode &it : doc.Descendants(root, u"Item")) {
		if (doc.AttrIs(it, u"SubType", u"DFD3Button")) {
			m_dfd3Buttons = true;
			break;
		}
	}

	InquiryBlock inquiry {};
	NvramRecord nvram {};
	const bool have = hwcache::Load(inquiry, nvram);
	const NvramFields f = have ? DecodeNvram(nvram) : NvramFields {};

	auto setOrCreate = [&](const XmlNode &parent, std::u16string_view name, std::u16string_view text) {
		XmlNode n = doc.Child(parent, name);
		return n ? doc.SetText(n, text) : static_cast<bool>(doc.AppendChild(parent, name, text));
	};

	for (const XmlNode &hw : doc.Descendants(root, u"HardwareSettings")) {
		// Power time-outs: the driver's limits and current values.
		struct {
			const char16_t *name;
			uint16_t min, max, def, value;
			const char *msg;
		} const timeouts[] = {
			{ u"SleepTimeout", m_powerLimits.sleepMin, m_powerLimits.sleepMax, m_powerLimits.sleepDefault,
			  m_timeouts.sleep, "ApplyNvData failed to set PowerSavingTime = %d" },
			{ u"OffTimeout", m_powerLimits.offMin, m_powerLimits.offMax, m_powerLimits.offDefault,
			  m_timeouts.off, "ApplyNvData failed to set PowerOffTime = %d" },
			{ u"ERPTimeout", m_powerLimits.erpMin, m_powerLimits.erpMax, m_powerLimits.erpDefault,
			  m_timeouts.erp, "ApplyNvData failed to set ERPTime = %d" },
		};
		for (const auto &t : timeouts) {
			XmlNode v = doc.ChildPath(hw, std::u16string(t.name) + u"/Range/Value");
			if (!v)
				continue;
			bool good = true;
			if (m_powerLimits.set) {
				good = doc.SetAttr(v, u"Minimum", Dec(t.min)) &&
				       doc.SetAttr(v, u"Maximum", Dec(t.max)) && doc.SetAttr(v, u"Default", Dec(t.def));
			}
			// The text stays inside the range the document states,
			// whatever the scanner held.
			const int64_t mn = Whole(doc.Attr(v, u"Minimum")).value_or(t.value);
			const int64_t mx = Whole(doc.Attr(v, u"Maximum")).value_or(t.value);
			const int64_t value = mn <= mx ? std::clamp<int64_t>(t.value, mn, mx) : t.value;
			if (!good || !doc.SetText(v, Dec(value))) {
				M71K_LOG_ERROR(t.msg, t.value);
				ok = false;
			}
		}

		if (have) {
			const struct {
				const char16_t *name;
				uint64_t value;
				const char *msg;
			} counters[] = {
				{ u"PadScanCount", f.padScanCount, "ApplyNvData failed to set PadScanCount = %llu" },
				{ u"SeparationRollerScanCount", f.padScanCount,
				  "ApplyNvData failed to set SeparationRollerScanCount = %llu" },
				{ u"RollerScanCount", f.rollerCount, "ApplyNvData failed to set RollerCount = %llu" },
				{ u"ADFCount", uint64_t(f.adfSingleCount) + f.adfDuplexCount,
				  "ApplyNvData failed to set ADFSingleModeScanCount = %llu" },
				{ u"ADFSimplexCount", f.adfSingleCount,
				  "ApplyNvData failed to set ADFSingleModeScanCount = %llu" },
				{ u"ADFDuplexCount", f.adfDuplexCount,
				  "ApplyNvData failed to set ADFDuplexModeScanCount = %llu" },
				{ u"ADFMultifeedCount", f.multifeedCount,
				  "ApplyNvData failed to set MultifeedCount = %llu" },
				{ u"ADFJamCount", f.jamCount, "ApplyNvData failed to set JamCount = %llu" },
				{ u"FlatbedScanCount", f.flatbedCount,
				  "ApplyNvData failed to set FlatbedScanCount = %llu" },
			};
			for (const auto &c : counters) {
				XmlNode n = doc.Child(hw, c.name);
				if (n && !doc.SetText(n, Dec(static_cast<int64_t>(c.value)))) {
					M71K_LOG_ERROR(c.msg, static_cast<unsigned long long>(c.value));
					ok = false;
				}
			}
		}

		// Identity. Model and vendor identifiers name the USB product and
		// vendor, as four hexadecimal digits like everywhere else they
		// are shown.
		if (!setOrCreate(hw, u"ProductName", m_model.productName) ||
		    !setOrCreate(hw, u"VendorName", m_model.vendorName)) {
			M71K_LOG_ERROR("ApplyNvData failed to set ProductName");
			ok = false;
		}
		if (!setOrCreate(hw, u"ModelID", Hex4(m_model.usbProductId))) {
			M71K_LOG_ERROR("ApplyNvData failed to set ProductID = %s",
				       U8(Hex4(m_model.usbProductId)).c_str());
			ok = false;
		}
		if (!setOrCreate(hw, u"VendorID", Hex4(m_model.usbVendorId))) {
			M71K_LOG_ERROR("ApplyNvData failed to set VendorID = %i", m_model.usbVendorId);
			ok = false;
		}
		if (!setOrCreate(hw, u"ScannerModel", m_model.modelName)) {
			M71K_LOG_ERROR("ApplyNvData failed to set ModelName = %s", U8(m_model.modelName).c_str());
			ok = false;
		}
		if (have) {
			const std::u16string serial = ToUtf16Lossy(f.serial);
			if (!setOrCreate(hw, u"SerialNumber", serial)) {
				M71K_LOG_ERROR("ApplyNvData failed to set SerialNumber = %s", f.serial.c_str());
				ok = false;
			}
			const uint8_t *rev = inquiry.data() + inq::kProductRevision;
			M71K_LOG_INFO("ApplyNvData kFIRMWARE_VERSION %X ",
				      unsigned(rev[0]) << 24 | unsigned(rev[1]) << 16 | unsigned(rev[2]) << 8 | rev[3]);
			if (!setOrCreate(hw, u"FirmwareVersion",
					 ToUtf16Lossy(DeviceText(rev, inq::kProductRevisionSize)))) {
				M71K_LOG_ERROR("ApplyNvData failed to set FirmwareVersion");
				ok = false;
			}
		}
		if (!setOrCreate(hw, u"DriverVersion", m_driverVersion) ||
		    !setOrCreate(hw, u"TWAINDSVersion", m_twainVersion)) {
			M71K_LOG_ERROR("ApplyNvData failed to set DriverVersion");
			ok = false;
		}
		if (have) {
			auto date = [](unsigned y, unsigned m, unsigned d) {
				char buf[32];
				std::snprintf(buf, sizeof(buf), "%4.4u %2.2u %2.2u", y, m, d);
				return ToUtf16Lossy(buf);
			};
			if (!setOrCreate(hw, u"DateOfManufacture", date(f.bornYear, f.bornMonth, f.bornDay)) ||
			    !setOrCreate(hw, u"DateOfFirstScan",
					 date(f.firstScanYear, f.firstScanMonth, f.firstScanDay))) {
				M71K_LOG_ERROR("ApplyNvData failed to set DateOfManufacture");
				ok = false;
			}
		}
		if (XmlNode d = doc.Child(hw, u"DefaultFirmwareVersion"))
			m_defaultFirmwareVersion = doc.Text(d);
		if (!setOrCreate(hw, u"CanUpdateFirmware", m_canUpdateFirmware ? u"1" : u"0")) {
			M71K_LOG_ERROR("ApplyNvData failed to set CanUpdateFirmware");
			ok = false;
		}
	}

	// Features the installation does not offer leave the document.
	auto removeAll = [&](std::u16string_view name) {
		for (const XmlNode &n : doc.Descendants(root, name))
			doc.Remove(n);
	};
	if (!m_hwip.acd)
		removeAll(u"AutoColor");
	if (!m_hwip.bpd)
		removeAll(u"DiscardBlankPages");
	if (!m_hwip.bpdMode2)
		removeAll(u"TransferBlankPages");
	if (!m_hwip.cropDeskew) {
		removeAll(u"AutoCrop");
		removeAll(u"Straighten");
		std::vector<XmlNode> all;
		AllElements(doc, root, all);
		for (const XmlNode &n : all) {
			if (doc.AttrIs(n, u"OverScan", u"On") || doc.AttrIs(n, u"OverScan", u"Auto"))
				doc.RemoveAttr(n, u"OverScan");
		}
	}
	if (!m_hwip.despeckle)
		removeAll(u"Despeckle");
	if (!m_hwip.ie)
		removeAll(u"ImageEmphasis");
	if (!m_hwip.rb)
		removeAll(u"BackgroundRemoval");
	if (!m_hwip.sb)
		removeAll(u"SmoothBackground");
	if (!m_hwip.wfp)
		removeAll(u"WhiteFromPaper");
	if (!m_hwip.textBrightness)
		removeAll(u"AutoSeparationCharBrightness");
	if (!m_hwip.textEnhancement)
		removeAll(u"TextEnhanced");
	if (!m_hwip.autobrightness)
		removeAll(u"AutoBrightness");
	if (!m_hwip.moire)
		removeAll(u"Blur");
	if (!m_hwip.rotate) {
		removeAll(u"Rotations");
		removeAll(u"AlternateSides");
	}

	// Choices restricted to one value.
	auto restrict = [&](std::u16string_view name, std::u16string_view keep) {
		for (const XmlNode &s : doc.Descendants(root, name)) {
			XmlNode e = doc.Child(s, u"Enum");
			if (!e)
				continue;
			for (const XmlNode &v : doc.Children(e)) {
				if (doc.Name(v) != u"Value")
					continue;
				if (doc.Text(v) == keep) {
					doc.SetAttr(v, u"IsCurrent", u"true");
					doc.SetAttr(v, u"IsDefault", u"true");
				} else {
					doc.Remove(v);
				}
			}
		}
	};
	if (!m_hwip.bdr)
		restrict(u"BitDepthReductions", u"Threshold");
	if (!m_hwip.filter)
		restrict(u"ImageFilters", u"None");
	if (!m_hwip.colorDropout)
		restrict(u"Filters", u"None");
	return ok;
}

} // namespace m71k::settings
