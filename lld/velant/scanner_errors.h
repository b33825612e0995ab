// Scanner error codes, their texts, and the translation of sense data and
// of USB system errors into them.
//
// The codes themselves are in lld/core/result_codes.h. Every code (listed or
// not) is valid; an unlisted one has the text "Unknown Error Code". The
// functions here are pure and thread-safe.
#pragma once

#include <cstdint>

#include "common/platform/errors.h"
#include "lld/core/result_codes.h"
#include "lld/velant/sense_record.h"

namespace m71k {

// The code a sense record stands for: the sense key gives a base code, a
// listed ASC/ASCQ pair overrides it, an unlisted pair never does.
int32_t MapSenseToError(const SenseRecord &sense);

// The code a failed transfer stands for, from the device's system error and
// whether its handle was still open. This is the pure half of the
// transport's InterfaceToScannerError.
int32_t MapSystemErrorToScannerError(DWORD systemError, bool handleOpen);

// English text of a code; "Unknown Error Code" for codes without an entry.
// The returned strings are static.
const char16_t *GetScannerErrorText(int32_t code);
const char *GetScannerErrorTextUtf8(int32_t code);

} // namespace m71k
