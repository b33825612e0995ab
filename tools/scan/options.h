// m71k-scan's command line: the options, their syntax checks, the pairs
// that exclude each other, the output format taken from the file name, and
// the --help text. Everything here is checked before the scanner is
// touched; what depends on the scanner (ranges, offered values) is checked
// by scan_settings.h once its supported-settings document is known.
// Pure functions; one thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace m71k::scan {

// Exit codes; --help lists them. Usage errors are 1 in every program of
// the stack.
enum Exit : int {
	kExitOk = 0,
	kExitUsage = 1,
	kExitNoScanner = 2,
	kExitFeederEmpty = 3,
	kExitJam = 4,
	kExitDoubleFeed = 5,
	kExitCoverOpen = 6,
	kExitBusy = 7,
	kExitIo = 8,
	kExitCancelled = 9,
	kExitScanner = 10,
	kExitOutput = 11,
};

enum class Format { Tiff, Pdf, Png, Pnm, Jpeg };
enum class Source { Front, Back, Duplex };
enum class ColorMode { LineArt, Gray, Color };
enum class DoubleFeed { Off, Stop, Continue };
enum class PageSize { A4, Letter, Legal, Auto, Custom };
// How the scanner is reached: through the HAL service when one serves it
// (Auto), only through it (--hal), or with the driver loaded here (--direct).
enum class Route { Auto, Service, Direct };

// Whether the format holds every page in one file (tiff, pdf).
bool IsMultiPage(Format f);
const char *FormatName(Format f);
// The format a file name's extension names, if any (".tif", ".pdf", ...).
std::optional<Format> FormatFromName(const std::string &file);

// The scanner settings a run asks for; unset members keep the scanner's
// own current value.
struct SettingChoices {
	Source source = Source::Front;
	ColorMode mode = ColorMode::Color;
	unsigned resolution = 200;
	std::optional<PageSize> pageSize;
	std::optional<double> widthMm, heightMm; // with PageSize::Custom, or one side of a named size
	std::optional<bool> skipBlank;
	std::optional<unsigned> blankThreshold;
	std::optional<DoubleFeed> doubleFeed;
	std::optional<unsigned> brightness, contrast, threshold;
	std::optional<bool> deskew;
	std::optional<unsigned> jpegQuality;
	bool jpeg = false; // the scanner compresses (derived from the format)
};

struct Options {
	std::string device;
	bool emulator = false;
	Route route = Route::Auto;
	unsigned sheets = 3;
	bool listDevices = false;
	bool listOptions = false;
	SettingChoices settings;
	std::optional<Format> format; // empty until resolved
	std::string output;	      // multi-page file, or the stem of per-page names
	std::string batch;	      // per-page name pattern
	bool overwrite = false;
	bool quiet = false;
	unsigned waitSeconds = 10;
};

enum class ParseResult { Run, Help, Version, UsageError };

// Parses and checks argv; on UsageError `message` says what is wrong.
// On Run the format, output name and derived choices are resolved.
ParseResult ParseOptions(int argc, char **argv, Options &options, std::string &message);

const char *UsageText();

} // namespace m71k::scan
