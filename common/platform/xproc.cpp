#include "common/platform/xproc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include "common/platform/paths.h"
#include "common/platform/sigbus_guard.h"
#include "common/platform/unique_fd.h"

namespace m71k::xproc {

namespace {

// Bytes of the object file used as OFD locks. Locks may lie beyond the end
// of the file, so they need no room in it.
constexpr off_t kHolderByte = 0;    // shared by every open handle: the object is alive while anyone holds it
constexpr off_t kInitByte = 1;	    // exclusive while a handle joins, recycles or leaves the object
constexpr off_t kSemaphoreByte = 2; // exclusive while some handle holds the semaphore

constexpr uint32_t kMagic = 0x4b31374d; // "M71K" in little-endian bytes
constexpr size_t kFileSize = 64;

// Escaped names longer than this are cut and completed with a hash, well
// below NAME_MAX so that the folder stays usable by ordinary tools.
constexpr size_t kMaxFileName = 200;
constexpr size_t kHashChars = 32;

// Bounded retries when the file we opened is unlinked or replaced before we
// could lock it; each retry means another process made progress.
constexpr int kMaxAttachAttempts = 1000;

// A semaphore whose holder died wakes nobody, so waiters also poll the lock,
// backing off from the first to the last interval. A normal Release wakes
// them at once through the futex.
constexpr long kFirstPollMs = 1;
constexpr long kLastPollMs = 64;
// How long an event waiter sleeps before it checks that its object still
// has its file.
constexpr long kBrokenCheckMs = 1000;

enum class Kind : uint32_t {
	ManualEvent = 1,
	AutoEvent = 2,
	Semaphore = 3,
};

// The file's contents, shared by every process through MAP_SHARED.
struct SharedState {
	uint32_t magic;
	uint32_t kind;
	// Event: 1 signalled, 0 not. Semaphore: a release sequence number that
	// waiters sleep on.
	uint32_t word;
	uint32_t reserved;
};
static_assert(sizeof(SharedState) <= kFileSize);

bool IsEventKind(uint32_t kind)
{
	return kind == static_cast<uint32_t>(Kind::ManualEvent) || kind == static_cast<uint32_t>(Kind::AutoEvent);
}

// --- names -------------------------------------------------------------

bool IsKeptByte(unsigned char c, size_t pos)
{
	if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
		return true;
	// A leading dot is escaped too, so that "." and ".." cannot name the
	// folder or its parent and no object becomes a hidden file.
	return c == '.' && pos > 0;
}

uint64_t Fnv1a(std::string_view s, uint64_t basis)
{
	uint64_t h = basis;
	for (unsigned char c : s) {
		h ^= c;
		h *= 0x100000001b3ull;
	}
	return h;
}

void AppendHex(std::string &out, uint64_t v, int digits)
{
	static const char kHex[] = "0123456789ABCDEF";
	for (int i = digits - 1; i >= 0; --i)
		out += kHex[(v >> (i * 4)) & 0xf];
}

// Percent-escaping is one-to-one ('%' itself is always escaped), so distinct
// names give distinct files. Shortened names end in '~' and a hash of the
// whole name; '~' never appears in an escaped name, so a shortened name
// cannot equal an unshortened one.
std::string EscapeName(std::string_view name)
{
	std::string out;
	out.reserve(name.size());
	for (size_t i = 0; i < name.size(); ++i) {
		const auto c = static_cast<unsigned char>(name[i]);
		if (IsKeptByte(c, i)) {
			out += static_cast<char>(c);
		} else {
			out += '%';
			AppendHex(out, c, 2);
		}
	}
	if (out.size() <= kMaxFileName)
		return out;
	size_t keep = kMaxFileName - 1 - kHashChars;
	// Do not cut through a %XX sequence: the prefix stays readable.
	if (out[keep - 1] == '%')
		keep -= 1;
	else if (out[keep - 2] == '%')
		keep -= 2;
	out.resize(keep);
	out += '~';
	AppendHex(out, Fnv1a(name, 0xcbf29ce484222325ull), 16);
	AppendHex(out, Fnv1a(name, 0x84222325cbf29ce4ull ^ name.size()), 16);
	return out;
}

std::string FolderPath()
{
	return paths::RuntimeDir() + "/xproc";
}

// --- system helpers ----------------------------------------------------

// Returns 0 or the errno value. Blocking only where asked for: the init
// lock is held for a few system calls at a time.
int SetLock(int fd, short type, off_t byte, bool wait)
{
	struct flock fl = {};
	fl.l_type = type;
	fl.l_whence = SEEK_SET;
	fl.l_start = byte;
	fl.l_len = 1;
	int r;
	while ((r = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl)) < 0 && errno == EINTR) {
	}
	return r == 0 ? 0 : errno;
}

bool IsLockBusy(int err)
{
	return err == EAGAIN || err == EACCES;
}

// Whether the folder entry still names the file we hold open: a leaving
// last holder unlinks under the init lock, so a joiner that opened the old
// file must start again with the new one.
bool StillLinked(int dirFd, const std::string &fileName, int fd)
{
	struct stat held, named;
	if (::fstat(fd, &held) != 0 || held.st_nlink == 0)
		return false;
	if (::fstatat(dirFd, fileName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
		return false;
	return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The futex words live in a file mapping shared between processes, so the
// calls must not carry FUTEX_PRIVATE_FLAG.
int FutexWait(uint32_t *word, uint32_t expected, const timespec *deadline)
{
	// FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline, so
	// spurious wake-ups and retries never stretch the time-out.
	const long r =
		::syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
	return r == 0 ? 0 : errno;
}

void FutexWakeAll(uint32_t *word)
{
	::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

timespec MonotonicNow()
{
	timespec ts;
	::clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts;
}

timespec AddMs(timespec t, uint64_t ms)
{
	t.tv_sec += static_cast<time_t>(ms / 1000);
	t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
	if (t.tv_nsec >= 1000000000L) {
		t.tv_sec += 1;
		t.tv_nsec -= 1000000000L;
	}
	return t;
}

bool Before(const timespec &a, const timespec &b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

class Deadline
{
public:
	explicit Deadline(uint32_t timeoutMs)
	    : m_infinite(timeoutMs == INFINITE), m_at(m_infinite ? timespec {} : AddMs(MonotonicNow(), timeoutMs))
	{
	}

	bool Passed() const { return !m_infinite && !Before(MonotonicNow(), m_at); }
	const timespec *At() const { return m_infinite ? nullptr : &m_at; }
	// The deadline, or ms from now when that comes first.
	timespec NoLaterThan(long ms) const
	{
		const timespec soon = AddMs(MonotonicNow(), static_cast<uint64_t>(ms));
		return (m_infinite || Before(soon, m_at)) ? soon : m_at;
	}

private:
	bool m_infinite;
	timespec m_at;
};

// --- folder and file ---------------------------------------------------

DWORD OpenFolder(bool create, UniqueFd &dirFd)
{
	const std::string runtime = paths::RuntimeDir();
	const std::string folder = FolderPath();
	bool made = false;
	if (create) {
		if (!paths::EnsureDir(runtime, 0770))
			return ERROR_PATH_NOT_FOUND;
		if (::mkdir(folder.c_str(), 0770) == 0)
			made = true;
		else if (errno != EEXIST)
			return Win32FromErrno(errno);
	}
	dirFd.Reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (dirFd.Get() < 0) {
		if (errno == ENOENT)
			return create ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
		return (errno == ENOTDIR || errno == ELOOP) ? ERROR_ACCESS_DENIED : Win32FromErrno(errno);
	}
	// The umask must not take the group's access away: the service and
	// its clients may run as different users of one group.
	if (made)
		::fchmod(dirFd.Get(), 0770);
	return ERROR_SUCCESS;
}

DWORD OpenFileError(int err)
{
	// Something other than an object file under that name (a symbolic
	// link, a folder): the name belongs to a different kind of thing.
	if (err == ELOOP || err == EISDIR || err == ENXIO)
		return ERROR_INVALID_HANDLE;
	return Win32FromErrno(err);
}

DWORD WriteFreshState(int fd, Kind kind, uint32_t word)
{
	SharedState state = {};
	state.magic = kMagic;
	state.kind = static_cast<uint32_t>(kind);
	state.word = word;
	if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, kFileSize) != 0)
		return Win32FromErrno(errno);
	if (::pwrite(fd, &state, sizeof(state), 0) != static_cast<ssize_t>(sizeof(state)))
		return ERROR_GEN_FAILURE;
	return ERROR_SUCCESS;
}

// A handle that may only read the object can only wait on a manual-reset
// event: taking an auto-reset signal or a semaphore writes.
DWORD CheckExistingState(int fd, bool wantEvent, bool readOnly)
{
	struct stat st;
	SharedState state = {};
	if (::fstat(fd, &st) != 0)
		return Win32FromErrno(errno);
	if (st.st_size < static_cast<off_t>(kFileSize) ||
	    ::pread(fd, &state, sizeof(state), 0) != static_cast<ssize_t>(sizeof(state)) || state.magic != kMagic)
		return ERROR_INVALID_DATA;
	const bool isEvent = IsEventKind(state.kind);
	if (!isEvent && state.kind != static_cast<uint32_t>(Kind::Semaphore))
		return ERROR_INVALID_DATA;
	if (isEvent != wantEvent)
		return ERROR_INVALID_HANDLE;
	if (readOnly && state.kind != static_cast<uint32_t>(Kind::ManualEvent))
		return ERROR_ACCESS_DENIED;
	return ERROR_SUCCESS;
}

// Whether any handle holds the object, asked without taking a lock (a
// read-only descriptor cannot take the exclusive one).
int AnyHolder(int fd, bool &held)
{
	struct flock fl = {};
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	fl.l_start = kHolderByte;
	fl.l_len = 1;
	if (::fcntl(fd, F_OFD_GETLK, &fl) != 0)
		return errno;
	held = fl.l_type != F_UNLCK;
	return 0;
}

// An object only its owner may change: a file that someone else owns or may
// write cannot be it.
bool IsOwnerWritable(const struct stat &st)
{
	return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

// One open handle: its own open file description (so its OFD locks are its
// own, even against other handles of the same process), the shared mapping
// and, for semaphores, whether this handle holds it.
struct ObjectFile {
	ObjectFile() = default;
	ObjectFile(const ObjectFile &) = delete;
	ObjectFile &operator=(const ObjectFile &) = delete;
	~ObjectFile();

	std::atomic_ref<uint32_t> Word() const { return std::atomic_ref<uint32_t>(state->word); }
	// Caller holds mutex and held is true.
	void UnlockSemaphore();

	int dirFd = -1;
	int fd = -1;
	std::string fileName;
	Kind kind = Kind::ManualEvent;
	SharedState *state = nullptr; // our MAP_SHARED mapping of kFileSize bytes, unmapped in the destructor
	// Another process may cut the file short under the mapping; every
	// operation checks the guard after touching the state.
	platform::SigbusGuard guard;

	// Guards held: threads of the process may Acquire and Release through
	// the same handle, and an OFD lock cannot tell them apart.
	std::mutex mutex;
	bool held = false;
	// Opened by someone who may not write the file (an owner-writes
	// event of another user): waits only.
	bool readOnly = false;
};

namespace {

enum class Mode { OpenExisting, OpenOrCreate };

struct AttachRequest {
	std::string_view name;
	bool wantEvent;
	Mode mode;
	Kind createKind;     // when it has to be created
	uint32_t createWord; // its first state word
	bool ownerWrites;    // created 0644 and never joined unless ours alone
};

// Joins the object under the init lock: either somebody holds it (take a
// shared holder lock and check it is of the wanted kind) or nobody does (it
// is absent; when creating, recycle the file under the exclusive holder lock
// and downgrade to shared).
DWORD Attach(const AttachRequest &req, std::unique_ptr<ObjectFile> &out, bool *created)
{
	const std::string fileName = EscapeName(req.name);
	if (fileName.empty())
		return ERROR_INVALID_PARAMETER;
	const bool create = req.mode == Mode::OpenOrCreate;
	UniqueFd dirFd;
	if (const DWORD err = OpenFolder(create, dirFd); err != ERROR_SUCCESS)
		return err;

	constexpr int kOpenFlags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
	const mode_t fileMode = req.ownerWrites ? 0644 : 0660;
	for (int attempt = 0; attempt < kMaxAttachAttempts; ++attempt) {
		bool readOnly = false;
		UniqueFd fd(::openat(dirFd.Get(), fileName.c_str(), kOpenFlags | O_RDWR));
		if (fd.Get() < 0 && errno == EACCES && !create) {
			fd.Reset(::openat(dirFd.Get(), fileName.c_str(), kOpenFlags | O_RDONLY));
			readOnly = true;
		}
		if (fd.Get() < 0 && errno == ENOENT) {
			if (!create)
				return ERROR_FILE_NOT_FOUND;
			fd.Reset(::openat(dirFd.Get(), fileName.c_str(), kOpenFlags | O_RDWR | O_CREAT | O_EXCL,
					  fileMode));
			if (fd.Get() < 0 && errno == EEXIST)
				continue;
			if (fd.Get() >= 0)
				::fchmod(fd.Get(), fileMode); // whatever the umask
		}
		if (fd.Get() < 0)
			return OpenFileError(errno);

		struct stat st;
		if (::fstat(fd.Get(), &st) != 0)
			return Win32FromErrno(errno);
		if (!S_ISREG(st.st_mode))
			return ERROR_INVALID_HANDLE;

		// Closing fd on any early return drops every lock taken below.
		// A shared init lock still keeps a leaving last holder (who
		// takes it exclusively) from unlinking under a reader.
		if (const int err = SetLock(fd.Get(), readOnly ? F_RDLCK : F_WRLCK, kInitByte, true); err != 0)
			return Win32FromErrno(err);
		if (!StillLinked(dirFd.Get(), fileName, fd.Get()))
			continue;

		bool fresh = false;
		if (readOnly) {
			bool held = false;
			if (const int err = AnyHolder(fd.Get(), held); err != 0)
				return Win32FromErrno(err);
			if (!held)
				return ERROR_FILE_NOT_FOUND;
		} else if (const int err = SetLock(fd.Get(), F_WRLCK, kHolderByte, false); err == 0) {
			// Nobody holds it: whatever the file says is left over
			// from holders that are gone.
			if (!create)
				return ERROR_FILE_NOT_FOUND;
			// A left-over file of another user keeps its owner: start
			// again with a file of our own.
			if (req.ownerWrites && st.st_uid != ::geteuid()) {
				::unlinkat(dirFd.Get(), fileName.c_str(), 0);
				continue;
			}
			::fchmod(fd.Get(), fileMode);
			if (const DWORD werr = WriteFreshState(fd.Get(), req.createKind, req.createWord);
			    werr != ERROR_SUCCESS)
				return werr;
			fresh = true;
		} else if (!IsLockBusy(err)) {
			return Win32FromErrno(err);
		} else if (req.ownerWrites && !IsOwnerWritable(st)) {
			// Someone else holds an object under the name that only
			// we should be able to set.
			return ERROR_ACCESS_DENIED;
		}
		// Downgrades our exclusive lock, or joins the other holders: no
		// one takes the holder byte exclusively without the init lock.
		if (const int lerr = SetLock(fd.Get(), F_RDLCK, kHolderByte, false); lerr != 0)
			return Win32FromErrno(lerr);
		if (!fresh) {
			if (const DWORD cerr = CheckExistingState(fd.Get(), req.wantEvent, readOnly);
			    cerr != ERROR_SUCCESS)
				return cerr;
		}

		// The size was checked above under the init lock; from here on a
		// shorter file is a broken object, not a crash.
		void *map = ::mmap(nullptr, kFileSize, readOnly ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED,
				   fd.Get(), 0);
		if (map == MAP_FAILED)
			return Win32FromErrno(errno);
		auto obj = std::make_unique<ObjectFile>();
		if (!obj->guard.Arm(map, kFileSize)) {
			::munmap(map, kFileSize);
			return ERROR_NOT_ENOUGH_MEMORY;
		}
		SetLock(fd.Get(), F_UNLCK, kInitByte, false);

		obj->state = static_cast<SharedState *>(map);
		obj->kind = static_cast<Kind>(obj->state->kind);
		obj->readOnly = readOnly;
		obj->fileName = fileName;
		obj->fd = fd.Release();
		obj->dirFd = dirFd.Release();
		out = std::move(obj);
		if (created)
			*created = fresh;
		return ERROR_SUCCESS;
	}
	return ERROR_GEN_FAILURE;
}

void NotifySemaphoreReleased(ObjectFile &obj)
{
	// After the unlock: a waiter that wakes must find the lock free.
	obj.Word().fetch_add(1);
	FutexWakeAll(&obj.state->word);
}

} // namespace

void ObjectFile::UnlockSemaphore()
{
	SetLock(fd, F_UNLCK, kSemaphoreByte, false);
	held = false;
}

ObjectFile::~ObjectFile()
{
	if (fd < 0)
		return;
	bool wasHeld;
	{
		std::lock_guard lock(mutex);
		wasHeld = held;
		if (held)
			UnlockSemaphore();
	}
	if (wasHeld)
		NotifySemaphoreReleased(*this);
	guard.Disarm();
	::munmap(state, kFileSize);

	// The last holder removes the file, so the folder does not collect
	// every name ever used. Joiners check the link under the same init
	// lock, so none can be left holding a file that is no longer named.
	if (SetLock(fd, F_WRLCK, kInitByte, true) == 0 && SetLock(fd, F_WRLCK, kHolderByte, false) == 0 &&
	    StillLinked(dirFd, fileName, fd))
		::unlinkat(dirFd, fileName.c_str(), 0);
	::close(fd);
	::close(dirFd);
}

// --- Event -------------------------------------------------------------

Event::Event() = default;
Event::~Event() = default;
Event::Event(Event &&) noexcept = default;
Event &Event::operator=(Event &&) noexcept = default;

DWORD Event::Open(std::string_view name, Event &out)
{
	Event ev;
	const DWORD err = Attach({ name, true, Mode::OpenExisting, Kind::ManualEvent, 0, false }, ev.m_obj, nullptr);
	if (err == ERROR_SUCCESS)
		out = std::move(ev);
	return err;
}

DWORD Event::Create(std::string_view name, bool manualReset, bool initialState, Event &out, bool *created,
		    EventAccess access)
{
	const bool ownerWrites = access == EventAccess::OwnerWrites;
	if (ownerWrites && !manualReset)
		return ERROR_INVALID_PARAMETER;
	Event ev;
	const Kind kind = manualReset ? Kind::ManualEvent : Kind::AutoEvent;
	const DWORD err = Attach({ name, true, Mode::OpenOrCreate, kind, initialState ? 1u : 0u, ownerWrites },
				 ev.m_obj, created);
	if (err == ERROR_SUCCESS)
		out = std::move(ev);
	return err;
}

bool Event::IsValid() const
{
	return m_obj != nullptr;
}

void Event::Close()
{
	m_obj.reset();
}

DWORD Event::Set()
{
	if (!m_obj || m_obj->guard.Broken())
		return ERROR_INVALID_HANDLE;
	if (m_obj->readOnly)
		return ERROR_ACCESS_DENIED;
	m_obj->Word().store(1);
	if (m_obj->guard.Broken())
		return ERROR_INVALID_HANDLE;
	// Every waiter is woken, also for auto-reset events: exactly one of
	// them takes the signal with its compare-exchange and the rest sleep
	// again. Waking only one could lose the signal if that waiter's
	// process died before taking it, and waking even when the event was
	// already set covers a setter that died between its store and its
	// wake.
	FutexWakeAll(&m_obj->state->word);
	return ERROR_SUCCESS;
}

DWORD Event::Reset()
{
	if (!m_obj || m_obj->guard.Broken())
		return ERROR_INVALID_HANDLE;
	if (m_obj->readOnly)
		return ERROR_ACCESS_DENIED;
	m_obj->Word().store(0);
	return m_obj->guard.Broken() ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
}

namespace {

// Any value but 0 counts as signalled: a word that some other writer left
// at another value must not make waiters spin (the futex would never sleep
// on it).
bool TakeSignal(std::atomic_ref<uint32_t> word, bool autoReset)
{
	uint32_t seen = word.load();
	if (!autoReset)
		return seen != 0;
	while (seen != 0) {
		if (word.compare_exchange_weak(seen, 0))
			return true;
	}
	return false;
}

} // namespace

DWORD Event::Wait(uint32_t timeoutMs)
{
	if (!m_obj)
		return WAIT_FAILED;
	const bool autoReset = m_obj->kind == Kind::AutoEvent;
	const Deadline deadline(timeoutMs);
	for (;;) {
		const bool signalled = TakeSignal(m_obj->Word(), autoReset);
		if (m_obj->guard.Broken())
			return WAIT_FAILED;
		if (signalled)
			return WAIT_OBJECT_0;
		if (deadline.Passed())
			return WAIT_TIMEOUT;
		// A sleeper is not woken when the file is cut under it (no Set
		// can reach it any more), so it looks again now and then.
		const timespec until = deadline.NoLaterThan(kBrokenCheckMs);
		const int err = FutexWait(&m_obj->state->word, 0, &until);
		if (err != 0 && err != EAGAIN && err != EINTR && err != ETIMEDOUT)
			return WAIT_FAILED;
	}
}

bool Event::IsSignalled() const
{
	if (!m_obj)
		return false;
	const bool signalled = m_obj->Word().load() != 0;
	return signalled && !m_obj->guard.Broken();
}

// --- Semaphore ---------------------------------------------------------

Semaphore::Semaphore() = default;
Semaphore::~Semaphore() = default;
Semaphore::Semaphore(Semaphore &&) noexcept = default;
Semaphore &Semaphore::operator=(Semaphore &&) noexcept = default;

DWORD Semaphore::Open(std::string_view name, Semaphore &out)
{
	Semaphore sem;
	const DWORD err = Attach({ name, false, Mode::OpenExisting, Kind::Semaphore, 0, false }, sem.m_obj, nullptr);
	if (err == ERROR_SUCCESS)
		out = std::move(sem);
	return err;
}

DWORD Semaphore::Create(std::string_view name, Semaphore &out, bool *created)
{
	Semaphore sem;
	const DWORD err = Attach({ name, false, Mode::OpenOrCreate, Kind::Semaphore, 0, false }, sem.m_obj, created);
	if (err == ERROR_SUCCESS)
		out = std::move(sem);
	return err;
}

bool Semaphore::IsValid() const
{
	return m_obj != nullptr;
}

void Semaphore::Close()
{
	m_obj.reset();
}

DWORD Semaphore::Acquire(uint32_t timeoutMs)
{
	if (!m_obj)
		return WAIT_FAILED;
	ObjectFile &obj = *m_obj;
	const Deadline deadline(timeoutMs);
	long pollMs = kFirstPollMs;
	for (;;) {
		// Read before trying, so that a release after a failed try
		// changes the word and the futex wait returns at once.
		const uint32_t seen = obj.Word().load();
		if (obj.guard.Broken())
			return WAIT_FAILED;
		{
			std::lock_guard lock(obj.mutex);
			if (!obj.held) {
				const int err = SetLock(obj.fd, F_WRLCK, kSemaphoreByte, false);
				if (err == 0) {
					obj.held = true;
					return WAIT_OBJECT_0;
				}
				if (!IsLockBusy(err))
					return WAIT_FAILED;
			}
		}
		if (deadline.Passed())
			return WAIT_TIMEOUT;
		const timespec until = deadline.NoLaterThan(pollMs);
		const int err = FutexWait(&obj.state->word, seen, &until);
		if (err != 0 && err != EAGAIN && err != EINTR && err != ETIMEDOUT)
			return WAIT_FAILED;
		pollMs = std::min(pollMs * 2, kLastPollMs);
	}
}

DWORD Semaphore::Release()
{
	if (!m_obj)
		return ERROR_INVALID_HANDLE;
	{
		std::lock_guard lock(m_obj->mutex);
		if (!m_obj->held)
			return ERROR_NOT_FOUND;
		m_obj->UnlockSemaphore();
	}
	NotifySemaphoreReleased(*m_obj);
	return ERROR_SUCCESS;
}

bool Semaphore::IsHeld() const
{
	if (!m_obj)
		return false;
	std::lock_guard lock(m_obj->mutex);
	return m_obj->held;
}

std::string ObjectPath(std::string_view name)
{
	const std::string fileName = EscapeName(name);
	if (fileName.empty())
		return {};
	return FolderPath() + "/" + fileName;
}

} // namespace m71k::xproc
