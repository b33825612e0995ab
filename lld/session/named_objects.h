// Names of the objects one scanner object shares with other processes.
//
// Pure string functions over the device path (UTF-16 in, the UTF-8 names
// the xproc layer takes out). Any thread.
#pragma once

#include <string>
#include <string_view>

namespace m71k::lld {

// The instance part of a device path: after the first "pid_", the text
// between the next "#" and the "#" after it. Empty when there is none.
std::u16string SerialPartOfPath(std::u16string_view path);

// The path's ASCII letters and digits, in order; everything else dropped.
std::string LettersAndDigits(std::u16string_view path);

// "Global\M71kLLD_" + serial part.
std::string ScannerSemaphoreName(std::u16string_view path);
// "Global\M71kLLD_WakeupTransaction" + friendly name without its first "#".
std::string TransactionEventName(std::u16string_view friendlyName);
// "DIZur2006ODUVOV" + letters and digits of the path.
std::string OldDriverObjectName(std::u16string_view path);
// "Global\" + letters and digits of the path + "_ButtonThreadEvent".
std::string ButtonThreadTokenName(std::u16string_view path);

} // namespace m71k::lld
