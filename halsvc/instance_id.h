// The instance a service process serves, as systemd's instance name gives
// it: "DDDD_N", the device class subkey (four decimal digits) and the
// instance digit 0-9. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace m71k::halsvc {

struct InstanceId {
	std::string deviceKey; // "0004"
	uint32_t digit = 0;
};

inline bool ParseInstanceId(std::string_view text, InstanceId &out)
{
	if (text.size() != 6 || text[4] != '_')
		return false;
	for (size_t i : { 0, 1, 2, 3, 5 })
		if (text[i] < '0' || text[i] > '9')
			return false;
	out.deviceKey = std::string(text.substr(0, 4));
	out.digit = static_cast<uint32_t>(text[5] - '0');
	return true;
}

} // namespace m71k::halsvc
