// The window record: the per-image-source scan parameters that the settings
// model builds from the current settings, the command layer turns into the
// scanner's window block and the pipeline and metadata read back.
//
// 147 bytes, all fields zero unless set; multi-byte fields little-endian;
// positions in 1/1200 inch. Every layer addresses fields by these byte
// offsets, so they are a fixed layout, not an implementation detail.
#pragma once

#include <cstddef>

namespace m71k {

inline constexpr size_t kWindowRecordSize = 147;

// Byte offsets of the fields.
namespace wr {
inline constexpr size_t kXResolution = 2; // 2 bytes, dpi
inline constexpr size_t kYResolution = 4; // 2 bytes, dpi
inline constexpr size_t kLeft = 6;	  // 4 bytes, 1/1200 inch
inline constexpr size_t kTop = 10;	  // 4 bytes
inline constexpr size_t kWidth = 14;	  // 4 bytes
inline constexpr size_t kLength = 18;	  // 4 bytes
inline constexpr size_t kBrightness = 22; // applied through the gamma tables: 0
inline constexpr size_t kThreshold = 23;  // 1-255
inline constexpr size_t kContrast = 24;	  // applied through the gamma tables: 0
inline constexpr size_t kImageMode = 25;  // 0 line art, 1 halftone/diffusion, 2 gray, 5 colour
inline constexpr size_t kBitsPerSample = 26;
inline constexpr size_t kHalftonePattern = 27; // 2 bytes
inline constexpr size_t kInvert = 29;	       // 3, + 0x80 inverted line art
inline constexpr size_t kCompression = 32;     // 0 none, 2 JPEG, 3 JPEG with length detection
inline constexpr size_t kJpegSubsampling = 33;
inline constexpr size_t kLengthDetection = 36;
inline constexpr size_t kPaperOptions = 39; // 0x20 long-document mode, 0x08 paperweight
inline constexpr size_t kFilter = 42;	    // bit 7 feeder source
inline constexpr size_t kHighlight = 43;
inline constexpr size_t kShadow = 44;
inline constexpr size_t kBytesPerLine = 45;  // low 16 bits
inline constexpr size_t kNumberOfLines = 47; // low 16 bits
inline constexpr size_t kFragile = 49;	     // 0x40 fragile paper
inline constexpr size_t kExposureRed = 51;   // 2 bytes each
inline constexpr size_t kExposureGreen = 53;
inline constexpr size_t kExposureBlue = 55;
inline constexpr size_t kSourceFlags = 57;
inline constexpr size_t kBytesPerLineHigh = 59;	 // bits 16-23
inline constexpr size_t kNumberOfLinesHigh = 60; // bits 16-23
inline constexpr size_t kOperatingMode = 62;	 // 0 continuous, 1 single
inline constexpr size_t kDoubleFeedFlags = 63;
inline constexpr size_t kDoubleFeedSensitivity = 64;
inline constexpr size_t kJpegQuality = 65;
inline constexpr size_t kBlurMask = 78;
inline constexpr size_t kSharpenMask = 79;
inline constexpr size_t kBackgroundRemoval = 80;
inline constexpr size_t kBlankPageThreshold = 81;
inline constexpr size_t kTextEnhancement = 85;
inline constexpr size_t kAutoRotation = 86;
inline constexpr size_t kCropDeskew = 87; // 0 none, 1 crop, 2 deskew, 3 both
inline constexpr size_t kRotation = 96;	  // 0-3 for 0/90/180/270 degrees
inline constexpr size_t kBlur = 109;
inline constexpr size_t kPaperFlags = 139;	// 4 bytes
inline constexpr size_t kPageLengthLines = 143; // 4 bytes
} // namespace wr

} // namespace m71k
