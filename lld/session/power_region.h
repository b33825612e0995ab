// The region rule of the power time-outs: in North America the power-off
// and ERP time-outs may be 0 (off); elsewhere they are at least 15 minutes.
//
// The region is the GEO identifier of the registry override
// (HKLM "software\orvendale", DWORD "GeoID") when set, else the territory
// of the system locale (LC_ALL, then LANG), else 244 (United States), as
// when the system's location cannot be read. Any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace m71k::lld {

inline constexpr uint32_t kGeoCanada = 39;
inline constexpr uint32_t kGeoMexico = 166;
inline constexpr uint32_t kGeoUnitedStates = 244;

// GEO identifier of a locale name such as "en_CA.UTF-8"; kGeoUnitedStates
// when it names no territory; 0 for a territory outside North America.
uint32_t GeoIdFromLocale(std::string_view locale);
uint32_t SystemGeoId();
bool IsNorthAmerica(uint32_t geoId);

} // namespace m71k::lld
