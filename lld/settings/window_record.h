// The window record as the settings model fills it: its field values and a
// plain value type over its bytes (the layout is lld/core/window_layout.h).
// No locking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "lld/core/window_layout.h"

namespace m71k::settings {

namespace wr = m71k::wr;

// Source flags (wr::kSourceFlags).
constexpr uint8_t kSourceContinuous = 0x80;
constexpr uint8_t kSourceDfdActionNone = 0x40;
constexpr uint8_t kSourceDuplex = 0x10;
constexpr uint8_t kSourceBackOnly = 0x08;
// Double-feed flags (wr::kDoubleFeedFlags).
constexpr uint8_t kDfdUltrasonicOn = 0x10;
constexpr uint8_t kDfdStopAndContinue = 0x08;
// Paper flags (wr::kPaperFlags).
constexpr uint32_t kPaperLongLength = 0x01;
constexpr uint32_t kPaperCarrierSheet = 0x10;
constexpr uint32_t kPaperCatchOnExit = 0x20;
constexpr uint32_t kPaperStopAfterLength = 0x40;
constexpr uint32_t kPaperNoRewind = 0x80;

// Image modes (wr::kImageMode).
constexpr uint8_t kModeLineArt = 0;
constexpr uint8_t kModeHalftone = 1;
constexpr uint8_t kModeGray = 2;
constexpr uint8_t kModeColor = 5;

struct WindowRecord {
	std::array<uint8_t, kWindowRecordSize> bytes {};

	uint8_t U8(size_t off) const { return bytes[off]; }
	void SetU8(size_t off, uint8_t v) { bytes[off] = v; }
	uint16_t U16(size_t off) const { return static_cast<uint16_t>(bytes[off] | bytes[off + 1] << 8); }
	void SetU16(size_t off, uint16_t v)
	{
		bytes[off] = static_cast<uint8_t>(v);
		bytes[off + 1] = static_cast<uint8_t>(v >> 8);
	}
	uint32_t U32(size_t off) const
	{
		return static_cast<uint32_t>(bytes[off]) | static_cast<uint32_t>(bytes[off + 1]) << 8 |
		       static_cast<uint32_t>(bytes[off + 2]) << 16 | static_cast<uint32_t>(bytes[off + 3]) << 24;
	}
	void SetU32(size_t off, uint32_t v)
	{
		for (int i = 0; i < 4; i++)
			bytes[off + i] = static_cast<uint8_t>(v >> (8 * i));
	}

	// The 24-bit values split between a 16-bit field and a high byte.
	uint32_t BytesPerLine() const { return U16(wr::kBytesPerLine) | U8(wr::kBytesPerLineHigh) << 16; }
	void SetBytesPerLine(uint32_t v)
	{
		SetU16(wr::kBytesPerLine, static_cast<uint16_t>(v));
		SetU8(wr::kBytesPerLineHigh, static_cast<uint8_t>(v >> 16));
	}
	uint32_t NumberOfLines() const { return U16(wr::kNumberOfLines) | U8(wr::kNumberOfLinesHigh) << 16; }
	void SetNumberOfLines(uint32_t v)
	{
		SetU16(wr::kNumberOfLines, static_cast<uint16_t>(v));
		SetU8(wr::kNumberOfLinesHigh, static_cast<uint8_t>(v >> 16));
	}

	void Clear() { bytes.fill(0); }
	bool operator==(const WindowRecord &) const = default;
};

} // namespace m71k::settings
