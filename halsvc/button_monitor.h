// The service's own scanner object, whose device thread watches the
// front-panel buttons: every half second it takes the scanner for a moment
// (the driver's lock, so a client's scan is never disturbed), brings the
// display's list of button functions up to date from the current user's
// button profiles, asks for the button state, gives the scanner back and
// signals the named event the button application waits on.
//
//   "Global\{<app id>}!<friendly name>!SCAN:F<n>!<n-1>"  a press of function n
//   "Global\{<app id>}!<friendly name>!Configure"        a long press, first
//   "Global\LCDProfilesUpdate <friendly name>"           set by the application:
//                                                         show the profiles again
//
// The application creates the events; the monitor only opens and sets
// them, and an event nobody created is skipped silently (no application is
// running then). Presses are dropped while a client has switched dispatch
// off (EnableButtons(false)), and the first poll after it is switched on
// again drops what it sees, so a press meant for the client's own session
// does not start a scan afterwards.
//
// Threads: the device thread (SessionStateChanged starts and stops it) and
// EnableButtons from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

#include "halsvc/button_names.h"
#include "halsvc/scanner_object.h"

namespace m71k::halsvc {

// Longest display text a profile name may take: the driver refuses longer
// display texts (and so would every later poll's update).
inline constexpr size_t kMaxProfileNameLength = 254;

// What a <Buttons> answer says: which button, long or not, which function.
struct ButtonPress {
	bool button2 = false;
	bool button3 = false;
	bool longPress = false;
	int function = 1;
};
ButtonPress ParseButtons(const std::u16string &document);

// Which presses the machine's DisableButtons mask lets through.
void ApplyIgnoreMask(ButtonPress &press, uint32_t mask);

// The display text of a user's profiles and the user's locale (0 when
// unknown): two tabs, then per profile F1..F9 that has a name
// "<name>\t<status>\t\t", the status being the scan profile's name or
// ":Ready". Names are cut to kMaxProfileNameLength and control characters
// become blanks, so a name cannot shift the display's fields.
struct ProfileText {
	std::u16string text = u"\t\t";
	uint32_t locale = 0;
};
ProfileText ReadProfileText(uid_t user, std::u16string_view friendlyName);

// The display language the driver takes for a locale.
uint32_t LcdLanguageOfLocale(uint32_t locale);

struct ButtonMonitorSettings {
	std::u16string deviceKey; // registry path of the device's class key
	uint32_t pollMs = 500;
	uint32_t afterDispatchMs = 2000;
	uint32_t idleMs = 100; // while there is no device handle
	uint32_t lockTimeoutMs = 500;
	// Whose profiles the display shows; nullopt: nobody's.
	std::function<std::optional<uid_t>()> currentUser;
};

// The user whose profiles the display shows: the machine's CurrentUserSID
// (a decimal uid) when set, else the user of seat0's active session.
std::optional<uid_t> CurrentButtonUser();

class CLYNHALMonitor final : public CLYNHALScanner
{
public:
	CLYNHALMonitor(const ScannerEnvironment &env, ButtonMonitorSettings settings);
	~CLYNHALMonitor() override;

	void EnableButtons(bool enabled);
	bool ButtonsEnabled() const { return m_enabled.load(); }

	// Reads the device key's DFD_Skip against the supported settings and
	// the machine's ignore mask; the device thread's start.
	void Prepare();
	// One turn of the device thread's loop; the milliseconds to wait
	// before the next. Called by the device thread only (tests call it
	// directly instead of starting the thread).
	uint32_t Tick();

protected:
	void DeviceThreadBody(std::stop_token stop, const std::function<void()> &ready) override;

private:
	std::u16string FriendlyName();
	void UpdateDisplay();
	// One locked poll; the press seen (none when the lock failed).
	std::optional<ButtonPress> Poll();
	bool Dispatch(const ButtonPress &press);

	const ButtonMonitorSettings m_settings;
	std::atomic<bool> m_enabled { true };
	std::mutex m_pollMutex; // held by Tick from its check of m_enabled to the end of its poll
	std::u16string m_friendlyName;
	std::u16string m_lastLcdText;
	uint32_t m_ignoreMask = 0;
	bool m_suppress = false;
	bool m_forceLcd = true; // the display shows the profiles once per start
};

} // namespace m71k::halsvc
