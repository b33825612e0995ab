/*
 * Builds the names of objects shared with other processes from a device path or a friendly name.
 * The scanner semaphore uses only the path's instance part. The old-driver object and the button
 * token use the path cut down to its ASCII letters and digits. The transaction event uses the
 * friendly name.
 */
#include "lld/session/named_objects.h"

#include "common/platform/utf.h"
#include "lld/session/model.h"

namespace m71k::lld {

std::u16string SerialPartOfPath(std::u16string_view path)
{
	const size_t pid = path.find(u"pid_");
	if (pid == std::u16string_view::npos)
		return {};
	std::u16string_view rest = path.substr(pid);
	const size_t hash = rest.find(u'#');
	if (hash == std::u16string_view::npos)
		return {};
	rest = rest.substr(hash + 1);
	// With no closing "#", find returns npos and the whole rest is kept: "x&pid_5678#AB12" gives
	// "AB12".
	return std::u16string(rest.substr(0, rest.find(u'#')));
}

std::string LettersAndDigits(std::u16string_view path)
{
	std::string out;
	for (char16_t c : path)
		if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'))
			out.push_back(static_cast<char>(c));
	return out;
}

std::string ScannerSemaphoreName(std::u16string_view path)
{
	return std::string(kNamePrefix) + ToUtf8Lossy(SerialPartOfPath(path));
}

std::string TransactionEventName(std::u16string_view friendlyName)
{
	std::u16string name(friendlyName);
	const size_t hash = name.find(u'#');
	// Only the first "#" is removed; any later ones stay in the name.
	if (hash != std::u16string::npos)
		name.erase(hash, 1);
	return std::string(kNamePrefix) + "WakeupTransaction" + ToUtf8Lossy(name);
}

std::string OldDriverObjectName(std::u16string_view path)
{
	return std::string(kOldDriverPrefix) + LettersAndDigits(path);
}

std::string ButtonThreadTokenName(std::u16string_view path)
{
	return "Global\\" + LettersAndDigits(path) + "_ButtonThreadEvent";
}

} // namespace m71k::lld
