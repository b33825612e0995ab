// The identities the HAL service and its clients share: the ten scanner
// instance classes (one per instance digit 0-9) with their AppIDs, the
// in-process class, and where instance N listens.
//
// Class ids are texts in registry form (upper-case hexadecimal in one pair
// of braces); a client names its instance by one of them and the service
// answers only for its own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace m71k::halrpc {

inline constexpr uint32_t kInstanceCount = 10;

inline constexpr std::array<std::u16string_view, kInstanceCount> kInstanceClassIds = {
	u"{E5AC8B5E-9258-4709-BA9D-5A72C07B3EF9}", u"{8BB9359F-9ED0-45E7-9FCF-8662BDCE03F3}",
	u"{E61B8009-6F1B-4783-BF70-797FA26B241E}", u"{8FDAEA87-8F9B-4205-907E-37E70D2B5CAA}",
	u"{024F13D3-5248-417C-A159-58367D7DF7A1}", u"{95F0EE67-E241-4DAC-A8B1-0299F88DD180}",
	u"{99BA22D7-9DFA-49F7-93A0-E00B24DCDAFE}", u"{C5A007AA-25E3-4C57-8A60-4187215CC17E}",
	u"{99EC9F11-F5B7-4CFE-B154-7A76A9E248BC}", u"{71381B98-57EC-494B-8203-6641C9BA9B4A}",
};

inline constexpr std::array<std::u16string_view, kInstanceCount> kInstanceAppIds = {
	u"{6A80B6A5-5AD2-4D8F-B185-D219F02A4DCF}", u"{8B6872FE-9721-4C42-951B-4F726CF764DD}",
	u"{49555669-B1F9-4FB9-B6A5-6F5FF3EA05A1}", u"{70AD4B3E-4E71-49F4-ABF9-30341104F0D5}",
	u"{9CE0D44E-E28A-4321-BF15-6A7B27E81F40}", u"{00276F69-226A-41AC-B9E4-8CCC1C816916}",
	u"{EC9B2402-F182-4E2E-8761-668B9614E6B2}", u"{B4ACC370-4D91-4FA8-8E5F-E575E682A016}",
	u"{C894A7C4-7309-46E0-A67A-E5528FEAD5AD}", u"{2BB0A40B-D9AE-42C3-89EF-23F1AF2965F4}",
};

// The in-process HAL class (what the device key's INPROC_CLSID names).
inline constexpr std::u16string_view kInProcClassId = u"{28E4B2E3-54E8-437B-BEB6-D5E6A9663FC7}";

// The model's short name: the counter record's key and HAL_MODEL.
inline constexpr std::u16string_view kModelName = u"M71k";
// The driver library the service loads (by absolute path only).
inline constexpr std::string_view kDriverFileName = "libM71kLld.so";
// The service program.
inline constexpr std::string_view kServiceProgramName = "m71k-halsvc";
// Files in $M71K_CONFIG_DIR: the hardware properties (sections TWAIN, HAL,
// Counters) and the service's own configuration (who administers, who may
// connect).
inline constexpr std::string_view kHwPropsFileName = "HWProps.ini";
inline constexpr std::string_view kServiceConfigFileName = "hal.conf";
// The still-image device class key; each device has a four-digit subkey
// ("0004") holding SymbolicName, FriendlyName, HAL_CLSID and the rest.
inline constexpr std::u16string_view kDeviceClassKey =
	u"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
// The machine key of the maker's values (DisablePowerOff) and the model's
// counter records ("Software\Orvendale\M71k\Info\<serial>").
inline constexpr std::u16string_view kMakerKey = u"Software\\Orvendale";
inline constexpr std::u16string_view kCounterKey = u"Software\\Orvendale\\M71k\\Info";

// The digit of an instance class id, or -1 for any other text. Hexadecimal
// digits compare without regard to case; braces and dashes must be where
// the registry form has them.
int InstanceOfClassId(std::u16string_view clsid);

// $M71K_RUNTIME_DIR/hal-<digit>.sock
std::string SocketPath(uint32_t digit);

} // namespace m71k::halrpc
