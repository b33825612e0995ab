// 24-byte VARIANT with Windows' type numbers and the value field at byte 8.
//
// Some driver control codes take the raw bytes of the VARIANT a HAL client
// passed (for example a 16-bit tray height read at byte 8), so the layout
// is fixed and checked at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/platform/bstr.h"

namespace m71k {

using VARTYPE = uint16_t;

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I2 = 2;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_I1 = 16;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_UI2 = 18;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_I8 = 20;
inline constexpr VARTYPE VT_UI8 = 21;
inline constexpr VARTYPE VT_INT = 22;
inline constexpr VARTYPE VT_UINT = 23;
inline constexpr VARTYPE VT_ARRAY = 0x2000;

// A one-dimensional byte array (VT_ARRAY|VT_UI1), malloc-backed like BSTRs.
struct LynByteArray {
	uint32_t count;
	uint8_t data[1];
};

struct LynVariant {
	VARTYPE vt = VT_EMPTY;
	uint16_t reserved1 = 0;
	uint16_t reserved2 = 0;
	uint16_t reserved3 = 0;
	union {
		int8_t cVal;
		uint8_t bVal;
		int16_t iVal;
		uint16_t uiVal;
		int32_t lVal;
		uint32_t ulVal;
		int64_t llVal;
		uint64_t ullVal;
		int16_t boolVal;
		BSTR bstrVal;
		LynByteArray *parray;
		void *byref;
	};
	uint64_t pad = 0;

	LynVariant() : ullVal(0) {}

	static LynVariant UI4(uint32_t v)
	{
		LynVariant r;
		r.vt = VT_UI4;
		r.ulVal = v;
		return r;
	}
	static LynVariant I4(int32_t v)
	{
		LynVariant r;
		r.vt = VT_I4;
		r.lVal = v;
		return r;
	}
};

static_assert(sizeof(LynVariant) == 24, "VARIANT is 24 bytes");
static_assert(offsetof(LynVariant, ulVal) == 8, "VARIANT value field is at byte 8");

// Frees what the variant owns (string or array) and makes it VT_EMPTY.
void VariantClear(LynVariant &v);
// A new VT_ARRAY|VT_UI1 of count zeroed bytes; false when out of memory.
bool VariantMakeByteArray(LynVariant &v, uint32_t count);

} // namespace m71k
