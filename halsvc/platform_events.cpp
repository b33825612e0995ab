/*
 * Turns several Linux event sources into one queue of PlatformEvent values, read on one thread
 * through Next. The constructor opens each source on its own: one that fails is logged and left
 * closed or null, and WaitOnce leaves it out of the poll. Next polls only while m_queue is empty.
 * Each poll drains whichever sources fired and appends to m_queue, so several events from one
 * wake-up are handed out by later calls without waiting. The logind delay inhibitor is taken when
 * the bus is set up and again on each resume, and SuspendHandled drops it.
 */
#include "halsvc/platform_events.h"

#include <libudev.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

#include "common/diag/diag.h"
#include "common/platform/paths.h"
#include "common/platform/unique_fd.h"

namespace m71k::halsvc {

// Maps a session_change number to a label for logs. Values 3 and 4 have no named constant but
// still get labels, and any other value gives the unknown label.
const char *session_change::Name(uint32_t value)
{
	switch (value) {
	case kConsoleConnect:
		return "WTS_CONSOLE_CONNECT";
	case kConsoleDisconnect:
		return "WTS_CONSOLE_DISCONNECT";
	case 3:
		return "WTS_REMOTE_CONNECT";
	case 4:
		return "WTS_REMOTE_DISCONNECT";
	case kLogon:
		return "WTS_SESSION_LOGON";
	case kLogoff:
		return "WTS_SESSION_LOGOFF";
	case kLock:
		return "WTS_SESSION_LOCK";
	case kUnlock:
		return "WTS_SESSION_UNLOCK";
	default:
		return "WTS_UNKNOWN";
	}
}

namespace {

constexpr std::u16string_view kLogName = u"CLYNHALServiceModule";

// Not locked anywhere: m_queue and every source handle are touched only by the thread calling
// Next.
class LinuxPlatformEvents final : public IPlatformEvents, public diag::CLogState
{
public:
	// OpenLoginMonitor records the seat's session at construction, so a console event is only
	// queued once the session later differs from it.
	LinuxPlatformEvents() : diag::CLogState(kLogName)
	{
		OpenSignals();
		OpenUdev();
		OpenEmulatorFolder();
		OpenLogind();
		OpenLoginMonitor();
	}
	// The bus is flushed before it is closed, so outgoing messages still queued are sent; the
	// UniqueFd members close their own descriptors.
	~LinuxPlatformEvents() override
	{
		if (m_bus)
			sd_bus_flush_close_unref(m_bus);
		if (m_login)
			sd_login_monitor_unref(m_login);
		if (m_udevMonitor)
			udev_monitor_unref(m_udevMonitor);
		if (m_udev)
			udev_unref(m_udev);
	}

	// The deadline is computed once, so WaitOnce wake-ups that bring nothing do not extend the
	// wait. With timeoutMs 0 and an empty queue the first check already fails and false comes back
	// without polling. A queued event is returned at once, whatever the timeout.
	bool Next(PlatformEvent &out, uint32_t timeoutMs) override
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
		while (m_queue.empty()) {
			const auto now = std::chrono::steady_clock::now();
			if (now >= deadline)
				return false;
			// The +1 rounds the remaining time up: 0.4 ms left would cast to 0 and poll without
			// waiting, spinning until the deadline; with +1 the poll waits 1 ms.
			WaitOnce(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
		}
		out = m_queue.front();
		m_queue.pop_front();
		return true;
	}

	void SuspendHandled() override
	{
		// The drivers know: let the machine sleep. Taken again on resume.
		m_inhibitor.Reset();
	}

private:
	// Appends to the back, so events come out of Next in the order they were seen; value stays 0
	// for every kind but Session.
	void Push(PlatformEvent::Kind kind, uint32_t value = 0) { m_queue.push_back({ kind, value }); }

	// A signalfd reports only signals that are blocked, so the caller must block these before
	// construction. Non-blocking, so DrainSignals' read loop ends once nothing is pending. A
	// failure is only logged.
	void OpenSignals()
	{
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, SIGTERM);
		sigaddset(&set, SIGINT);
		m_signals.Reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
		if (!m_signals)
			M71K_LOG_ERROR("signalfd failed: %s", std::strerror(errno));
	}

	// The filter keeps only whole USB devices (devtype usb_device), so a device's interfaces add
	// no events of their own. If any step fails, the monitor is released and set to null, and
	// WaitOnce then leaves udev out; m_udev itself is kept until the destructor.
	void OpenUdev()
	{
		m_udev = udev_new();
		if (m_udev)
			m_udevMonitor = udev_monitor_new_from_netlink(m_udev, "udev");
		if (!m_udevMonitor ||
		    udev_monitor_filter_add_match_subsystem_devtype(m_udevMonitor, "usb", "usb_device") < 0 ||
		    udev_monitor_enable_receiving(m_udevMonitor) < 0) {
			M71K_LOG_INFO("no udev monitor: USB arrivals are not seen");
			if (m_udevMonitor)
				udev_monitor_unref(m_udevMonitor);
			m_udevMonitor = nullptr;
		}
	}

	// Without an emulator folder there is no watch at all. IN_ONLYDIR makes the watch fail when
	// the path is not a directory. The descriptor is non-blocking so DrainInotify's read loop ends
	// once the queue is empty. On any failure the descriptor is closed and inotify is left out of
	// polling.
	void OpenEmulatorFolder()
	{
		const auto dir = paths::EmulatorDir();
		if (!dir)
			return;
		m_inotify.Reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
		if (!m_inotify ||
		    ::inotify_add_watch(m_inotify.Get(), dir->c_str(),
					IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR) < 0) {
			M71K_LOG_ERROR("cannot watch the emulator folder %s: %s", dir->c_str(), std::strerror(errno));
			m_inotify.Reset();
		}
	}

	// Static trampoline for sd-bus: self is the this pointer given to sd_bus_match_signal in
	// OpenLogind. The signal carries one boolean, true before sleeping and false after waking. A
	// message that does not read as a boolean is ignored, and 0 is returned in every case.
	static int OnPrepareForSleep(sd_bus_message *m, void *self, sd_bus_error *)
	{
		int sleeping = 0;
		if (sd_bus_message_read(m, "b", &sleeping) >= 0)
			static_cast<LinuxPlatformEvents *>(self)->SleepSignal(sleeping != 0);
		return 0;
	}
	// Maps the signal's member name to a session_change value. An unknown member leaves value at 0
	// and queues nothing, which holds because none of the four constants is 0.
	static int OnSession(sd_bus_message *m, void *self, sd_bus_error *)
	{
		const char *member = sd_bus_message_get_member(m);
		uint32_t value = 0;
		if (!member)
			return 0;
		if (!std::strcmp(member, "SessionNew"))
			value = session_change::kLogon;
		else if (!std::strcmp(member, "SessionRemoved"))
			value = session_change::kLogoff;
		else if (!std::strcmp(member, "Lock"))
			value = session_change::kLock;
		else if (!std::strcmp(member, "Unlock"))
			value = session_change::kUnlock;
		if (value)
			static_cast<LinuxPlatformEvents *>(self)->Push(PlatformEvent::Kind::Session, value);
		return 0;
	}

	// On waking, the inhibitor is taken again before Resume is queued, so the host already holds
	// the delay for the next sleep when it handles Resume. Before sleeping, only Suspend is
	// queued; the inhibitor stays held until SuspendHandled.
	void SleepSignal(bool sleeping)
	{
		if (sleeping) {
			Push(PlatformEvent::Kind::Suspend);
		} else {
			TakeInhibitor();
			Push(PlatformEvent::Kind::Resume);
		}
	}

	// All five subscriptions must succeed. The && stops further matches after the first failure,
	// and the whole bus is then closed, so no partial set of subscriptions remains. The inhibitor
	// is taken only after the matches are in place.
	void OpenLogind()
	{
		if (sd_bus_open_system(&m_bus) < 0) {
			M71K_LOG_INFO("no system bus: power and session events are not seen");
			m_bus = nullptr;
			return;
		}
		constexpr const char *kLogin = "org.freedesktop.login1";
		constexpr const char *kManager = "org.freedesktop.login1.Manager";
		bool ok = sd_bus_match_signal(m_bus, nullptr, kLogin, "/org/freedesktop/login1", kManager,
					      "PrepareForSleep", OnPrepareForSleep, this) >= 0;
		// Manager signals on the fixed manager object path.
		for (const char *member : { "SessionNew", "SessionRemoved" })
			ok = ok && sd_bus_match_signal(m_bus, nullptr, kLogin, "/org/freedesktop/login1", kManager,
						       member, OnSession, this) >= 0;
		// A null path matches Lock and Unlock from every session object, not just one session.
		for (const char *member : { "Lock", "Unlock" })
			ok = ok && sd_bus_match_signal(m_bus, nullptr, kLogin, nullptr,
						       "org.freedesktop.login1.Session", member, OnSession, this) >= 0;
		if (!ok) {
			M71K_LOG_ERROR("cannot subscribe to logind's signals");
			sd_bus_flush_close_unref(m_bus);
			m_bus = nullptr;
			return;
		}
		TakeInhibitor();
	}

	// Does nothing without a bus or while an inhibitor is already held, so a second call cannot
	// take a second delay. The descriptor read from the reply belongs to the reply message, which
	// is released below. It is therefore duplicated first, with close-on-exec, onto the lowest
	// free number of at least 3. A failed call is only logged, and the service then runs without a
	// delay.
	void TakeInhibitor()
	{
		if (!m_bus || m_inhibitor)
			return;
		sd_bus_error error = SD_BUS_ERROR_NULL;
		sd_bus_message *reply = nullptr;
		int fd = -1;
		if (sd_bus_call_method(m_bus, "org.freedesktop.login1", "/org/freedesktop/login1",
				       "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "sleep",
				       "m71k-halsvc", "The scanner driver is told before the machine sleeps",
				       "delay") >= 0 &&
		    sd_bus_message_read(reply, "h", &fd) >= 0)
			m_inhibitor.Reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
		else
			M71K_LOG_INFO("no sleep delay inhibitor: %s", error.message ? error.message : "unknown error");
		sd_bus_error_free(&error);
		sd_bus_message_unref(reply);
	}

	// On failure m_login stays null, so WaitOnce never polls it and ConsoleChanged never runs.
	void OpenLoginMonitor()
	{
		if (sd_login_monitor_new("session", &m_login) < 0) {
			m_login = nullptr;
			return;
		}
		m_activeSession = ActiveSession();
	}

	// The active session id of seat0, or "" when there is none or the call fails. sd-login
	// allocates the string with malloc, hence free; free is also called on a null pointer.
	static std::string ActiveSession()
	{
		char *session = nullptr;
		std::string out;
		if (sd_seat_get_active("seat0", &session, nullptr) >= 0 && session)
			out = session;
		std::free(session);
		return out;
	}

	// The flush re-arms the monitor's descriptor before the new state is read. Changes are
	// reported against the remembered session. "c1" to "c2" queues a disconnect, then a connect.
	// "" to "c1" queues only a connect, "c1" to "" only a disconnect, and no change queues
	// nothing.
	void ConsoleChanged()
	{
		sd_login_monitor_flush(m_login);
		const std::string now = ActiveSession();
		if (now == m_activeSession)
			return;
		if (!m_activeSession.empty())
			Push(PlatformEvent::Kind::Session, session_change::kConsoleDisconnect);
		m_activeSession = now;
		if (!now.empty())
			Push(PlatformEvent::Kind::Session, session_change::kConsoleConnect);
	}

	// `which` runs parallel to `fds` and names each entry's source, because unavailable sources
	// are skipped and positions shift. sd-bus's timeout is an absolute CLOCK_MONOTONIC time in
	// microseconds, converted to a relative wait rounded up. 1500 µs ahead gives 2 ms; a time
	// already passed gives 0; UINT64_MAX means no timeout.
	void WaitOnce(int64_t timeoutMs)
	{
		std::vector<pollfd> fds;
		enum Source { Signals, Udev, Inotify, Bus, Login };
		std::vector<Source> which;
		auto add = [&](int fd, short events, Source s) {
			if (fd >= 0) {
				fds.push_back({ fd, events, 0 });
				which.push_back(s);
			}
		};
		add(m_signals.Get(), POLLIN, Signals);
		add(m_udevMonitor ? udev_monitor_get_fd(m_udevMonitor) : -1, POLLIN, Udev);
		add(m_inotify.Get(), POLLIN, Inotify);
		if (m_bus) {
			add(sd_bus_get_fd(m_bus), short(sd_bus_get_events(m_bus)), Bus);
			uint64_t usec = 0;
			if (sd_bus_get_timeout(m_bus, &usec) >= 0 && usec != UINT64_MAX) {
				timespec ts {};
				clock_gettime(CLOCK_MONOTONIC, &ts);
				const uint64_t nowUsec = uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
				const int64_t busMs = usec > nowUsec ? int64_t((usec - nowUsec + 999) / 1000) : 0;
				timeoutMs = std::min(timeoutMs, busMs);
			}
		}
		if (m_login)
			add(sd_login_monitor_get_fd(m_login), short(sd_login_monitor_get_events(m_login)), Login);
		// The cap of 60000 ms keeps the value within int; Next loops until its own deadline
		// anyway. On a poll error, such as an interrupted call, the function just returns, and
		// Next checks the queue and the deadline again.
		const int n = ::poll(fds.data(), fds.size(), int(std::min<int64_t>(timeoutMs, 60000)));
		if (n < 0)
			return;
		for (size_t i = 0; i < fds.size(); ++i) {
			// The bus is processed even without revents, because sd-bus may hold messages already
			// read or a timeout that has fallen due. sd_bus_process is called until it returns 0,
			// meaning nothing more to do, or an error.
			if (!fds[i].revents && which[i] != Bus)
				continue;
			switch (which[i]) {
			case Signals:
				DrainSignals();
				break;
			case Udev:
				DrainUdev();
				break;
			case Inotify:
				DrainInotify();
				break;
			case Bus:
				while (sd_bus_process(m_bus, nullptr) > 0) {
				}
				break;
			case Login:
				ConsoleChanged();
				break;
			}
		}
	}

	// Each complete siginfo record read queues one Stop. A short read or EAGAIN ends the loop.
	void DrainSignals()
	{
		signalfd_siginfo info;
		while (::read(m_signals.Get(), &info, sizeof info) == ssize_t(sizeof info)) {
			M71K_LOG_INFO("stop requested (signal %u)", info.ssi_signo);
			Push(PlatformEvent::Kind::Stop);
		}
	}

	// Every pending device is taken and released. Only add and remove actions count, and any
	// number of them in one batch queue a single DevicesChanged.
	void DrainUdev()
	{
		bool changed = false;
		while (udev_device *dev = udev_monitor_receive_device(m_udevMonitor)) {
			const char *action = udev_device_get_action(dev);
			changed =
				changed || (action && (!std::strcmp(action, "add") || !std::strcmp(action, "remove")));
			udev_device_unref(dev);
		}
		if (changed)
			Push(PlatformEvent::Kind::DevicesChanged);
	}

	// Reads until EAGAIN and walks each buffer's variable-length records: a header, then ev->len
	// bytes of name. With a 16-byte header and len 16, the next record starts 32 bytes on. Only
	// names ending in ".sock" count, and the whole batch queues at most one DevicesChanged.
	void DrainInotify()
	{
		alignas(inotify_event) char buf[4096];
		bool changed = false;
		ssize_t n;
		while ((n = ::read(m_inotify.Get(), buf, sizeof buf)) > 0) {
			for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
				const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
				const std::string_view name(ev->len ? ev->name : "");
				changed = changed || name.ends_with(".sock");
				at += ssize_t(sizeof(inotify_event) + ev->len);
			}
		}
		if (changed)
			Push(PlatformEvent::Kind::DevicesChanged);
	}

	std::deque<PlatformEvent> m_queue;
	UniqueFd m_signals, m_inotify, m_inhibitor;
	udev *m_udev = nullptr;
	udev_monitor *m_udevMonitor = nullptr;
	sd_bus *m_bus = nullptr;
	sd_login_monitor *m_login = nullptr;
	// The seat0 session last reported, "" when there was none.
	std::string m_activeSession;
};

} // namespace

// Every source is opened during construction, and failures only log, so the object returned may
// have no working source at all.
std::unique_ptr<IPlatformEvents> MakeLinuxPlatformEvents()
{
	return std::make_unique<LinuxPlatformEvents>();
}

} // namespace m71k::halsvc
