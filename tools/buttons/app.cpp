/*
 * Watches every provisioned scanner's button events and runs a scan for the pressed function.
 * RunApp looks for scanners every ten seconds and makes one ScannerWatch for each new device path.
 * Each ScannerWatch starts one waiter thread for each event it managed to create, and that thread
 * calls the event's action. A button press reads that function's profile, builds a timestamped
 * output path, creates its folder and spawns the scan program, then reports the result to stderr
 * and as a desktop notification. SIGTERM or SIGINT sets a shared stop flag, and clearing the map
 * of watches joins every waiter.
 */
#include "tools/buttons/app.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "common/platform/utf.h"
#include "common/platform/xproc.h"
#include "halsvc/button_names.h"
#include "tools/buttons/profiles.h"

extern char **environ;

namespace m71k::buttons {

namespace {

// Waits are cut into slices so each waiter re-checks the stop flag at least this often, which
// bounds how long shutdown takes to join them.
constexpr uint32_t kWaitSliceMs = 500; // how soon a waiter sees the stop
constexpr time_t kRescanSeconds = 10;  // how often new scanners are looked for

void Log(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char *format, ...)
{
	char line[1024];
	va_list args;
	va_start(args, format);
	// Lines longer than the buffer are truncated to 1023 characters rather than overflowing.
	std::vsnprintf(line, sizeof line, format, args);
	va_end(args);
	std::fprintf(stderr, "m71k-buttons: %s\n", line);
	std::fflush(stderr);
}

// A desktop notification through the session bus; false when there is none.
bool Notify(const std::string &summary, const std::string &body)
{
	sd_bus *bus = nullptr;
	if (sd_bus_open_user(&bus) < 0)
		return false;
	sd_bus_error error = SD_BUS_ERROR_NULL;
	// The arguments follow the Notifications Notify call: replaces-id 0 asks for a new
	// notification, the actions and hints are left empty, and -1 lets the server pick the timeout.
	const int rc = sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
					  "org.freedesktop.Notifications", "Notify", &error, nullptr, "susssasa{sv}i",
					  "m71k-buttons", 0u, "scanner", summary.c_str(), body.c_str(), 0, 0, -1);
	sd_bus_error_free(&error);
	sd_bus_flush_close_unref(bus);
	return rc >= 0;
}

void Report(const std::string &summary, const std::string &body)
{
	Log("%s: %s", summary.c_str(), body.c_str());
	// The result of Notify is ignored, so without a session bus the log line is the only record.
	Notify(summary, body);
}

std::string Stamp()
{
	const std::time_t now = std::time(nullptr);
	std::tm tm {};
	localtime_r(&now, &tm);
	char text[32];
	// The timestamp sorts as text because it is year, month and day, then a dash, then hour,
	// minute and second.
	std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
	return text;
}

// Runs the scan program and waits; its exit status.
int RunScan(const std::string &program, const std::vector<std::string> &args)
{
	std::vector<char *> argv { const_cast<char *>(program.c_str()) };
	for (const auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	pid_t pid = 0;
	// posix_spawn does not search PATH, so the program must be a path to the executable; a spawn
	// failure returns 127, as a shell does for a missing command.
	if (const int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0) {
		Log("cannot run %s: %s", program.c_str(), std::strerror(rc));
		return 127;
	}
	int status = 0;
	// The wait is retried when a signal interrupts it, so the status read below is always the
	// child's.
	while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	// A child killed by a signal maps to 128 plus its number, so signal 9 gives 137.
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool EnsureFolder(const std::string &folder)
{
	std::string at;
	// Each prefix that ends at a slash is created in turn: "/a/b" creates "/a" and then "/a/b".
	// Starting at 1 skips the empty prefix before a leading slash.
	for (size_t i = 1; i <= folder.size(); ++i)
		if (i == folder.size() || folder[i] == '/') {
			at = folder.substr(0, i);
			if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)
				return false;
		}
	struct stat st;
	// An EEXIST error can come from a plain file, so this check confirms the path is really a
	// directory.
	return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One scanner: its events, their waiters, and the scans one at a time.
class ScannerWatch
{
public:
	ScannerWatch(Scanner scanner, const AppOptions &options, const std::atomic<bool> &stop)
	    : m_scanner(std::move(scanner)), m_options(options), m_stop(stop)
	{
		for (uint32_t f = 1; f <= halsvc::kButtonFunctions; ++f)
			Watch(halsvc::ButtonEventName(m_scanner.friendlyName, f), [this, f] { Scan(f); });
		Watch(halsvc::ConfigureEventName(m_scanner.friendlyName), [this] {
			Log("%s: a long press asks for the profiles to be set up (m71k-buttons --profile F<n> --set "
			    "...)",
			    ToUtf8Lossy(m_scanner.friendlyName).c_str());
		});
		// The display shows this user's profiles from now on.
		xproc::Event::Create(halsvc::ProfilesUpdateEventName(m_scanner.friendlyName), false, true, m_update);
		Log("watching the buttons of %s (%s)", ToUtf8Lossy(m_scanner.friendlyName).c_str(),
		    m_scanner.devicePath.c_str());
	}
	~ScannerWatch()
	{
		// Waiters exit only once m_stop is set, so destroying a watch before that blocks here.
		for (auto &t : m_waiters)
			t.join();
	}

private:
	template <class F> void Watch(const std::string &name, F action)
	{
		auto event = std::make_shared<xproc::Event>();
		// If creation fails, that event gets no waiter, but the other buttons are still watched.
		if (const DWORD rc = xproc::Event::Create(name, false, false, *event); rc != ERROR_SUCCESS) {
			Log("cannot create the event %s (error %u)", name.c_str(), rc);
			return;
		}
		// The thread holds a shared_ptr to the event, so the event lives as long as the thread.
		m_waiters.emplace_back([this, event, action] {
			while (!m_stop.load())
				if (event->Wait(kWaitSliceMs) == WAIT_OBJECT_0)
					action();
		});
	}

	void Scan(uint32_t function)
	{
		// Scans of one scanner run one at a time. A press made during a scan blocks its waiter
		// thread here until the running scan ends.
		std::lock_guard lock(m_scanMutex);
		const std::string device = ToUtf8Lossy(m_scanner.friendlyName);
		const auto profile = ReadProfile(m_scanner.friendlyName, function);
		if (!profile) {
			Report("No scan profile", device + ": F" + std::to_string(function) +
							  " has none (m71k-buttons --profile F" +
							  std::to_string(function) + " --set ...)");
			return;
		}
		std::string output;
		const auto args = ScanArguments(*profile, m_scanner.devicePath, Stamp(), output);
		// The folder is everything before the last slash, so "/scans/a.pdf" gives "/scans".
		const std::string folder = output.substr(0, output.rfind('/'));
		if (!EnsureFolder(folder)) {
			Report("Scan failed", "cannot create the folder " + folder + ": " + std::strerror(errno));
			return;
		}
		Log("F%u: scanning into %s", function, output.c_str());
		const int rc = RunScan(m_options.scanProgram, args);
		if (rc == 0)
			Report("Scan done", "scanned into " + output);
		else
			Report("Scan failed",
			       device + ": m71k-scan ended with " + std::to_string(rc) + " (see the log)");
	}

	const Scanner m_scanner;
	const AppOptions &m_options;
	const std::atomic<bool> &m_stop;
	std::vector<std::thread> m_waiters;
	std::mutex m_scanMutex;
	xproc::Event m_update;
};

} // namespace

void AnnounceProfiles()
{
	// Open fails for a scanner whose update event does not exist, and that scanner is skipped.
	for (const auto &s : ProvisionedScanners()) {
		xproc::Event update;
		if (xproc::Event::Open(halsvc::ProfilesUpdateEventName(s.friendlyName), update) == ERROR_SUCCESS)
			update.Set();
	}
}

int RunApp(const AppOptions &options)
{
	// SIGTERM and SIGINT end the run; blocked before any thread starts, so
	// they arrive here only.
	sigset_t stopSignals;
	sigemptyset(&stopSignals);
	sigaddset(&stopSignals, SIGTERM);
	sigaddset(&stopSignals, SIGINT);
	pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
	std::atomic<bool> stop { false };
	std::map<std::string, std::unique_ptr<ScannerWatch>> watches; // by device path
	bool first = true;
	while (!stop.load()) {
		for (auto &s : ProvisionedScanners())
			if (!watches.count(s.devicePath)) {
				// The path is copied here because s is moved in the next line.
				const std::string path = s.devicePath;
				watches[path] = std::make_unique<ScannerWatch>(std::move(s), options, stop);
			}
		if (first) {
			if (watches.empty())
				Log("no scanner is set up yet (m71k-halsvc provision); waiting for one");
			Log("ready");
			first = false;
		}
		// New scanners are looked for now and then; a stop signal ends the wait.
		const timespec rescan { kRescanSeconds, 0 };
		// On timeout this returns -1 and the loop rescans. Only the two blocked stop signals can
		// end the wait early.
		const int sig = sigtimedwait(&stopSignals, nullptr, &rescan);
		if (sig == SIGTERM || sig == SIGINT)
			stop = true;
	}
	watches.clear(); // joins the waiters
	Log("stopped");
	return 0;
}

} // namespace m71k::buttons
