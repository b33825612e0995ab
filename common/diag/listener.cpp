#include "common/diag/listener.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/diag/diag.h"
#include "common/diag/emitter.h"
#include "common/diag/internal.h"
#include "common/platform/ini.h"
#include "common/platform/paths.h"
#include "common/platform/trusted_file.h"
#include "common/platform/utf.h"

namespace m71k::diag {

namespace {

using detail::AsciiLower;
using detail::NoCaseLess;

constexpr char kConfigFileName[] = "diag.conf";
constexpr char16_t kDiagSection[] = u"Diag";
constexpr char16_t kLevelsSection[] = u"Levels";

bool EqualsNoCase(std::u16string_view a, std::u16string_view b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); i++) {
		if (AsciiLower(a[i]) != AsciiLower(b[i]))
			return false;
	}
	return true;
}

// A value without a trailing "; comment" and surrounding blanks, so the
// annotated example file can be used as it is.
std::u16string CleanValue(std::u16string_view value)
{
	for (size_t i = 0; i < value.size(); i++) {
		if (value[i] == u';' && (i == 0 || value[i - 1] == u' ' || value[i - 1] == u'\t')) {
			value = value.substr(0, i);
			break;
		}
	}
	while (!value.empty() && (value.back() == u' ' || value.back() == u'\t'))
		value.remove_suffix(1);
	while (!value.empty() && (value.front() == u' ' || value.front() == u'\t'))
		value.remove_prefix(1);
	return std::u16string(value);
}

// A mask in decimal or 0x hexadecimal; nullopt for anything else.
std::optional<uint32_t> ParseLevel(std::u16string_view text)
{
	const std::string s = ToUtf8Lossy(text);
	if (s.empty())
		return std::nullopt;
	const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
	const char *digits = s.c_str() + (hex ? 2 : 0);
	if (*digits == '\0')
		return std::nullopt;
	errno = 0;
	char *end = nullptr;
	const unsigned long long v = std::strtoull(digits, &end, hex ? 16 : 10);
	if (errno != 0 || *end != '\0' || *digits == '-' || *digits == '+' || v > 0xFFFFFFFFull)
		return std::nullopt;
	return static_cast<uint32_t>(v);
}

void Complain(const std::string &what)
{
	std::fprintf(stderr, "m71k diag: %s\n", what.c_str());
}

// --- built-in emitters ---------------------------------------------------

char LevelLetter(uint32_t level)
{
	return level == kLogError ? 'E' : level == kLogWarning ? 'W' : 'I';
}

void StderrEmit(const char16_t *, uint32_t level, uint32_t pid, uint32_t tid, const char16_t *timeStamp,
		const char16_t *source, const char16_t *message)
{
	std::string line = ToUtf8Lossy(U16View(timeStamp));
	line += detail::Format(" [%u:%u] %c ", pid, tid, LevelLetter(level));
	line += ToUtf8Lossy(U16View(source));
	line += ": ";
	line += ToUtf8Lossy(U16View(message));
	line += '\n';
	// One write per line, so lines of concurrent threads do not mix.
	ssize_t n;
	do {
		n = ::write(STDERR_FILENO, line.data(), line.size());
	} while (n < 0 && errno == EINTR);
}

void SyslogEmit(const char16_t *, uint32_t level, uint32_t, uint32_t, const char16_t *, const char16_t *source,
		const char16_t *message)
{
	const int priority = level == kLogError ? LOG_ERR : level == kLogWarning ? LOG_WARNING : LOG_INFO;
	::syslog(LOG_USER | priority, "%s: %s", ToUtf8Lossy(U16View(source)).c_str(),
		 ToUtf8Lossy(U16View(message)).c_str());
}

bool BareFileName(const std::string &name)
{
	if (name.empty() || name == "." || name == "..")
		return false;
	for (const char c : name) {
		if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
			return false;
	}
	return true;
}

// --- the sink ------------------------------------------------------------

// The listener's log object: levels, data folder and emitter come from
// diag.conf as of the last refresh.
class _KelDiagSink final : public CLogInterface
{
public:
	_KelDiagSink(std::u16string maker, std::u16string component, std::string configPath)
	    : m_maker(std::move(maker)), m_component(std::move(component)), m_configPath(std::move(configPath)),
	      m_dataFolder(paths::LogDir())
	{
	}

	~_KelDiagSink() override
	{
		// No write can be running: writers and traces hold a reference.
		for (void *handle : m_libraries)
			::dlclose(handle);
	}

	void Write(uint32_t level, uint32_t pid, uint32_t tid, const char16_t *timeStamp, const char16_t *logName,
		   const char16_t *text) override
	{
		M71kEmitFn *emit = m_emit.load(std::memory_order_acquire);
		if (emit == nullptr)
			return;
		std::u16string source = m_component;
		source += u'.';
		source += U16View(logName);
		emit(m_maker.c_str(), level, pid, tid, timeStamp, source.c_str(), text);
	}

	LevelMask &LevelReference(std::u16string_view logName) override
	{
		std::lock_guard<std::mutex> guard(m_lock);
		const auto it = m_levels.find(logName);
		LevelMask &entry = LevelTableEntry(logName);
		entry.store(it != m_levels.end() ? it->second : 0, std::memory_order_relaxed);
		return entry;
	}

	std::string DataFolder() const override
	{
		std::lock_guard<std::mutex> guard(m_lock);
		return m_dataFolder;
	}

	// Re-reads the file; only the listener thread calls it, under the
	// listener lock. The file is read and a new emitter loaded before the
	// sink lock is taken, so a slow disk or library never holds up a class
	// that sets up meanwhile. Classes the file no longer lists keep their
	// level.
	void Refresh()
	{
		const IniFile ini(m_configPath);
		const std::u16string emitter = CleanValue(ini.GetString(kDiagSection, u"Emitter").value_or(u""));
		std::string folder = DataFolderOf(ini);
		std::map<std::u16string, uint32_t, NoCaseLess> levels = LevelsOf(ini);

		const bool newEmitter = !m_emitterLoaded || emitter != m_emitterName;
		M71kEmitFn *emit = nullptr;
		void *library = nullptr;
		if (newEmitter) {
			emit = ResolveEmitter(emitter, &library);
			m_emitterName = emitter;
			// A failure is not remembered: the next change of the file tries
			// again, even when it names the same library.
			m_emitterLoaded = emit != nullptr || BuiltInNone(emitter);
		}

		std::lock_guard<std::mutex> guard(m_lock);
		if (newEmitter) {
			// A library once loaded stays loaded until the sink is destroyed:
			// a write that read the old Emit may still be running in it. One
			// loader reference per library, however often the file switches
			// back to it.
			if (library != nullptr) {
				if (std::find(m_libraries.begin(), m_libraries.end(), library) != m_libraries.end())
					::dlclose(library);
				else
					m_libraries.push_back(library);
			}
			m_emit.store(emit, std::memory_order_release);
		}
		m_dataFolder = std::move(folder);
		for (const auto &[name, level] : levels)
			LevelTableEntry(name).store(level, std::memory_order_relaxed);
		m_levels = std::move(levels);
	}

private:
	static bool BuiltInNone(const std::u16string &name) { return name.empty() || EqualsNoCase(name, u"none"); }

	static std::string DataFolderOf(const IniFile &ini)
	{
		const std::u16string folder = CleanValue(ini.GetString(kDiagSection, u"DataFolder").value_or(u""));
		if (folder.empty())
			return paths::LogDir();
		if (folder.front() != u'/') {
			Complain("DataFolder must be an absolute path; using " + paths::LogDir());
			return paths::LogDir();
		}
		return ToUtf8Lossy(folder);
	}

	std::map<std::u16string, uint32_t, NoCaseLess> LevelsOf(const IniFile &ini) const
	{
		std::map<std::u16string, uint32_t, NoCaseLess> levels;
		const std::u16string prefix = m_component + u".";
		for (const std::u16string &key : ini.Keys(kLevelsSection)) {
			if (key.size() <= prefix.size() || !EqualsNoCase(key.substr(0, prefix.size()), prefix))
				continue;
			const std::u16string value = CleanValue(ini.GetString(kLevelsSection, key).value_or(u""));
			const std::optional<uint32_t> level = ParseLevel(value);
			if (!level) {
				Complain("ignoring level \"" + ToUtf8Lossy(value) + "\" of " + ToUtf8Lossy(key));
				continue;
			}
			levels[key.substr(prefix.size())] = *level;
		}
		return levels;
	}

	// The Emit of a configured emitter, or null (messages are dropped).
	// *library receives the handle of a library that was loaded.
	static M71kEmitFn *ResolveEmitter(const std::u16string &name, void **library)
	{
		if (BuiltInNone(name))
			return nullptr;
		if (EqualsNoCase(name, u"stderr"))
			return &StderrEmit;
		if (EqualsNoCase(name, u"syslog"))
			return &SyslogEmit;
		return LoadLibraryEmitter(ToUtf8Lossy(name), library);
	}

	static M71kEmitFn *LoadLibraryEmitter(const std::string &name, void **library)
	{
		if (!BareFileName(name)) {
			Complain("emitter \"" + name + "\" is not a bare file name; messages are dropped");
			return nullptr;
		}
		const std::string folder = EmitterFolder();
		const std::string path = folder + "/" + name;
		struct stat st {
		};
		if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !platform::TrustedMode(st)) {
			Complain("emitter folder " + folder +
				 " is missing or writable by others; messages are dropped");
			return nullptr;
		}
		if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !platform::TrustedMode(st)) {
			Complain("emitter " + path +
				 " is missing, not a regular file or writable by others; messages are dropped");
			return nullptr;
		}
		void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
		if (handle == nullptr) {
			const char *err = ::dlerror();
			Complain("cannot load emitter " + path + ": " + (err != nullptr ? err : "?"));
			return nullptr;
		}
		auto *emit = reinterpret_cast<M71kEmitFn *>(::dlsym(handle, M71K_EMIT_SYMBOL));
		if (emit == nullptr) {
			Complain("emitter " + path + " has no Emit; messages are dropped");
			::dlclose(handle);
			return nullptr;
		}
		*library = handle;
		return emit;
	}

	const std::u16string m_maker;
	const std::u16string m_component;
	const std::string m_configPath;
	std::atomic<M71kEmitFn *> m_emit { nullptr }; // read by writers without a lock

	// Only the listener thread uses these, under the listener lock.
	std::u16string m_emitterName; // the configured value m_emit stands for
	bool m_emitterLoaded = false;

	mutable std::mutex m_lock; // the sink lock: guards the fields below (after the listener lock)
	std::map<std::u16string, uint32_t, NoCaseLess> m_levels; // configured log names of this component
	std::string m_dataFolder;
	std::vector<void *> m_libraries; // dlopen handles, closed by the destructor
};

// --- the listener --------------------------------------------------------

// Shared by the module and the listener thread, so a thread left running
// after a stop that overran still finds its state.
struct ListenerState {
	~ListenerState()
	{
		if (stopFd >= 0)
			::close(stopFd);
		if (watchFd >= 0)
			::close(watchFd);
	}

	std::u16string maker;
	std::u16string component;
	std::string configDir;
	std::string configPath;
	int stopFd = -1;  // eventfd; written once by the stop
	int watchFd = -1; // inotify on configDir, or -1 when it cannot be watched

	std::mutex lock; // the listener lock: guards sink and the slot's content (first in the order)
	std::shared_ptr<_KelDiagSink> sink;

	std::mutex doneLock; // guards done
	std::condition_variable doneCv;
	bool done = false; // the thread has left its loop and cleaned up
};

struct Module {
	std::mutex lock; // guards state, thread and owner (start and stop)
	std::shared_ptr<ListenerState> state;
	std::unique_ptr<std::thread> thread;
	// The process that started the listener. A forked child inherits state
	// but not the thread, and shares the stop event with its parent: it
	// must not stop the parent's listener when it exits.
	pid_t owner = 0;

	std::mutex refreshLock; // guards refreshCount
	std::condition_variable refreshCv;
	uint64_t refreshCount = 0;
};

// Never destroyed: a listener thread left detached may still use it.
Module &TheModule()
{
	static Module *module = new Module;
	return *module;
}

void SignalDone(ListenerState &st)
{
	std::lock_guard<std::mutex> guard(st.doneLock);
	st.done = true;
	st.doneCv.notify_all();
}

bool IsRegularFile(const std::string &path)
{
	struct stat st {
	};
	return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void CountRefresh()
{
	Module &m = TheModule();
	std::lock_guard<std::mutex> guard(m.refreshLock);
	m.refreshCount++;
	m.refreshCv.notify_all();
}

// Publishes, refreshes or removes the sink to match the file.
void Apply(ListenerState &st)
{
	{
		std::lock_guard<std::mutex> guard(st.lock);
		try {
			if (IsRegularFile(st.configPath)) {
				if (st.sink == nullptr) {
					auto sink =
						std::make_shared<_KelDiagSink>(st.maker, st.component, st.configPath);
					sink->Refresh();
					st.sink = sink;
					ModuleLogSlot().Set(std::move(sink));
				} else {
					st.sink->Refresh();
				}
			} else if (st.sink != nullptr) {
				ModuleLogSlot().Reset();
				LevelTableClear();
				st.sink.reset();
			}
		} catch (const std::exception &e) {
			Complain(std::string("reading the configuration failed: ") + e.what());
		} catch (...) {
			Complain("reading the configuration failed");
		}
	}
	CountRefresh();
}

// Whether the inotify events read concern the configuration file (or the
// watch itself, after which the file must be looked at again).
bool ConfigEvent(int fd)
{
	alignas(inotify_event) char buf[4096];
	bool relevant = false;
	for (;;) {
		const ssize_t n = ::read(fd, buf, sizeof(buf));
		if (n <= 0)
			break;
		for (ssize_t off = 0; off < n;) {
			const auto *ev = reinterpret_cast<const inotify_event *>(buf + off);
			if ((ev->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0 ||
			    (ev->len > 0 && std::strcmp(ev->name, kConfigFileName) == 0))
				relevant = true;
			off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
		}
	}
	return relevant;
}

// Watches the configuration folder; a folder that cannot be watched leaves
// watchFd at -1 (changes are then seen at the next start only).
void Watch(ListenerState &st)
{
	st.watchFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
	if (st.watchFd >= 0 &&
	    ::inotify_add_watch(st.watchFd, st.configDir.c_str(),
				IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
					IN_MOVE_SELF | IN_ONLYDIR) < 0 &&
	    errno != ENOENT) // no configuration folder: nothing to configure, nothing to say
		Complain("cannot watch " + st.configDir + " (" + std::strerror(errno) +
			 "); configuration changes are not seen until the next start");
}

// Removes what the listener published.
void Withdraw(ListenerState &st)
{
	std::lock_guard<std::mutex> guard(st.lock);
	if (st.sink != nullptr) {
		ModuleLogSlot().Reset();
		LevelTableClear();
		st.sink.reset(); // destroyed now, or when the last open trace closes
	}
}

// The listener thread: follows changes after the first reading, which the
// start made.
void ListenerMain(std::shared_ptr<ListenerState> st)
{
	try {
		const int ifd = st->watchFd;
		for (;;) {
			pollfd fds[2] = { { st->stopFd, POLLIN, 0 }, { ifd, POLLIN, 0 } };
			const int n = ::poll(fds, ifd >= 0 ? 2 : 1, -1);
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0 || (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0)
				break;
			if ((fds[1].revents & POLLIN) != 0 && ConfigEvent(ifd))
				Apply(*st);
		}
	} catch (...) {
		// Out of memory or resources: end as a stop would, with nothing published.
	}
	Withdraw(*st);
	CountRefresh();
	SignalDone(*st);
}

// Stops the listener when the module is unloaded or the program ends, so
// no thread runs on in code that is about to go away.
struct StopAtUnload {
	~StopAtUnload() { StopDiagListener(); }
} g_stopAtUnload;

} // namespace

std::string DiagConfigPath()
{
	return paths::ConfigDir() + "/" + kConfigFileName;
}

std::string EmitterFolder()
{
	// The test seam; secure_getenv ignores it in set-user-id programs.
	const char *dir = ::secure_getenv("M71K_EMITTER_DIR");
	if (dir != nullptr && *dir != '\0')
		return dir;
	return M71K_EMITTER_DIR_DEFAULT;
}

void StartDiagListener(std::u16string_view maker, std::u16string_view component)
{
	Module &m = TheModule();
	std::lock_guard<std::mutex> guard(m.lock);
	if (m.state != nullptr)
		return;
	try {
		auto st = std::make_shared<ListenerState>();
		st->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
		if (st->stopFd < 0)
			return;
		st->maker = maker;
		st->component = component;
		st->configDir = paths::ConfigDir();
		st->configPath = DiagConfigPath();
		// The first reading is the caller's, with the folder already
		// watched: its next message obeys the configuration, no change
		// after the reading is missed, and the start does not wait for
		// a new thread to be scheduled.
		Watch(*st);
		Apply(*st);
		try {
			m.thread = std::make_unique<std::thread>(ListenerMain, st);
		} catch (...) {
			Withdraw(*st);
			CountRefresh();
			throw;
		}
		m.state = std::move(st);
		m.owner = ::getpid();
	} catch (const std::exception &e) {
		Complain(std::string("cannot start the diagnostic listener: ") + e.what());
	}
}

void StopDiagListener(std::chrono::milliseconds timeout)
{
	Module &m = TheModule();
	std::lock_guard<std::mutex> guard(m.lock);
	if (m.state == nullptr)
		return;
	std::shared_ptr<ListenerState> st = std::move(m.state);
	if (m.owner != ::getpid()) {
		// The parent's thread does not exist here: forget it, touch nothing.
		(void)m.thread.release();
		return;
	}
	const uint64_t one = 1;
	ssize_t n;
	do {
		n = ::write(st->stopFd, &one, sizeof(one));
	} while (n < 0 && errno == EINTR);

	bool done;
	{
		std::unique_lock<std::mutex> lock(st->doneLock);
		done = st->doneCv.wait_for(lock, timeout, [&] { return st->done; });
	}
	if (done) {
		m.thread->join();
		m.thread.reset();
	} else {
		// Never killed: it keeps its state (shared with it) and ends on
		// its own; its stop event stays set.
		Complain("the diagnostic listener did not stop in time; leaving it to end on its own");
		m.thread->detach();
		m.thread.reset();
	}
}

bool DiagListenerRunning()
{
	Module &m = TheModule();
	std::lock_guard<std::mutex> guard(m.lock);
	return m.state != nullptr;
}

uint64_t DiagRefreshCount()
{
	Module &m = TheModule();
	std::lock_guard<std::mutex> guard(m.refreshLock);
	return m.refreshCount;
}

bool WaitDiagRefresh(uint64_t after, std::chrono::milliseconds timeout)
{
	Module &m = TheModule();
	std::unique_lock<std::mutex> lock(m.refreshLock);
	return m.refreshCv.wait_for(lock, timeout, [&] { return m.refreshCount > after; });
}

} // namespace m71k::diag
