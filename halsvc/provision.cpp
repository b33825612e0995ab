/*
 * Keeps the device class key in the machine registry hive in step with attached scanners and with
 * the socket links clients dial. Each device subkey has a four-digit name and holds SymbolicName
 * (the device path), FriendlyName and HAL_CLSID, from which InstanceOfClassId gives the instance
 * digit. ListDevices reads them all, so FindInstance and ProvisionDevice can search by path.
 * ProvisionDevice chooses the key name and digit inside one transaction on the class key and
 * writes the class ids through WriteClassIds, which RegisterInstance reuses and UnregisterInstance
 * undoes. The socket helpers keep one link per digit pointing at an instance's socket, swapped in
 * by rename.
 */
#include "halsvc/provision.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/platform/paths.h"
#include "common/platform/registry.h"
#include "common/platform/usb/device_path.h"
#include "common/platform/utf.h"
#include "halrpc/instances.h"

namespace m71k::halsvc {

namespace {

// The component names the class key carries for the model's other
// programs; nothing on this platform loads them by these names, but the
// panel and tools read the key as a whole.
struct StringValue {
	std::u16string_view name, value;
};
// WriteClassIds writes this list and UnregisterInstance deletes the same list, so the two stay in
// step through this one table.
constexpr StringValue kComponentValues[] = {
	{ u"CONFIG_UI", u"M71kCfgUi.dll" }, { u"WIA_DRIVER", u"M71kWIAT.DLL" },
	{ u"WIA_UI", u"M71kWUI.DLL" },	    { u"FIRMWARE_UPDATER", u"LYNFWUpdQT57.exe" },
	{ u"COLOR_QA", u"ColorQA.xml" },    { u"IMAGE_PROCESSING", u"OEM1" },
};

// Case folding covers ASCII letters only; every other character must match exactly. Sizes are
// compared first, so std::equal never reads past b.
bool EqualNoCase(std::u16string_view a, std::u16string_view b)
{
	auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
	return a.size() == b.size() &&
	       std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

// Exactly four ASCII digits, such as "0007"; any other subkey of the class key is ignored.
bool IsDeviceKeyName(std::u16string_view name)
{
	return name.size() == 4 &&
	       std::all_of(name.begin(), name.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

// What the device path reads as in the platform's device-instance form.
std::u16string DeviceInstanceId(const usb::DevicePath &p)
{
	// For vendor 0x1A2B and product 0x3C on USB, the text is "USB\VID_1A2B&PID_003C\", followed by
	// the path's instance string. Any other bus gets the "USBEMU" prefix.
	char text[64];
	std::snprintf(text, sizeof text, "%s\\VID_%04X&PID_%04X\\", p.bus == usb::Bus::Usb ? "USB" : "USBEMU",
		      p.vendorId, p.productId);
	return ToUtf16Lossy(text) + ToUtf16Lossy(p.instance);
}

// One device subkey as read by ListDevices. Strings that are missing stay empty; digit stays -1
// without HAL_CLSID and otherwise is whatever InstanceOfClassId returns.
struct Provisioned {
	std::u16string keyName;
	std::u16string symbolicName, friendlyName;
	int digit = -1;
};

// A subkey that is not a device key name, or that fails to open, is skipped. The read results of
// the string values are not checked.
std::vector<Provisioned> ListDevices(RegistryKey &classKey)
{
	std::vector<Provisioned> out;
	std::vector<std::u16string> names;
	classKey.EnumSubKeys(names);
	for (const auto &name : names) {
		RegistryKey key;
		if (!IsDeviceKeyName(name) || classKey.OpenSubKey(name, key) != ERROR_SUCCESS)
			continue;
		Provisioned d;
		d.keyName = name;
		key.GetString(u"SymbolicName", d.symbolicName);
		key.GetString(u"FriendlyName", d.friendlyName);
		std::u16string clsid;
		if (key.GetString(u"HAL_CLSID", clsid) == ERROR_SUCCESS)
			d.digit = halrpc::InstanceOfClassId(clsid);
		out.push_back(std::move(d));
	}
	return out;
}

// The first device whose SymbolicName equals the path, ignoring ASCII case; null when none does.
const Provisioned *FindDevice(const std::vector<Provisioned> &devices, std::u16string_view devicePath)
{
	for (const auto &d : devices)
		if (EqualNoCase(d.symbolicName, devicePath))
			return &d;
	return nullptr;
}

// Writes in a fixed order and stops at the first failure, returning its code; later values are
// then left unwritten. digit indexes kInstanceClassIds directly, so it must be below
// kInstanceCount.
DWORD WriteClassIds(RegistryKey &key, uint32_t digit)
{
	DWORD rc = key.SetString(u"HAL_CLSID", halrpc::kInstanceClassIds[digit]);
	if (rc == ERROR_SUCCESS)
		rc = key.SetString(u"INPROC_CLSID", halrpc::kInProcClassId);
	for (const auto &v : kComponentValues)
		if (rc == ERROR_SUCCESS)
			rc = key.SetString(v.name, v.value);
	if (rc == ERROR_SUCCESS)
		rc = key.SetDword(u"STI_ESC", 0);
	if (rc == ERROR_SUCCESS)
		rc = key.SetString(u"DRIVERPATH", ToUtf16Lossy(halrpc::kDriverFileName));
	return rc;
}

} // namespace

// The class key path, a backslash, then the subkey name, for example "...\0003".
std::u16string DeviceKeyPath(const std::string &deviceKey)
{
	return std::u16string(halrpc::kDeviceClassKey) + u"\\" + ToUtf16Lossy(deviceKey);
}

// Opens the class key without creating it, so a hive without it returns the open error. A device
// found by path whose key gives no digit (-1) counts as not found.
DWORD FindInstance(const std::u16string &devicePath, InstanceId &out)
{
	RegistryKey classKey;
	if (const DWORD rc = RegistryKey::Open(Hive::LocalMachine, halrpc::kDeviceClassKey, classKey);
	    rc != ERROR_SUCCESS)
		return rc;
	const auto devices = ListDevices(classKey);
	const Provisioned *d = FindDevice(devices, devicePath);
	if (!d || d->digit < 0)
		return ERROR_FILE_NOT_FOUND;
	out.deviceKey = ToUtf8Lossy(d->keyName);
	out.digit = uint32_t(d->digit);
	return ERROR_SUCCESS;
}

// For key "0003" and digit 2 the path is the runtime folder plus "/hal-0003_2.sock".
std::string InstanceSocketPath(const InstanceId &id)
{
	return paths::RuntimeDir() + "/hal-" + FormatInstanceId(id) + ".sock";
}

namespace {

std::string LinkTarget(const InstanceId &id)
{
	// Relative, so the link resolves inside its own folder wherever that folder is.
	return "hal-" + FormatInstanceId(id) + ".sock"; // relative: the link's own folder
}

// The link's current target; nullopt when the path is absent, "" when it
// is something other than a symbolic link.
std::optional<std::string> ReadLink(const std::string &path)
{
	struct stat st;
	if (::lstat(path.c_str(), &st) != 0)
		return std::nullopt;
	if (!S_ISLNK(st.st_mode))
		return std::string();
	char buf[256];
	const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
	return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

} // namespace

// The cases: something that is not a link stays, and ERROR_ALREADY_EXISTS is returned; a link
// already pointing here succeeds with no change; an absent link or one pointing elsewhere is
// replaced. A stale ".new" from an earlier attempt is removed first, because symlink fails when
// its path exists.
DWORD LinkInstanceSocket(const InstanceId &id)
{
	const std::string link = halrpc::SocketPath(id.digit);
	const auto current = ReadLink(link);
	if (current && current->empty())
		return ERROR_ALREADY_EXISTS;
	if (current == LinkTarget(id))
		return ERROR_SUCCESS;
	// Made aside and renamed over: a client never meets a missing link.
	const std::string temp = link + ".new";
	::unlink(temp.c_str());
	if (::symlink(LinkTarget(id).c_str(), temp.c_str()) != 0 || ::rename(temp.c_str(), link.c_str()) != 0) {
		// errno is read before unlink, which may change it. Permission errors map to
		// ERROR_ACCESS_DENIED, and every other error to ERROR_PATH_NOT_FOUND.
		const DWORD rc = errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
		::unlink(temp.c_str());
		return rc;
	}
	return ERROR_SUCCESS;
}

// Removes the link only while it points at this instance's socket, so a link already taken over by
// another instance of the same digit stays. Succeeds whether or not anything was removed.
DWORD UnlinkInstanceSocket(const InstanceId &id)
{
	const std::string link = halrpc::SocketPath(id.digit);
	if (ReadLink(link) == LinkTarget(id))
		::unlink(link.c_str());
	return ERROR_SUCCESS;
}

std::string FormatInstanceId(const InstanceId &id)
{
	// Key "0003" with digit 2 gives "0003_2".
	return id.deviceKey + "_" + std::to_string(id.digit);
}

namespace {

// The instance's class key, in a transaction.
DWORD OpenForChange(const InstanceId &id, RegistryKey &key)
{
	const DWORD rc = RegistryKey::Open(Hive::LocalMachine, DeviceKeyPath(id.deviceKey), key);
	return rc == ERROR_SUCCESS ? key.BeginTransaction() : rc;
}

} // namespace

// Any write failure rolls the transaction back, so a half-written set of class ids is never
// committed.
DWORD RegisterInstance(const InstanceId &id)
{
	RegistryKey key;
	if (const DWORD rc = OpenForChange(id, key); rc != ERROR_SUCCESS)
		return rc;
	const DWORD rc = WriteClassIds(key, id.digit);
	if (rc != ERROR_SUCCESS) {
		key.Rollback();
		return rc;
	}
	return key.Commit();
}

// DeleteValue results are ignored, so a value that is already gone does not stop the others; only
// the commit's result is returned.
DWORD UnregisterInstance(const InstanceId &id)
{
	RegistryKey key;
	if (const DWORD rc = OpenForChange(id, key); rc != ERROR_SUCCESS)
		return rc;
	for (std::u16string_view name : { u"HAL_CLSID", u"INPROC_CLSID", u"STI_ESC", u"DRIVERPATH" })
		key.DeleteValue(name);
	for (const auto &v : kComponentValues)
		key.DeleteValue(v.name);
	return key.Commit();
}

// Steps in order: parse the path, create or open the class key, begin the transaction, list the
// devices, then reuse the device's key or choose a new one. Nothing is committed until every value
// is written.
DWORD ProvisionDevice(const std::u16string &devicePath, InstanceId &out)
{
	const auto parsed = usb::ParseDevicePath(devicePath);
	if (!parsed)
		return ERROR_INVALID_PARAMETER;
	RegistryKey classKey;
	if (const DWORD rc = RegistryKey::Create(Hive::LocalMachine, halrpc::kDeviceClassKey, classKey);
	    rc != ERROR_SUCCESS)
		return rc;
	// One transaction: two devices provisioned at once cannot take the
	// same key or digit.
	if (const DWORD rc = classKey.BeginTransaction(); rc != ERROR_SUCCESS)
		return rc;
	const std::vector<Provisioned> devices = ListDevices(classKey);

	const Provisioned *existing = FindDevice(devices, devicePath);
	// A device already provisioned keeps its key name and, if it is in range, its digit.
	std::u16string keyName = existing ? existing->keyName : u"";
	int digit = existing ? existing->digit : -1;
	auto taken = [&](auto pred) { return std::any_of(devices.begin(), devices.end(), pred); };
	if (keyName.empty()) {
		// Takes the lowest name not used by any key, comparing without ASCII case. With 0000 and
		// 0001 taken, 0002 is chosen; if all 10000 are taken, keyName stays empty.
		for (int n = 0; n <= 9999 && keyName.empty(); ++n) {
			char name[16];
			std::snprintf(name, sizeof name, "%04d", n);
			const std::u16string candidate = ToUtf16Lossy(name);
			if (!taken([&](const Provisioned &d) { return EqualNoCase(d.keyName, candidate); }))
				keyName = candidate;
		}
	}
	// A missing or out-of-range digit is replaced by the lowest one no other key holds; the
	// device's own key is excluded from the check. With 0 and 1 held by other keys, 2 is chosen.
	if (digit < 0 || digit >= int(halrpc::kInstanceCount))
		for (int n = 0; n < int(halrpc::kInstanceCount) && digit < 0; ++n)
			if (!taken([&](const Provisioned &d) { return d.digit == n && d.keyName != keyName; }))
				digit = n;
	// No free name or digit: the transaction is rolled back and nothing is changed.
	if (keyName.empty() || digit < 0) {
		classKey.Rollback();
		return ERROR_NO_MORE_ITEMS;
	}

	RegistryKey key;
	// CreateSubKey also opens an existing key. A FriendlyName already there is read into friendly
	// and written back unchanged, so a device keeps its name when provisioned again.
	DWORD rc = classKey.CreateSubKey(keyName, key);
	std::u16string friendly;
	if (rc == ERROR_SUCCESS && key.GetString(u"FriendlyName", friendly) != ERROR_SUCCESS) {
		// The first free name: the model's own, then "#2", "#3", ...
		friendly = std::u16string(kFriendlyNameBase);
		// Exact comparison, unlike key names. If the base name and "#2" are both taken, the loop
		// ends at "#3".
		for (int n = 2; taken([&](const Provisioned &d) { return d.friendlyName == friendly; }); ++n)
			friendly = std::u16string(kFriendlyNameBase) + u" #" + ToUtf16Lossy(std::to_string(n));
	}
	if (rc == ERROR_SUCCESS)
		rc = key.SetString(u"SymbolicName", devicePath);
	if (rc == ERROR_SUCCESS)
		rc = key.SetString(u"FriendlyName", friendly);
	if (rc == ERROR_SUCCESS)
		rc = key.SetString(u"HAL_MODEL", halrpc::kModelName);
	if (rc == ERROR_SUCCESS)
		rc = key.SetString(u"DeviceInstanceID", DeviceInstanceId(*parsed));
	if (rc == ERROR_SUCCESS)
		rc = WriteClassIds(key, uint32_t(digit));
	// Any failed write rolls back the whole transaction. out is filled only after the commit
	// succeeds.
	if (rc != ERROR_SUCCESS) {
		classKey.Rollback();
		return rc;
	}
	if (rc = classKey.Commit(); rc != ERROR_SUCCESS)
		return rc;
	out.deviceKey = ToUtf8Lossy(keyName);
	out.digit = uint32_t(digit);
	return ERROR_SUCCESS;
}

} // namespace m71k::halsvc
