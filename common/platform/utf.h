// UTF-8 <-> UTF-16 conversion, written once for the whole stack.
//
// Every text that crosses an interface of the system is UTF-16; inside we
// keep UTF-8 (libxml2, SQLite, file names). Both directions are strict: an
// unpaired surrogate, an overlong or truncated UTF-8 sequence, or a code
// point above U+10FFFF makes the conversion fail instead of producing a
// replacement character, so a round trip is always exact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace m71k {

// Return false (and leave out untouched) on malformed input.
bool Utf8ToUtf16(std::string_view in, std::u16string &out);
bool Utf16ToUtf8(std::u16string_view in, std::string &out);

std::optional<std::u16string> ToUtf16(std::string_view in);
std::optional<std::string> ToUtf8(std::u16string_view in);

// Lossy forms for texts that only go to logs or messages: malformed units
// become U+FFFD. Never use these for data that is stored or compared.
std::u16string ToUtf16Lossy(std::string_view in);
std::string ToUtf8Lossy(std::u16string_view in);

// The prefix of a null-terminated UTF-16 string (nullptr gives an empty view).
std::u16string_view U16View(const char16_t *s);

// The decimal text of an integer, as the driver writes numbers into its
// documents ("-12", "18446744073709551615"). The argument's own type decides
// the sign: an unsigned value never prints as negative.
std::u16string ToUtf16Decimal(int64_t v);
std::u16string ToUtf16Decimal(uint64_t v);
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) std::u16string ToUtf16Decimal(T v)
{
	if constexpr (std::is_signed_v<T>)
		return ToUtf16Decimal(static_cast<int64_t>(v));
	else
		return ToUtf16Decimal(static_cast<uint64_t>(v));
}

} // namespace m71k
