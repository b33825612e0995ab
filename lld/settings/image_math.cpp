#include "lld/settings/image_math.h"

#include <algorithm>
#include <cmath>

namespace m71k::settings {

namespace {

bool IsSeparator(char16_t c)
{
	return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

int HexDigit(char16_t c)
{
	if (c >= u'0' && c <= u'9')
		return c - u'0';
	if (c >= u'a' && c <= u'f')
		return c - u'a' + 10;
	if (c >= u'A' && c <= u'F')
		return c - u'A' + 10;
	return -1;
}

// Splits text into tokens and parses each as hexadecimal with at most
// maxDigits digits. Counts every token so that a wrong count is reported
// as such even when one of the tokens is also malformed.
template <typename T> ParseStatus ParseHexTokens(std::u16string_view text, size_t expected, int maxDigits, T *out)
{
	if (!out)
		return ParseStatus::NoBuffer;
	std::array<T, 256> values {};
	size_t count = 0;
	bool bad = false;
	size_t i = 0;
	while (i < text.size()) {
		while (i < text.size() && IsSeparator(text[i]))
			i++;
		if (i == text.size())
			break;
		size_t start = i;
		while (i < text.size() && !IsSeparator(text[i]))
			i++;
		std::u16string_view tok = text.substr(start, i - start);
		if (tok.size() > 2 && tok[0] == u'0' && (tok[1] == u'x' || tok[1] == u'X'))
			tok.remove_prefix(2);
		unsigned v = 0;
		if (tok.empty() || tok.size() > static_cast<size_t>(maxDigits)) {
			bad = true;
		} else {
			for (char16_t c : tok) {
				int d = HexDigit(c);
				if (d < 0) {
					bad = true;
					break;
				}
				v = v * 16 + static_cast<unsigned>(d);
			}
		}
		if (count < values.size())
			values[count] = static_cast<T>(v);
		count++;
	}
	if (count != expected)
		return ParseStatus::WrongLength;
	if (bad)
		return ParseStatus::BadValue;
	std::copy_n(values.begin(), expected, out);
	return ParseStatus::Ok;
}

} // namespace

ParseStatus ParseGamma(std::u16string_view text, uint8_t *pbyData)
{
	return ParseHexTokens(text, kGammaEntries, 2, pbyData);
}

ParseStatus ParseMatrix(std::u16string_view text, uint16_t *pwData)
{
	return ParseHexTokens(text, kMatrixCoefficients, 3, pwData);
}

uint8_t ApplyToneCurve(uint8_t v, const ToneCurve &curve)
{
	double e = v / 255.0;
	const double d = (curve.brightness - 128) / 128.0;
	if (d < 0)
		e = e * (1 + d);
	else
		e = e + (1 - e) * d;

	double p = (curve.contrast - 128) / 128.0;
	const double t = std::max(0.0, e <= 0.5 ? e : 1 - e);
	if (p < 0)
		p = p + 1;
	else if (p >= 1)
		p = 127;
	else
		p = 1 / (1 - p);
	const double h = std::pow(2 * t, p);
	double u = e <= 0.5 ? h / 2 : 1 - h / 2;
	u = std::clamp(u, 0.0, 1.0);

	// A zero or negative gamma would divide by zero; the document's range
	// starts at 0.5, so anything smaller only comes from a broken document.
	const double g = curve.gamma > 0.01 ? curve.gamma : 0.01;
	// The small epsilon keeps the neutral curve exact: 255 * (128 / 255)
	// must truncate to 128, not to 127.999... -> 127.
	double f = 255.0 * std::pow(u, 1 / g) + 1e-7;
	int r = static_cast<int>(std::clamp(f, 0.0, 255.0));
	if (r < curve.blackLevel)
		r = 0;
	if (r > curve.whiteLevel)
		r = 255;
	return static_cast<uint8_t>(r);
}

GammaTable ToneCurveValues(const ToneCurve &curve)
{
	GammaTable values;
	for (size_t i = 0; i < values.size(); i++)
		values[i] = ApplyToneCurve(static_cast<uint8_t>(i), curve);
	return values;
}

int JpegQualityFromRatio(int ratio, int qMin, int qMax)
{
	ratio = std::clamp(ratio, 0, 100);
	int q;
	if (ratio <= 50)
		q = qMin + (50 - qMin) * ratio / 50;
	else
		q = 50 + (qMax - 50) * (ratio - 50) / 50;
	return std::clamp(q, qMin, qMax);
}

} // namespace m71k::settings
