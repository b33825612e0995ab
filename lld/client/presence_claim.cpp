/*
 * Claims a scanner's presence event only when this process creates it. The kept event stays set
 * until Release.
 */
#include "lld/client/presence_claim.h"

#include "common/platform/usb/device_path.h"
#include "common/platform/utf.h"

namespace m71k::lldclient {

bool PresenceClaim::Claim(const std::u16string &devicePath)
{
	const auto name = usb::PresenceEventName(devicePath);
	if (!name)
		return false;
	xproc::Event event;
	bool created = false;
	// An event that already existed counts as a refusal, like a failed Create.
	if (xproc::Event::Create(ToUtf8Lossy(*name), true, true, event, &created) != 0 || !created)
		return false; // someone else says whether the scanner is present
	m_event = std::move(event);
	return true;
}

} // namespace m71k::lldclient
