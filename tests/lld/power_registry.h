// The machine's power settings as the driver reads them at open: the
// territory (GeoID: 244 is the United States) and the switch that turns the
// power-off time-outs off.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "common/platform/registry.h"

namespace m71k::lld::test {

inline void SetPowerRegistry(uint32_t geoId, bool disablePowerOff)
{
	RegistryKey key;
	ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"software\\orvendale", key), 0u);
	key.SetDword(u"GeoID", geoId);
	key.SetDword(u"DisablePowerOff", disablePowerOff ? 1 : 0);
}

} // namespace m71k::lld::test
