// m71k-scan: scans a stack of paper through the driver library into image
// files. See options.cpp for the options and exit codes.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/platform/usb/device_path.h"
#include "common/platform/utf.h"
#include "lld/client/driver_client.h"
#include "lld/client/presence_claim.h"
#include "tools/scan/call_runner.h"
#include "tools/scan/hal_link.h"
#include "tools/scan/options.h"
#include "tools/scan/outcomes.h"
#include "tools/scan/output_files.h"
#include "tools/scan/page_sink.h"
#include "tools/scan/scan_job.h"
#include "tools/scan/scan_settings.h"
#include "tools/scan/scanner_access.h"
#include "tools/scan/scanner_link.h"

#ifndef M71K_VERSION
#define M71K_VERSION "0"
#endif

using namespace m71k;
using namespace m71k::scan;

namespace {

// Only stores the atomic flag; the scan loop and waits poll it.
void OnSignal(int)
{
	g_interrupted.store(true);
}

int Fail(int exit, const std::string &message)
{
	std::fprintf(stderr, "m71k-scan: %s\n", message.c_str());
	return exit;
}

// shortName numbers scanners from 1 in the driver's list order; serial is the parsed device path's
// instance, empty when the path does not parse.
struct Listed {
	std::u16string path;
	std::string shortName, serial;
};

// The scanners the driver lists, with the names --device takes.
std::vector<Listed> ListScanners(const lldclient::DriverLibrary &lib)
{
	std::vector<std::u16string> paths;
	lib.ListScanners(paths);
	std::vector<Listed> out;
	for (size_t i = 0; i < paths.size(); i++) {
		Listed l;
		l.path = paths[i];
		// The third listed path becomes "m71k-3".
		l.shortName = "m71k-" + std::to_string(i + 1);
		if (const auto parsed = usb::ParseDevicePath(paths[i]))
			l.serial = parsed->instance;
		out.push_back(l);
	}
	return out;
}

// Byte-wise, ASCII-only case folding; the unsigned char cast keeps bytes above 127 valid for
// tolower.
bool SameText(const std::string &a, const std::string &b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); i++)
		if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
			return false;
	return true;
}

// Checks made before any scanner is touched: the output folder can take
// files, and no file of an earlier scan would be replaced unasked.
int CheckOutput(const Options &o)
{
	std::string error;
	// Multi-page formats write the single file --output names; the others derive one file per page
	// from the --batch pattern.
	if (IsMultiPage(*o.format)) {
		struct stat st {
		};
		if (::stat(o.output.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
			return Fail(kExitOutput, o.output + " is a folder; give a file name with --output");
		if (!PrepareFolder(FolderOf(o.output), error))
			return Fail(kExitOutput, error);
		if (!o.overwrite && !ExistingTargets(o.output).empty())
			return Fail(kExitOutput, o.output + " exists; give --overwrite to replace it");
		return kExitOk;
	}
	// The duplex flag is passed so the pattern knows both sides of a sheet are saved.
	const auto pattern = NamePattern::Parse(o.batch, o.settings.source == Source::Duplex, error);
	if (!pattern)
		return Fail(kExitUsage, error);
	if (!PrepareFolder(pattern->Folder(), error))
		return Fail(kExitOutput, error);
	const auto existing = ExistingTargets(*pattern);
	if (!o.overwrite && !existing.empty())
		return Fail(kExitOutput,
			    "files of an earlier scan are in the way (" + existing.front() +
				    (existing.size() > 1 ? " and " + Count(existing.size() - 1, "more") : "") +
				    "); give --overwrite to replace them, or another name");
	return kExitOk;
}

std::unique_ptr<PageSink> MakeSink(const Options &o)
{
	switch (*o.format) {
	case Format::Tiff:
		return MakeTiffSink(o.output, o.overwrite);
	case Format::Pdf:
		return MakePdfSink(o.output, o.overwrite);
	default: {
		std::string ignored;
		return MakePerPageSink(*o.format, *NamePattern::Parse(o.batch, false, ignored), o.overwrite);
	}
	}
}

// The device path --device names, or the first scanner.
int ChooseDevice(const lldclient::DriverLibrary &lib, const std::string &wanted, std::u16string &path, bool &enumerated)
{
	const auto scanners = ListScanners(lib);
	enumerated = false;
	if (wanted.empty()) {
		if (scanners.empty())
			return Fail(kExitNoScanner, "no scanner found (is it plugged in and switched on?)");
		path = scanners.front().path;
		enumerated = true;
		return kExitOk;
	}
	for (const auto &s : scanners) {
		if (SameText(wanted, s.shortName) || SameText(wanted, s.serial) || wanted == ToUtf8Lossy(s.path)) {
			path = s.path;
			enumerated = true;
			return kExitOk;
		}
	}
	// rfind at position 0 tests for a prefix.
	if (wanted.rfind("\\\\?\\", 0) == 0)
		return Utf8ToUtf16(wanted, path) ? kExitOk : Fail(kExitUsage, "--device is not valid text");
	return Fail(kExitNoScanner, "no scanner is called '" + wanted + "'; m71k-scan --list-devices lists them");
}

int ListDevices(const lldclient::DriverLibrary &lib)
{
	const auto scanners = ListScanners(lib);
	if (scanners.empty()) {
		std::printf("No scanner found.\n");
		return kExitOk;
	}
	for (const auto &s : scanners)
		std::printf("%-8s %-16s %s\n", s.shortName.c_str(), s.serial.c_str(), ToUtf8Lossy(s.path).c_str());
	return kExitOk;
}

// Opens the scanner, showing the wait; 0 or an exit code.
int Open(ScannerLink &device, CallRunner &runner, const std::u16string &path, const Options &o, bool &abandoned)
{
	lldclient::DriverResult r;
	// Run returns false when the call was given up on after Ctrl-C; the driver may still be inside
	// Open, so the caller must not touch it again.
	abandoned =
		!runner.Run([&] { r = device.Open(path); },
			    WaitingTicker("waiting for the scanner (another program may be using it)", o.quiet, 2000));
	if (abandoned)
		return Fail(kExitCancelled, "stopped (Ctrl-C) while opening the scanner");
	if (r.ok)
		return kExitOk;
	if (g_interrupted.load())
		return Fail(kExitCancelled, "stopped (Ctrl-C)");
	const Outcome out = Explain(r);
	if (out.exit == kExitBusy)
		return Fail(out.exit, out.what + "; " + out.todo + " and run again");
	// Without a result document the cause is unknown, so the exit is kExitNoScanner with a general
	// message.
	return Fail(r.hasDocument ? out.exit : kExitNoScanner,
		    "cannot open the scanner " + ToUtf8Lossy(path) + ": " +
			    (r.hasDocument ? out.what : std::string("it is not present, or another program uses it")));
}

// Takes the scanner for this job, waiting up to --wait seconds while
// another program holds it and saying so.
int Lock(ScannerLink &device, CallRunner &runner, const Options &o, bool &abandoned)
{
	// waited counts 1 s lock attempts, so --wait 5 makes up to six attempts (waited 0 to 5) and
	// --wait 0 makes one; a non-busy failure ends at once.
	const uint32_t kSliceMs = 1000;
	bool said = false;
	for (unsigned waited = 0;; waited++) {
		lldclient::DriverResult r;
		abandoned = !runner.Run([&] { r = device.Lock(kSliceMs); },
					WaitingTicker("waiting for the scanner", o.quiet, 5000));
		if (abandoned || g_interrupted.load())
			return Fail(kExitCancelled, "stopped (Ctrl-C) while waiting for the scanner");
		if (r.ok)
			return kExitOk;
		if (!IsBusy(r) || waited >= o.waitSeconds) {
			const Outcome out = Explain(r);
			return Fail(out.exit, out.what + (out.todo.empty() ? "" : "; " + out.todo + " and run again"));
		}
		// The waiting notice is printed once, on the first busy answer.
		if (!said) {
			std::fprintf(stderr,
				     "m71k-scan: the scanner is in use by another program; waiting up to %u s for it "
				     "(Ctrl-C stops)\n",
				     o.waitSeconds);
			said = true;
		}
	}
}

// The HAL service's link when one serves the scanner (or --hal asks for
// it), else the driver's own. 0 or an exit code.
int ChooseLink(const lldclient::DriverLibrary &lib, const std::u16string &path, const Options &o,
	       std::unique_ptr<ScannerLink> &link)
{
	// Direct skips the service; Service fails without it; any other route falls back to the direct
	// link.
	if (o.route != Route::Direct) {
		const auto digit = InstanceOfDevice(path);
		if (digit && ServiceAnswers(*digit)) {
			link = std::make_unique<HalLink>(*digit);
			return kExitOk;
		}
		if (o.route == Route::Service)
			return Fail(kExitNoScanner, "no HAL service serves the scanner " + ToUtf8Lossy(path) +
							    (digit ? " (its service m71k-halsvc does not answer)"
								   : " (it has no service instance)") +
							    "; start it, or scan with --direct");
	}
	link = MakeDirectLink(lib);
	return kExitOk;
}

int Scan(Options &o)
{
	EmulatorChild emulator;
	std::string error;
	if (o.emulator) {
		// Listing runs start the emulator with no sheets.
		if (!emulator.Start(o.listOptions || o.listDevices ? 0 : o.sheets, error))
			return Fail(kExitNoScanner, "cannot start the emulator: " + error);
		// The emulator's path replaces any --device, so ChooseDevice picks it.
		o.device = emulator.DevicePath();
		if (!o.quiet && !o.listDevices && !o.listOptions)
			std::fprintf(stderr, "m71k-scan: emulated scanner with %s\n", Count(o.sheets, "sheet").c_str());
	}
	lldclient::DriverLibrary lib;
	if (!lib.Load(error))
		return Fail(kExitNoScanner, "cannot load the driver: " + error);
	if (o.listDevices)
		return ListDevices(lib);

	std::u16string path;
	bool enumerated = false;
	if (int rc = ChooseDevice(lib, o.device, path, enumerated))
		return rc;
	std::unique_ptr<ScannerLink> link;
	if (int rc = ChooseLink(lib, path, o, link))
		return rc;
	// The HAL service announces presence itself, so the claim is made only on the direct link, for
	// a scanner found by listing and not emulated.
	const bool viaService = dynamic_cast<HalLink *>(link.get()) != nullptr;
	// Without a HAL service nobody says the scanner is present; this run
	// does, for as long as it lasts.
	lldclient::PresenceClaim presence;
	if (enumerated && !o.emulator && !viaService)
		presence.Claim(path);

	CallRunner runner;
	ScannerLink &device = *link;
	bool abandoned = false;
	// A normal return lets destructors release the presence claim, the emulator and the library.
	// After an abandoned call, _Exit skips every destructor so none of them calls into the stuck
	// driver; the emulator is stopped and stdio flushed by hand because _Exit does neither.
	auto leave = [&](int rc) {
		if (abandoned) {
			// The driver is stuck in a call: end without touching it.
			emulator.Stop();
			std::fflush(nullptr);
			std::_Exit(rc);
		}
		return rc;
	};
	if (int rc = Open(device, runner, path, o, abandoned))
		return leave(rc);

	std::u16string doc;
	// The supported settings document is read, the options are applied to it, and it is written
	// back before the lock is taken.
	lldclient::DriverResult r = device.GetSupported(doc);
	if (!r.ok)
		return Fail(Explain(r).exit, "cannot read the scanner's settings: " + Explain(r).what);
	if (o.listOptions) {
		std::fputs(ListOptions(doc).c_str(), stdout);
		return kExitOk;
	}
	if (!ApplyScanOptions(doc, o.settings, error))
		return Fail(kExitUsage, error);
	r = device.SetCurrent(doc);
	if (!r.ok)
		return Fail(kExitScanner, "the scanner refused the settings: " + Explain(r).what);
	if (int rc = Lock(device, runner, o, abandoned))
		return leave(rc);

	int rc;
	{
		// The inner block destroys the job and sink before the scanner is unlocked and closed.
		auto sink = MakeSink(o);
		ScanJob job(o, device, runner, *sink);
		rc = job.Run(abandoned);
	}
	if (abandoned)
		return leave(rc);
	// Given up (Ctrl-C while it does not answer): end without touching it.
	abandoned = !runner.Run([&] { device.Unlock(); }, WaitingTicker("releasing the scanner", o.quiet)) ||
		    !runner.Run([&] { device.Close(); }, WaitingTicker("closing the scanner", o.quiet));
	// With ||, Close is not attempted when Unlock was abandoned.
	return leave(rc);
}

} // namespace

int main(int argc, char **argv)
{
	Options o;
	std::string message;
	switch (ParseOptions(argc, argv, o, message)) {
	case ParseResult::Help:
		std::fputs(UsageText(), stdout);
		return kExitOk;
	case ParseResult::Version:
		std::printf("m71k-scan %s\n", M71K_VERSION);
		return kExitOk;
	case ParseResult::UsageError:
		std::fprintf(stderr, "m71k-scan: %s\nTry 'm71k-scan --help'.\n", message.c_str());
		return kExitUsage;
	case ParseResult::Run:
		break;
	}
	// Listing runs write no files, so the output checks are skipped.
	if (!o.listDevices && !o.listOptions) {
		if (int rc = CheckOutput(o))
			return rc;
	}

	struct sigaction sa {
	};
	// SA_RESTART resumes system calls the signal interrupts.
	sa.sa_handler = OnSignal;
	// A second Ctrl-C ends the program at once; the first stops the scan
	// in order (the pages saved so far stay).
	sa.sa_flags = SA_RESETHAND | SA_RESTART;
	sigemptyset(&sa.sa_mask);
	// SIGTERM gets the same orderly stop as Ctrl-C.
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	return Scan(o);
}
