// Which scanner the properties program shows: a device key of the
// still-image class, chosen by its instance ("0000_0": the key's number
// and the service instance digit) or by its device path.
#pragma once

#include <string>

namespace m71k::properties {

struct DeviceChoice {
	std::u16string serviceClassId; // HAL_CLSID: the service instance
	std::u16string objectClassId;  // INPROC_CLSID: the object the pages create
	std::u16string keyName;
};

// instance: "DDDD_N" or empty; device: a device path or empty. With
// neither, the first device key that names a service instance. false with
// error set when nothing matches.
bool ChooseDevice(const std::string &instance, const std::string &device, DeviceChoice &out, std::string &error);

} // namespace m71k::properties
