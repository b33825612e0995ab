// Provisioning and registration of instances in the machine hive: a device
// keeps its instance, new devices take the lowest free key and digit and
// a numbered name, all ten digits taken is an error, unregistering removes
// what registering wrote.
#include <gtest/gtest.h>

#include "common/platform/registry.h"
#include "common/platform/utf.h"
#include "halrpc/instances.h"
#include "halsvc/provision.h"

namespace m71k::halsvc::test {
namespace {

std::u16string Device(const std::string &serial)
{
	// Builds a device path in which only the serial varies; the prefix, ids and trailing class
	// GUID stay fixed.
	return u"\\\\?\\usbemu#vid_2f71&pid_7100#" + ToUtf16Lossy(serial) + u"#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
}

std::optional<std::u16string> Value(const InstanceId &id, std::u16string_view name)
{
	// Reads one string value of the instance's device key in the machine hive; empty when the
	// value is absent.
	return RegReadString(Hive::LocalMachine, DeviceKeyPath(id.deviceKey), name);
}

TEST(Provision, DevicesGetTheLowestFreeKeyAndDigitAndKeepThem)
{
	InstanceId first, second, again;
	ASSERT_EQ(ProvisionDevice(Device("EMU0001"), first), ERROR_SUCCESS);
	ASSERT_EQ(ProvisionDevice(Device("EMU0002"), second), ERROR_SUCCESS);
	// Instance names are the four-digit key, an underscore and the digit; the first two devices
	// take 0000_0 and 0001_1.
	EXPECT_EQ(FormatInstanceId(first), "0000_0");
	EXPECT_EQ(FormatInstanceId(second), "0001_1");
	EXPECT_EQ(Value(first, u"FriendlyName"), u"Kovan M71k Scanner");
	// The first device's name has no number, and the second's ends in "#2".
	EXPECT_EQ(Value(second, u"FriendlyName"), u"Kovan M71k Scanner #2");
	EXPECT_EQ(Value(second, u"SymbolicName"), Device("EMU0002"));
	EXPECT_EQ(Value(second, u"HAL_MODEL"), u"M71k");
	// The path's separators turn into backslashes and its letters into capitals; the "\\\\?\\"
	// prefix and the class GUID are dropped.
	EXPECT_EQ(Value(second, u"DeviceInstanceID"), u"USBEMU\\VID_2F71&PID_7100\\EMU0002");
	EXPECT_EQ(Value(second, u"HAL_CLSID"), std::u16string(halrpc::kInstanceClassIds[1]));
	EXPECT_EQ(Value(second, u"INPROC_CLSID"), std::u16string(halrpc::kInProcClassId));
	EXPECT_EQ(RegReadDword(Hive::LocalMachine, DeviceKeyPath("0001"), u"STI_ESC"), 0u);

	// The same device again, its path in other case: the same instance,
	// its name kept.
	std::u16string upper = Device("EMU0002");
	// Upper-cases ASCII letters only. Finding instance 0001_1 again shows that known paths are
	// matched without case.
	for (auto &c : upper)
		if (c >= u'a' && c <= u'z')
			c = char16_t(c - u'a' + u'A');
	ASSERT_EQ(ProvisionDevice(upper, again), ERROR_SUCCESS);
	EXPECT_EQ(FormatInstanceId(again), "0001_1");
	EXPECT_EQ(Value(again, u"FriendlyName"), u"Kovan M71k Scanner #2");
}

TEST(Provision, AFreedDigitIsReusedAndAllTenTakenIsRefused)
{
	InstanceId id;
	// Ten devices take every digit from 0 to 9.
	for (int n = 0; n < 10; ++n)
		ASSERT_EQ(ProvisionDevice(Device("EMU" + std::to_string(n)), id), ERROR_SUCCESS);
	EXPECT_EQ(ProvisionDevice(Device("EMU10"), id), ERROR_NO_MORE_ITEMS);
	// Deleting key 0003 frees both that key and digit 3, so the eleventh device gets 0003_3 as the
	// lowest free pair.
	ASSERT_EQ(RegistryKey::DeleteTree(Hive::LocalMachine, DeviceKeyPath("0003")), ERROR_SUCCESS);
	ASSERT_EQ(ProvisionDevice(Device("EMU10"), id), ERROR_SUCCESS);
	EXPECT_EQ(FormatInstanceId(id), "0003_3");
}

TEST(Provision, NotADevicePathIsRefusedWithoutWritingAnything)
{
	InstanceId id;
	// A path that is not in the expected device form is refused.
	EXPECT_EQ(ProvisionDevice(u"/dev/bus/usb/001/002", id), ERROR_INVALID_PARAMETER);
	// A serial containing a backslash is refused as well.
	EXPECT_EQ(ProvisionDevice(u"\\\\?\\usbemu#vid_2f71&pid_7100#a\\b#{6bdd1fc6-810f-11d0-bec7-08002be2092f}", id),
		  ERROR_INVALID_PARAMETER);
	RegistryKey key;
	// Key 0000 still does not exist, so both refusals come before any key is created.
	EXPECT_EQ(RegistryKey::Open(Hive::LocalMachine, DeviceKeyPath("0000"), key), ERROR_FILE_NOT_FOUND);
}

TEST(Register, WritesAndRemovesTheInstanceValuesOfAnExistingKeyOnly)
{
	InstanceId id;
	ASSERT_TRUE(ParseInstanceId("0004_3", id));
	// RegisterInstance writes into an existing device key only and does not create one.
	EXPECT_EQ(RegisterInstance(id), ERROR_FILE_NOT_FOUND);
	RegistryKey key;
	ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, DeviceKeyPath("0004"), key), ERROR_SUCCESS);
	ASSERT_EQ(key.SetString(u"SymbolicName", Device("X")), ERROR_SUCCESS);
	ASSERT_EQ(RegisterInstance(id), ERROR_SUCCESS);
	// The class id is chosen by the instance's digit: digit 3 takes kInstanceClassIds[3].
	EXPECT_EQ(Value(id, u"HAL_CLSID"), std::u16string(halrpc::kInstanceClassIds[3]));
	EXPECT_EQ(Value(id, u"CONFIG_UI"), u"M71kCfgUi.dll");
	ASSERT_EQ(UnregisterInstance(id), ERROR_SUCCESS);
	EXPECT_FALSE(Value(id, u"HAL_CLSID"));
	EXPECT_FALSE(Value(id, u"CONFIG_UI"));
	EXPECT_EQ(Value(id, u"SymbolicName"), Device("X")); // the device's own values stay
}

TEST(Register, InstanceNamesNeedFourDigitsAndADigit)
{
	InstanceId id;
	// An instance name needs exactly four digits, an underscore and exactly one digit; "0000_10"
	// and "00000_0" both fail.
	for (const char *bad : { "", "0000", "0000_", "0000_a", "000_0", "0000-0", "00000_0", "0000_10", "a000_0" })
		EXPECT_FALSE(ParseInstanceId(bad, id)) << bad;
	ASSERT_TRUE(ParseInstanceId("0012_9", id));
	EXPECT_EQ(id.deviceKey, "0012");
	EXPECT_EQ(id.digit, 9u);
}

} // namespace
} // namespace m71k::halsvc::test
