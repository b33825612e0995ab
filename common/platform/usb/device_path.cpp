/*
 * Converts between scanner device paths, their parts and the names derived from them. Parsing
 * walks the UTF-16 path left to right with small helpers that shrink a string view only on
 * success, and both parsers accept an instance only after IsValidInstance. Formatting and the name
 * builders use Hex4, so ids always come out as four lower-case digits.
 */
#include "common/platform/usb/device_path.h"

#include <cstdio>

namespace m71k::usb {

namespace {

constexpr std::u16string_view kPrefix = u"\\\\?\\";

char16_t Lower(char16_t c)
{
	return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c;
}

bool IsAlnum(char16_t c)
{
	return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// Case-insensitive: does text start with the lower-case word?
bool ConsumeWord(std::u16string_view &text, std::u16string_view word)
{
	if (text.size() < word.size())
		return false;
	// word must already be lower case, since only text is lowered; on a mismatch text is left
	// unchanged.
	for (size_t i = 0; i < word.size(); ++i)
		if (Lower(text[i]) != word[i])
			return false;
	text.remove_prefix(word.size());
	return true;
}

// Exactly four hexadecimal digits.
bool ConsumeHex4(std::u16string_view &text, uint16_t &value)
{
	if (text.size() < 4)
		return false;
	uint32_t v = 0;
	// Example: "2F71" gives 0x2f71; a non-hex character anywhere among the four leaves both text
	// and value untouched.
	for (size_t i = 0; i < 4; ++i) {
		const char16_t c = Lower(text[i]);
		uint32_t d;
		if (c >= u'0' && c <= u'9')
			d = c - u'0';
		else if (c >= u'a' && c <= u'f')
			d = c - u'a' + 10;
		else
			return false;
		v = v << 4 | d;
	}
	value = uint16_t(v);
	text.remove_prefix(4);
	return true;
}

std::string Hex4(uint16_t v)
{
	char buf[8];
	// %04x pads to four lower-case digits: 0x71 becomes "0071".
	std::snprintf(buf, sizeof(buf), "%04x", v);
	return buf;
}

} // namespace

bool IsValidInstance(std::string_view instance)
{
	if (instance.empty() || instance.size() > kMaxInstanceLength)
		return false;
	// Dots only inside a port chain, never as a whole "." or ".." name part.
	if (instance.front() == '.' || instance.back() == '.')
		return false;
	// Each byte goes through unsigned char, so bytes above 0x7F stay large and fail IsAlnum.
	for (char c : instance)
		if (!IsAlnum(char16_t(static_cast<unsigned char>(c))) && c != '.' && c != '_')
			return false;
	return true;
}

std::optional<DevicePath> ParseDevicePath(std::u16string_view path)
{
	DevicePath out;
	if (!ConsumeWord(path, kPrefix))
		return std::nullopt;
	if (ConsumeWord(path, u"usbemu#"))
		out.bus = Bus::Emulator;
	else if (ConsumeWord(path, u"usb#"))
		out.bus = Bus::Usb;
	else
		return std::nullopt;
	if (!ConsumeWord(path, u"vid_") || !ConsumeHex4(path, out.vendorId) || !ConsumeWord(path, u"&pid_") ||
	    !ConsumeHex4(path, out.productId) || !ConsumeWord(path, u"#"))
		return std::nullopt;
	const size_t hash = path.find(u'#');
	if (hash == std::u16string_view::npos)
		return std::nullopt;
	for (char16_t c : path.substr(0, hash)) {
		// Code units above ASCII are refused before narrowing to char, so no cut-down value
		// reaches the instance.
		if (c > 0x7F)
			return std::nullopt;
		out.instance.push_back(char(c));
	}
	path.remove_prefix(hash + 1);
	// The size test together with ConsumeWord requires the class GUID to be the whole remainder,
	// so any trailing text fails.
	if (!IsValidInstance(out.instance) || path.size() != kStillImageClassGuid.size() ||
	    !ConsumeWord(path, kStillImageClassGuid))
		return std::nullopt;
	return out;
}

std::u16string FormatDevicePath(const DevicePath &path)
{
	std::string s = "\\\\?\\";
	s += path.bus == Bus::Emulator ? "usbemu" : "usb";
	s += "#vid_" + Hex4(path.vendorId) + "&pid_" + Hex4(path.productId) + "#" + path.instance + "#";
	std::u16string out(s.begin(), s.end());
	out += kStillImageClassGuid;
	return out;
}

std::string InstanceFromSerial(std::string_view serial)
{
	std::string out;
	// Example: serial "AB-12 x" gives "AB12x"; kept characters beyond kMaxInstanceLength are
	// dropped.
	for (char c : serial)
		if (IsAlnum(char16_t(static_cast<unsigned char>(c))) && out.size() < kMaxInstanceLength)
			out.push_back(c);
	return out;
}

std::string InstanceFromPort(uint8_t bus, std::string_view portChain)
{
	// Example: bus 1 and chain "2.4" give "P1_2.4"; an empty chain gives "P1_".
	std::string out = "P" + std::to_string(bus) + "_";
	for (char c : portChain)
		if ((c >= '0' && c <= '9') || c == '.')
			out.push_back(c);
	return out.substr(0, kMaxInstanceLength);
}

std::string EmulatorSocketName(uint16_t vendorId, uint16_t productId, std::string_view instance)
{
	return Hex4(vendorId) + "-" + Hex4(productId) + "-" + std::string(instance) + ".sock";
}

std::string EmulatorControlName(uint16_t vendorId, uint16_t productId, std::string_view instance)
{
	return Hex4(vendorId) + "-" + Hex4(productId) + "-" + std::string(instance) + ".ctl";
}

std::optional<DevicePath> ParseEmulatorSocketName(std::string_view fileName)
{
	constexpr std::string_view kSuffix = ".sock";
	// The shortest accepted name has 16 characters: two four-digit ids, two dashes, a
	// one-character instance and ".sock"; the dashes must sit at positions 4 and 9.
	if (fileName.size() < 11 + kSuffix.size() || fileName.substr(fileName.size() - kSuffix.size()) != kSuffix ||
	    fileName[4] != '-' || fileName[9] != '-')
		return std::nullopt;
	auto hex = [](std::string_view t, uint16_t &v) {
		std::u16string u(t.begin(), t.end());
		std::u16string_view view(u);
		// Only lower case, as EmulatorSocketName writes it.
		for (char c : t)
			if (c >= 'A' && c <= 'F')
				return false;
		return ConsumeHex4(view, v);
	};
	DevicePath out;
	out.bus = Bus::Emulator;
	if (!hex(fileName.substr(0, 4), out.vendorId) || !hex(fileName.substr(5, 4), out.productId))
		return std::nullopt;
	// The instance is everything between the second dash and the suffix.
	out.instance = std::string(fileName.substr(10, fileName.size() - 10 - kSuffix.size()));
	if (!IsValidInstance(out.instance))
		return std::nullopt;
	return out;
}

std::optional<std::u16string> PresenceEventName(std::u16string_view path)
{
	// Upper-casing makes the search for "VID_" and the class suffix case-insensitive; the instance
	// also comes out upper case in the name.
	std::u16string upper(path);
	for (char16_t &c : upper)
		if (c >= u'a' && c <= u'z')
			c = char16_t(c - u'a' + u'A');
	const size_t vid = upper.find(u"VID_");
	const size_t guid = upper.find(u"#{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}");
	// A suffix in front of the vendor fragment names no instance.
	if (vid == std::u16string::npos || guid == std::u16string::npos || guid < vid)
		return std::nullopt;
	std::u16string middle = upper.substr(vid, guid - vid);
	for (char16_t &c : middle)
		if (c == u'&')
			c = u'_';
	return u"Global\\LYN_" + middle + u"_ON";
}

} // namespace m71k::usb
