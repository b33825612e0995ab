/*
 * Finds the instance digit of a class id text by comparing it with the shared table without regard
 * to ASCII letter case, and builds an instance's socket path under the runtime directory.
 */
#include "halrpc/instances.h"

#include "common/platform/paths.h"

namespace m71k::halrpc {

namespace {

char16_t Upper(char16_t c)
{
	// Folds only ASCII a to z; every other unit compares exactly.
	return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

bool SameClassId(std::u16string_view a, std::u16string_view b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); ++i)
		if (Upper(a[i]) != Upper(b[i]))
			return false;
	return true;
}

} // namespace

int InstanceOfClassId(std::u16string_view clsid)
{
	for (uint32_t i = 0; i < kInstanceCount; ++i)
		if (SameClassId(clsid, kInstanceClassIds[i]))
			return static_cast<int>(i);
	return -1;
}

std::string SocketPath(uint32_t digit)
{
	return paths::RuntimeDir() + "/hal-" + std::to_string(digit) + ".sock";
}

} // namespace m71k::halrpc
