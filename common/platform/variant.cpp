/*
 * Frees and allocates what a LynVariant owns: BSTRs through SysFreeString, byte arrays through
 * free, matching the calloc below.
 */
#include "common/platform/variant.h"

#include <cstdlib>

namespace m71k {

void VariantClear(LynVariant &v)
{
	if (v.vt == VT_BSTR)
		SysFreeString(v.bstrVal);
	else if (v.vt == (VT_ARRAY | VT_UI1))
		std::free(v.parray);
	v = LynVariant();
}

bool VariantMakeByteArray(LynVariant &v, uint32_t count)
{
	VariantClear(v);
	// Allocates the header, count bytes and one extra byte, all zeroed. On failure, v stays
	// VT_EMPTY from the clear above.
	auto *a = static_cast<LynByteArray *>(std::calloc(1, offsetof(LynByteArray, data) + count + 1));
	if (!a)
		return false;
	a->count = count;
	v.vt = VT_ARRAY | VT_UI1;
	v.parray = a;
	return true;
}

} // namespace m71k
