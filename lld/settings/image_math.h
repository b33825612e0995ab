// Gamma-table and colour-matrix texts, the tone curve the driver bakes into
// its gamma tables, and the JPEG quality mapping. Pure functions on caller
// buffers; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace m71k::settings {

constexpr size_t kGammaEntries = 256;
constexpr size_t kMatrixCoefficients = 9;

using GammaTable = std::array<uint8_t, kGammaEntries>;
using ColorMatrix = std::array<uint16_t, kMatrixCoefficients>;

enum class ParseStatus {
	Ok,
	NoBuffer,    // no output buffer given
	WrongLength, // not exactly the expected number of tokens
	BadValue,    // a token that is not a hexadecimal number in range
};

// 256 hexadecimal tokens ("0x1F" or "1F", at most two digits) separated by
// blanks, tabs, CR or LF. Out is written only on success.
ParseStatus ParseGamma(std::u16string_view text, uint8_t *pbyData);
// Nine hexadecimal tokens of at most three digits (12 bits), row by row.
ParseStatus ParseMatrix(std::u16string_view text, uint16_t *pwData);

// Brightness, contrast (1-255, 128 neutral), gamma (> 0, 1.0 neutral) and
// black and white clipping levels for one channel.
struct ToneCurve {
	int brightness = 128;
	int contrast = 128;
	double gamma = 1.0;
	int blackLevel = 0;
	int whiteLevel = 255;
	bool operator==(const ToneCurve &) const = default;
};

// The tone curve applied to one table entry.
uint8_t ApplyToneCurve(uint8_t v, const ToneCurve &curve);
// The curve value of every entry value, for applying one curve to several
// tables: table[i] = values[table[i]].
GammaTable ToneCurveValues(const ToneCurve &curve);

// Compression ratio 0-100 to JPEG quality, linear in two halves around 50
// and clamped to [qMin, qMax].
int JpegQualityFromRatio(int ratio, int qMin, int qMax);

} // namespace m71k::settings
