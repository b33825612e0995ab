// m71k-lldctl: a small admin tool over the driver library's two exports.
// Lists scanners and, for one scanner, prints its information document,
// its supported and current settings, polls its buttons and resets a
// named usage counter. Meant for people and scripts: documents go to
// standard output unchanged, messages to standard error, and the exit
// status tells what happened (0 done, 1 bad usage, 2 the driver refused,
// 3 the library could not be loaded).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/utf.h"
#include "lld/client/driver_client.h"
#include "lld/client/presence_claim.h"
#include "lld/entry/control_codes.h"

namespace {

using m71k::lldclient::Device;
using m71k::lldclient::DriverLibrary;
using m71k::lldclient::DriverResult;
namespace lld = m71k::lld;

// Usage errors are 1 in every program of the stack.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
// Exit 2 covers both the driver's refusals and a scanner that is absent or cannot be opened; 3
// only a library that cannot be loaded.
constexpr int kExitDriver = 2;
constexpr int kExitLibrary = 3;

const char kUsage[] = "Usage: m71k-lldctl [OPTIONS] COMMAND [ARGS]\n"
		      "\n"
		      "Inspects Kovan M71k scanners through the low-level driver (libM71kLld.so).\n"
		      "\n"
		      "Commands:\n"
		      "  list                    list the attached scanners (the DeviceList document)\n"
		      "  info                    print the scanner's information document (LYNScanner)\n"
		      "  supported               print the supported-settings document\n"
		      "  current                 print the current-settings document\n"
		      "  buttons                 poll the front-panel buttons and print each press\n"
		      "  reset-counter NAME      set the usage counter NAME (for example CleanCounter,\n"
		      "                          RollerScanCount, PadScanCount) to 0, or to --value N\n"
		      "\n"
		      "Options:\n"
		      "  --device PATH           the scanner to use (default: the first one listed)\n"
		      "  --lib PATH              absolute path of libM71kLld.so (default: next to this\n"
		      "                          program, then ../lib, then the build tree's)\n"
		      "  --timeout MS            how long to wait for the scanner when another program\n"
		      "                          uses it (default 5000)\n"
		      "  --count N               buttons: polls to make, 0 = until interrupted (default 1)\n"
		      "  --interval MS           buttons: time between polls (default 500)\n"
		      "  --value N               reset-counter: the value to set (default 0)\n"
		      "  -h, --help              show this text\n"
		      "  --version               show the program's version\n"
		      "\n"
		      "The scanner must be present: the HAL service (or m71k-scanner-emu --present)\n"
		      "announces it. Exit status: 0 done, 1 bad usage, 2 the driver refused (its\n"
		      "message is printed), 3 the driver library could not be loaded.\n";

// Set by the SIGINT and SIGTERM handler and read only by PollButtons' loop; other commands run to
// their end.
std::atomic<bool> g_interrupted { false };

void OnSignal(int)
{
	g_interrupted = true;
}

struct Options {
	std::string command;
	std::string counter;
	std::string device;
	std::string lib;
	uint32_t timeoutMs = 5000;
	uint32_t count = 1;
	uint32_t intervalMs = 500;
	uint32_t value = 0;
};

// The whole text must be a decimal number that fits 32 bits: empty text, trailing characters
// ("12ms"), overflow and a leading '-' (which strtoul would wrap) are refused.
bool ParseNumber(const char *text, uint32_t &out)
{
	char *end = nullptr;
	errno = 0;
	const unsigned long v = std::strtoul(text, &end, 10);
	if (!*text || *end || errno || v > 0xFFFFFFFFul || text[0] == '-')
		return false;
	out = static_cast<uint32_t>(v);
	return true;
}

// Counter names are element names of the information document; nothing
// else may reach the driver's XPath.
bool IsCounterName(const std::string &name)
{
	// Between 1 and 64 ASCII letters; digits, underscores and any other byte are refused, so
	// "Pad2" fails.
	if (name.empty() || name.size() > 64)
		return false;
	for (char c : name)
		if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
			return false;
	return true;
}

// Returns kExitUsage so callers can return Usage(...) directly.
int Usage(const char *message)
{
	std::fprintf(stderr, "m71k-lldctl: %s\nTry 'm71k-lldctl --help'.\n", message);
	return kExitUsage;
}

// Prints the driver's text and code when it gave any, otherwise only what failed; always exit 2.
int Refused(const char *what, const DriverResult &r)
{
	if (r.text.empty())
		std::fprintf(stderr, "m71k-lldctl: %s failed\n", what);
	else
		std::fprintf(stderr, "m71k-lldctl: %s failed: %s (code %u)\n", what, r.text.c_str(), r.code);
	return kExitDriver;
}

// Adds a newline only when the document does not end with one; an empty document prints a blank
// line.
void PrintText(const std::u16string &text)
{
	const std::string out = m71k::ToUtf8Lossy(text);
	std::fputs(out.c_str(), stdout);
	if (out.empty() || out.back() != '\n')
		std::fputc('\n', stdout);
}

// One opened scanner for one command; the destructor unlocks only after a successful Lock.
class Session
{
public:
	// m_presence is default-constructed and declared before m_device, so it is destroyed after the
	// device.
	explicit Session(const DriverLibrary &lib) : m_device(lib), m_lib(lib) {}
	~Session()
	{
		if (m_locked)
			m_device.Unlock();
	}

	int Open(const std::string &device)
	{
		std::u16string path;
		std::vector<std::u16string> paths;
		m_lib.ListScanners(paths);
		// Without --device the first listed scanner is used, and none listed is exit 2; a given
		// path must be valid UTF-8 or the call is a usage error (exit 1).
		if (device.empty()) {
			if (paths.empty()) {
				std::fprintf(stderr, "m71k-lldctl: no scanner is attached\n");
				return kExitDriver;
			}
			path = paths.front();
		} else if (!m71k::Utf8ToUtf16(device, path)) {
			return Usage("the device path is not valid UTF-8");
		}
		// Without a HAL service nobody says an attached scanner is
		// present; this run does, for as long as it lasts.
		if (std::find(paths.begin(), paths.end(), path) != paths.end())
			m_presence.Claim(path);
		const DriverResult r = m_device.Open(path);
		// hasDocument separates a refusal with the driver's message from one without, which gets
		// the presence hint instead.
		if (!r.ok) {
			if (r.hasDocument)
				std::fprintf(stderr, "m71k-lldctl: cannot open %s: %s (code %u)\n",
					     m71k::ToUtf8Lossy(path).c_str(), r.text.c_str(), r.code);
			else
				std::fprintf(stderr,
					     "m71k-lldctl: cannot open %s (is it present, and is another program "
					     "using it?)\n",
					     m71k::ToUtf8Lossy(path).c_str());
			return kExitDriver;
		}
		return kExitOk;
	}

	int Lock(uint32_t timeoutMs)
	{
		// Waits up to --timeout (default 5000 ms) for another program to let go; only buttons and
		// reset-counter lock, the document commands read unlocked.
		const DriverResult r = m_device.Lock(timeoutMs);
		if (!r.ok)
			return Refused("locking the scanner", r);
		m_locked = true;
		return kExitOk;
	}

	const Device &Scanner() const { return m_device; }

private:
	m71k::lldclient::PresenceClaim m_presence; // outlives the open device
	Device m_device;
	const DriverLibrary &m_lib;
	bool m_locked = false;
};

// info, supported and current: open, one Control with no input, and print the returned string
// unchanged.
int PrintDocument(const DriverLibrary &lib, const Options &o, uint32_t code, const char *what)
{
	Session s(lib);
	if (int rc = s.Open(o.device))
		return rc;
	std::u16string out;
	const DriverResult r = s.Scanner().Control(code, nullptr, &out);
	if (!r.ok)
		return Refused(what, r);
	PrintText(out);
	return kExitOk;
}

int PollButtons(const DriverLibrary &lib, const Options &o)
{
	Session s(lib);
	if (int rc = s.Open(o.device))
		return rc;
	if (int rc = s.Lock(o.timeoutMs))
		return rc;
	// --count 0 polls until a signal sets g_interrupted, which is checked before each poll; the
	// interval sleep comes between polls, never before the first.
	for (uint32_t i = 0; (o.count == 0 || i < o.count) && !g_interrupted; ++i) {
		if (i > 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(o.intervalMs));
		std::u16string out;
		const DriverResult r = s.Scanner().Control(lld::LLD_CC_POLL_BUTTONS, nullptr, &out);
		if (!r.ok)
			return Refused("polling the buttons", r);
		// Each poll's document goes on its own line and is flushed, so a reader on a pipe sees
		// every press as it comes.
		std::fputs(m71k::ToUtf8Lossy(out).c_str(), stdout);
		std::fputc('\n', stdout);
		std::fflush(stdout);
	}
	return kExitOk;
}

int ResetCounter(const DriverLibrary &lib, const Options &o)
{
	if (!IsCounterName(o.counter))
		return Usage("a counter name is letters only, for example CleanCounter");
	Session s(lib);
	if (int rc = s.Open(o.device))
		return rc;
	if (int rc = s.Lock(o.timeoutMs))
		return rc;
	// The counter CleanCounter gives "/LYNScanner/CleanCounter".
	const std::u16string xpath = u"/LYNScanner/" + m71k::ToUtf16Lossy(o.counter);
	// The new value goes in as a 4-byte input buffer.
	const DriverResult r =
		s.Scanner().Control(lld::LLD_CC_RESET_SCANNER_COUNTER, &xpath, nullptr, &o.value, sizeof(o.value));
	if (!r.ok)
		return Refused(("resetting " + o.counter).c_str(), r);
	// Printed only after the driver accepted the reset, as NAME=value.
	std::printf("%s=%u\n", o.counter.c_str(), o.value);
	return kExitOk;
}

} // namespace

int main(int argc, char **argv)
{
	// The driver's documents come and go in blocks of 100-200 KB, which
	// malloc would map and unmap one by one, each time on fresh pages that
	// the kernel must fault in and zero. A short-lived tool keeps them in
	// its heap, where a freed block is reused.
	::mallopt(M_MMAP_THRESHOLD, 4 << 20);
	Options o;
	std::vector<std::string> args;
	// Options may stand before or after the command; every other word, a lone "-" included, is
	// collected as a positional argument.
	for (int i = 1; i < argc; ++i) {
		const std::string a = argv[i];
		// Consumes the next argv entry by advancing i; at the end of argv it prints the message
		// and returns nullptr, which the callers turn into exit 1.
		auto value = [&](const char *name) -> const char * {
			if (i + 1 >= argc) {
				std::fprintf(stderr, "m71k-lldctl: %s needs a value\n", name);
				return nullptr;
			}
			return argv[++i];
		};
		auto number = [&](const char *name, uint32_t &out) {
			const char *v = value(name);
			if (!v)
				return false;
			if (!ParseNumber(v, out)) {
				std::fprintf(stderr, "m71k-lldctl: %s needs a number, not '%s'\n", name, v);
				return false;
			}
			return true;
		};
		// --help and --version act as soon as they are met, even after other options, and skip the
		// command checks.
		if (a == "-h" || a == "--help") {
			std::fputs(kUsage, stdout);
			return kExitOk;
		} else if (a == "--version") {
			std::printf("m71k-lldctl %s\n", M71K_VERSION);
			return kExitOk;
		} else if (a == "--device") {
			const char *v = value("--device");
			if (!v)
				return kExitUsage;
			o.device = v;
		} else if (a == "--lib") {
			const char *v = value("--lib");
			if (!v)
				return kExitUsage;
			o.lib = v;
		} else if (a == "--timeout") {
			if (!number("--timeout", o.timeoutMs))
				return kExitUsage;
		} else if (a == "--count") {
			if (!number("--count", o.count))
				return kExitUsage;
		} else if (a == "--interval") {
			if (!number("--interval", o.intervalMs))
				return kExitUsage;
		} else if (a == "--value") {
			if (!number("--value", o.value))
				return kExitUsage;
		} else if (a.size() > 1 && a[0] == '-') {
			return Usage(("unknown option " + a).c_str());
		} else {
			args.push_back(a);
		}
	}
	if (args.empty())
		return Usage("no command given");
	o.command = args[0];
	// Only reset-counter takes an argument; "reset-counter CleanCounter extra" or "list x" is a
	// usage error.
	const size_t wanted = o.command == "reset-counter" ? 2 : 1;
	if (o.command == "reset-counter" && args.size() < 2)
		return Usage("reset-counter needs a counter name");
	if (args.size() > wanted)
		return Usage(("unexpected argument " + args[wanted]).c_str());
	if (o.command == "reset-counter")
		o.counter = args[1];

	DriverLibrary lib;
	std::string error;
	// The library is loaded before the command name is checked, so an unknown command exits 3, not
	// 1, when the library is missing.
	if (!(o.lib.empty() ? lib.Load(error) : lib.LoadFrom(o.lib, error))) {
		std::fprintf(stderr, "m71k-lldctl: %s\n", error.c_str());
		return kExitLibrary;
	}
	// With these handlers a signal no longer ends the process at once: the poll loop returns
	// normally, and the Session destructor unlocks the scanner.
	std::signal(SIGINT, OnSignal);
	std::signal(SIGTERM, OnSignal);

	if (o.command == "list") {
		std::u16string out;
		// list needs no Session: it calls Control with a null handle and prints the DeviceList
		// document unchanged.
		const DriverResult r = lib.Control(nullptr, lld::LLD_CC_GET_SCANNERS, nullptr, &out);
		if (!r.ok)
			return Refused("listing scanners", r);
		PrintText(out);
		return kExitOk;
	}
	if (o.command == "info")
		return PrintDocument(lib, o, lld::LLD_CC_GET_INFO, "reading the scanner information");
	if (o.command == "supported")
		return PrintDocument(lib, o, lld::LLD_CC_GET_SUPPORTED, "reading the supported settings");
	if (o.command == "current")
		return PrintDocument(lib, o, lld::LLD_CC_GET_CURRENT, "reading the current settings");
	if (o.command == "buttons")
		return PollButtons(lib, o);
	if (o.command == "reset-counter")
		return ResetCounter(lib, o);
	return Usage(("unknown command " + o.command).c_str());
}
