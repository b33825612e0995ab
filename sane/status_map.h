// What a driver result means to a SANE front end, and the backend's log.
// One table of codes; pure; any thread.
#pragma once

#include <cstdint>

#include "lld/client/driver_client.h"
#include "sane/sane.h"

namespace m71k::sanebe {

// The SANE status for a failed driver call. Codes the table does not know
// are input/output errors: the scan cannot go on, and the log says why.
SANE_Status StatusOf(const lldclient::DriverResult &result);

// Whether the code is a double feed (reported as a jam, SANE 1 having no
// status of its own for it).
bool IsDoubleFeed(uint32_t code);

// The backend's log on standard error, as SANE backends keep it: printed
// when SANE_DEBUG_M71K is at least `level` (1 errors, 2 warnings, 3 and up
// details). Not for the cancel path.
void Log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

} // namespace m71k::sanebe
