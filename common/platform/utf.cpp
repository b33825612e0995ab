/*
 * Converts between UTF-8 and UTF-16 one code point at a time, using one decoder and one encoder
 * per direction. The strict forms stop at the first malformed unit, while the lossy forms put in
 * U+FFFD and go on. UTF-16 to UTF-8 first copies a leading ASCII run byte for byte, eight units
 * per step with SSE2. Results are built in a local string and moved into out only on success.
 */
#include "common/platform/utf.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace m71k {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t c)
{
	return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char32_t c)
{
	return c >= 0xDC00 && c <= 0xDFFF;
}

// Decodes one code point at in[i]; advances i. Returns false on malformed
// input (i is then advanced by one byte so that lossy callers can go on).
bool DecodeUtf8(std::string_view in, size_t &i, char32_t &cp)
{
	const auto b0 = static_cast<unsigned char>(in[i]);
	if (b0 < 0x80) {
		cp = b0;
		i++;
		return true;
	}

	size_t len;
	char32_t min;
	// The lead byte's prefix sets the length: 110 gives two bytes, 1110 three, 11110 four. For
	// example, E2 82 AC builds 0x2, then 0x82, then 0x20AC.
	if ((b0 & 0xE0) == 0xC0) {
		len = 2;
		cp = b0 & 0x1F;
		min = 0x80;
	} else if ((b0 & 0xF0) == 0xE0) {
		len = 3;
		cp = b0 & 0x0F;
		min = 0x800;
	} else if ((b0 & 0xF8) == 0xF0) {
		len = 4;
		cp = b0 & 0x07;
		min = 0x10000;
	} else {
		i++;
		return false;
	}

	// A sequence cut off by the end of input fails and advances by only one byte.
	if (in.size() - i < len) {
		i++;
		return false;
	}
	for (size_t k = 1; k < len; k++) {
		const auto b = static_cast<unsigned char>(in[i + k]);
		if ((b & 0xC0) != 0x80) {
			i++;
			return false;
		}
		cp = (cp << 6) | (b & 0x3F);
	}
	// min rejects overlong forms: C0 80 decodes to 0, which is below 0x80. Surrogate code points
	// and values above U+10FFFF fail as well.
	if (cp < min || cp > 0x10FFFF || IsHighSurrogate(cp) || IsLowSurrogate(cp)) {
		i++;
		return false;
	}
	i += len;
	return true;
}

void AppendUtf16(std::u16string &out, char32_t cp)
{
	if (cp < 0x10000) {
		out.push_back(static_cast<char16_t>(cp));
	} else {
		// For U+1F600, subtracting 0x10000 gives 0xF600, which yields the high unit 0xD83D and the
		// low unit 0xDE00.
		cp -= 0x10000;
		out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
		out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
	}
}

// Decodes one code point at in[i]; advances i; false for a lone surrogate.
bool DecodeUtf16(std::u16string_view in, size_t &i, char32_t &cp)
{
	const char32_t u = in[i++];
	if (IsLowSurrogate(u))
		return false;
	if (!IsHighSurrogate(u)) {
		cp = u;
		return true;
	}
	// A high surrogate at the end of input, or one not followed by a low surrogate, fails. i has
	// already moved past it, so the next unit is decoded on its own.
	if (i >= in.size() || !IsLowSurrogate(in[i]))
		return false;
	cp = 0x10000 + ((u - 0xD800) << 10) + (in[i++] - 0xDC00);
	return true;
}

void AppendUtf8(std::string &out, char32_t cp)
{
	if (cp < 0x80) {
		out.push_back(static_cast<char>(cp));
	} else if (cp < 0x800) {
		out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
		out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
	} else if (cp < 0x10000) {
		out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
		out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
		out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
	} else {
		out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
		out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
		out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
		out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
	}
}

template <bool Strict> bool Convert8To16(std::string_view in, std::u16string &out)
{
	std::u16string result;
	// Each UTF-8 byte yields at most one UTF-16 unit, so in.size() is an upper bound.
	result.reserve(in.size());
	for (size_t i = 0; i < in.size();) {
		char32_t cp;
		if (!DecodeUtf8(in, i, cp)) {
			if (Strict)
				return false;
			cp = kReplacement;
		}
		AppendUtf16(result, cp);
	}
	out = std::move(result);
	return true;
}

// Copies the leading ASCII units of in to out, one byte each, eight at a
// time where SSE2 is there; returns how many it copied. The stack's
// documents and names are ASCII.
size_t NarrowAscii(std::u16string_view in, char *out)
{
	size_t i = 0;
#if defined(__SSE2__)
	// A unit ANDed with 0xFF80 is zero exactly when it is below 0x80. movemask gives 0xFFFF only
	// when all eight units pass, and then packus narrows them to bytes and storel writes eight
	// bytes.
	const __m128i nonAscii = _mm_set1_epi16(static_cast<short>(0xFF80));
	for (; i + 8 <= in.size(); i += 8) {
		const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in.data() + i));
		const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(v, nonAscii), _mm_setzero_si128());
		if (_mm_movemask_epi8(ascii) != 0xFFFF)
			break;
		_mm_storel_epi64(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(v, v));
	}
#endif
	// Handles the remaining units, fewer than eight, and stops at the first non-ASCII unit,
	// including the one where the SSE2 loop broke off.
	for (; i < in.size() && in[i] < 0x80; ++i)
		out[i] = static_cast<char>(in[i]);
	return i;
}

template <bool Strict> bool Convert16To8(std::u16string_view in, std::string &out)
{
	std::string result(in.size(), '\0');
	const size_t ascii = NarrowAscii(in, result.data());
	result.resize(ascii);
	// The reserve is only a hint; non-ASCII units can take up to three bytes each, and the string
	// grows as needed.
	if (ascii < in.size())
		result.reserve(in.size() + in.size() / 2);
	for (size_t i = ascii; i < in.size();) {
		char32_t cp;
		if (!DecodeUtf16(in, i, cp)) {
			if (Strict)
				return false;
			cp = kReplacement;
		}
		AppendUtf8(result, cp);
	}
	out = std::move(result);
	return true;
}

} // namespace

bool Utf8ToUtf16(std::string_view in, std::u16string &out)
{
	return Convert8To16<true>(in, out);
}

bool Utf16ToUtf8(std::u16string_view in, std::string &out)
{
	return Convert16To8<true>(in, out);
}

std::optional<std::u16string> ToUtf16(std::string_view in)
{
	std::u16string out;
	if (!Utf8ToUtf16(in, out))
		return std::nullopt;
	return out;
}

std::optional<std::string> ToUtf8(std::u16string_view in)
{
	std::string out;
	if (!Utf16ToUtf8(in, out))
		return std::nullopt;
	return out;
}

std::u16string ToUtf16Lossy(std::string_view in)
{
	std::u16string out;
	Convert8To16<false>(in, out);
	return out;
}

std::string ToUtf8Lossy(std::u16string_view in)
{
	std::string out;
	Convert16To8<false>(in, out);
	return out;
}

std::u16string_view U16View(const char16_t *s)
{
	if (!s)
		return {};
	return std::u16string_view(s);
}

namespace {

std::u16string Widen(const std::string &ascii)
{
	// Widens each byte into one unit, which is correct only for ASCII input such as the output of
	// to_string.
	return std::u16string(ascii.begin(), ascii.end());
}

} // namespace

std::u16string ToUtf16Decimal(int64_t v)
{
	return Widen(std::to_string(v));
}

std::u16string ToUtf16Decimal(uint64_t v)
{
	return Widen(std::to_string(v));
}

} // namespace m71k
