// What a driver or scanner result code means to the person at the
// scanner: the exit code, a plain description and what to do about it.
// One table, the codes and their texts side by side. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "lld/client/driver_client.h"

namespace m71k::scan {

struct Outcome {
	int exit = 0;
	std::string what; // "paper jam"
	std::string todo; // "clear the jam ...", may be empty
};

// The meaning of a failed call. A code the table does not know keeps the
// driver's own text with the number beside it.
Outcome Explain(const lldclient::DriverResult &result);

// Whether a code means the scanner is held by another program.
bool IsBusy(const lldclient::DriverResult &result);

// "1 sheet", "2 sheets".
std::string Count(uint64_t n, const char *noun);

} // namespace m71k::scan
