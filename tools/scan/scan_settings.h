// The current-settings document m71k-scan sends: the driver's supported
// document with the chosen sides, colour mode, resolution and compression
// selected. Pure text processing over the XML store; one thread.
#pragma once

#include <string>
#include <vector>

namespace m71k::scan {

enum class Source { Front, Back, Duplex };
enum class ColorMode { LineArt, Gray, Color };

struct ScanOptions {
	Source source = Source::Front;
	ColorMode mode = ColorMode::Color;
	unsigned resolution = 200;
	bool jpeg = false;
};

// Edits doc in place; false with a message for the user (for example the
// resolutions the scanner offers when the asked one is not among them).
bool ApplyScanOptions(std::u16string &doc, const ScanOptions &options, std::string &error);

} // namespace m71k::scan
