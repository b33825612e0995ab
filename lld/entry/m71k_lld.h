// The driver library's two exports, as callers bind them by name from
// libM71kLld.so (dlsym "Control" and "Read").
//
// Strings are Bstr (common/platform/bstr.h), and who owns them is fixed:
// - Input strings (strIn) are borrowed for the call; the library never
//   keeps, changes or frees them.
// - Out-strings (*pstrOut, *pstrResult, *pstrMetaOut) are set to null on
//   entry, before anything else happens, whatever the call's outcome. The
//   library only ever writes a new string of its own into them; it never
//   reads, keeps or frees what the caller left there. So an out-variable
//   may hold garbage or a string the caller already freed; and a string
//   the caller still owns must be kept in another variable, or it leaks.
// - Every non-null out-string after the call belongs to the caller, who
//   frees it with SysFreeString (each Read block's metadata too).
//
// Handles are opaque; never dereference them. Both functions may be called
// from any thread. Neither lets an exception out: a failure the library
// did not foresee answers 0 with result 0x8002 (0x8009 when memory ran
// out).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/platform/bstr.h"

extern "C" {

// 1 when the operation's result is 0, else 0. Device-bound calls (and a
// failed open) describe their result in *pstrResult; the hardware-reset
// code 0x8000000F is not supported (result 0x800A).
typedef int64_t (*M71kLldControlFn)(void *pvDevHandle, uint32_t dwControlCode, m71k::BSTR strIn, m71k::BSTR *pstrOut,
				    void *pIn, size_t stSizeIn, void *pOut, size_t *pstActualSizeOut,
				    m71k::BSTR *pstrResult);
// 1 on success, 0 on failure; *pstrMetaOut holds the block's metadata on
// success and the result document on a failure that reached the scanner.
typedef int64_t (*M71kLldReadFn)(void *pvDevHandle, uint8_t *pbyBufferOut, size_t *pstActualSizeOut,
				 m71k::BSTR *pstrMetaOut, uint32_t *pdwBoundary);
}
