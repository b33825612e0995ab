/*
 * Turns the driver's XML settings document into window records for the scanner and, in the other
 * direction, writes the scanner's hardware facts into a settings document. Init reads the feature
 * flags from HWProps.ini, keeps the time-outs and versions, and stores the inquiry and NVRAM
 * blocks in hwcache. ConvertXmlToSettings finds the selected DocumentSource and up to two
 * ImageSource items and runs ConvertXmlToSettingsForSource on each. That method passes one
 * SourceConversion through a fixed chain of Convert steps and stores the result in m_scan only
 * when every step succeeded. ApplyNvData fills each HardwareSettings element from the cache and
 * then removes or restricts the features the flags do not offer. When the cache holds no data,
 * conversion falls back to m_docMaxWidth and ApplyNvData skips the counters, serial number and
 * dates.
 */
#include "lld/settings/scanner_settings_av.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "common/diag/functrace.h"
#include "common/platform/ini.h"
#include "common/platform/paths.h"
#include "common/platform/utf.h"
#include "lld/settings/setting_rules.h"
#include "lld/settings/settings_doc.h"

namespace m71k::settings {

using diag::U8;

namespace {

// The parsed value is divided by 1000000 and rounded toward negative infinity rather than toward
// zero: 2500000 gives 2, while -1500000 gives -1 after the division and then -2 because the
// remainder is negative. Absent or unparsable text gives nullopt.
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

// Same parsing as Whole but keeps the fraction: a parsed value of 1250000 gives 1.25.
std::optional<double> Real(const std::optional<std::u16string> &text)
{
	if (!text)
		return std::nullopt;
	auto v = ParseMillionths(*text);
	if (!v)
		return std::nullopt;
	return static_cast<double>(*v) / 1e6;
}

// The precision zero-pads to four upper-case hexadecimal digits, so 0x1A gives "001A". A uint16_t
// never needs more than four digits, so the first four characters of buf are the whole text.
std::u16string Hex4(uint16_t v)
{
	char buf[8];
	std::snprintf(buf, sizeof(buf), "%.4X", v);
	return std::u16string(buf, buf + 4);
}

// The first descendant of scope with that name and its current value.
std::optional<std::u16string> Current(SettingsDoc &doc, const XmlNode &scope, std::u16string_view name)
{
	// A missing setting and a setting without a current value both give nullopt.
	XmlNode n = doc.Descendant(scope, name);
	return n ? CurrentValue(doc, n) : std::nullopt;
}

// The first item below scope with Name="name" and IsSet="true".
XmlNode SelectedItem(SettingsDoc &doc, const XmlNode &scope, std::u16string_view name)
{
	// Searches all descendants, so a nested Item can be returned; a null node comes back when no
	// Item is both named and set.
	for (const XmlNode &it : doc.Descendants(scope, u"Item")) {
		if (doc.AttrIs(it, u"Name", name) && doc.AttrIs(it, u"IsSet", u"true"))
			return it;
	}
	return nullptr;
}

// Collects root and every element below it in document order. The children are pushed in reverse
// so the first child is popped next, which gives a pre-order walk without recursion.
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

// Whether the document offers the three double-feed decision buttons.
bool HasDfd3ButtonItem(SettingsDoc &doc, const XmlNode &root)
{
	// true as soon as any Item below root has that SubType, whatever its other attributes.
	for (const XmlNode &it : doc.Descendants(root, u"Item")) {
		if (doc.AttrIs(it, u"SubType", u"DFD3Button"))
			return true;
	}
	return false;
}

// Sets the text of parent's child name, creating the child when it is missing.
bool SetOrCreate(SettingsDoc &doc, const XmlNode &parent, std::u16string_view name, std::u16string_view text)
{
	// An existing child keeps its place and gets the new text, while a missing one is appended.
	// Returns false when either write fails.
	XmlNode n = doc.Child(parent, name);
	return n ? doc.SetText(n, text) : static_cast<bool>(doc.AppendChild(parent, name, text));
}

// Features the installation does not offer leave the document.
void RemoveFeaturesNotOffered(SettingsDoc &doc, const XmlNode &root, const HwipFlags &hwip)
{
	// Removes every descendant of root with that name; nothing happens when there is none.
	auto removeAll = [&](std::u16string_view name) {
		for (const XmlNode &n : doc.Descendants(root, name))
			doc.Remove(n);
	};
	if (!hwip.acd)
		removeAll(u"AutoColor");
	if (!hwip.bpd)
		removeAll(u"DiscardBlankPages");
	if (!hwip.bpdMode2)
		removeAll(u"TransferBlankPages");
	// Without crop and deskew, the OverScan attribute is dropped from any element where it is On
	// or Auto, while a value of Off stays. The elements are collected first, so the attributes are
	// removed from a fixed list and not during the walk.
	if (!hwip.cropDeskew) {
		removeAll(u"AutoCrop");
		removeAll(u"Straighten");
		std::vector<XmlNode> all;
		AllElements(doc, root, all);
		for (const XmlNode &n : all) {
			if (doc.AttrIs(n, u"OverScan", u"On") || doc.AttrIs(n, u"OverScan", u"Auto"))
				doc.RemoveAttr(n, u"OverScan");
		}
	}
	if (!hwip.despeckle)
		removeAll(u"Despeckle");
	if (!hwip.ie)
		removeAll(u"ImageEmphasis");
	if (!hwip.rb)
		removeAll(u"BackgroundRemoval");
	if (!hwip.sb)
		removeAll(u"SmoothBackground");
	if (!hwip.wfp)
		removeAll(u"WhiteFromPaper");
	if (!hwip.textBrightness)
		removeAll(u"AutoSeparationCharBrightness");
	if (!hwip.textEnhancement)
		removeAll(u"TextEnhanced");
	if (!hwip.autobrightness)
		removeAll(u"AutoBrightness");
	if (!hwip.moire)
		removeAll(u"Blur");
	if (!hwip.rotate) {
		removeAll(u"Rotations");
		removeAll(u"AlternateSides");
	}
}

// Choices the installation does not offer are restricted to the one value
// that needs no hardware processing.
void RestrictChoicesNotOffered(SettingsDoc &doc, const XmlNode &root, const HwipFlags &hwip)
{
	// For each setting of that name that has an Enum child, the Value whose text equals keep
	// becomes current and default, and every other Value is removed. When no Value has that text,
	// the Enum is left without any Value. Settings without an Enum are skipped.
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
	if (!hwip.bdr)
		restrict(u"BitDepthReductions", u"Threshold");
	if (!hwip.filter)
		restrict(u"ImageFilters", u"None");
	if (!hwip.colorDropout)
		restrict(u"Filters", u"None");
}

} // namespace

// Each flag comes from the TWAIN section of HWProps.ini in the configuration directory. A missing
// key counts as 1, so a feature is offered unless its key is present and zero; any non-zero value
// turns it on.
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

// ok is bound to the trace before any work and becomes 1 only on the success path, so every early
// return is traced as a failure.
bool CScannerSettings_AV::Init(const InquiryBlock &inquiry, const NvramRecord &nvram, std::u16string_view driverVersion,
			       std::u16string_view twainVersion)
{
	int32_t ok = 0;
	diag::CFuncTraceHolder trace;
	if (trace.Open("CScannerSettings_AV::Init", *this))
		trace->BindResult(ok);
	const NvramFields f = DecodeNvram(nvram);
	M71K_LOG_DATA_INFO("VelantInq.ProductQualifier = 0x%X,  VelantNVMData.BornDay = %d", inquiry[inq::kDeviceType],
			   f.bornDay);
	m_hwip = ReadHwipFlags();
	// An empty version leaves the value already held.
	if (!driverVersion.empty())
		m_driverVersion = driverVersion;
	if (!twainVersion.empty())
		m_twainVersion = twainVersion;
	m_timeouts = { f.powerSavingTime, f.powerOffTime, f.erpTime };
	// The hardware blocks are stored before Reset runs, and the cache is marked initialized only
	// after Reset succeeded.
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
	// Rejects null pointers and blocks shorter than the fixed sizes. Longer blocks are accepted,
	// and only their first kInquirySize and kNvramSize bytes are copied.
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

// Rounds the pixel count up to the model's alignment for the mode, with an alignment of 0 counting
// as 1. Colour then takes three bytes per pixel, gray one, and every other mode one bit, rounded
// up to whole bytes. Example: 1001 pixels with an alignment of 8 become 1008, which gives 3024
// bytes in colour and 126 in line art. The result is capped at 0xFFFFFF.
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

// Only one of the two inputs is used: a null document means ConvertImpl parses the text.
bool CScannerSettings_AV::ConvertXmlToSettings(std::u16string_view currentSettings)
{
	return Convert(nullptr, currentSettings);
}

bool CScannerSettings_AV::ConvertXmlToSettings(SettingsDoc &current)
{
	return Convert(&current, {});
}

// Wraps ConvertImpl in a function trace that records its result.
bool CScannerSettings_AV::Convert(SettingsDoc *parsed, std::u16string_view text)
{
	int32_t ok = 0;
	diag::CFuncTraceHolder trace;
	if (trace.Open("CScannerSettings_AV::ConvertXmlToSettings", *this))
		trace->BindResult(ok);
	ok = ConvertImpl(parsed, text);
	return ok != 0;
}

bool CScannerSettings_AV::ConvertImpl(SettingsDoc *parsed, std::u16string_view text)
{
	SettingsDoc fromText;
	// fromText is parsed only when no document was given; with a document the text is ignored.
	if (!parsed && !fromText.Parse(text)) {
		M71K_LOG_ERROR("ConvertXmlToSettings failed to parse strCurrentSettings");
		return false;
	}
	SettingsDoc &doc = parsed ? *parsed : fromText;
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
	// Every set ImageSource below the selected DocumentSource is collected in document order.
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
	// Without cached hardware data the width from inquiry is 0, and ConvertFrame then uses
	// m_docMaxWidth instead.
	const uint32_t maxWidth300 = hwcache::Load(inquiry, nvram) ? InquiryMaxWidth300(inquiry) : 0;

	ScanParameters sp;
	// At most two image sources are converted, and a second one makes both duplex; further sources
	// are ignored.
	sp.count = images.size() >= 2 ? 2 : 1;
	sp.flatbed = *type == u"Flatbed";
	// Each source gets the same document, DocumentSource and width limit; only the image source
	// differs. A source without an ID fails the whole conversion, whichever position it has.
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
	// m_scan is replaced only after every source was converted, so any failure above leaves the
	// previous scan parameters in place.
	m_scan = std::move(sp);
	return true;
}

// What the conversion of one image source has decided so far. Each step
// reads its part of the settings, writes its bytes of the window record and
// leaves here what a later step needs.
struct CScannerSettings_AV::SourceConversion {
	SourceConversion(const SourceInput &in, SourceParameters &o)
	    : doc(in.doc), docSource(in.docSource), imageSource(in.imageSource), duplex(in.duplex),
	      maxWidth300(in.maxWidth300), out(o), record(o.record)
	{
	}

	SettingsDoc &doc;
	const XmlNode &docSource;
	const XmlNode &imageSource;
	const bool duplex;
	const uint32_t maxWidth300;
	SourceParameters &out;
	WindowRecord &record;

	// The kind of document source.
	bool flatbed = false;
	bool feeder = false;

	// Flag bytes several steps contribute to; written at the end.
	uint8_t sourceFlags = 0;
	// The DFD step sets these bits and the paper step can clear one again, so the order of those
	// two steps matters.
	uint8_t doubleFeedFlags = 0;
	uint8_t paperOptions = 0;
	uint32_t paperFlags = 0;
	// Stays true unless a feeder's LengthDetection is Off.
	bool lengthDetection = true;

	// What the image source asks the scanner to crop and straighten.
	bool autoCrop = false;
	bool straighten = false;

	// The selected stream.
	XmlNode stream;
	// Starts as line art; ConvertLineArt can change it to halftone later.
	uint8_t mode = kModeLineArt;
	bool color = false;
	bool lineArt = false;
	int64_t resolution = 0; // dots per inch
	bool jpeg = false;

	// The frame in 1/1000 inch after overscan and the width limit, and
	// where it lies on the scanner in 1/1200 inch.
	bool overscan = false;
	int64_t width = 0, length = 0;
	int64_t left1200 = 0, top1200 = 0, width1200 = 0;
	// Lines of one side before duplex and JPEG rounding.
	uint64_t pageLines = 0;

	// Whether the first setting of that name below scope is "On".
	bool On(const XmlNode &scope, std::u16string_view name) const
	{
		// A missing setting and any value other than On both count as off.
		auto v = Current(doc, scope, name);
		return v && *v == u"On";
	}
};

// Logs the message and returns false, so that a step can end with return Failed(...).
bool CScannerSettings_AV::Failed(const char *message)
{
	M71K_LOG_ERROR("%s", message);
	return false;
}

// The record is cleared first, so every byte that no step writes is zero. The steps run in a fixed
// order: paper handling clears a bit the DFD step set, line geometry needs the JPEG decision and
// the frame, length detection may overwrite the compression byte and needs pageLines, and the tone
// curves rework the gamma tables parsed just before them. The first failing step stops the
// conversion and leaves the record partly written.
bool CScannerSettings_AV::ConvertXmlToSettingsForSource(SourceInput &in, SourceParameters &out)
{
	out.record.Clear();
	SourceConversion c(in, out);
	const std::u16string dsType = c.doc.Attr(c.docSource, u"Type").value_or(u"");
	c.flatbed = dsType == u"Flatbed";
	// Any other type leaves both flags false, so neither the feeder rules nor the flatbed rules
	// apply.
	c.feeder = dsType == u"ADF" || dsType == u"Feeder";

	if (!ConvertOperatingMode(c) || !ConvertDoubleFeedDetection(c))
		return false;
	ConvertPaperHandling(c);
	ConvertSides(c);
	ConvertImageSourceOptions(c);
	if (!ConvertStreamAndImageMode(c) || !ConvertResolution(c))
		return false;
	ConvertScannerFilters(c);
	// Compression before the frame: the line count rounds to whole JPEG
	// blocks.
	if (!ConvertCompression(c) || !ConvertFrame(c))
		return false;
	ConvertLineGeometry(c);
	if (!ConvertGammaTablesAndMatrix(c))
		return false;
	ConvertLengthDetection(c);
	if (!ConvertInvert(c) || !ConvertToneCurves(c) || !ConvertExposure(c) || !ConvertLineArt(c) ||
	    !ConvertFilterByte(c))
		return false;

	// The flag bytes that several steps built are written last, after every step has contributed.
	WindowRecord &r = c.record;
	r.SetU8(wr::kSourceFlags, c.sourceFlags);
	r.SetU8(wr::kDoubleFeedFlags, c.doubleFeedFlags);
	r.SetU8(wr::kPaperOptions, c.paperOptions);
	r.SetU32(wr::kPaperFlags, c.paperFlags);
	return true;
}

bool CScannerSettings_AV::ConvertOperatingMode(SourceConversion &c)
{
	auto op = Current(c.doc, c.docSource, u"OperatingModes");
	if (!op)
		return Failed("ConvertXmlToSettings cannot find current Operation mode for main source");
	// Continuous sets mode 0 and the continuous source flag; every other value, including an
	// unknown one, selects mode 1.
	if (*op == u"Continuous") {
		c.record.SetU8(wr::kOperatingMode, 0);
		c.sourceFlags |= kSourceContinuous;
	} else {
		c.record.SetU8(wr::kOperatingMode, 1);
	}
	return true;
}

bool CScannerSettings_AV::ConvertDoubleFeedDetection(SourceConversion &c)
{
	SettingsDoc &doc = c.doc;
	XmlNode dfd;
	// Only the first Item with Type DFD counts. Without one, no DFD byte or flag is written and
	// the step succeeds.
	for (const XmlNode &it : doc.Descendants(c.docSource, u"Item")) {
		if (doc.AttrIs(it, u"Type", u"DFD")) {
			dfd = it;
			break;
		}
	}
	if (!dfd)
		return true;
	XmlNode sv = doc.ChildPath(dfd, u"Sensitivities/Range/Value");
	// A missing Range/Value means sensitivity 1, while a value that is present but does not parse
	// or lies outside 0..2 fails. The whole number then indexes kSensitivity.
	auto sens = sv ? Whole(doc.Text(sv)) : std::optional<int64_t>(1);
	if (!sens || *sens < 0 || *sens > 2)
		return Failed("ConvertXmlToSettings cannot find DFD sensitivity");
	static const uint8_t kSensitivity[] = { 128, 0, 127 };
	c.record.SetU8(wr::kDoubleFeedSensitivity, kSensitivity[*sens]);
	auto enabled = Current(doc, dfd, u"IsEnabled");
	if (!enabled)
		return Failed("ConvertXmlToSettings cannot find DFD state");
	if (*enabled == u"On")
		c.doubleFeedFlags |= kDfdUltrasonicOn;
	auto action = Current(doc, dfd, u"Action");
	if (!action)
		return Failed("ConvertXmlToSettings cannot find DFD action mode");
	// Stop adds no flag, StopAndContinue adds its own flag, and any other action sets
	// kSourceDfdActionNone on the source.
	if (*action == u"StopAndContinue")
		c.doubleFeedFlags |= kDfdStopAndContinue;
	else if (*action != u"Stop")
		c.sourceFlags |= kSourceDfdActionNone;
	// Three-sensor models switch each sensor on its own.
	static const char16_t *const kSensors[] = { u"DFDSensorLeft", u"DFDSensorCenter", u"DFDSensorRight" };
	for (size_t i = 0; i < 3; i++) {
		auto v = Current(doc, dfd, kSensors[i]);
		// individualSensors is OR-ed into the value already held in out, so it turns true once any
		// of the three settings exists, whatever its value. Each sensor byte is 1 only for On.
		c.out.individualSensors = c.out.individualSensors || v.has_value();
		c.out.ultrasonicSensors[i] = v && *v == u"On" ? 1 : 0;
	}
	return true;
}

void CScannerSettings_AV::ConvertPaperHandling(SourceConversion &c)
{
	const XmlNode &ds = c.docSource;
	// LengthDetection Off counts only on a feeder; on other sources detection stays on.
	if (auto v = Current(c.doc, ds, u"LengthDetection"); v && *v == u"Off" && c.feeder)
		c.lengthDetection = false;
	if (auto v = Current(c.doc, ds, u"PaperHandling"); v && *v == u"Fragile")
		c.record.SetU8(wr::kFragile, 0x40);
	// Long length clears the kDfdUltrasonicOn bit the DFD step may have set, which is why this
	// step runs after that one.
	if (c.On(ds, u"LongLengthEnabled")) {
		c.paperFlags |= kPaperLongLength;
		c.doubleFeedFlags &= static_cast<uint8_t>(~kDfdUltrasonicOn);
	}
	if (c.On(ds, u"CarrierSheetMode"))
		c.paperFlags |= kPaperCarrierSheet;
	if (c.On(ds, u"LongDocumentMode"))
		c.paperOptions |= 0x20;
	if (c.On(ds, u"Paperweight"))
		c.paperOptions |= 0x08;
	if (c.On(ds, u"CatchPageOnExit"))
		c.paperFlags |= kPaperCatchOnExit;
	if (c.On(ds, u"StopAfterPageLength"))
		c.paperFlags |= kPaperStopAfterLength;
	if (c.On(ds, u"DoNotRewindAfterStop"))
		c.paperFlags |= kPaperNoRewind;
}

void CScannerSettings_AV::ConvertSides(SourceConversion &c)
{
	// Duplex wins over a Back type; a single source of any other type sets neither flag.
	if (c.duplex)
		c.sourceFlags |= kSourceDuplex;
	else if (c.doc.AttrIs(c.imageSource, u"Type", u"Back"))
		c.sourceFlags |= kSourceBackOnly;
}

// Every lookup from here on stays inside the image source, so a back side
// with its own stream is converted with its own settings, not the front's.
void CScannerSettings_AV::ConvertImageSourceOptions(SourceConversion &c)
{
	SettingsDoc &doc = c.doc;
	const XmlNode &img = c.imageSource;
	WindowRecord &r = c.record;
	// The threshold is a percentage mapped to 1..255: 50 gives 50*255/100 = 127. A missing or
	// unparsable value gives 0 and is raised to 1, and values above 100 are capped at 255.
	if (c.On(img, u"DiscardBlankPages")) {
		XmlNode t = doc.Descendant(img, u"BlankPageThreshold");
		auto v = t ? Whole(CurrentValue(doc, t)) : std::nullopt;
		r.SetU8(wr::kBlankPageThreshold,
			static_cast<uint8_t>(std::clamp<int64_t>(v.value_or(0) * 255 / 100, 1, 255)));
	}
	// Only recorded here; ConvertResolution decides whether the scanner does them at the chosen
	// resolution.
	c.autoCrop = c.On(img, u"AutoCrop");
	c.straighten = c.On(img, u"Straighten");
	// Auto sets the automatic rotation byte, and 90, 180 and 270 set quarter turns 1 to 3. Any
	// other value, such as 0, leaves both bytes zero.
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
}

bool CScannerSettings_AV::ConvertStreamAndImageMode(SourceConversion &c)
{
	// Only the set Stream inside this image source is used, and every later step reads its
	// settings from it.
	c.stream = SelectedItem(c.doc, c.imageSource, u"Stream");
	if (!c.stream)
		return Failed("ConvertXmlToSettings cannot find current stream");
	auto bitDepth = c.doc.Attr(c.stream, u"BitDepth");
	if (!bitDepth)
		return Failed("ConvertXmlToSettings cannot find current bit depth");
	// BitDepth 24 is colour, 8 is gray, and any other value is treated as line art.
	c.mode = *bitDepth == u"24" ? kModeColor : *bitDepth == u"8" ? kModeGray : kModeLineArt;
	c.color = c.mode == kModeColor;
	c.lineArt = c.mode == kModeLineArt;
	WindowRecord &r = c.record;
	r.SetU8(wr::kBitsPerSample, c.lineArt ? 1 : 8);
	// A default threshold for every mode, which ConvertLineArt replaces for line art. Line art
	// gets a halftone pattern only if ConvertLineArt chooses a bit-depth reduction.
	r.SetU8(wr::kThreshold, 128);
	if (!c.lineArt)
		r.SetU16(wr::kHalftonePattern, m_model.halftonePattern);
	if (c.On(c.stream, u"TextEnhanced"))
		r.SetU8(wr::kTextEnhancement, 1);
	return true;
}

// The resolution, and whether the scanner crops and straightens at it.
bool CScannerSettings_AV::ConvertResolution(SourceConversion &c)
{
	SettingsDoc &doc = c.doc;
	auto res = Whole(Current(doc, c.stream, u"Resolutions"));
	// The resolution must parse to 1..65535 to fit the 16-bit fields, and the same value is
	// written horizontally and vertically.
	if (!res || *res <= 0 || *res > 0xFFFF)
		return Failed("ConvertXmlToSettings cannot find current resolution");
	c.resolution = *res;
	c.record.SetU16(wr::kXResolution, static_cast<uint16_t>(*res));
	c.record.SetU16(wr::kYResolution, static_cast<uint16_t>(*res));
	auto maxDpi = [&](std::u16string_view name, const char *msg) -> std::optional<int64_t> {
		XmlNode n = doc.Descendant(c.imageSource, name);
		auto v = n ? Whole(doc.Attr(n, u"MaxDPI")) : std::nullopt;
		// Absent when the installation does not offer the feature: the
		// scanner then does neither.
		if (!v)
			M71K_LOG_INFO("%s", msg);
		return v;
	};
	auto cropMax = maxDpi(u"AutoCrop", "ConvertXmlToSettings cannot find AutoCropMaxDPI");
	auto deskewMax = maxDpi(u"Straighten", "ConvertXmlToSettings cannot find StraightenMaxDPI");
	// Each feature is done only when asked for and when the resolution does not exceed that
	// feature's MaxDPI: at 600 dpi with an AutoCrop MaxDPI of 300 the scanner does not crop. The
	// byte holds 1 for crop, 2 for straighten and 3 for both.
	const bool cropOk = c.autoCrop && cropMax && *res <= *cropMax;
	const bool deskewOk = c.straighten && deskewMax && *res <= *deskewMax;
	c.record.SetU8(wr::kCropDeskew, static_cast<uint8_t>((cropOk ? 1 : 0) | (deskewOk ? 2 : 0)));
	return true;
}

void CScannerSettings_AV::ConvertScannerFilters(SourceConversion &c)
{
	SettingsDoc &doc = c.doc;
	WindowRecord &r = c.record;
	if (c.On(c.stream, u"Blur"))
		r.SetU8(wr::kBlur, 1);
	// Background removal is on when either the stream or the image source asks for it.
	if (c.On(c.stream, u"BackgroundRemoval") || c.On(c.imageSource, u"BackgroundRemoval"))
		r.SetU8(wr::kBackgroundRemoval, 255);
	// The mask goes only to the field of the chosen filter, Blur or Sharpen; a missing mask gives
	// 0, and values are cut to 0..255.
	if (auto f = Current(doc, c.stream, u"ImageFilters"); f && (*f == u"Blur" || *f == u"Sharpen")) {
		XmlNode m = doc.Descendant(c.stream, u"FilterMask");
		auto mask = m ? Whole(CurrentValue(doc, m)) : std::nullopt;
		r.SetU8(*f == u"Blur" ? wr::kBlurMask : wr::kSharpenMask,
			static_cast<uint8_t>(std::clamp<int64_t>(mask.value_or(0), 0, 255)));
	}
}

// JPEG only exists for gray and colour.
bool CScannerSettings_AV::ConvertCompression(SourceConversion &c)
{
	SettingsDoc &doc = c.doc;
	WindowRecord &r = c.record;
	// JPEG needs both a gray or colour stream and JPEGTransfer On.
	c.jpeg = (c.color || c.mode == kModeGray) && c.On(c.stream, u"JPEGTransfer");
	if (!c.jpeg)
		return true;
	XmlNode cr = doc.Descendant(c.stream, u"CompressionRatio");
	auto ratio = cr ? Whole(CurrentValue(doc, cr)) : std::nullopt;
	if (!ratio)
		return Failed("ConvertXmlToSettings failed to find current CompressionRatio value");
	// The ratio is clamped to -1..101 before JpegQualityFromRatio gets it together with the
	// model's minimum and maximum quality.
	r.SetU8(wr::kJpegQuality,
		static_cast<uint8_t>(JpegQualityFromRatio(static_cast<int>(std::clamp<int64_t>(*ratio, -1, 101)),
							  m_model.jpegQualityMin, m_model.jpegQualityMax)));
	// Compression 2 marks JPEG here; ConvertLengthDetection may turn it into 3.
	r.SetU8(wr::kCompression, 2);
	// Gray always uses subsampling 4. Colour uses 3 for "1", 2 for "2", and 1 for any other or
	// missing value.
	if (!c.color) {
		r.SetU8(wr::kJpegSubsampling, 4);
	} else {
		auto sub = Current(doc, c.stream, u"CompressionSubSamping");
		r.SetU8(wr::kJpegSubsampling, sub && *sub == u"1" ? 3 : sub && *sub == u"2" ? 2 : 1);
	}
	return true;
}

// The frame: its four parts, widened by the overscan margin, cut to the
// scanner's width and placed on the scanner (a feeder page without a left
// offset is centred).
bool CScannerSettings_AV::ConvertFrame(SourceConversion &c)
{
	SettingsDoc &doc = c.doc;
	XmlNode frame = doc.Child(c.stream, u"Frame");
	if (!frame)
		return Failed("ConvertXmlToSettings cannot find Frame");
	// Each part must parse as a whole number and is clamped to 0..10000000. Any part marked
	// OverScan On or Auto turns overscan on for the whole frame.
	auto part = [&](std::u16string_view name, const char *msg, int64_t &v) {
		XmlNode p = doc.Child(frame, name);
		auto n = p ? Whole(doc.Text(p)) : std::nullopt;
		if (!n)
			return Failed(msg);
		auto os = doc.Attr(p, u"OverScan");
		c.overscan |= os && (*os == u"On" || *os == u"Auto");
		v = std::clamp<int64_t>(*n, 0, 10000000);
		return true;
	};
	int64_t left, width, top, length;
	if (!part(u"Left", "ConvertXmlToSettings cannot find Frame.Left", left) ||
	    !part(u"Width", "ConvertXmlToSettings cannot find Frame.Width", width) ||
	    !part(u"Top", "ConvertXmlToSettings cannot find Frame.Top", top) ||
	    !part(u"Length", "ConvertXmlToSettings cannot find Frame.Length", length))
		return false;
	// Stored in out for every source kind; the length rule below adds them only on a feeder.
	c.out.overscanTop = c.overscan ? m_model.overscanTopExtra : 0;
	c.out.overscanBottom = c.overscan ? m_model.overscanBottomExtra : 0;
	if (c.overscan) {
		const int64_t margin = m_model.overscanMargin;
		// The margin widens both sides, but when the left edge is closer to 0 than the margin, the
		// left side only grows as far as the edge. Example with a margin of 100: left 40 and width
		// 8500 give left 0 and width 8640, while left 500 gives left 400 and width 8700.
		if (left - margin < 0) {
			width += margin + left;
			left = 0;
		} else {
			width += 2 * margin;
			left -= margin;
		}
	}
	// A maxWidth300 of 2550 gives a limit of 8500 in frame units and 10200 in 1/1200 inch. Without
	// it, the document limit is used and scaled by 12/10.
	const int64_t maxWidth = c.maxWidth300 ? int64_t(c.maxWidth300) * 10 / 3 : m_docMaxWidth;
	const int64_t maxWidth1200 = c.maxWidth300 ? int64_t(c.maxWidth300) * 4 : maxWidth * 12 / 10;
	// A frame that is too wide is cut to the limit and moved to the left edge.
	if (width > maxWidth) {
		width = maxWidth;
		left = 0;
	}
	// Thousandths become 1/1200 inch by multiplying by 12/10, so 8500 gives 10200; integer
	// division truncates.
	c.left1200 = left * 12 / 10;
	c.top1200 = top * 12 / 10;
	c.width1200 = width * 12 / 10;
	// A feeder frame at the left edge is centred, including one moved there by the overscan or the
	// width limit: a limit of 10200 and a width of 7200 give a left of 1500. A frame as wide as
	// the limit or wider stays at 0.
	if (c.feeder && left == 0)
		c.left1200 = std::max<int64_t>(0, (maxWidth1200 - c.width1200) / 2);
	// Overscan lengthens a feeder page by the model's top and bottom extras. It lengthens a
	// flatbed page by two margins, never beyond m_model.maxLength. Other source kinds keep their
	// length.
	if (c.overscan) {
		if (c.feeder)
			length += c.out.overscanTop + c.out.overscanBottom;
		else if (c.flatbed)
			length = std::min<int64_t>(length + 2 * m_model.overscanMargin, m_model.maxLength);
	}
	c.width = width;
	c.length = length;
	return true;
}

void CScannerSettings_AV::ConvertLineGeometry(SourceConversion &c)
{
	WindowRecord &r = c.record;
	const uint64_t res = static_cast<uint64_t>(c.resolution);
	// Pixels and lines are the frame in thousandths times the resolution: at 300 dpi a width of
	// 8500 gives 2550 pixels and a length of 11000 gives 3300 lines.
	const uint64_t pixels = static_cast<uint64_t>(c.width) * res / 1000;
	r.SetBytesPerLine(BytesPerLine(pixels, c.mode));
	uint64_t lines = static_cast<uint64_t>(c.length) * res / 1000;
	c.pageLines = lines;
	// Duplex carries both sides in one count, so the lines double; pageLines keeps one side's
	// count for length detection.
	if (c.duplex)
		lines *= 2;
	// With JPEG the count is rounded up to the model's multiple for simplex or duplex, and a
	// multiple of 0 counts as 1: 6600 lines with a multiple of 16 become 6608. The count is capped
	// at 0xFFFFFF.
	const uint64_t multiple = std::max<uint32_t>(
		1, c.jpeg ? (c.duplex ? m_geometry.jpegLinesDuplex : m_geometry.jpegLinesSimplex) : 1);
	lines = (lines + multiple - 1) / multiple * multiple;
	r.SetNumberOfLines(static_cast<uint32_t>(std::min<uint64_t>(lines, 0xFFFFFF)));
	r.SetU32(wr::kLeft, static_cast<uint32_t>(c.left1200));
	r.SetU32(wr::kTop, static_cast<uint32_t>(c.top1200));
	r.SetU32(wr::kWidth, static_cast<uint32_t>(c.width1200));
	// The duplex length is worked back from the rounded count: 6608 lines at 300 dpi give 6608/2 *
	// 1200 / 300 = 13216. A simplex length is the frame length times 12/10 and ignores the JPEG
	// rounding.
	const int64_t length1200 = c.duplex ? static_cast<int64_t>(lines / 2 * 1200 / res) : c.length * 12 / 10;
	r.SetU32(wr::kLength, static_cast<uint32_t>(length1200));
}

bool CScannerSettings_AV::ConvertGammaTablesAndMatrix(SourceConversion &c)
{
	SettingsDoc &doc = c.doc;
	// The tables are parsed from the EightBit element of the first Gamma below the stream; a
	// missing or unparsable table fails with the channel's name.
	XmlNode eightBit = doc.ChildPath(doc.Descendant(c.stream, u"Gamma"), u"EightBit");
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
	SourceParameters &out = c.out;
	// Colour needs three tables. Gray and line art read only Gray and copy it into all three, so
	// the later steps treat every mode alike.
	if (c.color) {
		if (!table(u"Red", out.red, "red") || !table(u"Green", out.green, "green") ||
		    !table(u"Blue", out.blue, "blue"))
			return false;
	} else {
		if (!table(u"Gray", out.red, "gray"))
			return false;
		out.green = out.blue = out.red;
	}
	// The 3x3 matrix is required for every mode.
	XmlNode matrix = doc.Child(doc.Descendant(c.stream, u"Matrix"), u"TwelveBitMatrix");
	if (!matrix)
		return Failed("ConvertXmlToSettings failed to find 3x3 matrix");
	if (ParseMatrix(doc.Text(matrix), out.matrix.data()) != ParseStatus::Ok)
		return Failed("ConvertXmlToSettings failed to parse 3x3 matrix");
	return true;
}

// The scanner detects the page length unless the frame overscans or the
// feeder's length detection is off; with JPEG it does so by compression
// mode 3.
void CScannerSettings_AV::ConvertLengthDetection(SourceConversion &c)
{
	WindowRecord &r = c.record;
	uint32_t pageLength = static_cast<uint32_t>(std::min<uint64_t>(c.pageLines, 0xFFFFFFFF));
	// With overscan, or on a feeder whose detection is off, the page length is 0. Otherwise JPEG
	// signals detection by compression 3, which replaces the 2 set earlier, and other transfers
	// set the length detection byte; pageLines is capped at 0xFFFFFFFF.
	if ((!c.lengthDetection && c.feeder) || c.overscan)
		pageLength = 0;
	else if (c.jpeg)
		r.SetU8(wr::kCompression, 3);
	else
		r.SetU8(wr::kLengthDetection, 1);
	r.SetU32(wr::kPageLengthLines, pageLength);
}

bool CScannerSettings_AV::ConvertInvert(SourceConversion &c)
{
	auto invert = Current(c.doc, c.stream, u"Invert");
	if (!invert)
		return Failed("ConvertXmlToSettings failed to find current Invert value");
	// The setting is required for every mode, but the 0x80 bit is added only for line art with
	// Invert On.
	c.record.SetU8(wr::kInvert, static_cast<uint8_t>(3 | (*invert == u"On" && c.lineArt ? 0x80 : 0)));
	return true;
}

// Brightness, contrast, gamma and the white and black levels go into the
// gamma tables. A colour stream with per-channel settings adds each
// channel's values to the main ones.
bool CScannerSettings_AV::ConvertToneCurves(SourceConversion &c)
{
	SettingsDoc &doc = c.doc;
	// Returns the current value of the first setting of that name below the stream whose
	// DependsOnValue matches channel; an empty channel takes the first one of that name.
	auto channelValue = [&](std::u16string_view name, std::u16string_view channel) -> std::optional<double> {
		for (const XmlNode &n : doc.Descendants(c.stream, name)) {
			if (channel.empty() || doc.AttrIs(n, u"DependsOnValue", channel))
				return Real(CurrentValue(doc, n));
		}
		return std::nullopt;
	};
	struct Tone {
		std::optional<double> brightness, contrast, gamma;
	};
	// All three values must exist; the first missing one is logged and the conversion fails.
	auto tone = [&](std::u16string_view channel) -> std::optional<Tone> {
		Tone t { channelValue(u"Brightness", channel), channelValue(u"Contrast", channel),
			 channelValue(u"GammaCorrection", channel) };
		const char *missing = !t.brightness ? "ConvertXmlToSettings failed to find current Brightness value"
				      : !t.contrast ? "ConvertXmlToSettings failed to find current Contrast value"
				      : !t.gamma    ? "ConvertXmlToSettings failed to find current Gamma value"
						    : nullptr;
		if (missing) {
			Failed(missing);
			return std::nullopt;
		}
		return t;
	};
	// Per-channel values are used only for a colour stream that contains an RGBChannel element,
	// and then the main values come from the Main channel.
	const bool perChannel = c.color && doc.Descendant(c.stream, u"RGBChannel");
	static const char16_t *const kChannels[] = { u"Red", u"Green", u"Blue" };
	auto main = tone(perChannel ? u"Main" : u"");
	if (!main)
		return false;
	ToneCurve curves[3];
	for (int i = 0; i < 3; i++) {
		double b = *main->brightness, ct = *main->contrast, g = *main->gamma;
		if (perChannel) {
			auto ch = tone(kChannels[i]);
			if (!ch)
				return false;
			// A channel's brightness and contrast shift the main value around 128 and stay within
			// 0..255: main 140 and red 120 give 132. Gammas multiply: 1.2 and 0.9 give 1.08.
			b = std::clamp(b - 128 + *ch->brightness, 0.0, 255.0);
			ct = std::clamp(ct - 128 + *ch->contrast, 0.0, 255.0);
			g = g * *ch->gamma;
		}
		// The values are clamped again and truncated to int, so 132.7 becomes 132.
		curves[i].brightness = static_cast<int>(std::clamp(b, 0.0, 255.0));
		curves[i].contrast = static_cast<int>(std::clamp(ct, 0.0, 255.0));
		curves[i].gamma = g;
	}
	XmlNode wl = doc.Descendant(c.stream, u"WhiteLevel");
	XmlNode bl = doc.Descendant(c.stream, u"BlackLevel");
	// A missing white level means 255 and a missing black level means 0; both are clamped to
	// 0..255 and shared by all channels.
	const int white = static_cast<int>(
		std::clamp<int64_t>((wl ? Whole(CurrentValue(doc, wl)) : std::nullopt).value_or(255), 0, 255));
	const int black = static_cast<int>(
		std::clamp<int64_t>((bl ? Whole(CurrentValue(doc, bl)) : std::nullopt).value_or(0), 0, 255));
	GammaTable *tables[3] = { &c.out.red, &c.out.green, &c.out.blue };
	// The channels mostly share one curve: its values are worked out once.
	GammaTable values {};
	for (int i = 0; i < 3; i++) {
		curves[i].whiteLevel = white;
		curves[i].blackLevel = black;
		// The values are recomputed only when a curve differs from the previous channel's, so a
		// gray or uniform colour stream computes them once.
		if (i == 0 || !(curves[i] == curves[i - 1]))
			values = ToneCurveValues(curves[i]);
		// Each entry of the parsed gamma table is used as an index into the curve's values, so the
		// result applies the table first and the tone curve after it.
		for (auto &v : *tables[i])
			v = values[v];
	}
	return true;
}

// Exposure per channel, highlight and shadow.
bool CScannerSettings_AV::ConvertExposure(SourceConversion &c)
{
	SettingsDoc &doc = c.doc;
	WindowRecord &r = c.record;
	XmlNode exposure = doc.Descendant(c.stream, u"Exposure");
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
	// Each channel needs a Range/Value under the first Exposure, clamped to 0..65535. Without an
	// Exposure element the step fails on red.
	for (const auto &e : kExposure) {
		XmlNode n = exposure ? doc.ChildPath(exposure, e.path) : nullptr;
		auto v = n ? Whole(doc.Text(n)) : std::nullopt;
		if (!v)
			return Failed(e.msg);
		r.SetU16(e.offset, static_cast<uint16_t>(std::clamp<int64_t>(*v, 0, 65535)));
	}
	XmlNode hl = doc.Descendant(c.stream, u"Highlight");
	auto highlight = hl ? Whole(CurrentValue(doc, hl)) : std::nullopt;
	// Highlight and Shadow are required and are clamped to 0..255.
	if (!highlight)
		return Failed("ConvertXmlToSettings failed to find current Highlight value");
	XmlNode sh = doc.Descendant(c.stream, u"Shadow");
	auto shadow = sh ? Whole(CurrentValue(doc, sh)) : std::nullopt;
	if (!shadow)
		return Failed("ConvertXmlToSettings failed to find current Shadow value");
	r.SetU8(wr::kHighlight, static_cast<uint8_t>(std::clamp<int64_t>(*highlight, 0, 255)));
	r.SetU8(wr::kShadow, static_cast<uint8_t>(std::clamp<int64_t>(*shadow, 0, 255)));
	return true;
}

// Line art: the threshold, and the bit-depth reduction that may turn the
// image mode into halftone. Writes the image mode for every stream.
bool CScannerSettings_AV::ConvertLineArt(SourceConversion &c)
{
	SettingsDoc &doc = c.doc;
	WindowRecord &r = c.record;
	if (c.lineArt) {
		XmlNode th = doc.Descendant(c.stream, u"Threshold");
		auto t = th ? Whole(CurrentValue(doc, th)) : std::nullopt;
		if (!t)
			return Failed("ConvertXmlToSettings failed to find current Threshold value");
		// A threshold of 0 is written as 1, and every other value is clamped to 1..255.
		r.SetU8(wr::kThreshold, static_cast<uint8_t>(std::clamp<int64_t>(*t == 0 ? 1 : *t, 1, 255)));
		auto red = Current(doc, c.stream, u"BitDepthReductions");
		if (!red)
			return Failed("ConvertXmlToSettings failed to find current Bitdepth reduction value");
		// ErrorDiffusion, Halftone and Bayer switch the mode to halftone with patterns 0, 1 and 2.
		// Threshold keeps line art, and any other reduction fails.
		if (*red == u"ErrorDiffusion" || *red == u"Halftone" || *red == u"Bayer") {
			c.mode = kModeHalftone;
			r.SetU16(wr::kHalftonePattern, *red == u"ErrorDiffusion" ? 0 : *red == u"Halftone" ? 1 : 2);
		} else if (*red != u"Threshold") {
			return Failed("ConvertXmlToSettings failed because of unsupported Bitdepth reduction");
		}
	}
	// For gray and colour this is the mode ConvertStreamAndImageMode chose. ConvertLineGeometry
	// has already counted bytes per line with the line-art mode; BytesPerLine would count halftone
	// at one bit per pixel as well.
	r.SetU8(wr::kImageMode, c.mode);
	return true;
}

// The filter byte: source kind, colour, and the dropped channel.
bool CScannerSettings_AV::ConvertFilterByte(SourceConversion &c)
{
	auto filter = Current(c.doc, c.stream, u"Filters");
	if (!filter)
		return Failed("ConvertXmlToSettings failed to find current Filter value");
	// The base is 0x40 for a flatbed and 0xC0 for every other source. Colour adds 0x20 and ignores
	// the Filters value, while gray and line art add 8, 16 or 24 for Red, Green or Blue and 48 for
	// any other value.
	uint8_t fb = c.flatbed ? 0x40 : 0xC0;
	if (c.color)
		fb |= 0x20;
	else
		fb += *filter == u"Red" ? 8 : *filter == u"Green" ? 16 : *filter == u"Blue" ? 24 : 48;
	c.record.SetU8(wr::kFilter, fb);
	return true;
}

bool CScannerSettings_AV::ApplyNvData(SettingsDoc &doc)
{
	XmlNode root = doc.Root();
	if (!root)
		return false;
	// Recorded before any step changes the document.
	m_dfd3Buttons = HasDfd3ButtonItem(doc, root);

	InquiryBlock inquiry {};
	NvramRecord nvram {};
	// Without cached hardware data the NVRAM fields stay at their defaults and the steps that need
	// them are skipped; the time-outs, model names and versions are still written.
	const bool have = hwcache::Load(inquiry, nvram);
	const NvramFields f = have ? DecodeNvram(nvram) : NvramFields {};

	// Every step runs even after one failed, so the document gets all the
	// facts that can be written.
	bool ok = true;
	// Each HardwareSettings element below root is filled, and with several of them each gets the
	// same values.
	for (const XmlNode &hw : doc.Descendants(root, u"HardwareSettings")) {
		ok &= WritePowerTimeouts(doc, hw);
		if (have)
			ok &= WriteCounters(doc, hw, f);
		ok &= WriteModelIdentity(doc, hw);
		if (have)
			ok &= WriteUnitIdentity(doc, hw, inquiry, f);
		ok &= WriteSoftwareVersions(doc, hw);
		if (have)
			ok &= WriteDates(doc, hw, f);
		// When several elements have a DefaultFirmwareVersion, the last one decides the stored
		// value.
		if (XmlNode d = doc.Child(hw, u"DefaultFirmwareVersion"))
			m_defaultFirmwareVersion = doc.Text(d);
		// Created when missing, as 1 or 0 from m_canUpdateFirmware; a failure does not stop the
		// other elements.
		if (!SetOrCreate(doc, hw, u"CanUpdateFirmware", m_canUpdateFirmware ? u"1" : u"0")) {
			M71K_LOG_ERROR("ApplyNvData failed to set CanUpdateFirmware");
			ok = false;
		}
	}
	// Features and choices are pruned after the hardware facts, over the whole document, and the
	// pruning does not affect the return value.
	RemoveFeaturesNotOffered(doc, root, m_hwip);
	RestrictChoicesNotOffered(doc, root, m_hwip);
	return ok;
}

// The driver's limits of the power time-outs and their current values.
bool CScannerSettings_AV::WritePowerTimeouts(SettingsDoc &doc, const XmlNode &hw)
{
	struct {
		const char16_t *name;
		uint16_t min, max, def, value;
		const char *msg;
	} const timeouts[] = {
		{ u"SleepTimeout", m_powerLimits.sleepMin, m_powerLimits.sleepMax, m_powerLimits.sleepDefault,
		  m_timeouts.sleep, "ApplyNvData failed to set PowerSavingTime = %d" },
		{ u"OffTimeout", m_powerLimits.offMin, m_powerLimits.offMax, m_powerLimits.offDefault, m_timeouts.off,
		  "ApplyNvData failed to set PowerOffTime = %d" },
		{ u"ERPTimeout", m_powerLimits.erpMin, m_powerLimits.erpMax, m_powerLimits.erpDefault, m_timeouts.erp,
		  "ApplyNvData failed to set ERPTime = %d" },
	};
	bool ok = true;
	// A time-out without Range/Value in this element is skipped without an error.
	for (const auto &t : timeouts) {
		XmlNode v = doc.ChildPath(hw, std::u16string(t.name) + u"/Range/Value");
		if (!v)
			continue;
		bool good = true;
		// The driver's limits replace the document's only when m_powerLimits.set. A failed
		// attribute write skips the value and reports failure.
		if (m_powerLimits.set) {
			good = doc.SetAttr(v, u"Minimum", ToUtf16Decimal(t.min)) &&
			       doc.SetAttr(v, u"Maximum", ToUtf16Decimal(t.max)) &&
			       doc.SetAttr(v, u"Default", ToUtf16Decimal(t.def));
		}
		// The text stays inside the range the document states,
		// whatever the scanner held.
		const int64_t mn = Whole(doc.Attr(v, u"Minimum")).value_or(t.value);
		const int64_t mx = Whole(doc.Attr(v, u"Maximum")).value_or(t.value);
		const int64_t value = mn <= mx ? std::clamp<int64_t>(t.value, mn, mx) : t.value;
		if (!good || !doc.SetText(v, ToUtf16Decimal(value))) {
			M71K_LOG_ERROR(t.msg, t.value);
			ok = false;
		}
	}
	return ok;
}

// The scanner's usage counters, where the document has a place for them.
bool CScannerSettings_AV::WriteCounters(SettingsDoc &doc, const XmlNode &hw, const NvramFields &f)
{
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
		{ u"ADFSimplexCount", f.adfSingleCount, "ApplyNvData failed to set ADFSingleModeScanCount = %llu" },
		{ u"ADFDuplexCount", f.adfDuplexCount, "ApplyNvData failed to set ADFDuplexModeScanCount = %llu" },
		{ u"ADFMultifeedCount", f.multifeedCount, "ApplyNvData failed to set MultifeedCount = %llu" },
		{ u"ADFJamCount", f.jamCount, "ApplyNvData failed to set JamCount = %llu" },
		{ u"FlatbedScanCount", f.flatbedCount, "ApplyNvData failed to set FlatbedScanCount = %llu" },
	};
	bool ok = true;
	// Only counters whose element already exists are written; missing ones are not created.
	// ADFCount is the sum of the simplex and duplex counts, added in 64 bits.
	for (const auto &c : counters) {
		XmlNode n = doc.Child(hw, c.name);
		if (n && !doc.SetText(n, ToUtf16Decimal(c.value))) {
			M71K_LOG_ERROR(c.msg, static_cast<unsigned long long>(c.value));
			ok = false;
		}
	}
	return ok;
}

// The model's names. Model and vendor identifiers name the USB product and
// vendor, as four hexadecimal digits like everywhere else they are shown.
bool CScannerSettings_AV::WriteModelIdentity(SettingsDoc &doc, const XmlNode &hw)
{
	bool ok = true;
	// The vendor name is not tried when the product name fails, and both failures share one
	// message.
	if (!SetOrCreate(doc, hw, u"ProductName", m_model.productName) ||
	    !SetOrCreate(doc, hw, u"VendorName", m_model.vendorName)) {
		M71K_LOG_ERROR("ApplyNvData failed to set ProductName");
		ok = false;
	}
	// Hex4 writes four zero-padded digits, so a product identifier of 0x1A appears as 001A.
	if (!SetOrCreate(doc, hw, u"ModelID", Hex4(m_model.usbProductId))) {
		M71K_LOG_ERROR("ApplyNvData failed to set ProductID = %s", U8(Hex4(m_model.usbProductId)).c_str());
		ok = false;
	}
	if (!SetOrCreate(doc, hw, u"VendorID", Hex4(m_model.usbVendorId))) {
		M71K_LOG_ERROR("ApplyNvData failed to set VendorID = %i", m_model.usbVendorId);
		ok = false;
	}
	if (!SetOrCreate(doc, hw, u"ScannerModel", m_model.modelName)) {
		M71K_LOG_ERROR("ApplyNvData failed to set ModelName = %s", U8(m_model.modelName).c_str());
		ok = false;
	}
	return ok;
}

// This scanner's serial number and firmware version.
bool CScannerSettings_AV::WriteUnitIdentity(SettingsDoc &doc, const XmlNode &hw, const InquiryBlock &inquiry,
					    const NvramFields &f)
{
	bool ok = true;
	const std::u16string serial = ToUtf16Lossy(f.serial);
	if (!SetOrCreate(doc, hw, u"SerialNumber", serial)) {
		M71K_LOG_ERROR("ApplyNvData failed to set SerialNumber = %s", f.serial.c_str());
		ok = false;
	}
	const uint8_t *rev = inquiry.data() + inq::kRevision;
	// The four revision bytes are logged as one hexadecimal number, first byte highest; the
	// document gets the revision text of kRevisionSize bytes.
	M71K_LOG_INFO("ApplyNvData kFIRMWARE_VERSION %X ",
		      unsigned(rev[0]) << 24 | unsigned(rev[1]) << 16 | unsigned(rev[2]) << 8 | rev[3]);
	if (!SetOrCreate(doc, hw, u"FirmwareVersion", ToUtf16Lossy(DeviceText(rev, inq::kRevisionSize)))) {
		M71K_LOG_ERROR("ApplyNvData failed to set FirmwareVersion");
		ok = false;
	}
	return ok;
}

bool CScannerSettings_AV::WriteSoftwareVersions(SettingsDoc &doc, const XmlNode &hw)
{
	// TWAINDSVersion is not written when DriverVersion fails, and both failures log one message.
	if (!SetOrCreate(doc, hw, u"DriverVersion", m_driverVersion) ||
	    !SetOrCreate(doc, hw, u"TWAINDSVersion", m_twainVersion)) {
		M71K_LOG_ERROR("ApplyNvData failed to set DriverVersion");
		return false;
	}
	return true;
}

// The dates of manufacture and of the first scan, as "YYYY MM DD".
bool CScannerSettings_AV::WriteDates(SettingsDoc &doc, const XmlNode &hw, const NvramFields &f)
{
	auto date = [](unsigned y, unsigned m, unsigned d) {
		char buf[32];
		// Zero-padded to four, two and two digits, so month 3 and day 9 become 03 and 09.
		std::snprintf(buf, sizeof(buf), "%4.4u %2.2u %2.2u", y, m, d);
		return ToUtf16Lossy(buf);
	};
	// The first-scan date is not written when the manufacture date fails.
	if (!SetOrCreate(doc, hw, u"DateOfManufacture", date(f.bornYear, f.bornMonth, f.bornDay)) ||
	    !SetOrCreate(doc, hw, u"DateOfFirstScan", date(f.firstScanYear, f.firstScanMonth, f.firstScanDay))) {
		M71K_LOG_ERROR("ApplyNvData failed to set DateOfManufacture");
		return false;
	}
	return true;
}

} // namespace m71k::settings
