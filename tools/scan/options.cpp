/*
 * Turns argv into Options in two passes. ParseOptions walks the arguments left to right: flags set
 * members directly, value options take the next argument, and fixed words are mapped to enum
 * values through the Word tables with Choose. Resolve then checks choices that depend on each
 * other. It fills in what follows from them: the format, the default output file or per-page name
 * pattern, and whether the scanner sends JPEG. The --list-devices and --list-options runs skip
 * Resolve, so their format stays empty.
 */
#include "tools/scan/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tools/scan/output_files.h"

namespace m71k::scan {

namespace {

// The --help text, handed out unchanged by UsageText. It is written by hand, so option words and
// ranges changed in ParseOptions are not reflected here on their own.
const char kUsage[] = "Usage: m71k-scan [OPTIONS]\n"
		      "\n"
		      "Scans every sheet in the scanner's feeder into image files: one multi-page TIFF\n"
		      "or PDF, or one PNG, PNM or JPEG file per page side. Progress goes to standard\n"
		      "error. Every option is checked before the first sheet moves.\n"
		      "\n"
		      "Scanner:\n"
		      "  --device DEV        the scanner: the short name, serial number or device path\n"
		      "                      that --list-devices shows (default: the first scanner)\n"
		      "  --list-devices      list the scanners and exit\n"
		      "  --list-options      list the settings this scanner offers, with their ranges\n"
		      "                      and current values, and exit\n"
		      "  --emulator          scan from a private scanner emulator (m71k-scanner-emu)\n"
		      "                      instead of hardware\n"
		      "  --sheets N          sheets loaded into that emulator (default 3)\n"
		      "  --wait SECONDS      how long to wait for a scanner another program is using\n"
		      "                      (default 10)\n"
		      "  --hal               scan through the HAL service (m71k-halsvc) that serves\n"
		      "                      the scanner; fail when none does\n"
		      "  --direct            load the driver into this program, even when a HAL\n"
		      "                      service serves the scanner (it then holds it: busy)\n"
		      "                      Without either: through the service when one serves\n"
		      "                      the scanner, else directly.\n"
		      "\n"
		      "Scan settings (the scanner's own value where an option is not given):\n"
		      "  --source S          front, back or duplex (default front)\n"
		      "  --mode M            color, gray or lineart (default color)\n"
		      "  --resolution DPI    dots per inch (default 200)\n"
		      "  --page-size P       a4, letter, legal, or auto (the scanner crops each page)\n"
		      "  --width MM          page width in millimetres\n"
		      "  --height MM         page length in millimetres\n"
		      "  --skip-blank        leave out blank pages\n"
		      "  --blank-threshold N how much a page may hold and still count as blank\n"
		      "  --double-feed D     off, stop (end the scan) or continue (keep the pages and\n"
		      "                      say which sheet it was); turns the ultrasonic sensor on\n"
		      "  --brightness N      brightness (the scanner's range, 128 neutral)\n"
		      "  --contrast N        contrast (the scanner's range, 128 neutral)\n"
		      "  --threshold N       black/white threshold for lineart\n"
		      "  --deskew on|off     straighten skewed pages\n"
		      "  --jpeg-quality N    JPEG quality, 0 to 100, where the scanner compresses\n"
		      "\n"
		      "Output:\n"
		      "  --format F          tiff (default), pdf, png, pnm or jpeg; taken from the\n"
		      "                      --output or --batch extension when not given. tiff and\n"
		      "                      pdf hold every page in one file; png, pnm and jpeg write\n"
		      "                      one file per page side. jpeg (and pdf in color and gray)\n"
		      "                      keep the scanner's JPEG data as it came.\n"
		      "  --compression C     pdf: jpeg (default in color and gray) or none (lossless)\n"
		      "  --output FILE       the tiff or pdf file (default scan.tiff, scan.pdf), or for\n"
		      "                      per-page formats the name the page files are derived from:\n"
		      "                      scan.png gives scan-001-front.png, scan-001-back.png, ...\n"
		      "  --batch PATTERN     per-page file names: %d is the sheet number (%03d pads it\n"
		      "                      to three digits), %s the side (front or back), %% a percent\n"
		      "                      sign. Example: --batch 'pages/scan-%03d-%s.png'\n"
		      "  --overwrite         replace files of an earlier scan (refused otherwise)\n"
		      "  --quiet             no progress on standard error\n"
		      "  --help              this text\n"
		      "  --version           the program's version\n"
		      "\n"
		      "Files appear under their names only when complete. Ctrl-C stops the scan:\n"
		      "the pages already saved stay, and the scanner stays usable.\n"
		      "\n"
		      "Exit codes:\n"
		      "   0  every sheet scanned\n"
		      "   1  bad options, or an option this scanner does not offer\n"
		      "   2  no scanner, or the driver could not be loaded or could not open it, or\n"
		      "      no HAL service serves it (--hal)\n"
		      "   3  the feeder is empty\n"
		      "   4  paper jam or misfeed\n"
		      "   5  double feed\n"
		      "   6  a cover is open\n"
		      "   7  the scanner is in use by another program\n"
		      "   8  input/output failure (scanner unplugged, not answering, the HAL service\n"
		      "      went away)\n"
		      "   9  cancelled (Ctrl-C)\n"
		      "  10  other scanner or driver error\n"
		      "  11  the output could not be written (or would replace files; see --overwrite)\n";

// Accepts only plain decimal digits, with no sign, spaces or prefix, so "-5", " 7" and "" are
// refused while "007" gives 7. The bounds are inclusive: with lo 50 and hi 1200, "1200" passes and
// "1201" fails. On failure `out` is left untouched.
bool ParseUnsigned(const std::string &s, unsigned lo, unsigned hi, unsigned &out)
{
	// At most 9 digits keeps the value below 10^9, which fits in unsigned, so strtoul cannot
	// overflow and the cast below is exact.
	if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
		return false;
	const unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
	if (v < lo || v > hi)
		return false;
	out = static_cast<unsigned>(v);
	return true;
}

// Reads a length in millimetres made only of digits and dots, so signs, exponents and "inf" or
// "nan" never reach strtod. "210", "215.9" and ".5" pass, while "0" and "10001" fail.
bool ParseMm(const std::string &s, double &out)
{
	if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789.") != std::string::npos)
		return false;
	char *end = nullptr;
	errno = 0;
	const double v = std::strtod(s.c_str(), &end);
	// `*end` rejects anything strtod left unread, such as "1.2.3" or a lone ".", which parses
	// nothing. The range check keeps 0 < v <= 10000.
	if (errno || *end || !std::isfinite(v) || v <= 0 || v > 10000)
		return false;
	out = v;
	return true;
}

// One choice of a fixed list: the words and the value each gives.
template <class T> struct Word {
	const char *word;
	T value;
};

// Does a linear, case-sensitive, exact match of `v` against the table, and the first entry that
// matches gives the value. For example, "Color" matches nothing. On failure `out` keeps its old
// value, which lets callers pass a settings member directly.
template <class T, size_t N> bool Choose(const std::string &v, const Word<T> (&words)[N], T &out)
{
	for (const auto &w : words)
		if (v == w.word) {
			out = w.value;
			return true;
		}
	return false;
}

// The words --format accepts, with "tif" and "jpg" as aliases.
const Word<Format> kFormats[] = { { "tiff", Format::Tiff }, { "tif", Format::Tiff }, { "pdf", Format::Pdf },
				  { "png", Format::Png },   { "pnm", Format::Pnm },  { "jpeg", Format::Jpeg },
				  { "jpg", Format::Jpeg } };
// The extensions of file names, a wider set than kFormats: pbm, pgm and ppm all mean Pnm here, but
// are refused by --format.
const Word<Format> kExtensions[] = { { "tiff", Format::Tiff }, { "tif", Format::Tiff }, { "pdf", Format::Pdf },
				     { "png", Format::Png },   { "pnm", Format::Pnm },	{ "pbm", Format::Pnm },
				     { "pgm", Format::Pnm },   { "ppm", Format::Pnm },	{ "jpeg", Format::Jpeg },
				     { "jpg", Format::Jpeg } };
const Word<Source> kSources[] = { { "front", Source::Front }, { "back", Source::Back }, { "duplex", Source::Duplex } };
// Both spellings of color and gray give the same mode.
const Word<ColorMode> kModes[] = { { "color", ColorMode::Color },
				   { "colour", ColorMode::Color },
				   { "gray", ColorMode::Gray },
				   { "grey", ColorMode::Gray },
				   { "lineart", ColorMode::LineArt } };
// Custom is not a word the user can give. Resolve sets it when --width and --height come without
// --page-size.
const Word<PageSize> kPageSizes[] = {
	{ "a4", PageSize::A4 }, { "letter", PageSize::Letter }, { "legal", PageSize::Legal }, { "auto", PageSize::Auto }
};
const Word<DoubleFeed> kDoubleFeeds[] = { { "off", DoubleFeed::Off },
					  { "stop", DoubleFeed::Stop },
					  { "continue", DoubleFeed::Continue } };
const Word<bool> kOnOff[] = { { "on", true }, { "off", false } };

// Lists every option that consumes the next argument. ParseOptions reports any option missing from
// this list as unknown before its branch is reached. A new value option therefore has to be added
// here as well as to the branch chain.
bool IsValueOption(const std::string &a)
{
	static const char *const kNames[] = { "--device",
					      "--output",
					      "-o",
					      "--batch",
					      "--source",
					      "--mode",
					      "--format",
					      "--compression",
					      "--resolution",
					      "-r",
					      "--sheets",
					      "--wait",
					      "--page-size",
					      "--width",
					      "--height",
					      "--blank-threshold",
					      "--double-feed",
					      "--brightness",
					      "--contrast",
					      "--threshold",
					      "--deskew",
					      "--jpeg-quality" };
	for (const char *n : kNames)
		if (a == n)
			return true;
	return false;
}

// Returns the lower-cased text after the last dot of the last path component, or empty when there
// is none. Examples: "a/b.TIF" gives "tif", "dir.d/file" gives "", ".hidden" gives "", and "scan."
// gives "".
std::string Extension(const std::string &file)
{
	const auto slash = file.rfind('/');
	const auto dot = file.rfind('.');
	// The second test handles a dot that sits in a folder name. The third handles a dot that
	// starts the file name, which marks a hidden file rather than an extension.
	if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
	    dot == (slash == std::string::npos ? 0 : slash + 1))
		return {};
	std::string ext = file.substr(dot + 1);
	for (char &c : ext)
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
	return ext;
}

// Cuts at the last dot only when Extension finds one, so "scan.png" gives "scan". "x.d/y", ".png"
// and "scan." stay whole.
std::string WithoutExtension(const std::string &file)
{
	return Extension(file).empty() ? file : file.substr(0, file.rfind('.'));
}

// The extension for names the program derives itself. It is used both for the default multi-page
// file and for the per-page pattern. Pnm follows the mode: lineart gives pbm, gray gives pgm and
// color gives ppm.
const char *PageExtension(Format f, ColorMode m)
{
	switch (f) {
	case Format::Png:
		return "png";
	case Format::Jpeg:
		return "jpg";
	case Format::Pnm:
		return m == ColorMode::LineArt ? "pbm" : m == ColorMode::Gray ? "pgm" : "ppm";
	case Format::Pdf:
		return "pdf";
	default:
		return "tiff";
	}
}

// Checks the options against each other and fills in what follows from
// them: the format, the output names, JPEG transfer.
bool Resolve(Options &o, bool compressionNone, bool compressionJpeg, std::string &message)
{
	if (o.emulator && !o.device.empty())
		return message = "--device and --emulator exclude each other", false;
	if (!o.output.empty() && !o.batch.empty())
		return message = "give --output or --batch, not both", false;
	// Whichever name the user gave; the two were just shown not to be both set.
	const std::string &named = o.batch.empty() ? o.output : o.batch;
	if (!named.empty() && named.back() == '/')
		return message = "'" + named + "' names a folder; give a file name", false;
	const auto fromName = named.empty() ? std::nullopt : FormatFromName(named);
	// A name with an extension no table knows needs --format. For example, "out.bmp" fails, while
	// "out" passes and falls back below.
	if (!named.empty() && !Extension(named).empty() && !fromName && !o.format)
		return message = "cannot tell the format from '" + named + "'; give --format", false;
	if (o.format && fromName && *o.format != *fromName)
		return message = std::string("--format ") + FormatName(*o.format) + " does not match the name '" +
				 named + "'",
		       false;
	// When neither --format nor a known extension is given, the format is tiff.
	if (!o.format)
		o.format = fromName ? *fromName : Format::Tiff;
	const Format f = *o.format;
	SettingChoices &s = o.settings;
	if (f == Format::Jpeg && s.mode == ColorMode::LineArt)
		return message = "JPEG holds color or gray pages; choose --mode color or gray, or another --format",
		       false;
	if (compressionJpeg && s.mode == ColorMode::LineArt)
		return message = "--compression jpeg needs --mode color or gray", false;
	if ((compressionNone || compressionJpeg) && f != Format::Pdf)
		return message = "--compression applies to --format pdf", false;
	// The scanner compresses for jpeg, and for pdf unless the mode is lineart or --compression
	// none was given. For example, pdf gray gives true, pdf lineart gives false, and pdf color
	// with none gives false.
	s.jpeg = f == Format::Jpeg || (f == Format::Pdf && s.mode != ColorMode::LineArt && !compressionNone);
	if (s.jpegQuality && !s.jpeg)
		return message = "--jpeg-quality applies when the scanner sends JPEG (--format jpeg, or pdf in color "
				 "or gray)",
		       false;
	if (s.threshold && s.mode != ColorMode::LineArt)
		return message = "--threshold applies to --mode lineart", false;
	if (s.blankThreshold && !s.skipBlank)
		return message = "--blank-threshold needs --skip-blank", false;
	if (s.pageSize && *s.pageSize == PageSize::Auto && (s.widthMm || s.heightMm))
		return message = "--page-size auto finds the size itself; leave out --width and --height", false;
	// Width and height without a page size describe a custom size and need both. One of them
	// alongside a named size is kept as given.
	if (!s.pageSize && (s.widthMm || s.heightMm)) {
		if (!(s.widthMm && s.heightMm))
			return message = "give both --width and --height, or a --page-size with one of them", false;
		s.pageSize = PageSize::Custom;
	}
	// Multi-page formats write one file, so a pattern makes no sense for them. Without --output,
	// the file is scan.tiff or scan.pdf.
	if (IsMultiPage(f)) {
		if (!o.batch.empty())
			return message = std::string("--batch names one file per page; ") + FormatName(f) +
					 " holds every page in one file (give --output)",
			       false;
		if (o.output.empty())
			o.output = std::string("scan.") + PageExtension(f, s.mode);
	} else if (o.batch.empty()) {
		const std::string stem = o.output.empty() ? std::string("scan") : WithoutExtension(o.output);
		// Percent signs of the name stay text in the derived pattern.
		std::string escaped;
		for (char c : stem)
			escaped += c == '%' ? std::string("%%") : std::string(1, c);
		o.batch = escaped + "-%03d-%s." + PageExtension(f, s.mode);
	}
	// User-given and derived patterns go through the same check. Duplex scans require a %s, so
	// front and back pages get different names.
	if (!o.batch.empty()) {
		std::string why;
		// Only whether parsing succeeds matters here. The parsed pattern is dropped, and the
		// string is kept in `o.batch`.
		if (!NamePattern::Parse(o.batch, s.source == Source::Duplex, why))
			return message = "--batch: " + why, false;
	}
	return true;
}

} // namespace

bool IsMultiPage(Format f)
{
	return f == Format::Tiff || f == Format::Pdf;
}

// Any format not named in the cases, which leaves Jpeg, gives "jpeg".
const char *FormatName(Format f)
{
	switch (f) {
	case Format::Tiff:
		return "tiff";
	case Format::Pdf:
		return "pdf";
	case Format::Png:
		return "png";
	case Format::Pnm:
		return "pnm";
	default:
		return "jpeg";
	}
}

// Uses the extension list, so "page.PGM" gives Pnm, while a name without an extension, or with an
// unknown one, gives nothing.
std::optional<Format> FormatFromName(const std::string &file)
{
	Format f;
	if (Choose(Extension(file), kExtensions, f))
		return f;
	return std::nullopt;
}

const char *UsageText()
{
	return kUsage;
}

// A later value of a repeated option replaces the earlier one. --help and --version return as soon
// as they are reached, so "--bogus --help" is a usage error while "--help --bogus" gives Help.
ParseResult ParseOptions(int argc, char **argv, Options &o, std::string &message)
{
	bool compressionNone = false, compressionJpeg = false, sheetsGiven = false;
	SettingChoices &s = o.settings;
	for (int i = 1; i < argc; i++) {
		const std::string a = argv[i];
		std::string v;
		// Advances `i` past the value, so the loop does not read it again as an option.
		auto value = [&]() {
			if (i + 1 >= argc) {
				message = a + " needs a value";
				return false;
			}
			v = argv[++i];
			return true;
		};
		// Builds the message from the option and the value it took, for example "--mode is color,
		// gray or lineart, not 'blue'".
		auto bad = [&](const std::string &what) {
			message = a + " " + what + ", not '" + v + "'";
			return ParseResult::UsageError;
		};
		// Writes `out` only when the value parses and lies within [lo, hi]. An earlier setting
		// therefore survives a failed attempt, though the parse ends anyway.
		auto number = [&](unsigned lo, unsigned hi, std::optional<unsigned> &out) {
			unsigned n;
			if (!ParseUnsigned(v, lo, hi, n))
				return false;
			out = n;
			return true;
		};
		auto mm = [&](std::optional<double> &out) {
			double d;
			if (!ParseMm(v, d))
				return false;
			out = d;
			return true;
		};
		if (a == "--help" || a == "-h")
			return ParseResult::Help;
		if (a == "--version")
			return ParseResult::Version;
		if (a == "--emulator") {
			o.emulator = true;
		} else if (a == "--hal" || a == "--direct") {
			const Route route = a == "--hal" ? Route::Service : Route::Direct;
			if (o.route != Route::Auto && o.route != route)
				return message = "--hal and --direct exclude each other", ParseResult::UsageError;
			o.route = route;
		} else if (a == "--quiet" || a == "-q") {
			o.quiet = true;
		} else if (a == "--overwrite") {
			o.overwrite = true;
		} else if (a == "--list-devices") {
			o.listDevices = true;
		} else if (a == "--list-options") {
			o.listOptions = true;
		} else if (a == "--skip-blank") {
			s.skipBlank = true;
		} else if (!IsValueOption(a)) {
			message = "unknown option '" + a + "'";
			return ParseResult::UsageError;
		} else if (!value()) {
			return ParseResult::UsageError;
		} else if (a == "--device") {
			o.device = v;
		} else if (a == "--output" || a == "-o") {
			o.output = v;
		} else if (a == "--batch") {
			o.batch = v;
		} else if (a == "--source") {
			if (!Choose(v, kSources, s.source))
				return bad("is front, back or duplex");
		} else if (a == "--mode") {
			if (!Choose(v, kModes, s.mode))
				return bad("is color, gray or lineart");
		} else if (a == "--format") {
			Format f;
			if (!Choose(v, kFormats, f))
				return bad("is tiff, pdf, png, pnm or jpeg");
			o.format = f;
		} else if (a == "--compression") {
			if (v == "none")
				compressionNone = true;
			else if (v == "jpeg")
				compressionJpeg = true;
			else
				return bad("is jpeg or none");
		} else if (a == "--resolution" || a == "-r") {
			std::optional<unsigned> r;
			// The parsed value goes into an optional and is then copied into the plain
			// `s.resolution`, which always has a value.
			if (!number(50, 1200, r))
				return bad("takes dots per inch, 50 to 1200");
			s.resolution = *r;
		} else if (a == "--sheets") {
			std::optional<unsigned> n;
			// Zero sheets is accepted, which loads an empty emulator feeder.
			if (!number(0, 10000, n))
				return bad("takes a number of sheets, 0 to 10000");
			o.sheets = *n;
			sheetsGiven = true;
		} else if (a == "--wait") {
			std::optional<unsigned> n;
			if (!number(0, 3600, n))
				return bad("takes seconds, 0 to 3600");
			o.waitSeconds = *n;
		} else if (a == "--page-size") {
			PageSize p;
			if (!Choose(v, kPageSizes, p))
				return bad("is a4, letter, legal or auto");
			s.pageSize = p;
		} else if (a == "--width") {
			if (!mm(s.widthMm))
				return bad("takes millimetres");
		} else if (a == "--height") {
			if (!mm(s.heightMm))
				return bad("takes millimetres");
		} else if (a == "--blank-threshold") {
			if (!number(0, 1000, s.blankThreshold))
				return bad("takes a number");
		} else if (a == "--double-feed") {
			DoubleFeed d;
			if (!Choose(v, kDoubleFeeds, d))
				return bad("is off, stop or continue");
			s.doubleFeed = d;
		} else if (a == "--brightness") {
			if (!number(0, 1000, s.brightness))
				return bad("takes a number");
		} else if (a == "--contrast") {
			if (!number(0, 1000, s.contrast))
				return bad("takes a number");
		} else if (a == "--threshold") {
			if (!number(0, 1000, s.threshold))
				return bad("takes a number");
		} else if (a == "--deskew") {
			bool on;
			if (!Choose(v, kOnOff, on))
				return bad("is on or off");
			s.deskew = on;
		} else if (a == "--jpeg-quality") {
			if (!number(0, 100, s.jpegQuality))
				return bad("takes a number, 0 to 100");
		}
	}
	// This is checked after the loop, so it holds whatever the order of --sheets and --emulator.
	if (sheetsGiven && !o.emulator)
		return message = "--sheets loads the emulator; it needs --emulator", ParseResult::UsageError;
	// Listing runs return before Resolve, so output and format conflicts go unreported and
	// `o.format` stays empty.
	if (o.listDevices || o.listOptions)
		return ParseResult::Run;
	return Resolve(o, compressionNone, compressionJpeg, message) ? ParseResult::Run : ParseResult::UsageError;
}

} // namespace m71k::scan
