// The window record: the per-image-source scan parameters that the settings
// model builds from the current settings and the scan pipeline turns into
// the scanner's window block.
//
// 147 bytes, all fields zero unless set; multi-byte fields little-endian;
// positions in 1/1200 inch. The pipeline and the metadata generator address
// fields by byte offset, so the offsets below are a fixed layout, not an
// implementation detail. A plain value type; no locking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace m71k::settings {

constexpr size_t kWindowRecordSize = 147;

// Byte offsets of the window record's fields.
namespace wr {
constexpr size_t kXResolution = 2; // 2 bytes, dpi
constexpr size_t kYResolution = 4; // 2 bytes, dpi
constexpr size_t kLeft = 6;	   // 4 bytes, 1/1200 inch
constexpr size_t kTop = 10;	   // 4 bytes
constexpr size_t kWidth = 14;	   // 4 bytes
constexpr size_t kLength = 18;	   // 4 bytes
constexpr size_t kBrightness = 22; // applied through the gamma tables: 0
constexpr size_t kThreshold = 23;  // 1-255
constexpr size_t kContrast = 24;   // applied through the gamma tables: 0
constexpr size_t kImageMode = 25;  // 0 line art, 1 halftone/diffusion, 2 gray, 5 colour
constexpr size_t kBitsPerSample = 26;
constexpr size_t kHalftonePattern = 27; // 2 bytes
constexpr size_t kInvert = 29;		// 3, + 0x80 inverted line art
constexpr size_t kCompression = 32;	// 0 none, 2 JPEG, 3 JPEG with length detection
constexpr size_t kJpegSubsampling = 33;
constexpr size_t kLengthDetection = 36;
constexpr size_t kPaperOptions = 39; // 0x20 long-document mode, 0x08 paperweight
constexpr size_t kFilter = 42;	     // bit 7 feeder source
constexpr size_t kHighlight = 43;
constexpr size_t kShadow = 44;
constexpr size_t kBytesPerLine = 45;  // low 16 bits
constexpr size_t kNumberOfLines = 47; // low 16 bits
constexpr size_t kFragile = 49;	      // 0x40 fragile paper
constexpr size_t kExposureRed = 51;   // 2 bytes each
constexpr size_t kExposureGreen = 53;
constexpr size_t kExposureBlue = 55;
constexpr size_t kSourceFlags = 57;
constexpr size_t kBytesPerLineHigh = 59;  // bits 16-23
constexpr size_t kNumberOfLinesHigh = 60; // bits 16-23
constexpr size_t kOperatingMode = 62;	  // 0 continuous, 1 single
constexpr size_t kDoubleFeedFlags = 63;
constexpr size_t kDoubleFeedSensitivity = 64;
constexpr size_t kJpegQuality = 65;
constexpr size_t kBlurMask = 78;
constexpr size_t kSharpenMask = 79;
constexpr size_t kBackgroundRemoval = 80;
constexpr size_t kBlankPageThreshold = 81;
constexpr size_t kTextEnhancement = 85;
constexpr size_t kAutoRotation = 86;
constexpr size_t kCropDeskew = 87; // 0 none, 1 crop, 2 deskew, 3 both
constexpr size_t kRotation = 96;   // 0-3 for 0/90/180/270 degrees
constexpr size_t kBlur = 109;
constexpr size_t kPaperFlags = 139;	 // 4 bytes
constexpr size_t kPageLengthLines = 143; // 4 bytes
} // namespace wr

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
