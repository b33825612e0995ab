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

namespace m71k::lld {

inline constexpr uint32_t kLldOk = 0;
inline constexpr uint32_t kLldPaperJam = 2;
inline constexpr uint32_t kLldAdfCable = 75;
inline constexpr uint32_t kLldCannotConnect = 0x8000;
inline constexpr uint32_t kLldTimeout = 0x8001;
inline constexpr uint32_t kLldInternal = 0x8002;
inline constexpr uint32_t kLldBadHandle = 0x8003;
inline constexpr uint32_t kLldBadXml = 0x8004;
inline constexpr uint32_t kLldBadParameter = 0x8005;
inline constexpr uint32_t kLldBadXmlValue = 0x8006;
inline constexpr uint32_t kLldWrongSequence = 0x8007;
inline constexpr uint32_t kLldInUse = 0x8008;
inline constexpr uint32_t kLldNoMemory = 0x8009;
inline constexpr uint32_t kLldNotImplemented = 0x800A;
inline constexpr uint32_t kLldLampWarming = 0x800B;
inline constexpr uint32_t kLldAdjusted = 0x800C;

// Scanner error codes the session code tests for.
inline constexpr uint32_t kScannerErrCoverOpen = 4;
inline constexpr uint32_t kScannerErrNoPaper = 7;
inline constexpr uint32_t kScannerErrCanceled = 31;
inline constexpr uint32_t kScannerErrLocked = 50;

// The driver's own text for code, or nullopt when the code is not one of
// the driver's (then the scanner-error table decides).
std::optional<std::u16string_view> DriverResultText(uint32_t code);

// "<Result><ErrorCode>" code "</ErrorCode><Description>" text
// "</Description></Result>", concatenated as is (the text is not escaped:
// callers and the HAL rely on this exact form, and every text is ours).
std::u16string BuildResultDocument(uint32_t code, std::u16string_view text);

} // namespace m71k::lld
