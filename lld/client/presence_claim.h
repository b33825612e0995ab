// The presence event a scanner needs before the driver opens it. A HAL
// service (or an emulator started with --present) sets it while the scanner
// is plugged in; a tool that talks to the driver directly, with no service
// running, stands in for the service for as long as it runs.
#pragma once

#include <string>

#include "common/platform/xproc.h"

namespace m71k::lldclient {

// Sets the scanner's presence event for the life of this object when the
// scanner was enumerated and no one else holds the event. Closing the
// handle at the end removes the event unless another process holds it too.
class PresenceClaim
{
public:
	// true when this process created the event (and set it).
	bool Claim(const std::u16string &devicePath);
	void Release() { m_event.Close(); }

private:
	xproc::Event m_event;
};

} // namespace m71k::lldclient
