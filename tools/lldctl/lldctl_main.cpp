// m71k-lldctl: a small admin tool over the driver library's two exports.
// Lists scanners and, for one scanner, prints its information document,
// its supported and current settings, polls its buttons and resets a
// named usage counter. Meant for people and scripts: documents go to
// standard output unchanged, messages to standard error, and the exit
// status tells what happened (0 done, 1 the driver refused, 2 bad usage,
// 3 the library could not be loaded).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/utf.h"
#include "lld/entry/control_codes.h"
#include "tools/lldctl/driver_library.h"

namespace {

using m71k::tools::ControlResult;
using m71k::tools::DriverLibrary;
namespace lld = m71k::lld;

constexpr int kExitOk = 0;
constexpr int kExitDriver = 1;
constexpr int kExitUsage = 2;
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
		      "\n"
		      "The scanner must be present: the HAL service (or m71k-scanner-emu --present)\n"
		      "announces it. Exit status: 0 done, 1 the driver refused (its message is\n"
		      "printed), 2 bad usage, 3 the driver library could not be loaded.\n";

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
	if (name.empty() || name.size() > 64)
		return false;
	for (char c : name)
		if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
			return false;
	return true;
}

int Usage(const char *message)
{
	std::fprintf(stderr, "m71k-lldctl: %s\nTry 'm71k-lldctl --help'.\n", message);
	return kExitUsage;
}

int Refused(const char *what, const ControlResult &r)
{
	if (r.description.empty())
		std::fprintf(stderr, "m71k-lldctl: %s failed\n", what);
	else
		std::fprintf(stderr, "m71k-lldctl: %s failed: %s (code %u)\n", what, r.description.c_str(), r.code);
	return kExitDriver;
}

class Session
{
public:
	explicit Session(DriverLibrary &lib) : m_lib(lib) {}
	~Session()
	{
		if (m_locked)
			m_lib.Control(m_handle, lld::LLD_CC_UNLOCK);
		if (m_handle)
			m_lib.Control(m_handle, lld::LLD_CC_CLOSE_DEVICE);
	}

	int Open(const std::string &device)
	{
		std::u16string path;
		if (device.empty()) {
			const ControlResult list = m_lib.Control(nullptr, lld::LLD_CC_GET_SCANNERS);
			const auto paths = m71k::tools::DevicePaths(list.out);
			if (paths.empty()) {
				std::fprintf(stderr, "m71k-lldctl: no scanner is attached\n");
				return kExitDriver;
			}
			path = paths.front();
		} else if (!m71k::Utf8ToUtf16(device, path)) {
			return Usage("the device path is not valid UTF-8");
		}
		uint8_t handle[8] = {};
		size_t size = sizeof(handle);
		const ControlResult r =
			m_lib.Control(nullptr, lld::LLD_CC_OPEN_DEVICE, &path, nullptr, 0, handle, &size);
		if (!r.ok || size != sizeof(handle)) {
			std::fprintf(stderr,
				     "m71k-lldctl: cannot open %s (is it present, and is another program "
				     "opening it?)\n",
				     m71k::ToUtf8Lossy(path).c_str());
			return kExitDriver;
		}
		uint64_t value;
		std::memcpy(&value, handle, sizeof(value));
		m_handle = reinterpret_cast<void *>(value);
		return kExitOk;
	}

	int Lock(uint32_t timeoutMs)
	{
		const ControlResult r =
			m_lib.Control(m_handle, lld::LLD_CC_LOCK, nullptr, &timeoutMs, sizeof(timeoutMs));
		if (!r.ok)
			return Refused("locking the scanner", r);
		m_locked = true;
		return kExitOk;
	}

	void *Handle() const { return m_handle; }

private:
	DriverLibrary &m_lib;
	void *m_handle = nullptr;
	bool m_locked = false;
};

int PrintDocument(DriverLibrary &lib, const Options &o, uint32_t code, const char *what)
{
	Session s(lib);
	if (int rc = s.Open(o.device))
		return rc;
	const ControlResult r = lib.Control(s.Handle(), code);
	if (!r.ok)
		return Refused(what, r);
	std::fputs(r.out.c_str(), stdout);
	if (r.out.empty() || r.out.back() != '\n')
		std::fputc('\n', stdout);
	return kExitOk;
}

int PollButtons(DriverLibrary &lib, const Options &o)
{
	Session s(lib);
	if (int rc = s.Open(o.device))
		return rc;
	if (int rc = s.Lock(o.timeoutMs))
		return rc;
	for (uint32_t i = 0; (o.count == 0 || i < o.count) && !g_interrupted; ++i) {
		if (i > 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(o.intervalMs));
		const ControlResult r = lib.Control(s.Handle(), lld::LLD_CC_POLL_BUTTONS);
		if (!r.ok)
			return Refused("polling the buttons", r);
		std::fputs(r.out.c_str(), stdout);
		std::fputc('\n', stdout);
		std::fflush(stdout);
	}
	return kExitOk;
}

int ResetCounter(DriverLibrary &lib, const Options &o)
{
	if (!IsCounterName(o.counter))
		return Usage("a counter name is letters only, for example CleanCounter");
	Session s(lib);
	if (int rc = s.Open(o.device))
		return rc;
	if (int rc = s.Lock(o.timeoutMs))
		return rc;
	const std::u16string xpath = u"/LYNScanner/" + m71k::ToUtf16Lossy(o.counter);
	const ControlResult r =
		lib.Control(s.Handle(), lld::LLD_CC_RESET_SCANNER_COUNTER, &xpath, &o.value, sizeof(o.value));
	if (!r.ok)
		return Refused(("resetting " + o.counter).c_str(), r);
	std::printf("%s=%u\n", o.counter.c_str(), o.value);
	return kExitOk;
}

} // namespace

int main(int argc, char **argv)
{
	Options o;
	std::vector<std::string> args;
	for (int i = 1; i < argc; ++i) {
		const std::string a = argv[i];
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
		if (a == "-h" || a == "--help") {
			std::fputs(kUsage, stdout);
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
	const size_t wanted = o.command == "reset-counter" ? 2 : 1;
	if (o.command == "reset-counter" && args.size() < 2)
		return Usage("reset-counter needs a counter name");
	if (args.size() > wanted)
		return Usage(("unexpected argument " + args[wanted]).c_str());
	if (o.command == "reset-counter")
		o.counter = args[1];

	DriverLibrary lib;
	std::string error;
	if (!lib.Load(o.lib, &error)) {
		std::fprintf(stderr, "m71k-lldctl: %s\n", error.c_str());
		return kExitLibrary;
	}
	std::signal(SIGINT, OnSignal);
	std::signal(SIGTERM, OnSignal);

	if (o.command == "list") {
		const ControlResult r = lib.Control(nullptr, lld::LLD_CC_GET_SCANNERS);
		if (!r.ok)
			return Refused("listing scanners", r);
		std::printf("%s\n", r.out.c_str());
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
