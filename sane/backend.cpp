// The SANE entry points of libsane-m71k: sessions on top of ScanOptions
// (the options), ScanJob (the feeder and its frames) and ScannerAccess
// (the way to the scanner).
//
// Handles given to front ends are ids that are never reused, looked up in
// a fixed table of atomics, so that sane_cancel can find its session from
// a signal handler: it only stores a flag and writes one byte into the
// session's wake pipe (no lock, no allocation, no log).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/platform/utf.h"
#include "sane/sane.h"
#include "sane/scan_job.h"
#include "sane/scan_options.h"
#include "sane/scanner_access.h"
#include "sane/status_map.h"

#define M71K_SANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace m71k::sanebe {

namespace {

constexpr int kBuild = 1;
// How long sane_start waits for a scanner another program has locked.
constexpr uint32_t kLockTimeoutMs = 2000;
constexpr size_t kMaxSessions = 64;
// Page sides waiting for the front end stay in memory up to this much,
// then go to temporary files.
constexpr uint64_t kFrameMemory = 512ull << 20;

struct Session {
	std::u16string path; // the driver's device path, to open it again
	std::unique_ptr<ScannerAccess> access;
	bool stale = false; // the last job ended with the scanner gone
	ScanOptions options;
	std::atomic<bool> cancel { false };
	int wake[2] = { -1, -1 };  // the reader thread and sane_cancel write, sane_start waits
	int ready[2] = { -1, -1 }; // readable while a frame has bytes left (sane_get_select_fd)
	std::unique_ptr<ScanJob> job;
	std::unique_ptr<Frame> frame;
	uint64_t offset = 0;
	bool nonBlocking = false;

	~Session()
	{
		for (int fd : { wake[0], wake[1], ready[0], ready[1] })
			if (fd >= 0)
				::close(fd);
	}
};

// The session table. An id names slot id % kMaxSessions; a slot holds the
// id it serves, so a stale id finds nothing. Written by the front end's
// thread under g_sessionsLock; read lock-free by sane_cancel.
struct Slot {
	std::atomic<uintptr_t> id { 0 };
	// Owned by the slot from sane_open until sane_close takes it back.
	std::atomic<Session *> session { nullptr };
};
Slot g_slots[kMaxSessions];
std::mutex g_sessionsLock; // guards g_nextId and slot changes
uintptr_t g_nextId = 1;

static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<Session *>::is_always_lock_free,
	      "sane_cancel needs lock-free atomics");

Session *Find(SANE_Handle handle)
{
	const auto id = reinterpret_cast<uintptr_t>(handle);
	if (id == 0)
		return nullptr;
	Slot &slot = g_slots[id % kMaxSessions];
	return slot.id.load() == id ? slot.session.load() : nullptr;
}

// Devices of the last sane_get_devices, valid until the next or sane_exit.
std::mutex g_devicesLock; // guards the two below
std::vector<std::string> g_deviceNames;
std::vector<SANE_Device> g_devices;
std::vector<const SANE_Device *> g_deviceList;

void Drain(int fd)
{
	char buf[64];
	while (::read(fd, buf, sizeof(buf)) > 0) {
	}
}

bool MakePipe(int fds[2])
{
	return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
}

// Ends a cancelled job: its thread stops at the flag, cancels and unlocks.
void Settle(Session &s)
{
	if (!s.cancel.load())
		return;
	if (s.job) {
		s.job->Stop();
		s.job.reset();
	}
	s.frame.reset();
	s.offset = 0;
	Drain(s.ready[0]);
	Drain(s.wake[0]);
	s.cancel.store(false);
}

SANE_Status StartJob(Session &s)
{
	std::u16string doc;
	std::string error;
	if (!s.options.Settings(doc, error)) {
		Log(1, "%s", error.c_str());
		return SANE_STATUS_INVAL;
	}
	DriverResult r;
	if (s.stale || !s.access) {
		// The last job lost the scanner (unplugged, switched off): when
		// it is back, this session goes on with it.
		Log(2, "opening the scanner again");
		s.access.reset();
		s.access = OpenScanner(s.path, r);
		if (!s.access) {
			Log(1, "cannot open the scanner again (code %u): %s", r.code, r.text.c_str());
			return r.hasDocument ? StatusOf(r) : SANE_STATUS_IO_ERROR;
		}
		s.stale = false;
	}
	r = s.access->SetCurrent(doc);
	if (!r.ok && s.access->Gone()) {
		// The service went away between jobs: the next start opens the
		// scanner again (directly, when no service answers then).
		Log(1, "lost the way to the scanner: %s", r.text.c_str());
		s.stale = true;
		return SANE_STATUS_IO_ERROR;
	}
	if (!r.ok) {
		Log(1, "the scanner refused the settings (code %u): %s", r.code, r.text.c_str());
		return r.hasDocument && StatusOf(r) != SANE_STATUS_IO_ERROR ? StatusOf(r) : SANE_STATUS_INVAL;
	}
	r = s.access->Lock(kLockTimeoutMs);
	if (!r.ok) {
		Log(1, "cannot lock the scanner (code %u): %s", r.code, r.text.c_str());
		return StatusOf(r);
	}
	s.job = std::make_unique<ScanJob>(*s.access, s.cancel, s.wake[1], kFrameMemory);
	s.job->Start();
	return SANE_STATUS_GOOD;
}

const char *const kStatusTexts[] = {
	"Success",
	"Operation not supported",
	"Operation was cancelled",
	"Device busy",
	"Invalid argument",
	"End of file reached",
	"Document feeder jammed",
	"Document feeder out of documents",
	"Scanner cover is open",
	"Error during device I/O",
	"Out of memory",
	"Access to resource has been denied",
};

} // namespace

} // namespace m71k::sanebe

using namespace m71k;
using namespace m71k::sanebe;

M71K_SANE_EXPORT SANE_Status sane_m71k_init(SANE_Int *version_code, SANE_Auth_Callback)
{
	if (version_code)
		*version_code = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, SANE_CURRENT_MINOR, kBuild);
	Log(3, "init");
	return SANE_STATUS_GOOD;
}

M71K_SANE_EXPORT void sane_m71k_close(SANE_Handle handle);

M71K_SANE_EXPORT void sane_m71k_exit(void)
{
	// Sessions the front end left open end here, as the standard asks.
	for (const Slot &slot : g_slots)
		if (const uintptr_t id = slot.id.load())
			sane_m71k_close(reinterpret_cast<SANE_Handle>(id));
	std::lock_guard guard(g_devicesLock);
	g_deviceList.clear();
	g_devices.clear();
	g_deviceNames.clear();
}

M71K_SANE_EXPORT SANE_Status sane_m71k_get_devices(const SANE_Device ***device_list, SANE_Bool)
{
	if (!device_list)
		return SANE_STATUS_INVAL;
	std::string error;
	const auto scanners = ListScanners(error);
	if (!error.empty())
		Log(1, "%s", error.c_str());
	std::lock_guard guard(g_devicesLock);
	g_deviceNames.clear();
	for (const auto &s : scanners)
		g_deviceNames.push_back(s.serial);
	g_devices.clear();
	for (const auto &name : g_deviceNames)
		g_devices.push_back({ name.c_str(), "Kovan", "M71k", "sheetfed scanner" });
	g_deviceList.clear();
	for (const auto &d : g_devices)
		g_deviceList.push_back(&d);
	g_deviceList.push_back(nullptr);
	*device_list = g_deviceList.data();
	return SANE_STATUS_GOOD;
}

M71K_SANE_EXPORT SANE_Status sane_m71k_open(SANE_String_Const name, SANE_Handle *handle)
{
	if (!handle || !name)
		return SANE_STATUS_INVAL;
	*handle = nullptr;
	std::string error;
	const auto scanners = ListScanners(error);
	if (!error.empty()) {
		Log(1, "%s", error.c_str());
		return SANE_STATUS_IO_ERROR;
	}
	const ListedScanner *chosen = nullptr;
	for (const auto &s : scanners)
		if (!*name || strcasecmp(name, s.serial.c_str()) == 0)
			chosen = chosen ? chosen : &s;
	if (!chosen) {
		Log(1, "no scanner is called '%s'", name);
		return SANE_STATUS_INVAL;
	}
	auto session = std::make_unique<Session>();
	if (!MakePipe(session->wake) || !MakePipe(session->ready))
		return SANE_STATUS_NO_MEM;
	DriverResult r;
	session->path = chosen->path;
	session->access = OpenScanner(chosen->path, r);
	if (!session->access) {
		Log(1, "cannot open the scanner %s (code %u): %s", chosen->serial.c_str(), r.code, r.text.c_str());
		return r.hasDocument ? StatusOf(r) : SANE_STATUS_DEVICE_BUSY;
	}
	std::u16string supported;
	r = session->access->GetSupported(supported);
	if (!r.ok || !session->options.Load(supported, error)) {
		Log(1, "cannot read the scanner's settings: %s", r.ok ? error.c_str() : r.text.c_str());
		return r.ok ? SANE_STATUS_IO_ERROR : StatusOf(r);
	}
	Log(3, "opened %s through the %s", chosen->serial.c_str(), session->access->Kind());
	std::lock_guard guard(g_sessionsLock);
	for (size_t tries = 0; tries < kMaxSessions; tries++) {
		const uintptr_t id = g_nextId++;
		Slot &slot = g_slots[id % kMaxSessions];
		if (slot.session.load())
			continue;
		slot.session.store(session.release());
		slot.id.store(id);
		*handle = reinterpret_cast<SANE_Handle>(id);
		return SANE_STATUS_GOOD;
	}
	return SANE_STATUS_NO_MEM;
}

M71K_SANE_EXPORT void sane_m71k_close(SANE_Handle handle)
{
	Session *s = Find(handle);
	if (!s)
		return;
	{
		std::lock_guard guard(g_sessionsLock);
		Slot &slot = g_slots[reinterpret_cast<uintptr_t>(handle) % kMaxSessions];
		slot.id.store(0);
		slot.session.store(nullptr);
	}
	std::unique_ptr<Session> owned(s);
	owned->cancel.store(true);
	Settle(*owned);
	owned->access.reset();
}

M71K_SANE_EXPORT const SANE_Option_Descriptor *sane_m71k_get_option_descriptor(SANE_Handle handle, SANE_Int option)
{
	Session *s = Find(handle);
	return s ? s->options.Descriptor(option) : nullptr;
}

M71K_SANE_EXPORT SANE_Status sane_m71k_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
						      void *value, SANE_Int *info)
{
	Session *s = Find(handle);
	if (info)
		*info = 0;
	if (!s || !s->options.Descriptor(option))
		return SANE_STATUS_INVAL;
	Settle(*s);
	if (action == SANE_ACTION_GET_VALUE) {
		if (!s->options.IsSensor(option))
			return s->options.Get(option, value);
		if (!value)
			return SANE_STATUS_INVAL;
		if (s->job)
			return SANE_STATUS_DEVICE_BUSY;
		if (!s->access)
			return SANE_STATUS_IO_ERROR;
		// The driver answers these only with the scanner locked.
		DriverResult r = s->access->Lock(kLockTimeoutMs);
		if (!r.ok)
			return StatusOf(r);
		uint32_t reading = 0;
		r = s->access->Poll(s->options.SensorCode(option), s->options.SensorItem(option), reading);
		s->access->Unlock();
		if (!r.ok) {
			Log(2, "cannot read %s (code %u): %s", s->options.Descriptor(option)->name, r.code,
			    r.text.c_str());
			return StatusOf(r);
		}
		*static_cast<SANE_Word *>(value) = reading ? SANE_TRUE : SANE_FALSE;
		return SANE_STATUS_GOOD;
	}
	if (s->job)
		return SANE_STATUS_DEVICE_BUSY;
	if (action == SANE_ACTION_SET_VALUE)
		return s->options.Set(option, value, info);
	if (action == SANE_ACTION_SET_AUTO)
		return s->options.SetAuto(option, info);
	return SANE_STATUS_INVAL;
}

M71K_SANE_EXPORT SANE_Status sane_m71k_get_parameters(SANE_Handle handle, SANE_Parameters *params)
{
	Session *s = Find(handle);
	if (!s || !params)
		return SANE_STATUS_INVAL;
	const Geometry g = s->frame ? s->frame->geometry : s->options.Expected();
	params->format = g.mode == Mode::Color ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
	params->last_frame = SANE_TRUE;
	params->bytes_per_line = g.bytesPerLine;
	params->pixels_per_line = g.pixels;
	params->lines = g.lines;
	params->depth = g.mode == Mode::Lineart ? 1 : 8;
	return SANE_STATUS_GOOD;
}

M71K_SANE_EXPORT SANE_Status sane_m71k_start(SANE_Handle handle)
{
	Session *s = Find(handle);
	if (!s)
		return SANE_STATUS_INVAL;
	Settle(*s);
	s->frame.reset();
	s->offset = 0;
	Drain(s->ready[0]);
	if (!s->job) {
		if (SANE_Status st = StartJob(*s); st != SANE_STATUS_GOOD)
			return st;
	}
	for (;;) {
		Drain(s->wake[0]);
		std::unique_ptr<Frame> frame;
		const SANE_Status st = s->job->Next(frame);
		if (st == SANE_STATUS_GOOD) {
			s->frame = std::move(frame);
			break;
		}
		if (st != SANE_STATUS_EOF) {
			s->job->Stop();
			s->job.reset();
			s->stale = st == SANE_STATUS_IO_ERROR;
			return st;
		}
		if (s->cancel.load())
			return SANE_STATUS_CANCELLED;
		pollfd p { s->wake[0], POLLIN, 0 };
		while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
			if (s->cancel.load())
				break;
		}
	}
	Log(3, "sheet %u %s: %d x %d", s->frame->sheet, s->frame->side ? "back" : "front", s->frame->geometry.pixels,
	    s->frame->geometry.lines);
	const char c = 'r';
	[[maybe_unused]] ssize_t n = ::write(s->ready[1], &c, 1);
	return SANE_STATUS_GOOD;
}

M71K_SANE_EXPORT SANE_Status sane_m71k_read(SANE_Handle handle, SANE_Byte *data, SANE_Int max_length, SANE_Int *length)
{
	if (length)
		*length = 0;
	Session *s = Find(handle);
	if (!s || !data || !length || max_length < 0)
		return SANE_STATUS_INVAL;
	if (s->cancel.load())
		return SANE_STATUS_CANCELLED;
	if (!s->frame)
		return SANE_STATUS_INVAL;
	if (s->offset >= s->frame->data.Size()) {
		Drain(s->ready[0]);
		return SANE_STATUS_EOF;
	}
	const size_t n = s->frame->data.ReadAt(s->offset, data, static_cast<size_t>(max_length));
	if (n == 0 && max_length > 0) {
		Log(1, "cannot read back a page kept in a temporary file");
		return SANE_STATUS_IO_ERROR;
	}
	s->offset += n;
	*length = static_cast<SANE_Int>(n);
	return SANE_STATUS_GOOD;
}

M71K_SANE_EXPORT void sane_m71k_cancel(SANE_Handle handle)
{
	// Any thread or a signal handler: no lock, no allocation, no log.
	Session *s = Find(handle);
	if (!s)
		return;
	const int saved = errno;
	s->cancel.store(true);
	const char c = 'c';
	[[maybe_unused]] ssize_t n = ::write(s->wake[1], &c, 1);
	errno = saved;
}

M71K_SANE_EXPORT SANE_Status sane_m71k_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking)
{
	Session *s = Find(handle);
	if (!s || !s->frame || (non_blocking != SANE_TRUE && non_blocking != SANE_FALSE))
		return SANE_STATUS_INVAL;
	// A frame is whole before sane_start returns, so no read ever waits:
	// both modes behave alike.
	s->nonBlocking = non_blocking == SANE_TRUE;
	return SANE_STATUS_GOOD;
}

M71K_SANE_EXPORT SANE_Status sane_m71k_get_select_fd(SANE_Handle handle, SANE_Int *fd)
{
	Session *s = Find(handle);
	if (!s || !fd || !s->frame)
		return SANE_STATUS_INVAL;
	*fd = s->ready[0];
	return SANE_STATUS_GOOD;
}

// The dynamic loader keeps its own; front ends that load this backend
// directly as their SANE library find it here.
M71K_SANE_EXPORT SANE_String_Const sane_strstatus(SANE_Status status)
{
	const auto i = static_cast<size_t>(status);
	if (i < sizeof(kStatusTexts) / sizeof(kStatusTexts[0]))
		return kStatusTexts[i];
	return "Unknown SANE status code";
}

// The unprefixed names, for front ends that load this backend directly.
M71K_SANE_EXPORT SANE_Status sane_init(SANE_Int *, SANE_Auth_Callback) __attribute__((alias("sane_m71k_init")));
M71K_SANE_EXPORT void sane_exit(void) __attribute__((alias("sane_m71k_exit")));
M71K_SANE_EXPORT SANE_Status sane_get_devices(const SANE_Device ***, SANE_Bool)
	__attribute__((alias("sane_m71k_get_devices")));
M71K_SANE_EXPORT SANE_Status sane_open(SANE_String_Const, SANE_Handle *) __attribute__((alias("sane_m71k_open")));
M71K_SANE_EXPORT void sane_close(SANE_Handle) __attribute__((alias("sane_m71k_close")));
M71K_SANE_EXPORT const SANE_Option_Descriptor *sane_get_option_descriptor(SANE_Handle, SANE_Int)
	__attribute__((alias("sane_m71k_get_option_descriptor")));
M71K_SANE_EXPORT SANE_Status sane_control_option(SANE_Handle, SANE_Int, SANE_Action, void *, SANE_Int *)
	__attribute__((alias("sane_m71k_control_option")));
M71K_SANE_EXPORT SANE_Status sane_get_parameters(SANE_Handle, SANE_Parameters *)
	__attribute__((alias("sane_m71k_get_parameters")));
M71K_SANE_EXPORT SANE_Status sane_start(SANE_Handle) __attribute__((alias("sane_m71k_start")));
M71K_SANE_EXPORT SANE_Status sane_read(SANE_Handle, SANE_Byte *, SANE_Int, SANE_Int *)
	__attribute__((alias("sane_m71k_read")));
M71K_SANE_EXPORT void sane_cancel(SANE_Handle) __attribute__((alias("sane_m71k_cancel")));
M71K_SANE_EXPORT SANE_Status sane_set_io_mode(SANE_Handle, SANE_Bool) __attribute__((alias("sane_m71k_set_io_mode")));
M71K_SANE_EXPORT SANE_Status sane_get_select_fd(SANE_Handle, SANE_Int *)
	__attribute__((alias("sane_m71k_get_select_fd")));
