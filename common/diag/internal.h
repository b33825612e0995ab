// Helpers shared by the diag sources; not part of the component's API.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/diag/diag.h"

namespace m71k::diag::detail {

// printf into a string (grows past a stack buffer only for long texts).
std::string FormatV(const char *format, va_list args);
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Converts and writes one message with the time stamp and the caller's
// process and thread identifiers.
void WriteMessage(CLogInterface &log, uint32_t level, std::u16string_view logName, std::string_view text);

uint32_t CurrentThreadId() noexcept;

// Log names and configuration keys compare without regard to ASCII case.
inline char16_t AsciiLower(char16_t c)
{
	return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}
struct NoCaseLess {
	using is_transparent = void;
	bool operator()(std::u16string_view a, std::u16string_view b) const
	{
		const size_t n = a.size() < b.size() ? a.size() : b.size();
		for (size_t i = 0; i < n; i++) {
			const char16_t x = AsciiLower(a[i]);
			const char16_t y = AsciiLower(b[i]);
			if (x != y)
				return x < y;
		}
		return a.size() < b.size();
	}
};

} // namespace m71k::diag::detail
