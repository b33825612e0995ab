// The scanner's abilities, decoded once from its inquiry block (both in
// lld/core/device_records.h): the pipeline, the session and the settings
// ask the record by name instead of testing raw inquiry bits.
//
// The record is a plain value filled by DecodeAbilities, which reads each
// ability from the one byte and bit named below and nothing else. Any
// thread; no state.
#pragma once

#include <cstdint>
#include <span>

#include "common/platform/byte_order.h"
#include "lld/core/device_records.h"

namespace m71k::lld {

struct ScannerAbilities {
	// The legacy command set switches the lamp on before a job.
	bool lampControl = false;
	// The window set at the start of a job holds for its later sheets, so
	// a new sheet needs no new SetWindow.
	bool windowHoldsForJob = false;
	// The scanner reports button events (interrupt endpoint, button status).
	bool buttons = false;
	// The scanner takes a colour matrix (SendMatrix).
	bool colorMatrix = false;
	// The scanner takes truncation lengths (SendTruncLen) and may scan
	// beyond the page on purpose (overscan).
	bool truncationLength = false;
	// The scanner gives its background through the background raster read;
	// without it the driver scans one background line per side.
	bool backgroundRaster = false;
	// The scanner keeps an LCD string table the driver reads at open.
	bool lcdStrings = false;
	// The scanner sends each JPEG side as a complete file of its own; else
	// the driver frames the stream (header, restart and end markers).
	bool jpegFiles = false;
	// The power-off and low-power (ERP) time-outs can be set.
	bool powerOffTimeout = false;
	bool erpTimeout = false;
	// Any of the image-processing option bytes is set: the job sends them
	// (SendIP).
	bool imageProcessing = false;
	// The feeder's widest scan, in 1/300 inch (0: not reported).
	uint16_t adfMaxWidth = 0;
};

namespace detail {
struct AbilityBit {
	bool ScannerAbilities::*field;
	size_t byte;
	uint8_t mask; // all of its bits must be set
};

// The byte and bits of every flag in the record, each named once.
inline constexpr AbilityBit kAbilityBits[] = {
	{ &ScannerAbilities::lampControl, inquiry::kAbilityEx1, 0x80 },
	{ &ScannerAbilities::windowHoldsForJob, inquiry::kAbilityEx1, 0x02 },
	{ &ScannerAbilities::buttons, inquiry::kAbilityEx2, 0x04 },
	{ &ScannerAbilities::colorMatrix, inquiry::kAbilityEx3, 0x10 },
	{ &ScannerAbilities::truncationLength, inquiry::kAbilityEx5, 0x04 },
	{ &ScannerAbilities::backgroundRaster, inquiry::kAbilityEx6, 0x02 },
	{ &ScannerAbilities::powerOffTimeout, inquiry::kAbilityByte149, 0x05 },
	{ &ScannerAbilities::lcdStrings, inquiry::kAbilityByte164, 0x01 },
	{ &ScannerAbilities::jpegFiles, inquiry::kAbilityByte164, 0x02 },
	{ &ScannerAbilities::erpTimeout, inquiry::kAbilityByte164, 0x08 },
};
} // namespace detail

inline ScannerAbilities DecodeAbilities(std::span<const uint8_t, kInquirySize> inq)
{
	ScannerAbilities a;
	for (const auto &bit : detail::kAbilityBits)
		a.*bit.field = (inq[bit.byte] & bit.mask) == bit.mask;
	a.imageProcessing = bytes::LoadLe32(inq, inquiry::kExt32) != 0;
	a.adfMaxWidth = bytes::LoadLe16(inq, inquiry::kAdfMaxWidth);
	return a;
}

} // namespace m71k::lld
