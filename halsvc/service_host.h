// The service's life around its clients: the device's presence event, the
// monitor object, and the reactions to platform events, between start and
// stop.
//
//   Start  creates the presence event (owner-writes: every account may wait
//          on it, only the service sets it), sets it when the device is
//          present and starts the monitor then;
//   Run    handles platform events until Stop: our device arriving (serial
//          and Remote into the device key, presence set, 0x8000 to all) or
//          leaving (presence reset, 0x8004 to all), suspend (0x4004 to all,
//          then the machine may sleep) and resume (0x4012), session
//          changes (their number), and every housekeeping tick re-reads an
//          empty friendly name and re-evaluates the buttons;
//   Stop   0 to all (the monitor stops), presence reset and closed.
//
// "To all" is ServiceModule::NotifyAllLLDs: the monitor first, then every
// client on a snapshot of the list, no lock held across the calls.
//
// Whether our device is present is asked afresh on every device event
// (the platform only says that something changed), so an unrelated
// device's arrival or removal never reaches the drivers. One thread (the
// service's main thread).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/diag/diag.h"
#include "common/platform/errors.h"
#include "common/platform/xproc.h"
#include "halsvc/platform_events.h"
#include "halsvc/service_module.h"

namespace m71k::halsvc {

struct ServiceHostSettings {
	std::u16string devicePath; // the symbolic name
	std::u16string deviceKey;  // registry path of the class key; empty: none
	uint32_t housekeepingMs = 2000;
	// Whether the device is attached now; default: listed by the
	// platform's device enumeration (compared without regard to case).
	std::function<bool()> isOnline;
	// Told of every change of presence (the program prints a line).
	std::function<void(bool present)> onPresence;
};

// Whether devicePath is among the attached devices.
bool IsOnLine(std::u16string_view devicePath);

class ServiceHost final : public diag::CLogState
{
public:
	// module and monitor (may be null: no button polling) are borrowed.
	ServiceHost(ServiceModule &module, CLYNHALMonitor *monitor, ServiceHostSettings settings);

	// ERROR_INVALID_PARAMETER when the device path names no presence
	// event; the presence event's error otherwise.
	DWORD Start();
	// Until a Stop event.
	void Run(IPlatformEvents &events);
	void Stop();

	bool Online() const { return m_online; }
	// The presence event's name.
	const std::string &PresenceName() const { return m_presenceName; }
	// Whether another process held the presence event's name at start
	// (the service then leaves the event to it).
	bool PresenceHeldElsewhere() const { return m_presenceHeldElsewhere; }

private:
	void Handle(const PlatformEvent &event, IPlatformEvents &events);
	void DevicesChanged();
	void RecordSerial();

	ServiceModule &m_module;
	CLYNHALMonitor *const m_monitor;
	const ServiceHostSettings m_settings;
	std::string m_presenceName;
	xproc::Event m_presence;
	bool m_online = false;
	bool m_presenceHeldElsewhere = false;
};

} // namespace m71k::halsvc
