// The sizes and types of the two records every layer of the driver passes
// around: the inquiry block (the scanner's identification and abilities)
// and the NVRAM record (counters and power time-outs), both in host order.
// Their field offsets live with the code that decodes them
// (lld/velant/velant_blocks.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace m71k {

inline constexpr size_t kInquirySize = 167;
using InquiryBlock = std::array<uint8_t, kInquirySize>;

inline constexpr size_t kNvramSize = 167;
using NvramRecord = std::array<uint8_t, kNvramSize>;

// NVRAM record fields: counters 32-bit, dates and time-outs 16-bit.
namespace nvram {
inline constexpr size_t kPadScanCount = 0;
inline constexpr size_t kAdfSimplexCount = 4;
inline constexpr size_t kAdfDuplexCount = 8;
inline constexpr size_t kFlatbedCount = 12;
inline constexpr size_t kBornMonth = 28;
inline constexpr size_t kBornDay = 30;
inline constexpr size_t kBornYear = 32;
inline constexpr size_t kFirstScanMonth = 34;
inline constexpr size_t kFirstScanDay = 36;
inline constexpr size_t kFirstScanYear = 38;
inline constexpr size_t kSerial = 46;
inline constexpr size_t kSerialSize = 24;
inline constexpr size_t kPowerSavingTime = 70; // minutes to sleep
inline constexpr size_t kRollerCount = 73;
inline constexpr size_t kMultifeedCount = 77;
inline constexpr size_t kJamCount = 81;
inline constexpr size_t kIdentify = 86;
inline constexpr size_t kFormalName = 102;
inline constexpr size_t kPowerOffTime = 122; // minutes to power off
inline constexpr size_t kErpTime = 148;	     // minutes to the low-power state
} // namespace nvram

} // namespace m71k
