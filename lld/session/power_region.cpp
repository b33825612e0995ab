/*
 * Maps the system's region to a GEO identifier, trying a registry override first, then the
 * territory of LC_ALL or LANG, and finally falling back to the United States; IsNorthAmerica
 * accepts exactly the three North American identifiers.
 */
#include "lld/session/power_region.h"

#include <cstdlib>

#include "common/platform/registry.h"

namespace m71k::lld {

uint32_t GeoIdFromLocale(std::string_view locale)
{
	const size_t us = locale.find('_');
	if (us == std::string_view::npos)
		return kGeoUnitedStates;
	std::string_view territory = locale.substr(us + 1);
	// Cuts off a codeset or modifier, so "fr_CA.UTF-8@euro" leaves "CA".
	territory = territory.substr(0, territory.find_first_of(".@"));
	if (territory == "US")
		return kGeoUnitedStates;
	if (territory == "CA")
		return kGeoCanada;
	if (territory == "MX")
		return kGeoMexico;
	return territory.empty() ? kGeoUnitedStates : 0;
}

uint32_t SystemGeoId()
{
	if (auto geo = RegReadDword(Hive::LocalMachine, u"software\\orvendale", u"GeoID"))
		return *geo;
	for (const char *var : { "LC_ALL", "LANG" }) {
		const char *v = std::getenv(var);
		// The first set, non-empty variable decides, even when its territory maps to 0.
		if (v && *v)
			return GeoIdFromLocale(v);
	}
	return kGeoUnitedStates;
}

bool IsNorthAmerica(uint32_t geoId)
{
	return geoId == kGeoCanada || geoId == kGeoMexico || geoId == kGeoUnitedStates;
}

} // namespace m71k::lld
