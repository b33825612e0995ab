// The names the button monitor and the button application share: the
// named events of the application (one per function of a device, one for
// "configure", one that asks for the display to be refreshed) and the
// registry keys of a user's button profiles. Header only, pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/platform/utf.h"

namespace m71k::halsvc {

// The button application's identity, as it names its events.
inline constexpr std::string_view kButtonAppId = "1BBE91C3-2761-40CD-ABC4-8721274A7CAE";
// Functions the buttons select (F1..F9).
inline constexpr uint32_t kButtonFunctions = 9;

inline std::string ButtonAppEventPrefix(std::u16string_view friendlyName)
{
	return "Global\\{" + std::string(kButtonAppId) + "}!" + ToUtf8Lossy(friendlyName) + "!";
}

// "Global\{<app id>}!<friendly name>!SCAN:F<n>!<n-1>"
inline std::string ButtonEventName(std::u16string_view friendlyName, uint32_t function)
{
	return ButtonAppEventPrefix(friendlyName) + "SCAN:F" + std::to_string(function) + "!" +
	       std::to_string(int64_t(function) - 1);
}

// "Global\{<app id>}!<friendly name>!Configure"
inline std::string ConfigureEventName(std::u16string_view friendlyName)
{
	return ButtonAppEventPrefix(friendlyName) + "Configure";
}

// "Global\LCDProfilesUpdate <friendly name>"
inline std::string ProfilesUpdateEventName(std::u16string_view friendlyName)
{
	return "Global\\LCDProfilesUpdate " + ToUtf8Lossy(friendlyName);
}

// Below the user's own hive: EventProfiles\F<n> (Name, ScanConfig) and
// ScanProfiles\<scan profile> (Name and the scan's settings).
inline std::u16string KeystartDeviceKey(std::u16string_view friendlyName)
{
	return u"Software\\Orvendale\\Keystart 4.0\\" + std::u16string(friendlyName);
}
inline std::u16string EventProfilesKey(std::u16string_view friendlyName)
{
	return KeystartDeviceKey(friendlyName) + u"\\EventProfiles";
}
inline std::u16string ScanProfilesKey(std::u16string_view friendlyName)
{
	return KeystartDeviceKey(friendlyName) + u"\\ScanProfiles";
}

} // namespace m71k::halsvc
