// What the service host reacts to besides its clients: a stop request,
// devices coming and going, the machine going to sleep and waking up, and
// login sessions changing. One interface, so the host's reactions are
// tested with a scripted source (tests) and run over the real ones here:
//
//   stop      SIGTERM/SIGINT through a signalfd (the caller blocks them);
//   devices   a libudev monitor of USB devices, and inotify on the emulator
//             folder ($M71K_EMU_DIR). Either only says "something changed":
//             the host then asks whether *its* device is present, so an
//             unrelated device's event changes nothing;
//   power     logind's PrepareForSleep, with a delay inhibitor held while
//             awake so the drivers hear of the suspend before it happens;
//   sessions  seat0's active session (sd-login), logind's SessionNew,
//             SessionRemoved and the sessions' Lock/Unlock signals.
//
// Sources that are not available (no logind, no udev, no emulator folder)
// are left out with a log line; the others keep working. One thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace m71k::halsvc {

// The session-change values the drivers get (the platform's numbers).
namespace session_change {
inline constexpr uint32_t kConsoleConnect = 1;
inline constexpr uint32_t kConsoleDisconnect = 2;
inline constexpr uint32_t kLogon = 5;
inline constexpr uint32_t kLogoff = 6;
inline constexpr uint32_t kLock = 7;
inline constexpr uint32_t kUnlock = 8;
const char *Name(uint32_t value); // "WTS_SESSION_LOCK", ...
} // namespace session_change

struct PlatformEvent {
	enum class Kind {
		Stop,		// leave the loop
		DevicesChanged, // some device came or went (maybe ours)
		Suspend,	// the machine is about to sleep
		Resume,		// the machine woke up
		Session,	// value: a session_change number
	};
	Kind kind = Kind::Stop;
	uint32_t value = 0;
};

class IPlatformEvents
{
public:
	virtual ~IPlatformEvents() = default;
	// The next event; false when none came within timeoutMs.
	virtual bool Next(PlatformEvent &out, uint32_t timeoutMs) = 0;
	// The host has told everybody of a Suspend: the machine may sleep now.
	virtual void SuspendHandled() {}
};

// The real sources (see the file comment). Stop signals must be blocked in
// every thread before this is created.
std::unique_ptr<IPlatformEvents> MakeLinuxPlatformEvents();

} // namespace m71k::halsvc
