// Helpers shared by the diag sources; not part of the component's API.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/diag/diag.h"

namespace m71k::diag::detail
{

// printf into a string (grows past a stack buffer only for long texts).
std::string FormatV(const char *format, va_list args);
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Converts and writes one message with the time stamp and the caller's
// process and thread identifiers.
void WriteMessage(CLogInterface &log, uint32_t level, std::u16string_view logName, std::string_view text);

uint32_t CurrentThreadId() noexcept;

} // namespace m71k::diag::detail
