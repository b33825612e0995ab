// The driver's result codes, their fixed texts and the <Result> document.
//
// One table holds every code the driver itself defines with its text; keep
// the constants and the table in result_codes.cpp side by side. Codes not
// in the table are scanner error codes whose texts the command layer owns.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lld/core/result_codes.h"

namespace m71k::lld {

// Scanner error codes the session code tests for.
inline constexpr uint32_t kScannerErrCoverOpen = kScanErrAdfCoverOpen;
inline constexpr uint32_t kScannerErrNoPaper = kScanErrNoDocuments;
inline constexpr uint32_t kScannerErrCanceled = kScanErrCanceled;
inline constexpr uint32_t kScannerErrLocked = kScanErrLocked;

// The driver's own text for code, or nullopt when the code is not one of
// the driver's (then the scanner-error table decides).
std::optional<std::u16string_view> DriverResultText(uint32_t code);

// "<Result><ErrorCode>" code "</ErrorCode><Description>" text
// "</Description></Result>", concatenated as is (the text is not escaped:
// callers and the HAL rely on this exact form, and every text is ours).
std::u16string BuildResultDocument(uint32_t code, std::u16string_view text);

} // namespace m71k::lld
