// m71k-sane-scan: a small SANE front end for testing libsane-m71k. It loads
// the backend with dlopen and binds its sane_m71k_* entry points by name,
// as SANE's dynamic loader does, then calls them in the order front ends
// use: init, get_devices, open, the option descriptors, control_option for
// the options given, then per page start, get_parameters and read until
// EOF, until the feeder is empty; cancel, close and exit. Every page is
// written as a PNM file.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

#include "lld/client/driver_locator.h"
#include "sane/frontend/sane_entry_points.h"
#include "sane/sane.h"

#ifndef M71K_SANE_BUILD_PATH
#define M71K_SANE_BUILD_PATH ""
#endif
#ifndef M71K_VERSION
#define M71K_VERSION "0"
#endif

namespace {

const char kUsage[] = "Usage: m71k-sane-scan [OPTIONS] [--BACKEND-OPTION VALUE ...]\n"
		      "\n"
		      "Scans every sheet in the feeder through the SANE backend libsane-m71k and\n"
		      "writes each page side as a PNM file (PPM colour, PGM gray, PBM line art).\n"
		      "\n"
		      "Options:\n"
		      "  --backend PATH     the backend library (default: libsane-m71k.so.1 in\n"
		      "                     ../lib/sane beside this program, or the build tree's)\n"
		      "  --device NAME      the scanner (its serial number; default the first)\n"
		      "  --list-devices     list the scanners and exit\n"
		      "  --list-options     list the backend's options and exit\n"
		      "  --output PREFIX    page files PREFIX-001.pnm, PREFIX-002.pnm, ... (default\n"
		      "                     'page' in the current folder)\n"
		      "  --pages N          stop after N page sides (default: until the feeder is\n"
		      "                     empty)\n"
		      "  --help, --version\n"
		      "\n"
		      "Backend options are given by their SANE names, for example\n"
		      "  --mode Gray --resolution 200 --source 'ADF Duplex' --br-x 210 --br-y 297\n"
		      "(--list-options shows them). Ctrl-C cancels the scan through sane_cancel.\n"
		      "\n"
		      "Exit status: 0 the feeder was scanned, 1 bad usage, 2 the backend could not\n"
		      "be loaded or the scanner opened, 3 the scan failed (the SANE status is\n"
		      "printed), 4 a page could not be written, 5 cancelled.\n";

// A global so that the signal handler can reach the backend's cancel.
m71k::sanefe::SaneEntryPoints g_be;
// Set only while pages are being scanned, so a signal before or after that does nothing.
SANE_Handle g_handle = nullptr;

// Calls only the backend's cancel, which that backend allows from a signal handler. The scan then
// ends when start or read returns CANCELLED.
void OnSignal(int)
{
	if (g_handle)
		g_be.cancel(g_handle);
}

// The table is indexed by the SANE status value; any value past its end gives "unknown status".
const char *StatusText(SANE_Status s)
{
	static const char *const texts[] = { "success",		 "unsupported", "cancelled", "device busy",
					     "invalid argument", "end of file", "jammed",    "no documents",
					     "cover open",	 "I/O error",	"no memory", "access denied" };
	return static_cast<size_t>(s) < sizeof(texts) / sizeof(texts[0]) ? texts[s] : "unknown status";
}

// Sets one backend option from its text; false with a message.
bool SetOption(SANE_Handle h, const std::string &name, const std::string &text, std::string &error)
{
	// Option 0 is the option count, so the search starts at 1; a null descriptor means the last
	// option has been passed.
	for (SANE_Int i = 1;; i++) {
		const SANE_Option_Descriptor *d = g_be.descriptor(h, i);
		if (!d)
			break;
		// Groups and unnamed entries are skipped, and names must match exactly.
		if (d->type == SANE_TYPE_GROUP || !d->name || name != d->name)
			continue;
		// The buffer is zero-filled and holds at least 16 bytes and the descriptor's size, plus
		// room for the text and its terminator. Example: size 4 and "Gray" give 21 bytes, so a
		// word always fits and a string always ends.
		std::vector<char> value(static_cast<size_t>(std::max<SANE_Int>(d->size, 16)) + text.size() + 1, 0);
		char *end = nullptr;
		errno = 0;
		switch (d->type) {
		case SANE_TYPE_BOOL: {
			// A text in neither list is rejected rather than taken as no.
			const bool yes = text == "yes" || text == "true" || text == "1" || text == "on";
			const bool no = text == "no" || text == "false" || text == "0" || text == "off";
			if (!yes && !no)
				return error = "--" + name + " takes yes or no", false;
			*reinterpret_cast<SANE_Word *>(value.data()) = yes ? SANE_TRUE : SANE_FALSE;
			break;
		}
		case SANE_TYPE_INT: {
			const long v = std::strtol(text.c_str(), &end, 10);
			// Rejects an empty text, trailing characters ("200dpi" stops at 'd') and values out of
			// range, which strtol reports through errno.
			if (text.empty() || *end || errno)
				return error = "--" + name + " takes a whole number", false;
			*reinterpret_cast<SANE_Word *>(value.data()) = static_cast<SANE_Word>(v);
			break;
		}
		case SANE_TYPE_FIXED: {
			// The parsed double goes through SANE_FIX into the fixed-point word that the option
			// expects.
			const double v = std::strtod(text.c_str(), &end);
			if (text.empty() || *end || errno)
				return error = "--" + name + " takes a number", false;
			*reinterpret_cast<SANE_Word *>(value.data()) = SANE_FIX(v);
			break;
		}
		case SANE_TYPE_STRING:
			// The terminator is copied too.
			std::memcpy(value.data(), text.c_str(), text.size() + 1);
			break;
		default:
			return error = "--" + name + " cannot be set", false;
		}
		SANE_Int info = 0;
		// The backend checks the value against its own constraints and may refuse it, for example
		// with INVAL.
		const SANE_Status st = g_be.control(h, i, SANE_ACTION_SET_VALUE, value.data(), &info);
		if (st != SANE_STATUS_GOOD)
			return error = "--" + name + " " + text + ": " + StatusText(st), false;
		return true;
	}
	error = "the backend has no option --" + name + " (--list-options lists them)";
	return false;
}

void ListOptions(SANE_Handle h)
{
	for (SANE_Int i = 1;; i++) {
		const SANE_Option_Descriptor *d = g_be.descriptor(h, i);
		if (!d)
			break;
		if (d->type == SANE_TYPE_GROUP) {
			std::printf("%s:\n", d->title);
			continue;
		}
		std::string values;
		// A string list ends with a null pointer. The first word of a word list is its length.
		if (d->constraint_type == SANE_CONSTRAINT_STRING_LIST)
			for (auto s = d->constraint.string_list; *s; s++)
				values += (values.empty() ? "" : "|") + std::string(*s);
		else if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST)
			for (SANE_Int k = 1; k <= d->constraint.word_list[0]; k++)
				values += (values.empty() ? "" : "|") + std::to_string(d->constraint.word_list[k]);
		else if (d->constraint_type == SANE_CONSTRAINT_RANGE) {
			char buf[96];
			// Fixed-point bounds are shown with one decimal after SANE_UNFIX.
			if (d->type == SANE_TYPE_FIXED)
				std::snprintf(buf, sizeof(buf), "%.1f..%.1f", SANE_UNFIX(d->constraint.range->min),
					      SANE_UNFIX(d->constraint.range->max));
			else
				std::snprintf(buf, sizeof(buf), "%d..%d", d->constraint.range->min,
					      d->constraint.range->max);
			values = buf;
		} else if (d->type == SANE_TYPE_BOOL)
			values = "yes|no";
		// Read-only and inactive marks come from the option's capability bits.
		std::printf("  --%-24s %-30s%s%s\n", d->name, values.c_str(),
			    SANE_OPTION_IS_SETTABLE(d->cap) ? "" : " (read-only)",
			    SANE_OPTION_IS_ACTIVE(d->cap) ? "" : " (inactive)");
	}
}

bool WritePage(const std::string &file, const SANE_Parameters &p, const std::vector<uint8_t> &data, std::string &error)
{
	// The "x" mode makes fopen fail when the file exists, so an earlier page is never overwritten.
	std::FILE *f = std::fopen(file.c_str(), "wbx");
	if (!f) {
		error = file + ": " + std::strerror(errno);
		return false;
	}
	// P4 (PBM) for 1-bit line art, P6 (PPM) for RGB, P5 (PGM) for gray.
	const char kind = p.depth == 1 ? '4' : p.format == SANE_FRAME_RGB ? '6' : '5';
	// The line count comes from the bytes read, so the header matches the data. Example: 25245000
	// bytes at 7650 per line give 3300 lines.
	const int lines = p.bytes_per_line ? static_cast<int>(data.size() / static_cast<size_t>(p.bytes_per_line)) : 0;
	// PBM has no maximum-value line, so only the others get "255".
	std::fprintf(f, "P%c\n%d %d\n%s", kind, p.pixels_per_line, lines, p.depth == 1 ? "" : "255\n");
	const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
	// fclose is checked too, since errors in buffered writes can show up there. A page that fails
	// is removed, so no partial file is left.
	if (std::fclose(f) != 0 || !ok) {
		error = file + ": " + std::strerror(errno);
		std::remove(file.c_str());
		return false;
	}
	return true;
}

// Scans until the feeder is empty (or `pages` page sides); the exit code.
int ScanPages(SANE_Handle h, const std::string &prefix, unsigned pages)
{
	std::vector<uint8_t> data, chunk(64 * 1024);
	// pages 0 means no limit.
	for (unsigned page = 1; pages == 0 || page <= pages; page++) {
		SANE_Status st = g_be.start(h);
		// NO_DOCS after the first page is the normal end of the feeder. On the first page it
		// counts as a failure (exit 3).
		if (st == SANE_STATUS_NO_DOCS && page > 1)
			break;
		if (st != SANE_STATUS_GOOD) {
			std::fprintf(stderr, "m71k-sane-scan: page %u: %s\n", page, StatusText(st));
			return st == SANE_STATUS_CANCELLED ? 5 : 3;
		}
		SANE_Parameters p {};
		// Asked after start, so the parameters describe the frame that was just started.
		g_be.parameters(h, &p);
		data.clear();
		for (;;) {
			SANE_Int n = 0;
			// Each call copies at most 64 KiB; the loop runs until EOF.
			st = g_be.read(h, chunk.data(), static_cast<SANE_Int>(chunk.size()), &n);
			if (st == SANE_STATUS_EOF)
				break;
			if (st != SANE_STATUS_GOOD) {
				std::fprintf(stderr, "m71k-sane-scan: page %u: %s\n", page, StatusText(st));
				return st == SANE_STATUS_CANCELLED ? 5 : 3;
			}
			data.insert(data.end(), chunk.data(), chunk.data() + n);
		}
		char name[32];
		// Example: page 7 gives "-007.pnm".
		std::snprintf(name, sizeof(name), "-%03u.pnm", page);
		std::string error;
		if (!WritePage(prefix + name, p, data, error)) {
			std::fprintf(stderr, "m71k-sane-scan: %s\n", error.c_str());
			return 4;
		}
		std::fprintf(stderr, "m71k-sane-scan: page %u: %d x %d, %s\n", page, p.pixels_per_line, p.lines,
			     (prefix + name).c_str());
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	std::string backend, device, prefix = "page";
	bool listDevices = false, listOptions = false;
	unsigned pages = 0;
	std::vector<std::pair<std::string, std::string>> settings;
	for (int i = 1; i < argc; i++) {
		const std::string a = argv[i];
		// Takes the next argument and advances i; false when there is none.
		auto value = [&](std::string &out) {
			if (i + 1 >= argc)
				return false;
			out = argv[++i];
			return true;
		};
		std::string v;
		if (a == "--help" || a == "-h") {
			std::fputs(kUsage, stdout);
			return 0;
		} else if (a == "--version") {
			std::printf("m71k-sane-scan %s\n", M71K_VERSION);
			return 0;
		} else if (a == "--list-devices") {
			listDevices = true;
		} else if (a == "--list-options") {
			listOptions = true;
		} else if (a == "--backend" || a == "--device" || a == "--output" || a == "--pages") {
			if (!value(v)) {
				std::fprintf(stderr, "m71k-sane-scan: %s needs a value\nTry 'm71k-sane-scan --help'.\n",
					     a.c_str());
				return 1;
			}
			if (a == "--backend")
				backend = v;
			else if (a == "--device")
				device = v;
			else if (a == "--output")
				prefix = v;
			else {
				char *end = nullptr;
				// "12x" is rejected; 0 keeps the default of scanning until the feeder is empty.
				pages = static_cast<unsigned>(std::strtoul(v.c_str(), &end, 10));
				if (v.empty() || *end) {
					std::fprintf(stderr, "m71k-sane-scan: --pages takes a number\n");
					return 1;
				}
			}
		} else if (a.rfind("--", 0) == 0 && a.size() > 2 && value(v)) {
			// Any other --name followed by a value is kept as a backend option and set in order
			// after open. A --name with nothing after it falls through to unknown argument.
			settings.emplace_back(a.substr(2), v);
		} else {
			std::fprintf(stderr, "m71k-sane-scan: unknown argument '%s'\nTry 'm71k-sane-scan --help'.\n",
				     a.c_str());
			return 1;
		}
	}
	std::string error;
	if (backend.empty())
		backend = m71k::lldclient::FindTrustedFile(
			m71k::lldclient::CandidatePaths("libsane-m71k.so.1", "../lib/sane", M71K_SANE_BUILD_PATH),
			error);
	// Only an absolute path is accepted, because dlopen would search the library path for a bare
	// name.
	if (backend.empty() || backend.front() != '/') {
		std::fprintf(stderr, "m71k-sane-scan: cannot find the backend (give an absolute --backend); %s\n",
			     error.c_str());
		return 2;
	}
	// RTLD_NOW resolves every symbol at load time. RTLD_LOCAL keeps the backend's symbols, its
	// unprefixed sane_ aliases included, out of the global namespace.
	void *lib = ::dlopen(backend.c_str(), RTLD_NOW | RTLD_LOCAL);
	// The entry points are bound by name with the "m71k" prefix, as SANE's dynamic loader does.
	if (!lib || !m71k::sanefe::BindSaneEntryPoints(lib, "m71k", g_be, error)) {
		std::fprintf(stderr, "m71k-sane-scan: cannot load %s: %s\n", backend.c_str(),
			     lib ? error.c_str() : ::dlerror());
		return 2;
	}
	SANE_Int version = 0;
	g_be.init(&version, nullptr);
	const SANE_Device **devices = nullptr;
	g_be.getDevices(&devices, SANE_TRUE);
	if (listDevices) {
		// The list ends with a null entry, and a null list prints nothing.
		for (auto d = devices; d && *d; d++)
			std::printf("m71k:%s  %s %s (%s)\n", (*d)->name, (*d)->vendor, (*d)->model, (*d)->type);
		g_be.exit();
		return 0;
	}
	// The first listed scanner is the default. A name given as "m71k:SERIAL" loses its prefix,
	// because the backend knows scanners by serial number alone.
	if (device.empty() && devices && devices[0])
		device = devices[0]->name;
	if (device.rfind("m71k:", 0) == 0)
		device = device.substr(5);
	SANE_Handle h = nullptr;
	const SANE_Status st = g_be.open(device.c_str(), &h);
	if (st != SANE_STATUS_GOOD) {
		std::fprintf(stderr, "m71k-sane-scan: cannot open the scanner '%s': %s\n", device.c_str(),
			     StatusText(st));
		g_be.exit();
		return 2;
	}
	SANE_Word count = 0;
	// Option 0 holds the option count, read first as front ends do.
	g_be.control(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr);
	int rc = 0;
	if (listOptions) {
		ListOptions(h);
	} else {
		for (const auto &[name, text] : settings)
			if (!SetOption(h, name, text, error)) {
				std::fprintf(stderr, "m71k-sane-scan: %s\n", error.c_str());
				rc = 1;
				break;
			}
		if (rc == 0) {
			// The handle is set before the handlers are installed, so a signal that arrives once
			// they are in place always has a session to cancel.
			g_handle = h;
			struct sigaction sa {
			};
			sa.sa_handler = OnSignal;
			sigemptyset(&sa.sa_mask);
			sigaction(SIGINT, &sa, nullptr);
			sigaction(SIGTERM, &sa, nullptr);
			rc = ScanPages(h, prefix, pages);
		}
	}
	// Cancelling before close ends a job still running, for example when --pages stopped with
	// sheets left in the feeder.
	g_be.cancel(h);
	g_handle = nullptr;
	g_be.close(h);
	g_be.exit();
	return rc;
}
