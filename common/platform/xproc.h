// Named objects shared between processes: events and count-1 semaphores.
//
// An object named N is a small file in $M71K_RUNTIME_DIR/xproc/ whose name
// is N escaped (only [A-Za-z0-9._-] kept, every other byte and a leading
// '.' as %XX; names whose escaped form is longer than 200 bytes are
// shortened to a prefix plus a hash), so that no name can leave the folder.
// The empty name is refused (ERROR_INVALID_PARAMETER). Files are opened with
// O_NOFOLLOW, must be regular files, and are created with mode 0660.
//
// Anyone who may write an object's file may also cut it short. A holder
// survives that: the size is checked when a handle joins (under the init
// lock), and a handle whose mapping faults afterwards turns broken: its
// operations fail (ERROR_INVALID_HANDLE, WAIT_FAILED, not signalled) from
// then on, and opening the cut file fails with ERROR_INVALID_DATA.
//
// Like a Windows kernel object, an object exists only while some process
// holds a handle to it: each handle holds a shared OFD lock on the file,
// and Open()/Create() treat a file that nobody holds as absent (and
// recycle it). A process that dies releases its handles, and with them
// every semaphore it held, because the kernel drops OFD locks with the
// last file descriptor.
//
// Events: a state word in a shared mapping, futex wait/wake. Manual-reset
// events stay signalled until Reset; auto-reset events release exactly one
// waiter per Set. Semaphores (count 1): an exclusive OFD lock on a byte of
// the file; Acquire with a time-out; Release from any thread of the
// holding process. Handles are movable, not copyable; destroying one
// closes it (a held semaphore is released). Open/Create leave `out`
// untouched when they fail. Any thread may use a handle, several at once,
// but none may close, move or assign it while another uses it. A forked
// child must not use handles it inherited (they share the parent's locks);
// exec closes them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/platform/errors.h"

namespace m71k::xproc {

// Waits answer WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
// Time-outs are in milliseconds; INFINITE waits forever.

struct ObjectFile; // the open file and its mapping, internal

// Who may change an event. GroupWrites (file mode 0660): every process of
// the group sets and resets it. OwnerWrites (0644, manual-reset only): only
// the creating user sets and resets it; others Open it read-only and may
// wait on it and read its state (Set/Reset answer ERROR_ACCESS_DENIED).
// Creating an owner-writes event fails with ERROR_ACCESS_DENIED while
// another user's object holds the name, so nobody can pose as it.
enum class EventAccess { GroupWrites, OwnerWrites };

class Event
{
public:
	// Opens an existing event. ERROR_FILE_NOT_FOUND when no process holds
	// one by that name.
	static DWORD Open(std::string_view name, Event &out);
	// Opens the event, creating it with the given type and initial state
	// when it does not exist (then *created is set true). An existing
	// event keeps its type and state; asking for an event under the name
	// of a semaphore answers ERROR_INVALID_HANDLE.
	// Auto-reset owner-writes events are refused (ERROR_INVALID_PARAMETER):
	// taking their signal writes.
	static DWORD Create(std::string_view name, bool manualReset, bool initialState, Event &out,
			    bool *created = nullptr, EventAccess access = EventAccess::GroupWrites);

	Event();
	~Event();
	Event(Event &&) noexcept;
	Event &operator=(Event &&) noexcept;

	bool IsValid() const;
	void Close();

	DWORD Set();
	DWORD Reset();
	DWORD Wait(uint32_t timeoutMs);
	// Zero-time test that does not consume an auto-reset signal.
	bool IsSignalled() const;

private:
	std::unique_ptr<ObjectFile> m_obj;
};

class Semaphore
{
public:
	static DWORD Open(std::string_view name, Semaphore &out);
	static DWORD Create(std::string_view name, Semaphore &out, bool *created = nullptr);

	Semaphore();
	~Semaphore();
	Semaphore(Semaphore &&) noexcept;
	Semaphore &operator=(Semaphore &&) noexcept;

	bool IsValid() const;
	void Close();

	// WAIT_OBJECT_0 when taken, WAIT_TIMEOUT when another holder kept it.
	// Taking it twice through the same handle without Release answers
	// WAIT_TIMEOUT after the time-out, as a count-1 semaphore does.
	DWORD Acquire(uint32_t timeoutMs);
	// ERROR_NOT_FOUND (Windows: too many posts) when this handle does not hold it.
	DWORD Release();
	bool IsHeld() const;

private:
	std::unique_ptr<ObjectFile> m_obj;
};

// The file an object of that name lives in (for tests and diagnostics).
std::string ObjectPath(std::string_view name);

} // namespace m71k::xproc
