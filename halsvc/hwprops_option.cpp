/*
 * Validates and writes one configuration-panel option into the TWAIN section of HWProps.ini.
 * Section and key names are matched case-insensitively against the on/off keys and DriversProfile.
 * WriteHwPropsOption checks that all three texts are present, then the caller's level and the
 * name, then the value's form, and only then opens the file, so a refused request never touches
 * it.
 */
#include "halsvc/hwprops_option.h"

#include <algorithm>
#include <array>

#include "common/platform/ini.h"
#include "common/platform/paths.h"

namespace m71k::halsvc {

namespace {

constexpr std::u16string_view kSection = u"TWAIN";
constexpr std::u16string_view kProfileKey = u"DriversProfile";
constexpr size_t kMaxProfileName = 255;

// The on/off options of the Device settings, HW IP and Driver settings pages.
constexpr std::array<std::u16string_view, 20> kSwitchKeys = {
	u"MaintenanceWarning",
	u"HWIP_CropDeskew",
	u"HWIP_Moire",
	u"HWIP_Rotate",
	u"HWIP_BPD",
	u"HWIP_BDR",
	u"HWIP_Filter",
	u"EMULATE_WIA_1_0",
	u"DEFAULT_WIA_UI",
	u"TWAIN_AutoXfer",
	u"TWAIN_AutoClose",
	u"TWAIN_ForceUILess",
	u"TWAIN_ProfileOverrides",
	u"TWAIN_EndUserCompression",
	u"TWAIN_RememberCompression",
	u"TWAIN_FailOpenNotPresent",
	u"TWAIN_Topmost",
	u"DriversSettingsLock",
	u"TWAIN_Seq_Unsupport",
	u"TWAIN_SuppressEnableDSFailure",
};

bool SameName(std::u16string_view a, std::u16string_view b)
{
	// Folds only ASCII A-Z, so "hwip_moire" matches "HWIP_Moire" but letters outside ASCII must
	// match exactly.
	auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
	return a.size() == b.size() &&
	       std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

bool IsSwitchKey(std::u16string_view key)
{
	return std::any_of(kSwitchKeys.begin(), kSwitchKeys.end(), [&](auto k) { return SameName(k, key); });
}

// A preset name is a file name of the user's preset folder (or one of the
// two markers "_" and "@Last@used@"): no folder part, nothing the file
// format cannot carry.
bool IsProfileName(std::u16string_view value)
{
	// The 255 limit counts UTF-16 units, not bytes; "." and ".." are refused because they name
	// folders, not preset files.
	if (value.empty() || value.size() > kMaxProfileName || value == u"." || value == u"..")
		return false;
	return std::none_of(value.begin(), value.end(),
			    [](char16_t c) { return c < 0x20 || c == 0x7F || c == u'/' || c == u'\\'; });
}

} // namespace

std::string HwPropsPath()
{
	return paths::ConfigDir() + "/HWProps.ini";
}

bool IsPanelOption(std::u16string_view section, std::u16string_view key)
{
	return SameName(section, kSection) && (IsSwitchKey(key) || SameName(key, kProfileKey));
}

HRESULT WriteHwPropsOption(AccessLevel level, const halrpc::SetOptionRequest &request, const std::string &path)
{
	if (!request.section || !request.key || !request.value)
		return E_INVALIDARG;
	// Access is checked before the value, so a non-administrator gets E_ACCESSDENIED even when the
	// value is also malformed.
	if (level != AccessLevel::Administrator || !IsPanelOption(*request.section, *request.key))
		return E_ACCESSDENIED;
	const std::u16string &value = *request.value;
	// On/off keys take exactly "0" or "1" ("00" or " 1" fail); DriversProfile takes any name
	// IsProfileName accepts.
	const bool valid = IsSwitchKey(*request.key) ? (value == u"0" || value == u"1") : IsProfileName(value);
	if (!valid)
		return E_INVALIDARG;
	IniFile ini(path);
	return ini.SetString(kSection, *request.key, value) ? S_OK : E_FAIL;
}

} // namespace m71k::halsvc
