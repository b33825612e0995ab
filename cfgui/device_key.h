// The device's values that installation wrote into the still-image class
// key, found by the service-instance class identifier, and the maker's
// machine-wide values the pages obey. Read from the machine hive.
#pragma once

#include <string>

namespace m71k::cfgui {

inline constexpr char16_t kDeviceClassKey[] =
	u"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

struct DeviceKey {
	std::u16string path; // empty when no subkey matches
	std::u16string friendlyName, halModel, imageProcessing;
};

// The first class subkey whose HAL_CLSID equals identifier exactly (case
// included: the class identifier text is compared as installation wrote it).
DeviceKey FindDeviceKey(const std::u16string &identifier);

// A string value of the device key; empty when the key or value is missing.
std::u16string ReadDeviceValue(const std::u16string &keyPath, const std::u16string &name);

// "software\orvendale" DisablePowerOff is set.
bool PowerOffDisabled();

} // namespace m71k::cfgui
