// The driver's control codes as the service uses them: the one place the
// service includes the driver's code table from, plus the codes the HAL
// sends that this driver does not implement (it answers them 0x800A).
#pragma once

#include <cstdint>

#include "lld/entry/control_codes.h"

namespace m71k::halsvc {

namespace lldcc = m71k::lld;

inline constexpr uint32_t kLldStartCleaning = 0xA0000020;
inline constexpr uint32_t kLldGetCleaningStatus = 0xB800001F;
inline constexpr uint32_t kLldLcdSplash = 0x80000021;
inline constexpr uint32_t kLldSetLcdColors = 0x90000022;
inline constexpr uint32_t kLldPassThrough = 0xE0000024;
inline constexpr uint32_t kLldGetDfdInfo = 0xA0000028;

// Driver result codes the service acts on.
inline constexpr uint32_t kLldBusy = 0x8008;	      // the scanner is in use (lock, open)
inline constexpr uint32_t kLldOfferLargerBuffer = 77; // Read: no data, offer more room

// Values of the session-state notification the service itself sends.
inline constexpr uint32_t kSessionClosing = 0x8024; // the object is about to disconnect
inline constexpr uint32_t kSessionResumed = 0x4112; // after a resume, to the device thread's handle

} // namespace m71k::halsvc
