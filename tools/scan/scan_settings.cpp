/*
 * Applies the user's scan choices to the scanner's XML settings document and lists what that
 * document offers. SettingsDoc wraps one parsed store and keeps the ADF source item as a saved
 * context. Each query restores a saved context first, because every lookup moves the store's
 * single cursor. ApplyScanOptions sets the double-feed sensor, works out the page frame once, then
 * for each side marks it wanted or not, applies the side settings and selects exactly one stream
 * to configure. ListOptions reads the same contexts without writing and prints one line per option
 * with the scanner's current value.
 */
#include "tools/scan/scan_settings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/platform/utf.h"
#include "common/xmlstore/xmlstore.h"

namespace m71k::scan {

namespace {

// The Type attribute of the Stream item for a colour mode; every mode other than LineArt and Gray
// picks the Color stream.
const char16_t *StreamType(ColorMode m)
{
	switch (m) {
	case ColorMode::LineArt:
		return u"Mono";
	case ColorMode::Gray:
		return u"Gray";
	default:
		return u"Color";
	}
}

struct PaperSize {
	PageSize size;
	double widthMm, heightMm;
};
// Only fixed sizes are listed; PageSize::Auto has no entry because ChosenFrame returns before it
// looks here.
constexpr PaperSize kPaperSizes[] = {
	{ PageSize::A4, 210.0, 297.0 },
	{ PageSize::Letter, 215.9, 279.4 },
	{ PageSize::Legal, 215.9, 355.6 },
};

// The document's lengths are in thousandths of an inch.
long MmToMils(double mm)
{
	// Rounds to the nearest mil: A4's 210 mm gives 210000 / 25.4 = 8267.7, so 8268.
	return std::lround(mm * 1000.0 / 25.4);
}

double MilsToMm(long mils)
{
	// Used only for messages and listings: 8500 mils prints as 215.9 mm.
	return static_cast<double>(mils) * 25.4 / 1000.0;
}

std::string U8(const std::u16string &s)
{
	return ToUtf8Lossy(s);
}

std::string Lower(std::string s)
{
	// Lowercases ASCII letters only; other bytes, including those of multi-byte UTF-8, pass
	// through unchanged.
	for (char &c : s)
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
	return s;
}

// present is false when the path has no Enum/Value element; current stays empty when no value
// carries IsCurrent="true".
struct EnumInfo {
	bool present = false;
	std::vector<std::u16string> values;
	std::u16string current;
};

// step stays 1 when the Step attribute is absent.
struct RangeInfo {
	bool present = false;
	double min = 0, max = 0, step = 1;
	std::u16string current;
};

// The document with the contexts the options act on. Every lookup starts
// from a saved position and leaves the cursor anywhere.
class SettingsDoc
{
public:
	bool Load(const std::u16string &doc)
	{
		// Loading fails without an ADF DocumentSource item, because every later lookup starts
		// below it.
		if (!m_s.ParseXML(doc) || !m_s.SeekRootNode() ||
		    !m_s.SetContext(u"//Item[@Name=\"DocumentSource\"][@Type=\"ADF\"]"))
			return false;
		m_adf = m_s.SaveContextPtr();
		return true;
	}
	bool Save(std::u16string &doc) { return m_s.GetXML(doc); }
	const XmlSavedContext *Adf() const { return m_adf.get(); }

	// A context below another; null when absent.
	XmlSavedContextPtr Find(const XmlSavedContext *from, const std::u16string &path)
	{
		// Restoring first matters: the previous query left the cursor wherever it ended.
		m_s.RestoreContext(from);
		if (!m_s.SetContext(path))
			return nullptr;
		return m_s.SaveContextPtr();
	}
	XmlSavedContextPtr Side(int side)
	{
		// Searches all descendants of the ADF item for the ImageSource of the side's Type.
		return Find(Adf(), std::u16string(u".//Item[@Name=\"ImageSource\"][@Type=\"") +
					   (side ? u"Back" : u"Front") + u"\"]");
	}
	XmlSavedContextPtr Stream(const XmlSavedContext *side, const char16_t *type)
	{
		return Find(side, std::u16string(u".//Item[@Name=\"Stream\"][@Type=\"") + type + u"\"]");
	}
	XmlSavedContextPtr SelectedStream(const XmlSavedContext *side)
	{
		// The first Stream under the side that has IsSet="true"; ListOptions uses it as the
		// current mode.
		return Find(side, u".//Item[@Name=\"Stream\"][@IsSet=\"true\"]");
	}

	EnumInfo Enum(const XmlSavedContext *from, const std::u16string &path)
	{
		EnumInfo e;
		m_s.RestoreContext(from);
		// SetContext lands on the first matching Value and SeekNextMatch walks the rest; if
		// several are marked current, the last one read wins.
		if (!m_s.SetContext(path + u"/Enum/Value"))
			return e;
		e.present = true;
		do {
			std::u16string text, cur;
			m_s.GetText(text);
			e.values.push_back(text);
			if (m_s.GetAttribute(u"IsCurrent", cur) && cur == u"true")
				e.current = text;
		} while (m_s.SeekNextMatch());
		return e;
	}
	// Marks exactly the value as current; false when it is not offered.
	bool SelectEnum(const XmlSavedContext *from, const std::u16string &path, const std::u16string &value)
	{
		const EnumInfo e = Enum(from, path);
		bool offered = false;
		for (const auto &v : e.values)
			offered |= v == value;
		// The offer is checked before anything is written, so a value that is not offered leaves
		// the document unchanged.
		if (!offered)
			return false;
		// Enum left the cursor past the last value: it is moved back to the first Value before the
		// writing pass.
		m_s.RestoreContext(from);
		m_s.SetContext(path + u"/Enum/Value");
		do {
			std::u16string text;
			m_s.GetText(text);
			// Every Value whose text equals the choice gets IsCurrent; all others lose it.
			if (text == value)
				m_s.SetAttribute(u"IsCurrent", u"true");
			else
				m_s.RemoveAttribute(u"IsCurrent");
		} while (m_s.SeekNextMatch());
		return true;
	}

	RangeInfo Range(const XmlSavedContext *from, const std::u16string &path)
	{
		RangeInfo r;
		m_s.RestoreContext(from);
		if (!m_s.SetContext(path + u"/Range/Value"))
			return r;
		std::u16string min, max, step;
		// A range without both Minimum and Maximum counts as absent, even when its Value element
		// exists.
		if (!m_s.GetAttribute(u"Minimum", min) || !m_s.GetAttribute(u"Maximum", max))
			return r;
		r.present = true;
		// strtod reads the leading number of the UTF-8 text; text that is not a number gives 0.
		r.min = std::strtod(U8(min).c_str(), nullptr);
		r.max = std::strtod(U8(max).c_str(), nullptr);
		if (m_s.GetAttribute(u"Step", step))
			r.step = std::strtod(U8(step).c_str(), nullptr);
		// The current value is kept as the element's text, unparsed, for display.
		m_s.GetText(r.current);
		return r;
	}
	bool SetRange(const XmlSavedContext *from, const std::u16string &path, long value)
	{
		m_s.RestoreContext(from);
		// No bounds check here; callers run InRange before writing.
		return m_s.SetContext(path + u"/Range/Value") && m_s.SetText(ToUtf16Lossy(std::to_string(value)));
	}

	// Plain text of an element; fallback when absent.
	long Number(const XmlSavedContext *from, const std::u16string &path, long fallback)
	{
		m_s.RestoreContext(from);
		std::u16string text;
		// Only a missing or empty element yields the fallback; text that is not a number still
		// gives 0 from strtol.
		if (!m_s.GetString(path, text) || text.empty())
			return fallback;
		return std::strtol(U8(text).c_str(), nullptr, 10);
	}
	bool SetNumber(const XmlSavedContext *from, const std::u16string &path, long value)
	{
		m_s.RestoreContext(from);
		return m_s.SetContext(path) && m_s.SetText(ToUtf16Lossy(std::to_string(value)));
	}
	bool SetAttribute(const XmlSavedContext *from, const std::u16string &path, const char16_t *name,
			  const char16_t *value)
	{
		m_s.RestoreContext(from);
		return m_s.SetContext(path) && m_s.SetAttribute(name, value);
	}
	bool RemoveAttribute(const XmlSavedContext *from, const std::u16string &path, const char16_t *name)
	{
		m_s.RestoreContext(from);
		// The result of removing the attribute is ignored: this succeeds whenever the path is
		// found.
		return m_s.SetContext(path) && (m_s.RemoveAttribute(name), true);
	}
	std::u16string Attribute(const XmlSavedContext *from, const std::u16string &path, const char16_t *name)
	{
		m_s.RestoreContext(from);
		std::u16string v;
		// An empty result means either the path or the attribute is missing; callers treat both as
		// absent.
		if (m_s.SetContext(path))
			m_s.GetAttribute(name, v);
		return v;
	}

private:
	MSXML6StoreSTL m_s;
	XmlSavedContextPtr m_adf;
};

std::string Join(const std::vector<std::u16string> &values, const char *sep)
{
	std::string out;
	for (const auto &v : values)
		out += (out.empty() ? "" : sep) + Lower(U8(v));
	return out;
}

std::string Number(double v)
{
	char buf[32];
	// Whole values print without decimals, others with one: 100 gives "100" and 0.5 gives "0.5".
	std::snprintf(buf, sizeof(buf), v == std::floor(v) ? "%.0f" : "%.1f", v);
	return buf;
}

// Checks a value against a range; the message names the option.
bool InRange(const RangeInfo &r, const char *option, unsigned value, std::string &error)
{
	const double v = value;
	// The value must lie on the step grid counted from min: with min 0 and step 5, 15 is 3 steps
	// and passes, 12 is 2.4 and fails. A step of 0 or less skips the grid check.
	const double steps = r.step > 0 ? (v - r.min) / r.step : 0;
	// The 1e-6 tolerance absorbs floating-point error on fractional steps.
	if (v < r.min || v > r.max || std::fabs(steps - std::round(steps)) > 1e-6) {
		error = std::string(option) + " " + std::to_string(value) + " is outside this scanner's range " +
			Number(r.min) + " to " + Number(r.max);
		return false;
	}
	return true;
}

// A side setting the scanner offers only up to a resolution.
bool WithinMaxDpi(SettingsDoc &d, const XmlSavedContext *side, const char16_t *setting, const char *option,
		  unsigned resolution, std::string &error)
{
	const std::string max = U8(d.Attribute(side, setting, u"MaxDPI"));
	// No MaxDPI attribute means no limit; with MaxDPI 300, a 600 dpi scan fails.
	if (!max.empty() && resolution > std::strtoul(max.c_str(), nullptr, 10)) {
		error = std::string(option) + " works up to " + max + " dpi on this scanner, not at " +
			std::to_string(resolution) + " dpi";
		return false;
	}
	return true;
}

struct FrameMils {
	long width = 0, length = 0;
};

// The frame a page-size choice asks for, checked against the source's
// limits; nullopt when the choice leaves the frame alone.
std::optional<FrameMils> ChosenFrame(SettingsDoc &d, const SettingChoices &c, std::string &error)
{
	// No page size was chosen: nullopt with error left empty, which ApplyScanOptions treats as
	// "leave the frame alone".
	if (!c.pageSize)
		return std::nullopt;
	// Fallbacks for a document without limits: 8500 by 14000 mils, a minimum of 0.
	const long maxW = d.Number(d.Adf(), u"Limits/Width", 8500);
	const long maxL = d.Number(d.Adf(), u"Limits/Length", 14000);
	const long minW = d.Number(d.Adf(), u"Limits/MinWidth", 0);
	const long minL = d.Number(d.Adf(), u"Limits/MinLength", 0);
	FrameMils f { maxW, maxL };
	// Auto gets the whole maximum frame, unchecked; the scanner's crop finds the page within it.
	if (*c.pageSize == PageSize::Auto)
		return f;
	for (const auto &p : kPaperSizes)
		if (p.size == *c.pageSize) {
			f.width = MmToMils(p.widthMm);
			f.length = MmToMils(p.heightMm);
		}
	// An explicit width or height overrides the paper size's; a size with no table entry and no
	// override keeps the maximum.
	if (c.widthMm)
		f.width = MmToMils(*c.widthMm);
	if (c.heightMm)
		f.length = MmToMils(*c.heightMm);
	char buf[160];
	// Both bounds are inclusive: Legal's 355.6 mm is 14000 mils, which equals the fallback maximum
	// length and passes.
	if (f.width < minW || f.width > maxW) {
		std::snprintf(buf, sizeof(buf),
			      "a page width of %.1f mm is outside what this scanner takes: %.1f to %.1f mm",
			      MilsToMm(f.width), MilsToMm(minW), MilsToMm(maxW));
		error = buf;
		// nullopt together with a set error is how the caller tells failure from "no frame".
		return std::nullopt;
	}
	if (f.length < minL || f.length > maxL) {
		std::snprintf(buf, sizeof(buf),
			      "a page length of %.1f mm is outside what this scanner takes: %.1f to %.1f mm",
			      MilsToMm(f.length), MilsToMm(minL), MilsToMm(maxL));
		error = buf;
		return std::nullopt;
	}
	return f;
}

bool ApplyDoubleFeed(SettingsDoc &d, DoubleFeed choice, std::string &error)
{
	auto sensor = d.Find(d.Adf(), u"Sensors/List/Item[@Type=\"DFD\"]");
	if (!sensor) {
		error = "this scanner has no double-feed sensor (--double-feed)";
		return false;
	}
	const bool on = choice != DoubleFeed::Off;
	// Turning the sensor off still needs a sensor that offers the Off value.
	if (!d.SelectEnum(sensor.get(), u"IsEnabled", on ? u"On" : u"Off")) {
		error = std::string("this scanner cannot turn its double-feed sensor ") + (on ? "on" : "off");
		return false;
	}
	// Action is set only when the sensor is on; turning it off leaves the Action as it was.
	if (on && !d.SelectEnum(sensor.get(), u"Action", choice == DoubleFeed::Stop ? u"Stop" : u"StopAndContinue")) {
		error = "this scanner does not offer --double-feed " +
			std::string(choice == DoubleFeed::Stop ? "stop" : "continue");
		return false;
	}
	return true;
}

bool ApplySide(SettingsDoc &d, const XmlSavedContext *side, const SettingChoices &c, std::string &error)
{
	if (c.pageSize) {
		const bool autoCrop = *c.pageSize == PageSize::Auto;
		const EnumInfo crop = d.Enum(side, u"AutoCrop");
		// The MaxDPI check runs only after On is selected; a message from it is kept, and
		// otherwise the generic one below is used.
		if (autoCrop && (!d.SelectEnum(side, u"AutoCrop", u"On") ||
				 !WithinMaxDpi(d, side, u"AutoCrop", "--page-size auto", c.resolution, error))) {
			if (error.empty())
				error = "this scanner does not find the page size itself (--page-size auto); give a4, "
					"letter, legal or --width and --height";
			return false;
		}
		// A fixed size means the whole frame, not what a crop finds.
		if (!autoCrop && crop.present)
			d.SelectEnum(side, u"AutoCrop", u"Off");
	}
	if (c.skipBlank) {
		// Either choice must be offered; the MaxDPI limit is then checked for both on and off.
		if (!d.SelectEnum(side, u"DiscardBlankPages", *c.skipBlank ? u"On" : u"Off")) {
			error = "this scanner does not leave out blank pages (--skip-blank)";
			return false;
		}
		if (!WithinMaxDpi(d, side, u"DiscardBlankPages", "--skip-blank", c.resolution, error))
			return false;
	}
	if (c.blankThreshold) {
		// Absent and out-of-range values are both rejected before anything is written.
		const RangeInfo r = d.Range(side, u"BlankPageThreshold");
		if (!r.present) {
			error = "this scanner takes no blank-page threshold (--blank-threshold)";
			return false;
		}
		if (!InRange(r, "--blank-threshold", *c.blankThreshold, error))
			return false;
		d.SetRange(side, u"BlankPageThreshold", *c.blankThreshold);
	}
	if (c.deskew) {
		// The enum is read first so the error can list the values this scanner does offer.
		const EnumInfo e = d.Enum(side, u"Straighten");
		if (!e.present) {
			error = "this scanner does not straighten pages (--deskew)";
			return false;
		}
		if (!d.SelectEnum(side, u"Straighten", *c.deskew ? u"On" : u"Off")) {
			error = "this scanner offers --deskew " + Join(e.values, "|") + " only";
			return false;
		}
		// The resolution limit matters only when straightening is turned on.
		if (*c.deskew && !WithinMaxDpi(d, side, u"Straighten", "--deskew on", c.resolution, error))
			return false;
	}
	return true;
}

bool ApplyStream(SettingsDoc &d, const XmlSavedContext *stream, const SettingChoices &c,
		 const std::optional<FrameMils> &frame, std::string &error)
{
	const std::u16string res = ToUtf16Lossy(std::to_string(c.resolution));
	// Resolutions are enum texts such as "300"; on a miss the message lists every offered value.
	if (!d.SelectEnum(stream, u"Resolutions", res)) {
		error = "this scanner offers no " + std::to_string(c.resolution) +
			" dpi in this mode; it offers: " + Join(d.Enum(stream, u"Resolutions").values, " ");
		return false;
	}
	// The scanner compresses when JPEG transfer is on; every other page
	// format needs the raw lines.
	const EnumInfo jpeg = d.Enum(stream, u"Format/JPEGTransfer");
	// When JPEG is asked for, On must be offered. When it is not asked for and the setting exists,
	// Off must be selected; without the setting nothing is written.
	if (c.jpeg && !d.SelectEnum(stream, u"Format/JPEGTransfer", u"On")) {
		error = "this scanner cannot send JPEG data in this colour mode";
		return false;
	}
	if (!c.jpeg && jpeg.present && !d.SelectEnum(stream, u"Format/JPEGTransfer", u"Off")) {
		error = "this scanner cannot send uncompressed data in this colour mode";
		return false;
	}
	if (c.jpegQuality) {
		const RangeInfo r = d.Range(stream, u"Format/CompressionRatio");
		if (!r.present) {
			error = "this scanner takes no JPEG quality (--jpeg-quality)";
			return false;
		}
		if (!InRange(r, "--jpeg-quality", *c.jpegQuality, error))
			return false;
		d.SetRange(stream, u"Format/CompressionRatio", *c.jpegQuality);
	}
	// Optional ranged settings: unset ones are skipped. Brightness and contrast take only the
	// element marked DependsOnValue Main.
	const struct {
		const std::optional<unsigned> &value;
		const char *option;
		const char16_t *path;
	} ranges[] = {
		{ c.brightness, "--brightness", u"ImageQuality/Brightness[@DependsOnValue=\"Main\"]" },
		{ c.contrast, "--contrast", u"ImageQuality/Contrast[@DependsOnValue=\"Main\"]" },
		{ c.threshold, "--threshold", u"ImageQuality/Threshold" },
	};
	for (const auto &r : ranges) {
		if (!r.value)
			continue;
		const RangeInfo info = d.Range(stream, r.path);
		if (!info.present) {
			error = std::string("this scanner does not offer ") + r.option + " in this mode";
			return false;
		}
		if (!InRange(info, r.option, *r.value, error))
			return false;
		d.SetRange(stream, r.path, *r.value);
	}
	if (frame) {
		auto f = d.Find(stream, u"Frame");
		if (!f) {
			error = "this scanner takes no page size";
			return false;
		}
		const struct {
			const char16_t *name;
			long value;
		} parts[] = { { u"Top", 0 }, { u"Left", 0 }, { u"Width", frame->width }, { u"Length", frame->length } };
		for (const auto &p : parts) {
			// The size asked for, without the scanner's margin around it.
			if (!d.SetNumber(f.get(), p.name, p.value) ||
			    !d.SetAttribute(f.get(), p.name, u"OverScan", u"Off")) {
				error = "the page size could not be written into the settings";
				return false;
			}
		}
	}
	return true;
}

} // namespace

// Works on a separate parsed copy: the caller's doc changes only through the Save at the end, so
// any failure leaves it as it was.
bool ApplyScanOptions(std::u16string &doc, const SettingChoices &c, std::string &error)
{
	SettingsDoc d;
	if (!d.Load(doc)) {
		error = "the scanner's settings could not be read";
		return false;
	}
	// The sensor belongs to the ADF item, not to a side, so it is set once before the side loop.
	if (c.doubleFeed && !ApplyDoubleFeed(d, *c.doubleFeed, error))
		return false;
	const std::optional<FrameMils> frame = ChosenFrame(d, c, error);
	// A set error is the only failure signal here, since a frame of nullopt is also a valid
	// result.
	if (!error.empty())
		return false;
	// Front scans only the front and Back only the back; any other source, such as Duplex, wants
	// both.
	const bool wantSide[2] = { c.source != Source::Back, c.source != Source::Front };
	for (int side = 0; side < 2; side++) {
		auto image = d.Side(side);
		// Both sides must exist, even an unwanted one, whose IsSet is then removed.
		if (!image) {
			error = std::string("this scanner offers no ") + (side ? "back" : "front") + " side";
			return false;
		}
		if (!wantSide[side]) {
			// "." addresses the item itself.
			d.RemoveAttribute(image.get(), u".", u"IsSet");
			continue;
		}
		d.SetAttribute(image.get(), u".", u"IsSet", u"true");
		if (!ApplySide(d, image.get(), c, error))
			return false;
		// Exactly the chosen stream is selected.
		bool found = false;
		// Each stream type present is visited: the chosen one is marked and configured, the others
		// lose IsSet.
		for (const char16_t *type : { u"Color", u"Gray", u"Mono" }) {
			auto stream = d.Stream(image.get(), type);
			if (!stream)
				continue;
			if (std::u16string(type) != StreamType(c.mode)) {
				d.RemoveAttribute(stream.get(), u".", u"IsSet");
				continue;
			}
			found = true;
			d.SetAttribute(stream.get(), u".", u"IsSet", u"true");
			if (!ApplyStream(d, stream.get(), c, frame, error))
				return false;
		}
		if (!found) {
			error = "this scanner offers no such colour mode";
			return false;
		}
	}
	if (!d.Save(doc)) {
		error = "the settings document could not be written";
		return false;
	}
	return true;
}

std::string ListOptions(const std::u16string &doc)
{
	SettingsDoc d;
	// Read-only: nothing is saved back, so the listing cannot change the settings.
	if (!d.Load(doc))
		return "The scanner's settings could not be read.\n";
	std::string out = "Options this scanner offers (its current value in brackets):\n";
	auto line = [&](const std::string &option, const std::string &takes, const std::string &current) {
		char buf[512];
		std::snprintf(buf, sizeof(buf), "  %-18s %-34s%s\n", option.c_str(), takes.c_str(),
			      current.empty() ? "" : ("[" + current + "]").c_str());
		out += buf;
	};
	const std::string none = "(not offered by this scanner)";
	auto front = d.Side(0), back = d.Side(1);
	// The front side describes the scanner, or the back when there is no front; with neither, the
	// per-side lines show "not offered".
	const XmlSavedContext *side = front ? front.get() : back.get();
	auto stream = side ? d.SelectedStream(side) : nullptr;
	// The threshold is read from the Mono stream whatever the current mode, since it applies to
	// lineart only.
	auto mono = side ? d.Stream(side, u"Mono") : nullptr;

	std::vector<std::string> sources;
	if (front)
		sources.push_back("front");
	if (back)
		sources.push_back("back");
	// Duplex is listed only when both sides exist.
	if (front && back)
		sources.push_back("duplex");
	std::string sourceList;
	for (const auto &s : sources)
		sourceList += (sourceList.empty() ? "" : "|") + s;
	line("--source", sourceList, "");
	std::string modes;
	for (const auto &[type, word] :
	     { std::pair { u"Color", "color" }, { u"Gray", "gray" }, { u"Mono", "lineart" } })
		if (side && d.Stream(side, type))
			modes += (modes.empty() ? "" : "|") + std::string(word);
	std::u16string currentType = stream ? d.Attribute(stream.get(), u".", u"Type") : u"";
	// The Mono type is shown under the option's word, lineart; other types are lowercased.
	line("--mode", modes, currentType == u"Mono" ? "lineart" : currentType.empty() ? "" : Lower(U8(currentType)));
	if (stream) {
		const EnumInfo r = d.Enum(stream.get(), u"Resolutions");
		line("--resolution", Join(r.values, "|"), U8(r.current));
	}
	char size[128];
	// These limits fall back to 0 when absent, unlike ChosenFrame's 8500 and 14000, so a missing
	// limit shows as 0.0.
	std::snprintf(size, sizeof(size), "%.1f to %.1f (mm)", MilsToMm(d.Number(d.Adf(), u"Limits/MinWidth", 0)),
		      MilsToMm(d.Number(d.Adf(), u"Limits/Width", 0)));
	const bool crop = side && d.Enum(side, u"AutoCrop").present;
	line("--page-size", std::string("a4|letter|legal") + (crop ? "|auto" : ""), "");
	// The current frame comes from the selected stream, or 0 when no stream is selected.
	const long curW = stream ? d.Number(stream.get(), u"Frame/Width", 0) : 0;
	const long curL = stream ? d.Number(stream.get(), u"Frame/Length", 0) : 0;
	char cur[64];
	std::snprintf(cur, sizeof(cur), "%.1f", MilsToMm(curW));
	line("--width", size, cur);
	std::snprintf(size, sizeof(size), "%.1f to %.1f (mm)", MilsToMm(d.Number(d.Adf(), u"Limits/MinLength", 0)),
		      MilsToMm(d.Number(d.Adf(), u"Limits/Length", 0)));
	std::snprintf(cur, sizeof(cur), "%.1f", MilsToMm(curL));
	line("--height", size, cur);
	const EnumInfo blank = side ? d.Enum(side, u"DiscardBlankPages") : EnumInfo {};
	line("--skip-blank", blank.present ? "(a switch)" : none, blank.present ? Lower(U8(blank.current)) : "");
	auto rangeLine = [&](const char *option, const XmlSavedContext *ctx, const char16_t *path, const char *note) {
		// A null context or an absent range prints the "not offered" text.
		const RangeInfo r = ctx ? d.Range(ctx, path) : RangeInfo {};
		if (!r.present)
			return line(option, none, "");
		line(option, Number(r.min) + " to " + Number(r.max) + note, U8(r.current));
	};
	rangeLine("--blank-threshold", side, u"BlankPageThreshold", "");
	auto sensor = d.Find(d.Adf(), u"Sensors/List/Item[@Type=\"DFD\"]");
	if (sensor) {
		const EnumInfo on = d.Enum(sensor.get(), u"IsEnabled");
		const EnumInfo action = d.Enum(sensor.get(), u"Action");
		// The value is off unless IsEnabled's current value is On; when on, it is stop only when
		// Action is Stop, otherwise continue.
		const std::string current = on.current != u"On"		? "off"
					    : action.current == u"Stop" ? "stop"
									: "continue";
		line("--double-feed", "off|stop|continue", current);
	} else {
		line("--double-feed", none, "");
	}
	// stream.get() may be null here, which rangeLine shows as not offered.
	rangeLine("--brightness", stream.get(), u"ImageQuality/Brightness[@DependsOnValue=\"Main\"]", "");
	rangeLine("--contrast", stream.get(), u"ImageQuality/Contrast[@DependsOnValue=\"Main\"]", "");
	rangeLine("--threshold", mono.get(), u"ImageQuality/Threshold", " (lineart)");
	const EnumInfo deskew = side ? d.Enum(side, u"Straighten") : EnumInfo {};
	line("--deskew", deskew.present ? Join(deskew.values, "|") : none, Lower(U8(deskew.current)));
	rangeLine("--jpeg-quality", stream.get(), u"Format/CompressionRatio", " (jpeg, pdf)");
	out += "Output options: --format tiff|pdf|png|pnm|jpeg, --compression jpeg|none (pdf), --output FILE,\n"
	       "--batch PATTERN, --overwrite (see --help).\n";
	return out;
}

} // namespace m71k::scan
