// The scanner's inquiry block and NVRAM record as the settings model sees
// them, and the process-wide copies the driver keeps of both.
//
// Both blocks are 167 bytes in host order (little-endian on every platform
// this stack runs on): the command layer converts them from the scanner's
// big-endian form before they reach this code. Device text fields are
// untrusted: DeviceText cuts them at their field size, stops at the first
// NUL and replaces anything not printable ASCII, so they can go into XML.
//
// The process-wide copies are guarded by one mutex; every function here may
// be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/platform/byte_order.h"
#include "lld/core/device_records.h"

namespace m71k::settings {

namespace inq = m71k::inquiry;

namespace nv = m71k::nvram;

// The NVRAM fields the settings model uses. Counters are unsigned 32-bit.
struct NvramFields {
	uint32_t padScanCount = 0;
	uint32_t adfSingleCount = 0;
	uint32_t adfDuplexCount = 0;
	uint32_t flatbedCount = 0;
	uint32_t rollerCount = 0;
	uint32_t multifeedCount = 0;
	uint32_t jamCount = 0;
	uint16_t bornYear = 0, bornMonth = 0, bornDay = 0;
	uint16_t firstScanYear = 0, firstScanMonth = 0, firstScanDay = 0;
	uint16_t powerSavingTime = 0;
	uint16_t powerOffTime = 0;
	uint16_t erpTime = 0;
	std::string serial; // printable, at most 24 characters
};

NvramFields DecodeNvram(const NvramRecord &nv);

// A device text field made safe for XML: at most size bytes, up to the
// first NUL, every byte outside printable ASCII replaced by '?'.
std::string DeviceText(const uint8_t *p, size_t size);

// The largest scan width the scanner reports, in 1/300 inch: the model's
// value when its open set one, else the feeder's, else 0 (unknown).
uint32_t InquiryMaxWidth300(const InquiryBlock &inq);

// Process-wide copies of the blocks (one per driver instance in a process).
namespace hwcache {
void Store(const InquiryBlock &inq, const NvramRecord &nv);
// false when nothing was stored yet; the outputs are then untouched.
bool Load(InquiryBlock &inq, NvramRecord &nv);
// ORs mask into one byte of the stored inquiry copy (no-op before Store).
void SetInquiryBits(size_t offset, uint8_t mask);
// Writes the three power time-outs (minutes) into the stored NVRAM copy.
void SetPowerTimeouts(uint16_t sleep, uint16_t off, uint16_t erp);
void SetInitialized(bool on);
bool IsInitialized();
// Forgets everything (tests, and the last close of the driver).
void Clear();
} // namespace hwcache

} // namespace m71k::settings
