/*
 * Works out whether the configured device is attached and passes the matching event values to the
 * scanner objects through the module. Start gets the presence event's name from the device path
 * and creates the event. An access-denied result is tolerated, and the event handle then stays
 * invalid. Start then registers the monitor and checks presence once. Run waits for platform
 * events: a timeout means a housekeeping tick, Stop ends the loop, and every other event goes to
 * Handle. DevicesChanged acts only when presence flips. Each flip records the serial, sets or
 * resets the event, notifies every object and calls the optional presence callback.
 */
#include "halsvc/service_host.h"

#include <algorithm>

#include "common/diag/diag.h"
#include "common/platform/registry.h"
#include "common/platform/usb/device_path.h"
#include "common/platform/usb/enumerate.h"
#include "common/platform/utf.h"

namespace m71k::halsvc {

namespace {

// Only A–Z are folded, so non-ASCII letters must match exactly; the size check comes first because
// the three-iterator std::equal assumes b is at least as long as a.
bool EqualNoCase(std::u16string_view a, std::u16string_view b)
{
	auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
	return a.size() == b.size() &&
	       std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

} // namespace

// Enumerates on every call, so the answer always reflects the devices attached at that moment; a
// listed path that differs only in ASCII letter case still counts as a match.
bool IsOnLine(std::u16string_view devicePath)
{
	const auto present = usb::EnumerateDevicePaths();
	return std::any_of(present.begin(), present.end(), [&](const auto &p) { return EqualNoCase(p, devicePath); });
}

ServiceHost::ServiceHost(ServiceModule &module, CLYNHALMonitor *monitor, ServiceHostSettings settings)
    : diag::CLogState(u"CLYNHALServiceModule"), m_module(module), m_monitor(monitor), m_settings(std::move(settings))
{
}

DWORD ServiceHost::Start()
{
	const auto name = usb::PresenceEventName(m_settings.devicePath);
	// An empty optional means the path yields no event name; the function returns before any
	// member or the module is touched.
	if (!name)
		return ERROR_INVALID_PARAMETER;
	m_presenceName = ToUtf8Lossy(*name);
	const DWORD rc =
		xproc::Event::Create(m_presenceName, true, false, m_presence, nullptr, xproc::EventAccess::OwnerWrites);
	// On access denied m_presence stays invalid, and every later Set or Reset is skipped by its
	// IsValid check.
	if (rc == ERROR_ACCESS_DENIED) {
		// Somebody else holds the name (a stand-in such as the
		// emulator's --present, or another account): the service goes
		// on without announcing presence rather than not serving.
		m_presenceHeldElsewhere = true;
		M71K_LOG_WARN("the presence event %s is held by another process", m_presenceName.c_str());
	} else if (rc != ERROR_SUCCESS) {
		return rc;
	}
	// Registered before the first presence check so the monitor also gets the arrival event for a
	// device that is already plugged in.
	m_module.SetMonitor(m_monitor);
	// m_online starts false, so a device attached at start counts as an arrival; with no device
	// nothing happens.
	DevicesChanged();
	return ERROR_SUCCESS;
}

void ServiceHost::Run(IPlatformEvents &events)
{
	for (;;) {
		PlatformEvent event;
		// A false result means housekeepingMs passed with no event.
		if (!events.Next(event, m_settings.housekeepingMs)) {
			// Housekeeping: the console may have changed hands.
			m_module.UpdateButtonsEnabled();
			continue;
		}
		if (event.kind == PlatformEvent::Kind::Stop)
			return;
		Handle(event, events);
	}
}

void ServiceHost::Handle(const PlatformEvent &event, IPlatformEvents &events)
{
	using Kind = PlatformEvent::Kind;
	switch (event.kind) {
	case Kind::DevicesChanged:
		DevicesChanged();
		break;
	case Kind::Suspend:
		M71K_LOG_INFO("suspend");
		m_module.NotifyAllLLDs(session_event::kSuspend);
		// Acknowledged only after every object has been handed kSuspend.
		events.SuspendHandled();
		break;
	case Kind::Resume:
		M71K_LOG_INFO("resume");
		m_module.NotifyAllLLDs(session_event::kResumeAutomatic);
		break;
	case Kind::Session:
		M71K_LOG_INFO("%s", session_change::Name(event.value));
		m_module.NotifyAllLLDs(event.value);
		break;
	case Kind::Stop:
		break;
	}
}

void ServiceHost::DevicesChanged()
{
	const bool now = m_settings.isOnline ? m_settings.isOnline() : IsOnLine(m_settings.devicePath);
	// Repeated device events with unchanged presence return here, so the objects never see the
	// same arrival or removal twice.
	if (now == m_online)
		return;
	m_online = now;
	if (now) {
		M71K_LOG_INFO("IsOnLine found our device '%s'", ToUtf8Lossy(m_settings.devicePath).c_str());
		// The serial is recorded before presence is announced.
		RecordSerial();
		if (m_presence.IsValid())
			m_presence.Set();
		m_module.NotifyAllLLDs(session_event::kArrived);
		if (m_settings.onPresence)
			m_settings.onPresence(true);
	} else {
		M71K_LOG_INFO("our device '%s' is gone", ToUtf8Lossy(m_settings.devicePath).c_str());
		if (m_presence.IsValid())
			m_presence.Reset();
		m_module.NotifyAllLLDs(session_event::kRemoved);
		if (m_settings.onPresence)
			m_settings.onPresence(false);
	}
}

// The serial the device path carries (a port path means the device has
// none) and whether one was found, into the device key when they changed.
void ServiceHost::RecordSerial()
{
	RegistryKey key;
	// With no device key configured, or one that cannot be opened, nothing is recorded.
	if (m_settings.deviceKey.empty() ||
	    RegistryKey::Open(Hive::LocalMachine, m_settings.deviceKey, key) != ERROR_SUCCESS)
		return;
	const auto parsed = usb::ParseDevicePath(m_settings.devicePath);
	std::string serial;
	// An instance containing '_' counts as having no serial, e.g. "AB12" gives serial "AB12" and
	// Remote 0, while "5_1" gives Remote 1; an empty serial never overwrites the stored one.
	if (parsed && parsed->instance.find('_') == std::string::npos)
		serial = parsed->instance;
	std::u16string stored;
	key.GetString(u"SerialNumber", stored);
	if (!serial.empty() && stored != ToUtf16Lossy(serial))
		key.SetString(u"SerialNumber", ToUtf16Lossy(serial));
	// The default 2 equals neither result, so a missing Remote value is always written.
	uint32_t remote = 2;
	key.GetDword(u"Remote", remote);
	const uint32_t now = serial.empty() ? 1 : 0;
	if (remote != now)
		key.SetDword(u"Remote", now);
}

void ServiceHost::Stop()
{
	// kServiceStops (0) goes out before the event is reset and closed.
	m_module.NotifyAllLLDs(session_event::kServiceStops);
	if (m_presence.IsValid())
		m_presence.Reset();
	m_presence.Close();
}

} // namespace m71k::halsvc
