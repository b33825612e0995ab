/*
 * Builds SANE options from the scanner's supported-settings XML document, keeps their values, and
 * writes the chosen values back into a settings document for the scanner. Load parses the document
 * and fills m_options with values and constraint storage. It then copies each descriptor into
 * m_desc, whose constraint pointers point into m_options, so neither vector may grow after Load.
 * The front end works through Descriptor, Get, Set and SetAuto, and UpdateActive flips the
 * inactive bits in m_desc after every change. Expected derives the image size from the current
 * values, and Settings writes them into a fresh parse of the stored document.
 */
#include "sane/scan_options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/platform/utf.h"
#include "common/xmlstore/xmlstore.h"
#include "lld/entry/control_codes.h"

namespace m71k::sanebe {

namespace {

// The feeder item; every other path in this file is built from it.
constexpr char16_t kAdf[] = u"//Item[@Name=\"DocumentSource\"][@Type=\"ADF\"]";

// The scanner pads every line to a multiple of this many pixels.
constexpr int kPixelAlignment = 16;
// The JPEG line total is rounded up to a multiple of this count in Expected.
constexpr int kJpegLines = 8;

// Index order matters: ChosenSource maps entry 1 to Back and entry 2 to Duplex.
const char *const kSourceNames[] = { "ADF Front", "ADF Back", "ADF Duplex" };
// Parallel to kStreamTypes, both indexed by a Mode's integer value in Color, Gray, Lineart order.
const char *const kModeNames[] = { SANE_VALUE_SCAN_MODE_COLOR, SANE_VALUE_SCAN_MODE_GRAY,
				   SANE_VALUE_SCAN_MODE_LINEART };
const char16_t *const kStreamTypes[] = { u"Color", u"Gray", u"Mono" };
const char *const kCompressionNames[] = { "None", "JPEG" };

// Path of one side's image source under the feeder; any nonzero side means the back.
std::u16string Side(int side)
{
	return std::u16string(kAdf) + u"//Item[@Name=\"ImageSource\"][@Type=\"" + (side ? u"Back" : u"Front") + u"\"]";
}

// Picks the stream item by casting the Mode to an index into kStreamTypes.
std::u16string Stream(int side, Mode mode)
{
	return Side(side) + u"//Item[@Name=\"Stream\"][@Type=\"" + kStreamTypes[static_cast<int>(mode)] + u"\"]";
}

double Number(const std::u16string &text)
{
	// Text that is not a number converts to 0, as strtod does when nothing converts.
	return std::strtod(ToUtf8Lossy(text).c_str(), nullptr);
}

double MilsToMm(long mils)
{
	// 1000 mils make an inch of 25.4 mm, so 8500 mils is 215.9 mm.
	return static_cast<double>(mils) * 25.4 / 1000.0;
}

// Reads and edits a settings document by absolute paths.
class Doc
{
public:
	bool Load(const std::u16string &text) { return m_s.ParseXML(text) && m_s.SeekRootNode(); }
	bool Save(std::u16string &text) { return m_s.GetXML(text); }
	// Every method repositions the store's single context first, so no call depends on where an
	// earlier one left it.
	bool Has(const std::u16string &path) { return m_s.SetContext(path); }

	std::vector<std::u16string> Values(const std::u16string &path, std::u16string *current = nullptr)
	{
		std::vector<std::u16string> out;
		// Returns an empty list when the item has no Enum values. current is left unchanged when
		// no value is marked IsCurrent="true".
		if (!m_s.SetContext(path + u"/Enum/Value"))
			return out;
		do {
			std::u16string text, cur;
			m_s.GetText(text);
			out.push_back(text);
			if (current && m_s.GetAttribute(u"IsCurrent", cur) && cur == u"true")
				*current = text;
		} while (m_s.SeekNextMatch());
		return out;
	}
	bool Offers(const std::u16string &path, const std::u16string &value)
	{
		const auto v = Values(path);
		return std::find(v.begin(), v.end(), value) != v.end();
	}
	bool Select(const std::u16string &path, const std::u16string &value)
	{
		// Offers moves the context, so the value list is sought again before marking. Matching
		// values get IsCurrent and all others lose it.
		if (!Offers(path, value) || !m_s.SetContext(path + u"/Enum/Value"))
			return false;
		do {
			std::u16string text;
			m_s.GetText(text);
			if (text == value)
				m_s.SetAttribute(u"IsCurrent", u"true");
			else
				m_s.RemoveAttribute(u"IsCurrent");
		} while (m_s.SeekNextMatch());
		return true;
	}
	// min, max, step, current; false when absent.
	bool Range(const std::u16string &path, double out[4])
	{
		std::u16string min, max, step, cur;
		if (!m_s.SetContext(path + u"/Range/Value") || !m_s.GetAttribute(u"Minimum", min) ||
		    !m_s.GetAttribute(u"Maximum", max))
			return false;
		out[0] = Number(min);
		out[1] = Number(max);
		// A missing Step counts as 1. The current value is the element's text.
		out[2] = m_s.GetAttribute(u"Step", step) ? Number(step) : 1;
		m_s.GetText(cur);
		out[3] = Number(cur);
		return true;
	}
	bool SetRange(const std::u16string &path, long value)
	{
		// Writes the number as text without checking it against the range's bounds.
		return m_s.SetContext(path + u"/Range/Value") && m_s.SetText(ToUtf16Lossy(std::to_string(value)));
	}
	long Plain(const std::u16string &path, long fallback)
	{
		std::u16string text;
		// A missing path or empty text gives the fallback; other text goes through strtol, so
		// non-numeric text gives 0.
		if (!m_s.SetContext(path) || !m_s.GetText(text) || text.empty())
			return fallback;
		return std::strtol(ToUtf8Lossy(text).c_str(), nullptr, 10);
	}
	bool SetPlain(const std::u16string &path, long value, const char16_t *overscan)
	{
		// Also sets the OverScan attribute; the result is false if any of the three steps fails.
		return m_s.SetContext(path) && m_s.SetText(ToUtf16Lossy(std::to_string(value))) &&
		       m_s.SetAttribute(u"OverScan", overscan);
	}
	std::u16string Attribute(const std::u16string &path, const char16_t *name)
	{
		std::u16string v;
		if (m_s.SetContext(path))
			m_s.GetAttribute(name, v);
		return v;
	}
	bool Mark(const std::u16string &path, bool set)
	{
		// Returns false only when the path is missing; clearing a flag that was never set still
		// succeeds.
		if (!m_s.SetContext(path))
			return false;
		if (set)
			return m_s.SetAttribute(u"IsSet", u"true");
		m_s.RemoveAttribute(u"IsSet");
		return true;
	}

private:
	MSXML6StoreSTL m_s;
};

// Rounds to the nearest step, unlike SANE_FIX, which truncates: 215.9 mm becomes 14149222 rather
// than the 14149222.4 the product gives.
SANE_Word Fix(double v)
{
	return static_cast<SANE_Word>(std::lround(v * 65536.0));
}

SANE_Option_Descriptor Group(const char *name, const char *title)
{
	// Zero-initialised, so a group has size 0, no capabilities and no constraint.
	SANE_Option_Descriptor d {};
	d.name = name;
	d.title = title;
	d.desc = "";
	d.type = SANE_TYPE_GROUP;
	return d;
}

} // namespace

// Rounds to the nearest mil, so 215.9 mm becomes 8500 and survives a round trip through MilsToMm.
long MmToMils(double mm)
{
	return std::lround(mm * 1000.0 / 25.4);
}

void ScanOptions::AddGroup(const SANE_Option_Descriptor &desc)
{
	Option o;
	o.desc = desc;
	m_options.push_back(std::move(o));
}

// Stores the value at the time of adding as the default that SetAuto restores.
void ScanOptions::Add(Option o)
{
	if (o.desc.constraint_type == SANE_CONSTRAINT_RANGE)
		o.desc.constraint.range = nullptr; // pointed at below, once the vector stops moving
	o.defaultWord = o.word;
	o.defaultText = o.text;
	m_options.push_back(std::move(o));
}

bool ScanOptions::Load(const std::u16string &supported, std::string &error)
{
	Doc d;
	// Requires a feeder with a front side; the back side is optional.
	if (!d.Load(supported) || !d.Has(kAdf) || !d.Has(Side(0))) {
		error = "the scanner's settings name no feeder with a front side";
		return false;
	}
	// The text is kept because Settings parses it afresh on every call.
	m_supported = supported;
	m_options.clear();
	m_hasBack = d.Has(Side(1));
	// Limits are in mils. The fallbacks are 215.9 mm wide and 355.6 mm long, with no minimum.
	m_maxWidth = d.Plain(std::u16string(kAdf) + u"/Limits/Width", 8500);
	m_maxLength = d.Plain(std::u16string(kAdf) + u"/Limits/Length", 14000);
	m_minWidth = d.Plain(std::u16string(kAdf) + u"/Limits/MinWidth", 0);
	m_minLength = d.Plain(std::u16string(kAdf) + u"/Limits/MinLength", 0);

	auto make = [](const char *name, const char *title, const char *desc, SANE_Value_Type type, SANE_Unit unit,
		       SANE_Int cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT) {
		Option o;
		o.desc.name = name;
		o.desc.title = title;
		o.desc.desc = desc;
		o.desc.type = type;
		o.desc.unit = unit;
		o.desc.size = sizeof(SANE_Word);
		o.desc.cap = cap;
		return o;
	};
	auto stringList = [](Option &o, std::vector<const char *> values, const char *current) {
		o.strings = std::move(values);
		size_t longest = 0;
		for (const char *v : o.strings)
			longest = std::max(longest, std::strlen(v));
		// The null entry ends the list for the front end. size leaves room for the terminator, so
		// "ADF Duplex" gives 11.
		o.strings.push_back(nullptr);
		o.desc.type = SANE_TYPE_STRING;
		o.desc.size = static_cast<SANE_Int>(longest + 1);
		o.desc.constraint_type = SANE_CONSTRAINT_STRING_LIST;
		o.text = current;
	};
	auto range = [](Option &o, SANE_Word min, SANE_Word max, SANE_Word quant, SANE_Word current) {
		o.range = { min, max, quant };
		o.desc.constraint_type = SANE_CONSTRAINT_RANGE;
		o.word = current;
	};

	{
		// Option 0 carries no SOFT_SELECT, so it is read-only. Its value, the option count, is
		// filled in once all options exist.
		Option n = make(SANE_NAME_NUM_OPTIONS, "Number of options",
				"Read-only option that gives the number of options", SANE_TYPE_INT, SANE_UNIT_NONE,
				SANE_CAP_SOFT_DETECT);
		Add(std::move(n));
	}
	AddGroup(Group(SANE_NAME_STANDARD, "Scan Mode"));

	Option source = make(SANE_NAME_SCAN_SOURCE, "Scan source", "Which sides of each sheet the feeder scans",
			     SANE_TYPE_STRING, SANE_UNIT_NONE);
	std::vector<const char *> sources { kSourceNames[0] };
	// Back and duplex are offered only when the settings have a back side.
	if (m_hasBack) {
		sources.push_back(kSourceNames[1]);
		sources.push_back(kSourceNames[2]);
	}
	stringList(source, sources, kSourceNames[0]);
	Add(std::move(source));

	std::vector<const char *> modes;
	// Only modes the front side has a stream for are offered. The first of Color, Gray, Lineart
	// becomes both the default and firstMode.
	for (int m = 0; m < 3; m++)
		if (d.Has(Stream(0, static_cast<Mode>(m))))
			modes.push_back(kModeNames[m]);
	if (modes.empty()) {
		error = "the scanner's settings offer no colour mode";
		return false;
	}
	Option mode = make(SANE_NAME_SCAN_MODE, "Scan mode", "Colour, gray or black and white (line art)",
			   SANE_TYPE_STRING, SANE_UNIT_NONE);
	stringList(mode, modes, modes.front());
	// Compares pointers, which works because modes holds the kModeNames pointers themselves.
	const Mode firstMode = modes.front() == kModeNames[0]	? Mode::Color
			       : modes.front() == kModeNames[1] ? Mode::Gray
								: Mode::Lineart;
	Add(std::move(mode));

	std::u16string currentRes;
	// Resolutions come from the front stream of the first mode only.
	const auto resolutions = d.Values(Stream(0, firstMode) + u"/Resolutions", &currentRes);
	Option res = make(SANE_NAME_SCAN_RESOLUTION, "Scan resolution", "Dots per inch", SANE_TYPE_INT, SANE_UNIT_DPI);
	res.words.push_back(0);
	for (const auto &r : resolutions)
		res.words.push_back(static_cast<SANE_Word>(Number(r)));
	// The word list's first element is the count, so 150, 300 and 600 dpi give {3, 150, 300, 600};
	// a count of 0 means nothing was offered.
	res.words[0] = static_cast<SANE_Word>(res.words.size() - 1);
	if (res.words[0] == 0) {
		error = "the scanner's settings offer no resolution";
		return false;
	}
	res.desc.constraint_type = SANE_CONSTRAINT_WORD_LIST;
	// The default is the value marked current, else the first one listed.
	res.word = currentRes.empty() ? res.words[1] : static_cast<SANE_Word>(Number(currentRes));
	Add(std::move(res));

	AddGroup(Group(SANE_NAME_GEOMETRY, "Geometry"));
	const std::u16string frame = Stream(0, firstMode) + u"/Frame";
	// The page size starts at the frame's size, falling back to the maximum, and is kept within
	// the feeder's limits.
	const long width = std::clamp(d.Plain(frame + u"/Width", m_maxWidth), m_minWidth, m_maxWidth);
	const long length = std::clamp(d.Plain(frame + u"/Length", m_maxLength), m_minLength, m_maxLength);
	struct GeometryOption {
		const char *name, *title, *desc;
		long min, max, current;
	} geometry[] = {
		{ SANE_NAME_PAGE_WIDTH, "Page width", "Width of the paper in the feeder", m_minWidth, m_maxWidth,
		  width },
		{ SANE_NAME_PAGE_HEIGHT, "Page height", "Length of the paper in the feeder", m_minLength, m_maxLength,
		  length },
		{ SANE_NAME_SCAN_TL_X, "Top-left x", "Left edge of the scan area", 0, m_maxWidth, 0 },
		{ SANE_NAME_SCAN_TL_Y, "Top-left y", "Top edge of the scan area", 0, m_maxLength, 0 },
		{ SANE_NAME_SCAN_BR_X, "Bottom-right x", "Right edge of the scan area", 0, m_maxWidth, width },
		{ SANE_NAME_SCAN_BR_Y, "Bottom-right y", "Bottom edge of the scan area", 0, m_maxLength, length },
	};
	for (const auto &g : geometry) {
		Option o = make(g.name, g.title, g.desc, SANE_TYPE_FIXED, SANE_UNIT_MM);
		// All geometry is fixed-point mm. quant is 0, so any value within range is accepted, and
		// the scan area starts as the whole page.
		range(o, Fix(MilsToMm(g.min)), Fix(MilsToMm(g.max)), 0, Fix(MilsToMm(g.current)));
		Add(std::move(o));
	}

	AddGroup(Group(SANE_NAME_ENHANCEMENT, "Enhancement"));
	struct RangeOption {
		const char *name, *title, *desc;
		Mode mode;
		const char16_t *path;
	} ranges[] = {
		{ SANE_NAME_BRIGHTNESS, "Brightness", "Brightness (128 leaves the image as it is)", firstMode,
		  u"/ImageQuality/Brightness[@DependsOnValue=\"Main\"]" },
		{ SANE_NAME_CONTRAST, "Contrast", "Contrast (128 leaves the image as it is)", firstMode,
		  u"/ImageQuality/Contrast[@DependsOnValue=\"Main\"]" },
		{ SANE_NAME_THRESHOLD, "Threshold", "Gray level below which a line-art pixel is black", Mode::Lineart,
		  u"/ImageQuality/Threshold" },
	};
	for (const auto &r : ranges) {
		double v[4];
		// Options the document does not describe are left out. Threshold is read from the Lineart
		// stream, the others from the first mode.
		if (!d.Range(Stream(0, r.mode) + r.path, v))
			continue;
		Option o = make(r.name, r.title, r.desc, SANE_TYPE_INT, SANE_UNIT_NONE);
		// A step below 1 is raised to 1, so Set never divides by zero.
		range(o, static_cast<SANE_Word>(v[0]), static_cast<SANE_Word>(v[1]),
		      std::max<SANE_Word>(1, static_cast<SANE_Word>(v[2])), static_cast<SANE_Word>(v[3]));
		Add(std::move(o));
	}

	AddGroup(Group(SANE_NAME_ADVANCED, "Advanced"));
	// Compression is possible for a mode only when its stream offers both On and Off. The flags
	// decide later whether the option is active.
	m_colorJpeg = d.Offers(Stream(0, Mode::Color) + u"/Format/JPEGTransfer", u"On") &&
		      d.Offers(Stream(0, Mode::Color) + u"/Format/JPEGTransfer", u"Off");
	m_grayJpeg = d.Offers(Stream(0, Mode::Gray) + u"/Format/JPEGTransfer", u"On") &&
		     d.Offers(Stream(0, Mode::Gray) + u"/Format/JPEGTransfer", u"Off");
	if (m_colorJpeg || m_grayJpeg) {
		Option o = make("compression", "Compression",
				"JPEG: the scanner compresses and the backend decodes (faster transfer, lossy)",
				SANE_TYPE_STRING, SANE_UNIT_NONE,
				SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT | SANE_CAP_ADVANCED);
		stringList(o, { kCompressionNames[0], kCompressionNames[1] }, kCompressionNames[0]);
		Add(std::move(o));
	}
	auto boolOption = [&](const char *name, const char *title, const char *desc, bool on) {
		Option o = make(name, title, desc, SANE_TYPE_BOOL, SANE_UNIT_NONE);
		o.word = on ? SANE_TRUE : SANE_FALSE;
		Add(std::move(o));
	};
	auto switchable = [&](const std::u16string &path) { return d.Offers(path, u"On") && d.Offers(path, u"Off"); };
	// Blank-page skip starts at the front side's current choice; its threshold option exists only
	// if skip exists.
	if (switchable(Side(0) + u"/DiscardBlankPages")) {
		std::u16string cur;
		d.Values(Side(0) + u"/DiscardBlankPages", &cur);
		boolOption("blank-page-skip", "Skip blank pages", "Leave out pages the scanner finds blank",
			   cur == u"On");
		double v[4];
		if (d.Range(Side(0) + u"/BlankPageThreshold", v)) {
			Option o = make("blank-page-threshold", "Blank page threshold",
					"How much a page may hold and still count as blank", SANE_TYPE_INT,
					SANE_UNIT_PERCENT);
			range(o, static_cast<SANE_Word>(v[0]), static_cast<SANE_Word>(v[1]),
			      std::max<SANE_Word>(1, static_cast<SANE_Word>(v[2])), static_cast<SANE_Word>(v[3]));
			Add(std::move(o));
		}
	}
	const std::u16string dfd = std::u16string(kAdf) + u"//Item[@Name=\"Sensor\"][@Type=\"DFD\"]";
	// Offered only when the scanner can also stop on a double feed, since Settings selects Stop
	// whenever detection is on.
	if (switchable(dfd + u"/IsEnabled") && d.Offers(dfd + u"/Action", u"Stop")) {
		std::u16string cur;
		d.Values(dfd + u"/IsEnabled", &cur);
		boolOption("double-feed-detection", "Double-feed detection",
			   "Stop with a jam when more than one sheet goes through at once", cur == u"On");
	}
	if (switchable(Side(0) + u"/Straighten"))
		boolOption("deskew", "Deskew", "The scanner straightens skewed pages", true);
	if (switchable(Side(0) + u"/AutoCrop")) {
		// A missing MaxDPI attribute gives 0, so auto-crop then never makes the length unknown at
		// a positive resolution.
		m_cropMaxDpi =
			std::strtol(ToUtf8Lossy(d.Attribute(Side(0) + u"/AutoCrop", u"MaxDPI")).c_str(), nullptr, 10);
		// Off by default: a cropped page's size is known only once it is
		// scanned, and front ends plan with the scan area.
		boolOption("auto-crop", "Crop to the page", "The scanner finds the page's edges and crops to them",
			   false);
	}

	AddGroup(Group(SANE_NAME_SENSORS, "Sensors and buttons"));
	struct Sensor {
		const char *name, *title, *desc;
		uint32_t code;
		std::u16string item;
	} sensors[] = {
		{ SANE_NAME_PAGE_LOADED, "Page loaded", "Paper is in the feeder", lld::LLD_CC_POLL_SENSOR,
		  std::u16string(kAdf) + u"//Item[@Name=\"Sensor\"][@Type=\"Media\"]" },
		{ SANE_NAME_COVER_OPEN, "Cover open", "The feeder cover is open", lld::LLD_CC_POLL_SENSOR,
		  std::u16string(kAdf) + u"//Item[@Name=\"Sensor\"][@Type=\"Cover\"]" },
		{ SANE_NAME_SCAN, "Scan button", "The front panel's simplex button was pressed",
		  lld::LLD_CC_POLL_BUTTON, u"//Item[@Name=\"Button\"][@Type=\"Simplex\"]" },
		{ "duplex", "Duplex button", "The front panel's duplex button was pressed", lld::LLD_CC_POLL_BUTTON,
		  u"//Item[@Name=\"Button\"][@Type=\"Duplex\"]" },
	};
	for (const auto &s : sensors) {
		if (!d.Has(s.item))
			continue;
		// HARD_SELECT without SOFT_SELECT makes Set refuse these; a nonzero sensorCode is what
		// IsSensor looks for.
		Option o = make(s.name, s.title, s.desc, SANE_TYPE_BOOL, SANE_UNIT_NONE,
				SANE_CAP_SOFT_DETECT | SANE_CAP_HARD_SELECT | SANE_CAP_ADVANCED);
		o.sensorCode = s.code;
		o.sensorItem = s.item;
		Add(std::move(o));
	}

	m_desc.clear();
	// Constraint pointers are set only now, when m_options no longer grows. m_desc receives copies
	// whose caps UpdateActive later edits.
	for (auto &o : m_options) {
		if (o.desc.constraint_type == SANE_CONSTRAINT_RANGE)
			o.desc.constraint.range = &o.range;
		else if (o.desc.constraint_type == SANE_CONSTRAINT_WORD_LIST)
			o.desc.constraint.word_list = o.words.data();
		else if (o.desc.constraint_type == SANE_CONSTRAINT_STRING_LIST)
			o.desc.constraint.string_list = o.strings.data();
		m_desc.push_back(o.desc);
	}
	// The count is written into the option's value in m_options, which is what Get reads.
	m_options[0].word = Count();
	UpdateActive();
	return true;
}

const SANE_Option_Descriptor *ScanOptions::Descriptor(int option) const
{
	if (option < 0 || option >= Count())
		return nullptr;
	// The pointer stays valid until Load rebuilds m_desc.
	return &m_desc[static_cast<size_t>(option)];
}

int ScanOptions::Index(const char *name) const
{
	// Starts at 1 and skips groups, so neither option 0 nor a group name is ever found. Word and
	// Text then give 0 and an empty string.
	for (size_t i = 1; i < m_options.size(); i++)
		if (m_options[i].desc.type != SANE_TYPE_GROUP && std::strcmp(m_options[i].desc.name, name) == 0)
			return static_cast<int>(i);
	return -1;
}

SANE_Word ScanOptions::Word(const char *name) const
{
	const int i = Index(name);
	return i < 0 ? 0 : m_options[static_cast<size_t>(i)].word;
}

const std::string &ScanOptions::Text(const char *name) const
{
	static const std::string none;
	const int i = Index(name);
	return i < 0 ? none : m_options[static_cast<size_t>(i)].text;
}

void ScanOptions::UpdateActive()
{
	// Activity follows the current mode text, read through Expected.
	const Mode mode = Expected().mode;
	auto activate = [&](const char *name, bool on) {
		const int i = Index(name);
		if (i < 0)
			return;
		SANE_Int &cap = m_desc[static_cast<size_t>(i)].cap;
		// Only m_desc changes; the descriptor copies in m_options keep their capabilities as
		// loaded.
		cap = on ? (cap & ~SANE_CAP_INACTIVE) : (cap | SANE_CAP_INACTIVE);
	};
	activate(SANE_NAME_THRESHOLD, mode == Mode::Lineart);
	activate(SANE_NAME_BRIGHTNESS, mode != Mode::Lineart);
	activate(SANE_NAME_CONTRAST, mode != Mode::Lineart);
	activate("compression", (mode == Mode::Color && m_colorJpeg) || (mode == Mode::Gray && m_grayJpeg));
	activate("blank-page-threshold", Word("blank-page-skip") == SANE_TRUE);
}

bool ScanOptions::IsSensor(int option) const
{
	// Option 0 and group entries have no sensor code, so they never count as sensors.
	return option > 0 && option < Count() && m_options[static_cast<size_t>(option)].sensorCode != 0;
}

uint32_t ScanOptions::SensorCode(int option) const
{
	// Does no bounds check, so it expects an index that IsSensor accepted.
	return m_options[static_cast<size_t>(option)].sensorCode;
}

std::u16string ScanOptions::SensorItem(int option) const
{
	return m_options[static_cast<size_t>(option)].sensorItem;
}

SANE_Status ScanOptions::Get(int option, void *value) const
{
	if (option < 0 || option >= Count() || !value)
		return SANE_STATUS_INVAL;
	const Option &o = m_options[static_cast<size_t>(option)];
	switch (o.desc.type) {
	case SANE_TYPE_BOOL:
	case SANE_TYPE_INT:
	case SANE_TYPE_FIXED:
		*static_cast<SANE_Word *>(value) = o.word;
		return SANE_STATUS_GOOD;
	case SANE_TYPE_STRING:
		// Copies the text with its terminator. A text accepted by Set is shorter than desc.size,
		// so a buffer of that size holds it.
		std::memcpy(value, o.text.c_str(), o.text.size() + 1);
		return SANE_STATUS_GOOD;
	default:
		return SANE_STATUS_INVAL;
	}
}

SANE_Status ScanOptions::Set(int option, void *value, SANE_Int *info)
{
	if (option <= 0 || option >= Count() || !value)
		return SANE_STATUS_INVAL;
	const SANE_Option_Descriptor &desc = m_desc[static_cast<size_t>(option)];
	Option &o = m_options[static_cast<size_t>(option)];
	// Capabilities are checked in m_desc, the copy that carries the inactive bit.
	if (!SANE_OPTION_IS_SETTABLE(desc.cap) || !SANE_OPTION_IS_ACTIVE(desc.cap))
		return SANE_STATUS_INVAL;
	SANE_Int changed = 0;
	switch (desc.type) {
	case SANE_TYPE_BOOL: {
		const SANE_Word v = *static_cast<SANE_Word *>(value);
		if (v != SANE_TRUE && v != SANE_FALSE)
			return SANE_STATUS_INVAL;
		o.word = v;
		break;
	}
	case SANE_TYPE_INT:
	case SANE_TYPE_FIXED: {
		SANE_Word v = *static_cast<SANE_Word *>(value);
		if (desc.constraint_type == SANE_CONSTRAINT_RANGE) {
			if (v < o.range.min || v > o.range.max)
				return SANE_STATUS_INVAL;
			// Snaps down to the step below: with min 0 and quant 10, 37 becomes 30 and INEXACT is
			// reported.
			if (o.range.quant > 0 && (v - o.range.min) % o.range.quant) {
				v = o.range.min + (v - o.range.min) / o.range.quant * o.range.quant;
				changed |= SANE_INFO_INEXACT;
			}
		} else if (desc.constraint_type == SANE_CONSTRAINT_WORD_LIST) {
			// Skips the count at the front of the list, so only the listed words are accepted.
			const auto begin = o.words.begin() + 1;
			if (std::find(begin, o.words.end(), v) == o.words.end())
				return SANE_STATUS_INVAL;
		}
		o.word = v;
		break;
	}
	case SANE_TYPE_STRING: {
		// The value fills at most the option's size, terminator included.
		const char *p = static_cast<const char *>(value);
		// strnlen never looks past desc.size bytes. A value that fills them all has no terminator
		// and is refused below.
		const std::string v(p, strnlen(p, static_cast<size_t>(desc.size)));
		bool offered = false;
		for (const char *s : o.strings)
			offered |= s && v == s;
		if (!offered || v.size() == static_cast<size_t>(desc.size))
			return SANE_STATUS_INVAL;
		o.text = v;
		break;
	}
	default:
		return SANE_STATUS_INVAL;
	}
	const std::string name = desc.name;
	// A new mode or skip setting changes which options are active, so the front end must reread
	// the descriptors.
	if (name == SANE_NAME_SCAN_MODE || name == "blank-page-skip")
		changed |= SANE_INFO_RELOAD_OPTIONS;
	if (name == SANE_NAME_PAGE_WIDTH || name == SANE_NAME_PAGE_HEIGHT) {
		// The scan area stays on the paper.
		static const char *const kEdges[2][2] = { { SANE_NAME_SCAN_TL_X, SANE_NAME_SCAN_BR_X },
							  { SANE_NAME_SCAN_TL_Y, SANE_NAME_SCAN_BR_Y } };
		// Both values are fixed-point mm, so they compare directly. Setting a 200 mm width pulls a
		// br-x of 215.9 mm in to 200 mm, and pulls tl-x in too if it lay beyond.
		for (const char *edge : kEdges[name == SANE_NAME_PAGE_WIDTH ? 0 : 1]) {
			Option &e = m_options[static_cast<size_t>(Index(edge))];
			if (e.word > o.word) {
				e.word = o.word;
				changed |= SANE_INFO_RELOAD_OPTIONS;
			}
		}
	}
	// These options leave the image geometry unchanged, so they do not ask for new parameters.
	if (desc.type != SANE_TYPE_GROUP && name != "blank-page-skip" && name != "double-feed-detection" &&
	    name != "deskew" && name != "blank-page-threshold")
		changed |= SANE_INFO_RELOAD_PARAMS;
	UpdateActive();
	if (info)
		*info = changed;
	return SANE_STATUS_GOOD;
}

SANE_Status ScanOptions::SetAuto(int option, SANE_Int *info)
{
	if (option <= 0 || option >= Count())
		return SANE_STATUS_INVAL;
	Option &o = m_options[static_cast<size_t>(option)];
	if (!SANE_OPTION_IS_SETTABLE(m_desc[static_cast<size_t>(option)].cap))
		return SANE_STATUS_INVAL;
	if (o.desc.type == SANE_TYPE_STRING) {
		std::string v = o.defaultText;
		// Copies the default into a writable buffer because Set takes a non-const pointer. Set
		// also refuses an inactive option here.
		return Set(option, v.data(), info);
	}
	SANE_Word v = o.defaultWord;
	return Set(option, &v, info);
}

Source ScanOptions::ChosenSource() const
{
	const std::string &s = Text(SANE_NAME_SCAN_SOURCE);
	// Any other text, including an empty one, means Front.
	return s == kSourceNames[1] ? Source::Back : s == kSourceNames[2] ? Source::Duplex : Source::Front;
}

bool ScanOptions::Jpeg() const
{
	const int i = Index("compression");
	// JPEG needs the option to exist, to be active for the current mode, and to be set to JPEG.
	return i >= 0 && SANE_OPTION_IS_ACTIVE(m_desc[static_cast<size_t>(i)].cap) &&
	       m_options[static_cast<size_t>(i)].text == kCompressionNames[1];
}

Geometry ScanOptions::Expected() const
{
	Geometry g;
	const std::string &m = Text(SANE_NAME_SCAN_MODE);
	g.mode = m == kModeNames[0] ? Mode::Color : m == kModeNames[1] ? Mode::Gray : Mode::Lineart;
	const long res = Word(SANE_NAME_SCAN_RESOLUTION);
	auto mils = [&](const char *a, const char *b) {
		// Works in mils, taking the absolute difference, so swapped corners give the same size.
		return std::labs(MmToMils(SANE_UNFIX(Word(b))) - MmToMils(SANE_UNFIX(Word(a))));
	};
	const long width = mils(SANE_NAME_SCAN_TL_X, SANE_NAME_SCAN_BR_X);
	const long length = mils(SANE_NAME_SCAN_TL_Y, SANE_NAME_SCAN_BR_Y);
	// mils times dpi over 1000 gives pixels. 8500 mils at 300 dpi is 2550 pixels, padded to 2560:
	// 7680 bytes per line in colour, 2560 in gray and 320 in line art.
	const int px = static_cast<int>(width * res / 1000);
	g.pixels = (px + kPixelAlignment - 1) / kPixelAlignment * kPixelAlignment;
	g.bytesPerLine = g.mode == Mode::Color ? g.pixels * 3 : g.mode == Mode::Gray ? g.pixels : (g.pixels + 7) / 8;
	g.lines = static_cast<int>(length * res / 1000);
	if (Jpeg()) {
		// The scanner compresses whole blocks of eight lines, counted
		// over both sides of a duplex sheet together.
		const int sides = ChosenSource() == Source::Duplex ? 2 : 1;
		// With 1650 lines, simplex rounds up to 1656. Duplex rounds the 3300 lines of both sides
		// up to 3304, which gives 1652 per side.
		g.lines = (g.lines * sides + kJpegLines - 1) / kJpegLines * kJpegLines / sides;
	}
	const int crop = Index("auto-crop");
	if (crop >= 0 && Word("auto-crop") == SANE_TRUE && res <= m_cropMaxDpi)
		g.lines = -1;
	return g;
}

bool ScanOptions::Settings(std::u16string &out, std::string &error) const
{
	Doc d;
	// Parsing afresh each call keeps earlier choices from building up in the stored text.
	if (!d.Load(m_supported)) {
		error = "the scanner's settings could not be read";
		return false;
	}
	const Source source = ChosenSource();
	const Geometry g = Expected();
	const long res = Word(SANE_NAME_SCAN_RESOLUTION);
	const std::u16string dfd = std::u16string(kAdf) + u"//Item[@Name=\"Sensor\"][@Type=\"DFD\"]";
	if (Index("double-feed-detection") >= 0) {
		const bool on = Word("double-feed-detection") == SANE_TRUE;
		d.Select(dfd + u"/IsEnabled", on ? u"On" : u"Off");
		if (on)
			d.Select(dfd + u"/Action", u"Stop");
	}
	auto mils = [&](const char *name) { return MmToMils(SANE_UNFIX(Word(name))); };
	// The lower edge becomes the offset and the absolute difference the size, so reversed corners
	// still give a valid area.
	const long left = std::min(mils(SANE_NAME_SCAN_TL_X), mils(SANE_NAME_SCAN_BR_X));
	const long top = std::min(mils(SANE_NAME_SCAN_TL_Y), mils(SANE_NAME_SCAN_BR_Y));
	const long width = std::labs(mils(SANE_NAME_SCAN_BR_X) - mils(SANE_NAME_SCAN_TL_X));
	const long length = std::labs(mils(SANE_NAME_SCAN_BR_Y) - mils(SANE_NAME_SCAN_TL_Y));
	for (int side = 0; side < 2; side++) {
		const bool wanted = side == 0 ? source != Source::Back : source != Source::Front;
		// A missing side is an error only when the chosen source needs it.
		if (!d.Has(Side(side))) {
			if (wanted) {
				error = "the scanner has no back side";
				return false;
			}
			continue;
		}
		// Sides not wanted are explicitly unmarked, so the document names only the sides the
		// source asks for.
		d.Mark(Side(side), wanted);
		if (!wanted)
			continue;
		if (Index("auto-crop") >= 0)
			d.Select(Side(side) + u"/AutoCrop", Word("auto-crop") == SANE_TRUE ? u"On" : u"Off");
		if (Index("deskew") >= 0)
			d.Select(Side(side) + u"/Straighten", Word("deskew") == SANE_TRUE ? u"On" : u"Off");
		if (Index("blank-page-skip") >= 0)
			d.Select(Side(side) + u"/DiscardBlankPages",
				 Word("blank-page-skip") == SANE_TRUE ? u"On" : u"Off");
		if (Index("blank-page-threshold") >= 0)
			d.SetRange(Side(side) + u"/BlankPageThreshold", Word("blank-page-threshold"));
		for (int m = 0; m < 3; m++) {
			const std::u16string stream = Stream(side, static_cast<Mode>(m));
			if (!d.Has(stream))
				continue;
			const bool chosen = static_cast<Mode>(m) == g.mode;
			d.Mark(stream, chosen);
			if (!chosen)
				continue;
			// The resolution list came from the first mode, so another mode may not offer the
			// chosen value; that stops here with an error.
			if (!d.Select(stream + u"/Resolutions", ToUtf16Lossy(std::to_string(res)))) {
				error = "the scanner offers no " + std::to_string(res) + " dpi in this mode";
				return false;
			}
			const std::u16string transfer = stream + u"/Format/JPEGTransfer";
			if (d.Has(transfer))
				d.Select(transfer, Jpeg() ? u"On" : u"Off");
			if (g.mode != Mode::Lineart) {
				// The results of these writes are not checked, so a missing quality item goes
				// unnoticed.
				d.SetRange(stream + u"/ImageQuality/Brightness[@DependsOnValue=\"Main\"]",
					   Word(SANE_NAME_BRIGHTNESS));
				d.SetRange(stream + u"/ImageQuality/Contrast[@DependsOnValue=\"Main\"]",
					   Word(SANE_NAME_CONTRAST));
			} else {
				d.SetRange(stream + u"/ImageQuality/Threshold", Word(SANE_NAME_THRESHOLD));
			}
			// Exactly the area asked for, without the scanner's margin.
			const std::pair<const char16_t *, long> parts[] = { { u"/Frame/Top", top },
									    { u"/Frame/Left", left },
									    { u"/Frame/Width", width },
									    { u"/Frame/Length", length } };
			for (const auto &[part, value] : parts)
				if (!d.SetPlain(stream + part, value, u"Off")) {
					error = "the scanner's settings have no scan area";
					return false;
				}
		}
	}
	if (!d.Save(out)) {
		error = "the settings could not be written";
		return false;
	}
	return true;
}

} // namespace m71k::sanebe
