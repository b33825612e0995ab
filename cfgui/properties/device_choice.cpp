/*
 * Picks the scanner to show from the subkeys of the device class key. Each subkey is filtered by
 * the requested instance or device path, and the first one that names a service class identifier
 * fills the DeviceChoice; the instance's form is checked before the registry is opened.
 */
#include "cfgui/properties/device_choice.h"

#include <QString>
#include <vector>

#include "common/platform/registry.h"
#include "common/platform/utf.h"

namespace m71k::properties {

namespace {

constexpr char16_t kClassKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
constexpr char16_t kInProcClassId[] = u"{28E4B2E3-54E8-437B-BEB6-D5E6A9663FC7}";

bool SameText(const std::u16string &a, const std::u16string &b)
{
	return QString::fromStdU16String(a).compare(QString::fromStdU16String(b), Qt::CaseInsensitive) == 0;
}

// Fails when the subkey won't open or HAL_CLSID is missing or empty, and out may then be partly
// filled; an absent INPROC_CLSID falls back to kInProcClassId.
bool ReadKey(const RegistryKey &classKey, const std::u16string &name, DeviceChoice &out)
{
	RegistryKey key;
	if (classKey.OpenSubKey(name, key) != ERROR_SUCCESS ||
	    key.GetString(u"HAL_CLSID", out.serviceClassId) != ERROR_SUCCESS || out.serviceClassId.empty())
		return false;
	if (key.GetString(u"INPROC_CLSID", out.objectClassId) != ERROR_SUCCESS || out.objectClassId.empty())
		out.objectClassId = kInProcClassId;
	out.keyName = name;
	return true;
}

// "0003_1" passes; "0003-1", "003_1" and "0003_A" fail.
bool ValidInstance(const std::string &instance)
{
	if (instance.size() != 6 || instance[4] != '_')
		return false;
	for (size_t i = 0; i < 6; ++i)
		if (i != 4 && (instance[i] < '0' || instance[i] > '9'))
			return false;
	return true;
}

} // namespace

bool ChooseDevice(const std::string &instance, const std::string &device, DeviceChoice &out, std::string &error)
{
	if (!instance.empty() && !ValidInstance(instance)) {
		error = "--instance needs DDDD_N (four digits, '_', a digit 0-9)";
		return false;
	}
	RegistryKey classKey;
	std::vector<std::u16string> names;
	if (RegistryKey::Open(Hive::LocalMachine, kClassKey, classKey) != ERROR_SUCCESS ||
	    classKey.EnumSubKeys(names) != ERROR_SUCCESS) {
		error = "no scanner is installed (no still-image device key)";
		return false;
	}
	// Only the four digits before '_' select the key; the service digit is checked above but takes
	// no part in the match.
	const std::u16string wantKey = ToUtf16Lossy(instance.substr(0, 4));
	const std::u16string wantPath = ToUtf16Lossy(device);
	for (const std::u16string &name : names) {
		if (!instance.empty() && name != wantKey)
			continue;
		if (!device.empty()) {
			std::u16string symbolic;
			RegistryKey key;
			// A key without a SymbolicName is skipped; the path compares without regard to case.
			if (classKey.OpenSubKey(name, key) != ERROR_SUCCESS ||
			    key.GetString(u"SymbolicName", symbolic) != ERROR_SUCCESS || !SameText(symbolic, wantPath))
				continue;
		}
		// A matching key that names no service instance is passed over, and the search goes on.
		if (ReadKey(classKey, name, out))
			return true;
	}
	error = !instance.empty() ? "no device key " + instance.substr(0, 4) + " with a service instance"
		: !device.empty() ? "no installed scanner has the device path " + device
				  : "no installed scanner names a service instance";
	return false;
}

} // namespace m71k::properties
