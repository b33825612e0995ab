// The module's diagnostic listener: reads the diagnostic configuration and
// publishes the module's log object (the sink) while it exists.
//
// The configuration is the file $M71K_CONFIG_DIR/diag.conf (INI, UTF-8 or
// UTF-16LE with BOM; packaging/diag/diag.conf is an annotated example):
//
//     [Diag]
//     Emitter=stderr           ; stderr, syslog, none, or a library file name
//     DataFolder=/var/log/m71k ; absolute; default $M71K_LOG_DIR
//     [Levels]
//     M71k.LYN Base LLD=7
//     M71k.LYN Base LLD.Data=4
//
// A level key is "<component>.<log name>" (the data channel's log name ends
// in ".Data"); the value is the mask, decimal or 0x hexadecimal: 1 errors,
// 2 warnings, 4 information and function traces. Names compare without
// regard to ASCII case. Classes not listed get 0 when they set up; a class
// whose line is removed keeps its last level until the file disappears.
//
// No file: no log object, every mask reads 0, nothing is logged and no data
// file is written. The listener watches the folder (inotify) and applies a
// change as soon as the file has been written or renamed into place; a file
// that appears publishes the sink, a file that disappears removes it.
//
// Emitters: "stderr" (one line per message on standard error), "syslog"
// (syslog(3), which the journal collects), "none" or empty (messages are
// dropped; levels still switch traces and data files), or the bare file
// name of a shared library in the emitter folder exporting "Emit" (see
// emitter.h). The folder is fixed at build time (EmitterFolder()); a name
// with a '/' or a file or folder that is writable by group or others or
// owned by another user is refused, and a library without "Emit" is
// unloaded again: either way messages are dropped until a valid emitter is
// configured. A replaced library stays loaded until the sink is destroyed,
// so a write still running in it is never cut short.
//
// The one test seam: the environment variable M71K_EMITTER_DIR replaces the
// emitter folder (ignored in set-user-id processes). It exists for the
// tests, which load their recording emitter from a temporary folder; the
// same ownership and mode checks apply to it.
//
// Threads: start and stop may be called from any thread; they are
// serialised. The listener thread itself only reads the file, loads
// emitters and updates masks; every message is written on the caller's
// thread. A forked child never stops its parent's listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/platform/errors.h"

namespace m71k::diag {

// How long a stop waits for the listener thread before leaving it detached.
inline constexpr std::chrono::milliseconds kListenerStopTimeout { 10000 };

// Starts the listener unless it runs: reads diag.conf and publishes the
// sink when the file exists. Returns when the first reading is done, so
// the caller's next message already sees the configured levels. maker goes
// to every Emit call; component prefixes the level keys and message sources
// ("M71kHAL", "M71k" for the driver, "M71kIPHAL").
void StartDiagListener(std::u16string_view maker, std::u16string_view component);
// Stops it: removes the log object, sets every mask to 0 and joins the
// thread. A thread that does not end within timeout is reported on standard
// error and left detached with its state kept alive; it is never killed.
void StopDiagListener(std::chrono::milliseconds timeout = kListenerStopTimeout);
bool DiagListenerRunning();

// The number of times a listener has (re)read the configuration or ended;
// a test or a tool waits for the next one after changing diag.conf. Waits
// until the count exceeds after or the time-out passes; false on time-out.
uint64_t DiagRefreshCount();
bool WaitDiagRefresh(uint64_t after, std::chrono::milliseconds timeout);

// The configuration file and the emitter folder in effect.
std::string DiagConfigPath();
std::string EmitterFolder();

// The message-dispatching wait. There is no window message queue here, so
// it is the object's own timed wait; kept so that code waiting where the
// system's design dispatches messages says so. Works with any waitable
// that has DWORD Wait(uint32_t ms), such as xproc::Event.
template <class Waitable> DWORD WaitWithMessages(Waitable &handle, uint32_t timeoutMs)
{
	return handle.Wait(timeoutMs);
}

// Search-path preparation: deliberately nothing. The deliverables find
// their libraries through RUNPATH and absolute paths, and changing PATH
// with setenv from a library races with other threads reading the
// environment. Kept so that start-up code reads as designed.
inline void PrepareSearchPath()
{
}

} // namespace m71k::diag
