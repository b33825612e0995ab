// The driver library's two exports, as callers bind them by name from
// libM71kLld.so (dlsym "Control" and "Read").
//
// Strings are Bstr (common/platform/bstr.h): inputs are borrowed for the
// call, every string the library returns belongs to the caller, who frees
// it with SysFreeString. Handles are opaque; never dereference them. Both
// functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/platform/bstr.h"

extern "C" {

// 1 when the operation's result is 0, else 0; 0x800A at once for the
// refused hardware-reset code 0x8000000F.
typedef int64_t (*M71kLldControlFn)(void *pvDevHandle, uint32_t dwControlCode, m71k::BSTR strIn, m71k::BSTR *pstrOut,
				    void *pIn, size_t stSizeIn, void *pOut, size_t *pstActualSizeOut,
				    m71k::BSTR *pstrResult);
// 1 on success, 0 on failure.
typedef int64_t (*M71kLldReadFn)(void *pvDevHandle, uint8_t *pbyBufferOut, size_t *pstActualSizeOut,
				 m71k::BSTR *pstrMetaOut, uint32_t *pdwBoundary);
}
