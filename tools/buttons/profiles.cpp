/*
 * Keeps each scanner function's scan profile in the current user's registry hive and turns a
 * profile into m71k-scan's arguments. ApplySettings is the one validator: the command line's --set
 * text goes through it, and so does every profile ReadProfile loads, rebuilt as a settings string,
 * so source, mode, format, resolution and folder read from the hive carry only accepted values.
 * WriteProfile stores under the same F<n> name an EventProfiles entry whose ScanConfig points at a
 * ScanProfiles entry, and ReadProfile follows that link back. ProvisionedScanners reads the
 * machine-wide device class key for each scanner's friendly name and device path.
 */
#include "tools/buttons/profiles.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>

#include "common/platform/registry.h"
#include "common/platform/utf.h"
#include "halrpc/instances.h"
#include "halsvc/button_names.h"

namespace m71k::buttons {

namespace {

bool OneOf(const std::string &v, std::initializer_list<const char *> choices)
{
	// Exact, case-sensitive comparison: "PDF" does not match "pdf".
	return std::any_of(choices.begin(), choices.end(), [&](const char *c) { return v == c; });
}

std::string Upper(std::string s)
{
	for (auto &c : s)
		c = char(std::toupper(static_cast<unsigned char>(c)));
	return s;
}

std::u16string FunctionKey(uint32_t function)
{
	// FunctionKey(3) is u"F3", the subkey name under both EventProfiles and ScanProfiles.
	return u"F" + ToUtf16Lossy(std::to_string(function));
}

bool Exists(const std::string &path)
{
	struct stat st;
	// lstat, so a dangling symbolic link also counts as an existing name.
	return ::lstat(path.c_str(), &st) == 0;
}

std::string Home()
{
	const char *home = std::getenv("HOME");
	// An unset or empty HOME gives "/", so "~/Scans" becomes "//Scans", which is still absolute.
	return home && *home ? home : "/";
}

} // namespace

std::string DefaultName(const ScanProfile &p)
{
	// Any mode other than lineart or gray, empty included, is named Color; the format is
	// upper-cased, so gray and tiff give "Gray TIFF".
	std::string mode = p.mode == "lineart" ? "Lineart" : p.mode == "gray" ? "Gray" : "Color";
	return mode + " " + Upper(p.format);
}

bool ApplySettings(const std::string &text, ScanProfile &profile, std::string &error)
{
	// Edits a copy and assigns it only after every item passed, so a failing text leaves profile
	// untouched even when earlier items were valid.
	ScanProfile p = profile;
	size_t at = 0;
	// The "<=" reads the item after the last comma. "mode=gray,,format=png" (21 characters) gives
	// "mode=gray" (at becomes 10), an empty item that is skipped (at 11), and "format=png" (at 22,
	// which ends the loop).
	while (at <= text.size()) {
		const size_t end = std::min(text.find(',', at), text.size());
		const std::string item = text.substr(at, end - at);
		at = end + 1;
		if (item.empty())
			continue;
		const size_t eq = item.find('=');
		if (eq == std::string::npos)
			return error = "'" + item + "' is not key=value", false;
		// Only the first '=' splits, so "name=A=B" sets the name "A=B".
		const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
		if (key == "source" && OneOf(value, { "front", "back", "duplex" })) {
			p.source = value;
		} else if (key == "mode" && OneOf(value, { "color", "gray", "lineart" })) {
			p.mode = value;
		} else if (key == "format" && OneOf(value, { "pdf", "tiff", "png", "pnm", "jpeg" })) {
			p.format = value;
		} else if (key == "resolution") {
			char *endp = nullptr;
			const unsigned long dpi = std::strtoul(value.c_str(), &endp, 10);
			// Empty text, trailing characters ("300dpi") and values outside 50 to 1200 are
			// refused.
			if (value.empty() || *endp || dpi < 50 || dpi > 1200)
				return error = "resolution must be 50 to 1200 dots per inch", false;
			p.resolution = unsigned(dpi);
		} else if (key == "folder" && !value.empty()) {
			// "~/x" becomes $HOME/x and "~" alone $HOME; anything else must already start with
			// '/', so "Scans" or "~user/x" is refused.
			p.folder = value.rfind("~/", 0) == 0 ? Home() + value.substr(1) : value == "~" ? Home() : value;
			if (p.folder[0] != '/')
				return error = "folder must be an absolute path or start with ~/", false;
		} else if (key == "name" && !value.empty()) {
			// Bytes below 0x20 and DEL are refused; bytes from 0x80 up (UTF-8 text) pass, since
			// the comparison is on uint8_t.
			if (std::any_of(value.begin(), value.end(),
					[](char c) { return uint8_t(c) < 0x20 || c == 0x7F; }))
				return error = "name must not hold control characters", false;
			p.name = value;
		} else if (OneOf(key, { "source", "mode", "format", "folder", "name" })) {
			return error = "'" + value + "' is no value for " + key, false;
		} else {
			return error = "unknown setting '" + key + "' (source, mode, resolution, format, folder, name)",
			       false;
		}
	}
	profile = p;
	return true;
}

std::optional<ScanProfile> ReadProfile(const std::u16string &friendlyName, uint32_t function)
{
	RegistryKey event, scan;
	std::u16string config;
	// Any missing link (event key, its ScanConfig, or the scan key it names) gives nullopt, which
	// List skips and Set replaces with the defaults.
	if (RegistryKey::Open(Hive::CurrentUser, halsvc::EventProfilesKey(friendlyName) + u"\\" + FunctionKey(function),
			      event) != ERROR_SUCCESS ||
	    event.GetString(u"ScanConfig", config) != ERROR_SUCCESS ||
	    RegistryKey::Open(Hive::CurrentUser, halsvc::ScanProfilesKey(friendlyName) + u"\\" + config, scan) !=
		    ERROR_SUCCESS)
		return std::nullopt;
	ScanProfile p;
	// A string value missing from the key keeps ScanProfile's default.
	auto text = [&](std::u16string_view name, std::string &out) {
		std::u16string v;
		if (scan.GetString(name, v) == ERROR_SUCCESS)
			out = ToUtf8Lossy(v);
	};
	text(u"Name", p.name);
	text(u"Source", p.source);
	text(u"Mode", p.mode);
	text(u"Format", p.format);
	text(u"Folder", p.folder);
	uint32_t dpi = 0;
	if (scan.GetDword(u"Resolution", dpi) == ERROR_SUCCESS)
		p.resolution = dpi;
	// What the hive holds passes the same checks as the command line.
	ScanProfile checked;
	std::string error;
	// Rebuilt into a fresh profile: a stored mode "grey" or resolution 0 yields nullopt. An empty
	// folder is left out and stays empty. The name is not part of the text and is copied as
	// stored.
	const std::string settings = "source=" + p.source + ",mode=" + p.mode + ",format=" + p.format +
				     ",resolution=" + std::to_string(p.resolution) +
				     (p.folder.empty() ? "" : ",folder=" + p.folder);
	if (!ApplySettings(settings, checked, error))
		return std::nullopt;
	checked.name = p.name;
	return checked;
}

bool WriteProfile(const std::u16string &friendlyName, uint32_t function, const ScanProfile &p, std::string &error)
{
	const std::u16string key = FunctionKey(function);
	// A profile without a name is stored with DefaultName, so the display always has text to show.
	const std::u16string name = ToUtf16Lossy(p.name.empty() ? DefaultName(p) : p.name);
	// Both keys from one hive connection, so one transaction holds both.
	RegistryKey root, event, scan;
	// Each step runs only while rc is ERROR_SUCCESS, so the code reported is the first failing
	// call's.
	DWORD rc = RegistryKey::Create(Hive::CurrentUser, halsvc::KeystartDeviceKey(friendlyName), root);
	if (rc == ERROR_SUCCESS)
		rc = root.CreateSubKey(u"EventProfiles\\" + key, event);
	if (rc == ERROR_SUCCESS)
		rc = root.CreateSubKey(u"ScanProfiles\\" + key, scan);
	if (rc == ERROR_SUCCESS)
		rc = event.BeginTransaction();
	// ScanConfig is the function's own key, so the link ReadProfile follows for function n leads
	// to ScanProfiles\F<n>.
	for (const auto &[value, text] : { std::pair { u"Name", name }, { u"ScanConfig", key } })
		if (rc == ERROR_SUCCESS)
			rc = event.SetString(value, text);
	for (const auto &[value, text] : { std::pair { u"Name", name },
					   { u"Source", ToUtf16Lossy(p.source) },
					   { u"Mode", ToUtf16Lossy(p.mode) },
					   { u"Format", ToUtf16Lossy(p.format) },
					   { u"Folder", ToUtf16Lossy(p.folder) } })
		if (rc == ERROR_SUCCESS)
			rc = scan.SetString(value, text);
	if (rc == ERROR_SUCCESS)
		rc = scan.SetDword(u"Resolution", p.resolution);
	// Commits only if every write succeeded; otherwise the transaction is rolled back when the
	// event key was opened.
	if (rc == ERROR_SUCCESS)
		rc = event.Commit();
	else if (event.IsOpen())
		event.Rollback();
	if (rc != ERROR_SUCCESS)
		error = "cannot write the profile to your registry (error " + std::to_string(rc) + ")";
	return rc == ERROR_SUCCESS;
}

std::vector<Scanner> ProvisionedScanners()
{
	std::vector<Scanner> out;
	RegistryKey classKey;
	std::vector<std::u16string> names;
	if (RegistryKey::Open(Hive::LocalMachine, halrpc::kDeviceClassKey, classKey) != ERROR_SUCCESS ||
	    classKey.EnumSubKeys(names) != ERROR_SUCCESS)
		return out;
	// A subkey that does not open, or lacks a non-empty FriendlyName or SymbolicName, is skipped;
	// if the class key cannot be opened or enumerated, the list is empty.
	for (const auto &n : names) {
		RegistryKey key;
		Scanner s;
		std::u16string path;
		if (classKey.OpenSubKey(n, key) == ERROR_SUCCESS &&
		    key.GetString(u"FriendlyName", s.friendlyName) == ERROR_SUCCESS && !s.friendlyName.empty() &&
		    key.GetString(u"SymbolicName", path) == ERROR_SUCCESS && !path.empty()) {
			s.devicePath = ToUtf8Lossy(path);
			out.push_back(std::move(s));
		}
	}
	return out;
}

std::vector<std::string> ScanArguments(const ScanProfile &p, const std::string &devicePath, const std::string &stamp,
				       std::string &output)
{
	const std::string folder = p.folder.empty() ? Home() + "/Scans" : p.folder;
	// An empty folder means $HOME/Scans; jpeg files get the extension .jpg while --format stays
	// jpeg.
	const std::string ext = p.format == "jpeg" ? "jpg" : p.format;
	// A name no earlier scan took (the scan refuses to overwrite anyway);
	// per-page formats derive "<stem>-001-front.<ext>" and so on from it.
	auto taken = [&](const std::string &stem) {
		return Exists(stem + "." + ext) || Exists(stem + "-001-front." + ext) ||
		       Exists(stem + "-001-back." + ext);
	};
	std::string stem = folder + "/scan-" + stamp;
	// With stamp "20260101-120000" the first stem is folder/scan-20260101-120000; while it is
	// taken, -2, -3 and so on are appended until none of the three checked names exists.
	for (int n = 2; taken(stem); ++n)
		stem = folder + "/scan-" + stamp + "-" + std::to_string(n);
	output = stem + "." + ext;
	return { "--device", devicePath, "--source",	 p.source,
		 "--mode",   p.mode,	 "--resolution", std::to_string(p.resolution),
		 "--format", p.format,	 "--output",	 output };
}

} // namespace m71k::buttons
