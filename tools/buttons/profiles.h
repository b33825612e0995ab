// The button application's profiles: for each function F1..F9 of a
// scanner, a scan profile (source, mode, resolution, format, folder) kept
// in the user's own registry hive under the names the scanner's display
// reads (EventProfiles\F<n> names the profile, ScanProfiles\F<n> holds
// the scan). And the scan a profile makes: m71k-scan's arguments.
// One thread; the registry takes care of other processes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace m71k::buttons {

struct ScanProfile {
	std::string name;	      // what the scanner's display shows
	std::string source = "front"; // front, back, duplex
	std::string mode = "color";   // color, gray, lineart
	unsigned resolution = 200;
	std::string format = "pdf"; // pdf, tiff, png, pnm, jpeg
	std::string folder;	    // absolute; empty: $HOME/Scans
};

// The display name of a profile without one: "Gray PDF".
std::string DefaultName(const ScanProfile &p);

// Applies "key=value,key=value" (keys name, source, mode, resolution,
// format, folder; a folder "~/x" is below $HOME). false with the reason on
// an unknown key or a bad value; profile is then unchanged.
bool ApplySettings(const std::string &text, ScanProfile &profile, std::string &error);

// F1..F9 of one scanner (its friendly name) in the calling user's hive.
std::optional<ScanProfile> ReadProfile(const std::u16string &friendlyName, uint32_t function);
bool WriteProfile(const std::u16string &friendlyName, uint32_t function, const ScanProfile &profile,
		  std::string &error);

// A scanner the machine knows (provisioned by the service).
struct Scanner {
	std::u16string friendlyName;
	std::string devicePath;
};
std::vector<Scanner> ProvisionedScanners();

// m71k-scan's arguments (without the program) for a profile, writing
// into the profile's folder under a name made of stamp ("20260101-120000")
// that names no file yet; output is the file (for per-page formats the
// name the page files are derived from).
std::vector<std::string> ScanArguments(const ScanProfile &profile, const std::string &devicePath,
				       const std::string &stamp, std::string &output);

} // namespace m71k::buttons
