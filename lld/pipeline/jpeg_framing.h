// JPEG framing for scanners that send only entropy-coded data, and the
// quantization tables the driver sends to the scanner.
//
// A driver-framed image is: the header built here (SOI, JFIF, optional
// Exif with the maker and model texts, DQT, optional DRI, SOF0, DHT, SOS),
// then the scanner's entropy-coded segments, each transfer that stops at a
// restart point followed by the next RSTn marker, and finally EOI. The
// header is computed first so that a caller can check that it fits before
// anything is written. Pure functions on caller-owned buffers; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace m71k::pipeline {

using QuantTable = std::array<uint8_t, 64>;

// The standard tables (natural order) scaled for a scale percentage:
// entry := (scale * entry + 50) / 100, at least 1, at most 255.
QuantTable ScaledLuminanceTable(uint32_t scale);
QuantTable ScaledChrominanceTable(uint32_t scale);

// Scale for a JPEG quality 1..100 (0 is taken as 1): 200 - 2Q above 49,
// else 5000 / Q.
uint32_t QualityToScale(uint32_t quality);

struct JpegHeaderParams {
	uint16_t xResolution = 200;
	uint16_t yResolution = 200;
	uint32_t width = 0;  // pixels
	uint32_t height = 0; // lines
	bool color = false;
	// Chroma layout for colour, as the compression argument gives it:
	// 1 = 4:4:4, 2 = 4:2:2, 3 = 4:2:0; anything else is taken as 4:4:4.
	// The scanner encodes with the same layout for the same argument.
	uint8_t subsampling = 1;
	bool restartInterval = false; // DRI 65535 (both sides in one stream)
	std::string maker;	      // empty maker and model: no Exif segment
	std::string model;
	QuantTable luminance {};
	QuantTable chrominance {};
};

// Bytes BuildJpegHeader writes for these parameters.
size_t JpegHeaderSize(const JpegHeaderParams &p);
// Writes the header into out; 0 (nothing written) when it does not fit
// or the image size cannot be expressed in a baseline frame.
size_t BuildJpegHeader(const JpegHeaderParams &p, uint8_t *out, size_t capacity);

// The MCU size in lines of a frame (8, or 16 for 4:2:0 colour).
uint32_t McuLines(const JpegHeaderParams &p);

// Restart marker n (0-7): FF D0+n.
inline std::array<uint8_t, 2> RestartMarker(uint32_t n)
{
	return { 0xFF, static_cast<uint8_t>(0xD0 + (n & 7)) };
}
inline constexpr std::array<uint8_t, 2> kEndOfImage { 0xFF, 0xD9 };

// The maker and model texts of the Exif segment for a friendly name: the
// model is the name cut before the first " #" (non-ASCII characters become
// '?'); the maker is "Kovan" when the model contains it, else "Orvendale".
void MakerAndModel(std::u16string_view friendlyName, std::string &maker, std::string &model);

// Rewrites the Make (271) and Model (272) ASCII entries of the Exif segment
// at the start of a complete JPEG file held in data[0, size) of a buffer of
// `capacity` bytes: the new texts are added at the end of the segment, the
// rest of the file moves back by their size, and the entries' counts and
// offsets and the segment length are updated. Every field read from the
// file is bounded by the segment. Returns the new size; `size` unchanged
// (nothing written) when there is no well-formed Exif segment with those
// entries or the result would not fit.
size_t PatchExifMakerModel(uint8_t *data, size_t size, size_t capacity, std::string_view maker, std::string_view model);

// The bytes PatchExifMakerModel adds for these texts.
size_t ExifPatchGrowth(std::string_view maker, std::string_view model);

} // namespace m71k::pipeline
