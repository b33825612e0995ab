// m71k-buttons: the scanner buttons' application of one user.
//
//   m71k-buttons run
//   m71k-buttons --profile F<n> --set key=value[,key=value...] [--device NAME]
//   m71k-buttons --list [--device NAME]
//
// "run" waits for the scanners' function buttons and scans with the chosen
// profile (see app.h); --set edits a profile in the user's registry and
// tells the scanners' displays; --list shows the profiles.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/platform/utf.h"
#include "halsvc/button_names.h"
#include "tools/buttons/app.h"
#include "tools/buttons/profiles.h"

using namespace m71k;
using namespace m71k::buttons;

namespace {

// Writes the help text to the given stream: main sends it to standard output for --help (exit 0)
// and to standard error after a usage error (exit 1).
void Usage(FILE *to)
{
	std::fprintf(to, "usage: m71k-buttons run\n"
			 "       m71k-buttons --profile F<n> --set key=value[,key=value...] [--device NAME]\n"
			 "       m71k-buttons --list [--device NAME]\n"
			 "\n"
			 "run        waits for the scanner's function buttons and scans with the profile\n"
			 "           of the function shown on the scanner's display\n"
			 "--profile  the function F1 to F9 whose profile --set changes\n"
			 "--set      the profile's settings:\n"
			 "             source=front|back|duplex  mode=color|gray|lineart\n"
			 "             resolution=DPI (50-1200)   format=pdf|tiff|png|pnm|jpeg\n"
			 "             folder=PATH (absolute or ~/...; default ~/Scans)\n"
			 "             name=TEXT (what the display shows; default like \"Gray PDF\")\n"
			 "--device   the scanner by its name (default: every scanner set up here)\n"
			 "--list     shows the profiles\n"
			 "\n"
			 "Example: m71k-buttons --profile F1 --set mode=gray,format=pdf,folder=~/Scans\n");
}

// m71k-scan beside this program.
std::string ScanProgram()
{
	char self[PATH_MAX];
	// readlink does not add a terminating zero, so one byte is kept back and the string is built
	// from the returned length; a failure returns an empty path, which main reports with exit 2.
	// For "/usr/bin/m71k-buttons" the result is "/usr/bin/m71k-scan".
	const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
	if (n <= 0)
		return {};
	std::string dir(self, size_t(n));
	return dir.substr(0, dir.rfind('/')) + "/m71k-scan";
}

// An empty device keeps every provisioned scanner; otherwise the friendly name, converted to
// UTF-8, must match exactly. The reason is printed here when nothing matches, so callers only turn
// an empty result into exit 2.
std::vector<Scanner> Chosen(const std::string &device)
{
	std::vector<Scanner> out;
	for (auto &s : ProvisionedScanners())
		if (device.empty() || ToUtf8Lossy(s.friendlyName) == device)
			out.push_back(std::move(s));
	if (out.empty())
		std::fprintf(stderr, "m71k-buttons: %s\n",
			     device.empty() ? "no scanner is set up on this machine (m71k-halsvc provision)"
					    : ("no scanner is named '" + device + "'").c_str());
	return out;
}

int List(const std::string &device)
{
	const auto scanners = Chosen(device);
	for (const auto &s : scanners) {
		std::printf("%s\n", ToUtf8Lossy(s.friendlyName).c_str());
		// Functions whose profile is missing or fails ReadProfile's checks are skipped without a
		// message. An empty folder prints as ~/Scans, the folder ScanArguments uses for it.
		for (uint32_t f = 1; f <= halsvc::kButtonFunctions; ++f)
			if (const auto p = ReadProfile(s.friendlyName, f))
				std::printf("  F%u  %s: source=%s,mode=%s,resolution=%u,format=%s,folder=%s\n", f,
					    p->name.c_str(), p->source.c_str(), p->mode.c_str(), p->resolution,
					    p->format.c_str(), p->folder.empty() ? "~/Scans" : p->folder.c_str());
	}
	return scanners.empty() ? 2 : 0;
}

int Set(const std::string &function, const std::string &settings, const std::string &device)
{
	unsigned n = 0;
	// Exactly two characters, F or f and then a digit 1 to 9, are accepted. "F10" or "F0" fail
	// with exit 1 before any scanner is looked up.
	if (function.size() != 2 || (function[0] != 'F' && function[0] != 'f') || function[1] < '1' ||
	    function[1] > '9') {
		std::fprintf(stderr, "m71k-buttons: --profile takes F1 to F9, not '%s'\n", function.c_str());
		return 1;
	}
	n = unsigned(function[1] - '0');
	const auto scanners = Chosen(device);
	if (scanners.empty())
		return 2;
	for (const auto &s : scanners) {
		// A function with no stored profile starts from ScanProfile's defaults, so "--set
		// mode=gray" on a new F2 stores front, gray, 200 dpi, pdf.
		ScanProfile p = ReadProfile(s.friendlyName, n).value_or(ScanProfile {});
		// Taken before the settings apply: an empty name, or one still equal to the generated name
		// (for example "Color PDF"), counts as generated.
		const bool defaultName = p.name.empty() || p.name == DefaultName(p);
		std::string error;
		// ApplySettings' checks depend only on the text, never on the stored profile, so a bad
		// --set fails on the first scanner before anything is written.
		if (!ApplySettings(settings, p, error)) {
			std::fprintf(stderr, "m71k-buttons: --set: %s\n", error.c_str());
			return 1;
		}
		// With the name cleared, WriteProfile stores DefaultName of the new settings: "Color PDF"
		// given mode=gray becomes "Gray PDF", while a name the user chose, or a name= in this
		// call, is kept.
		if (defaultName && settings.find("name=") == std::string::npos)
			p.name.clear(); // follows the settings
		// A write failure exits 3; scanners written before it keep their new profile.
		if (!WriteProfile(s.friendlyName, n, p, error)) {
			std::fprintf(stderr, "m71k-buttons: %s\n", error.c_str());
			return 3;
		}
	}
	AnnounceProfiles();
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	std::vector<std::string> args(argv + 1, argv + argc);
	if (args.empty()) {
		Usage(stderr);
		return 1;
	}
	if (args[0] == "--help" || args[0] == "-h") {
		Usage(stdout);
		return 0;
	}
	// "run" counts only when alone; "run --device X" falls through to option parsing and fails
	// there as an unknown argument.
	if (args[0] == "run" && args.size() == 1) {
		AppOptions o;
		o.scanProgram = ScanProgram();
		// Checked before waiting for any button, so a missing or non-executable m71k-scan ends the
		// run at once with exit 2.
		if (o.scanProgram.empty() || ::access(o.scanProgram.c_str(), X_OK) != 0) {
			std::fprintf(stderr, "m71k-buttons: m71k-scan is not beside this program (%s)\n",
				     o.scanProgram.c_str());
			return 2;
		}
		return RunApp(o);
	}
	std::string profile, settings, device;
	bool list = false;
	for (size_t i = 0; i < args.size(); ++i) {
		const std::string &a = args[i];
		// target selects the string the next argument fills; a repeated option overwrites the
		// earlier value.
		std::string *target = a == "--profile"	? &profile
				      : a == "--set"	? &settings
				      : a == "--device" ? &device
							: nullptr;
		if (a == "--list") {
			list = true;
			continue;
		}
		if (!target || i + 1 >= args.size()) {
			std::fprintf(stderr, "m71k-buttons: %s\n",
				     target ? (a + " needs a value").c_str() : ("unknown argument " + a).c_str());
			Usage(stderr);
			return 1;
		}
		*target = args[++i];
	}
	// --list (with or without --device) lists; combined with --profile or --set it is refused
	// below.
	if (list && profile.empty() && settings.empty())
		return List(device);
	if (profile.empty() || settings.empty() || list) {
		std::fprintf(stderr, "m71k-buttons: --profile and --set go together\n");
		Usage(stderr);
		return 1;
	}
	return Set(profile, settings, device);
}
