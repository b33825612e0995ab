/*
 * Runs the service's button-watching device thread and the helpers it uses. DeviceThreadBody calls
 * Prepare once, then repeats Tick with the interval Tick returns. Each Tick, under m_pollMutex,
 * does the following through Poll: it takes the driver lock, refreshes the display text from the
 * current user's profiles, reads and parses the button state, and releases the lock. It then
 * filters the press through the DisableButtons mask and, unless suppressed, sets the application's
 * named events through Dispatch. EnableButtons shares m_pollMutex with Tick, so switching dispatch
 * off waits for a poll already under way.
 */
#include "halsvc/button_monitor.h"

#include <systemd/sd-login.h>

#include <cstdlib>

#include "common/platform/registry.h"
#include "common/platform/utf.h"
#include "common/platform/xproc.h"
#include "common/xmlstore/xmlstore.h"
#include "halrpc/instances.h"
#include "halsvc/lld_codes.h"

namespace m71k::halsvc {

namespace {

std::string Utf8(std::u16string_view s)
{
	return ToUtf8Lossy(s);
}

// Sets a named event when somebody created it; silent otherwise.
bool SetIfExists(const std::string &name)
{
	xproc::Event event;
	// True only when both the open and the set succeed.
	return xproc::Event::Open(name, event) == ERROR_SUCCESS && event.Set() == ERROR_SUCCESS;
}

// A profile name as the display may take it.
std::u16string DisplayName(std::u16string name)
{
	if (name.size() > kMaxProfileNameLength)
		name.resize(kMaxProfileNameLength);
	// Control characters and DEL become blanks, so a name cannot add the tabs that separate the
	// display's fields.
	for (auto &c : name)
		if (c < u' ' || c == 0x7F)
			c = u' ';
	return name;
}

} // namespace

ButtonPress ParseButtons(const std::u16string &document)
{
	ButtonPress press;
	MSXML6StoreSTL store;
	if (document.empty() || !store.ParseXML(document) || !store.SeekRootNode())
		return press;
	// An Event without a Button sets only the function; with no button flag set, Dispatch ignores
	// it.
	if (store.SetContext(u"/Buttons/Event")) {
		if (const int f = store.GetAttributeInt(u"Function", -1); f != -1)
			press.function = f;
		return press;
	}
	if (!store.SetContext(u"/Buttons/Button"))
		return press;
	const int id = store.GetAttributeInt(u"ID", -1);
	// IDs other than 2 and 3 give a press with no button, which Dispatch drops.
	if (id == 2)
		press.button2 = true;
	else if (id == 3)
		press.button3 = true;
	else
		return press;
	if (store.SetContext(u"/Buttons/Button/Event")) {
		if (const int f = store.GetAttributeInt(u"Function", -1); f != -1)
			press.function = f;
		std::u16string text;
		if (store.GetText(text)) {
			if (text == u"Long")
				press.longPress = true;
			else if (text == u"Short")
				press.longPress = false;
		}
	}
	return press;
}

void ApplyIgnoreMask(ButtonPress &press, uint32_t mask)
{
	// The low bits drop a button outright, the high bits only on a long press; for example, mask
	// 0x10000 drops a long press of button 2 but keeps a short one.
	if ((mask & 0x1) || ((mask & 0x10000) && press.longPress))
		press.button2 = false;
	if ((mask & 0x2) || ((mask & 0x20000) && press.longPress))
		press.button3 = false;
}

uint32_t LcdLanguageOfLocale(uint32_t locale)
{
	// Locales whose low byte is not 4 pass unchanged; of the rest, 0x0804 and 0x1004 map to 2052
	// and every other to 1028.
	if ((locale & 0xFF) != 4)
		return locale;
	return locale == 0x0804 || locale == 0x1004 ? 2052 : 1028;
}

ProfileText ReadProfileText(uid_t user, std::u16string_view friendlyName)
{
	ProfileText out;
	RegistryKey international;
	std::u16string locale;
	if (RegistryKey::OpenUserHive(user, u"Control Panel\\International", international) == ERROR_SUCCESS &&
	    international.GetString(u"Locale", locale) == ERROR_SUCCESS)
		out.locale = uint32_t(std::strtoul(Utf8(locale).c_str(), nullptr, 16));
	RegistryKey events;
	if (RegistryKey::OpenUserHive(user, EventProfilesKey(friendlyName), events) != ERROR_SUCCESS)
		return out;
	RegistryKey scans;
	RegistryKey::OpenUserHive(user, ScanProfilesKey(friendlyName), scans);
	for (int n = 1; n <= 9; ++n) {
		RegistryKey profile;
		std::u16string name;
		if (events.OpenSubKey(u"F" + ToUtf16Lossy(std::to_string(n)), profile) != ERROR_SUCCESS ||
		    profile.GetString(u"Name", name) != ERROR_SUCCESS)
			continue;
		std::u16string status = u":Ready", config, configName;
		RegistryKey scan;
		// A missing ScanConfig, scan profiles key or scan profile name leaves the status ":Ready".
		if (profile.GetString(u"ScanConfig", config) == ERROR_SUCCESS && !config.empty() && scans.IsOpen() &&
		    scans.OpenSubKey(config, scan) == ERROR_SUCCESS &&
		    scan.GetString(u"Name", configName) == ERROR_SUCCESS)
			status = DisplayName(configName);
		out.text += DisplayName(name) + u"\t" + status + u"\t\t";
	}
	return out;
}

std::optional<uid_t> CurrentButtonUser()
{
	if (const auto sid = RegReadString(Hive::LocalMachine, u"SOFTWARE\\Orvendale\\LYN", u"CurrentUserSID");
	    sid && !sid->empty()) {
		const std::string text = Utf8(*sid);
		char *end = nullptr;
		const unsigned long uid = std::strtoul(text.c_str(), &end, 10);
		// The whole value must be decimal and below 0xFFFFFFFF; a value that is set but malformed
		// gives nullopt without falling back to seat0.
		if (end != text.c_str() && *end == 0 && uid < 0xFFFFFFFFul)
			return uid_t(uid);
		return std::nullopt;
	}
	uid_t uid = 0;
	if (sd_seat_get_active("seat0", nullptr, &uid) >= 0)
		return uid;
	return std::nullopt;
}

CLYNHALMonitor::CLYNHALMonitor(const ScannerEnvironment &env, ButtonMonitorSettings settings)
    : CLYNHALScanner(env, CallerInfo { ::getpid(), AccessLevel::Administrator }, true), m_settings(std::move(settings))
{
}

CLYNHALMonitor::~CLYNHALMonitor()
{
	// The thread runs this class's body: stop it while the class exists.
	StopDeviceThread();
}

void CLYNHALMonitor::EnableButtons(bool enabled)
{
	m_enabled.store(enabled);
	// A poll that began before dispatch was switched off would still take
	// (and clear) a press the client is about to read: wait for it.
	if (!enabled) {
		// The empty scope blocks until any Tick holding the mutex finishes, then releases it at
		// once.
		std::lock_guard wait(m_pollMutex);
	}
}

std::u16string CLYNHALMonitor::FriendlyName()
{
	// An empty result is not cached, so it is read again on the next call.
	if (m_friendlyName.empty())
		m_friendlyName = RegReadString(Hive::LocalMachine, m_settings.deviceKey, u"FriendlyName").value_or(u"");
	return m_friendlyName;
}

void CLYNHALMonitor::Prepare()
{
	m_ignoreMask = RegReadDword(Hive::LocalMachine,
				    std::u16string(halrpc::kMakerKey) + u"\\" + std::u16string(halrpc::kModelName),
				    u"DisableButtons")
			       .value_or(0);
	m_suppress = false;
	m_forceLcd = true;
	RegistryKey key;
	if (RegistryKey::Open(Hive::LocalMachine, m_settings.deviceKey, key) != ERROR_SUCCESS)
		return;
	// Stays 0xFFFF when the value is absent, so the first run always writes DFD_Skip; later runs
	// write it only when it changed.
	uint32_t stored = 0xFFFF;
	key.GetDword(u"DFD_Skip", stored);
	std::u16string supported;
	bool skip = false;
	if (CallDriver(lldcc::LLD_CC_GET_SUPPORTED, nullptr, &supported, nullptr, 0, nullptr, nullptr).ok) {
		MSXML6StoreSTL store;
		skip = !supported.empty() && store.ParseXML(supported) && store.SeekRootNode() &&
		       store.SetContext(u"//Item[@ID=\"Button7\"]");
	}
	if (stored != uint32_t(skip))
		key.SetDword(u"DFD_Skip", uint32_t(skip));
}

void CLYNHALMonitor::UpdateDisplay()
{
	const std::u16string friendly = FriendlyName();
	xproc::Event update;
	if (xproc::Event::Open(ProfilesUpdateEventName(friendly), update) == ERROR_SUCCESS &&
	    update.Wait(0) == WAIT_OBJECT_0)
		m_forceLcd = true;
	bool &force = m_forceLcd;
	// Once a text has been sent, the profiles are reread only when forced: after Prepare, or when
	// the application has set the update event.
	if (!force && !m_lastLcdText.empty())
		return;
	ProfileText profile;
	if (m_settings.currentUser)
		if (const auto user = m_settings.currentUser())
			profile = ReadProfileText(*user, friendly);
	if (!force && profile.text == m_lastLcdText)
		return;
	if (profile.locale != 0) {
		const uint32_t language = LcdLanguageOfLocale(profile.locale);
		CallDriver(lldcc::LLD_CC_SET_LCD_LANGUAGE, nullptr, nullptr, &language, sizeof language, nullptr,
			   nullptr);
	}
	const uint32_t mode = 2;
	if (CallDriver(lldcc::LLD_CC_SEND_LCD_TEXT, &profile.text, nullptr, &mode, sizeof mode, nullptr, nullptr).ok) {
		m_lastLcdText = profile.text;
		// Force clears only on a successful send, so a failed send is retried on the next poll.
		force = false;
	}
}

std::optional<ButtonPress> CLYNHALMonitor::Poll()
{
	const uint32_t lockInput[2] = { m_settings.lockTimeoutMs, 0 };
	if (!CallDriver(lldcc::LLD_CC_LOCK, nullptr, nullptr, lockInput, sizeof lockInput, nullptr, nullptr).ok)
		return std::nullopt;
	UpdateDisplay();
	const std::u16string empty;
	std::u16string answer;
	ButtonPress press;
	if (CallDriver(lldcc::LLD_CC_POLL_BUTTONS, &empty, &answer, nullptr, 0, nullptr, nullptr).ok)
		press = ParseButtons(answer);
	// Unlocks whether or not the poll succeeded; a failed poll leaves a press with no button set.
	CallDriver(lldcc::LLD_CC_UNLOCK, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
	ApplyIgnoreMask(press, m_ignoreMask);
	return press;
}

bool CLYNHALMonitor::Dispatch(const ButtonPress &press)
{
	if (!press.button2 && !press.button3)
		return false;
	const std::u16string friendly = FriendlyName();
	// A long press sets Configure as well as the function's event; the result reports only the
	// function's event.
	if (press.longPress)
		SetIfExists(ConfigureEventName(friendly));
	return press.function >= 0 && SetIfExists(ButtonEventName(friendly, uint32_t(press.function)));
}

uint32_t CLYNHALMonitor::Tick()
{
	if (Handle() == 0)
		return m_settings.idleMs;
	std::lock_guard polling(m_pollMutex);
	if (!m_enabled.load()) {
		// What is pressed while a client has the buttons is the client's.
		m_suppress = true;
		return m_settings.pollMs;
	}
	if (!IsConnected())
		return m_settings.pollMs;
	const auto press = Poll();
	if (!press)
		return m_settings.pollMs;
	// A poll that follows a disabled period dispatches nothing, since m_suppress was set then;
	// either way, m_suppress is cleared here.
	const bool dispatched = !m_suppress && Dispatch(*press);
	m_suppress = false;
	return dispatched ? m_settings.afterDispatchMs : m_settings.pollMs;
}

void CLYNHALMonitor::DeviceThreadBody(std::stop_token stop, const std::function<void()> &ready)
{
	Prepare();
	ready();
	uint32_t interval = m_settings.pollMs;
	while (!PauseFor(stop, interval))
		interval = Tick();
}

} // namespace m71k::halsvc
