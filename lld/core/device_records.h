// The sizes, types and field offsets of the two records every layer of the
// driver passes around: the inquiry block (the scanner's identification and
// abilities) and the NVRAM record (counters and power time-outs), both in
// host order. The code that builds them from the scanner's replies is in
// lld/velant/velant_blocks.h; the abilities the scan pipeline tests are
// decoded from the inquiry block in lld/core/abilities.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace m71k {

inline constexpr size_t kInquirySize = 167;
using InquiryBlock = std::array<uint8_t, kInquirySize>;

// Offsets of the inquiry fields the rest of the driver reads.
namespace inquiry {
inline constexpr size_t kDeviceType = 0;
inline constexpr size_t kAdditionalLength = 4;
inline constexpr size_t kVendor = 8;
inline constexpr size_t kProduct = 16;
inline constexpr size_t kRevision = 32; // 4 bytes of text
inline constexpr size_t kRevisionSize = 4;
inline constexpr size_t kOpticalResolution = 37;
inline constexpr size_t kMaximumResolution = 38;
inline constexpr size_t kExtendedAbility = 39;
inline constexpr size_t kMaxGrayXRes = 40;
inline constexpr size_t kMaxGrayYRes = 42;
inline constexpr size_t kMaxColorXRes = 44;
inline constexpr size_t kMaxColorYRes = 46;
inline constexpr size_t kAbilityEx1 = 50;
inline constexpr size_t kAbilityEx2 = 51;
inline constexpr size_t kAbilityEx3 = 52;
inline constexpr size_t kColorPixelBound = 54;
inline constexpr size_t kScannerType = 62;
inline constexpr size_t kHalftoneNum = 63;
inline constexpr size_t kErrorDiffusionNum = 64;
inline constexpr size_t kHalftoneIndex = 65;
inline constexpr size_t kTransparencyMaxWidth = 77;
inline constexpr size_t kTransparencyMaxLength = 79;
inline constexpr size_t kFlatbedMaxWidth = 81;
inline constexpr size_t kFlatbedMaxLength = 83;
inline constexpr size_t kAdfMaxWidth = 85;
inline constexpr size_t kAdfMaxLength = 87;
inline constexpr size_t kOpticalResEx = 89;
inline constexpr size_t kButtonNumber = 92;
inline constexpr size_t kAbilityEx4 = 93;
inline constexpr size_t kAbilityEx5 = 94;
inline constexpr size_t kAbilityEx6 = 95;
inline constexpr size_t kAbilityEx7 = 128;
inline constexpr size_t kYCbCrCapability = 129;
inline constexpr size_t kAdfHardMaxLengthHigh = 130;
inline constexpr size_t kAdfHardMaxLength = 131;
inline constexpr size_t kAbilityEx8 = 133;
inline constexpr size_t kAbilityByte149 = 149;
inline constexpr size_t kExt32 = 160; // 4 bytes: the image-processing options
inline constexpr size_t kAbilityByte164 = 164;
// 16-bit, 1/300 inch: the model's widest scan, which the driver writes
// into its cached block at open.
inline constexpr size_t kModelMaxWidth = 165;
} // namespace inquiry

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
