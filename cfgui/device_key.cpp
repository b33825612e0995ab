/*
 * Finds the device's installation values by scanning each subkey of the still-image class key for
 * a matching HAL_CLSID. It also reads single device values and one machine-wide switch, all from
 * the machine hive.
 */
#include "cfgui/device_key.h"

#include <vector>

#include "common/platform/registry.h"

namespace m71k::cfgui {

DeviceKey FindDeviceKey(const std::u16string &identifier)
{
	DeviceKey found;
	RegistryKey classKey;
	std::vector<std::u16string> subkeys;
	// If the class key cannot be opened or listed, the result has an empty path, and
	// ReadDeviceValue treats that as no key.
	if (RegistryKey::Open(Hive::LocalMachine, kDeviceClassKey, classKey) != ERROR_SUCCESS ||
	    classKey.EnumSubKeys(subkeys) != ERROR_SUCCESS)
		return found;
	for (const std::u16string &name : subkeys) {
		RegistryKey sub;
		std::u16string clsid;
		if (classKey.OpenSubKey(name, sub) != ERROR_SUCCESS ||
		    sub.GetString(u"HAL_CLSID", clsid) != ERROR_SUCCESS || clsid != identifier)
			continue;
		found.path = std::u16string(kDeviceClassKey) + u"\\" + name;
		// Optional values that are missing leave their fields empty; the first match ends the
		// search.
		sub.GetString(u"FriendlyName", found.friendlyName);
		sub.GetString(u"HAL_MODEL", found.halModel);
		sub.GetString(u"IMAGE_PROCESSING", found.imageProcessing);
		break;
	}
	return found;
}

std::u16string ReadDeviceValue(const std::u16string &keyPath, const std::u16string &name)
{
	if (keyPath.empty())
		return {};
	return RegReadString(Hive::LocalMachine, keyPath, name).value_or(u"");
}

bool PowerOffDisabled()
{
	// A missing value reads as 0, so a missing or zero value gives false.
	return RegReadDword(Hive::LocalMachine, u"software\\orvendale", u"DisablePowerOff").value_or(0) != 0;
}

} // namespace m71k::cfgui
