// The backend's way to a scanner through the HAL service: the in-process
// HAL library (libM71kHalInProc.so) loaded at run time and driven through
// its C API. Loaded, not linked, so that the backend still loads (and
// scans directly) on a machine without that library.
//
// A service serves a scanner when the scanner's device key names one of
// the HAL instances and that instance's service accepts the connection:
// the choice m71k-scan makes. The open request connects, so a service that
// does not answer shows as a failed open, which sends the caller to the
// driver directly.
//
// Reads: each read of the service fills one region of the shared raster
// buffer (at most the caller's capacity) up to the end of the job; the
// service stops a region at the end of a side, so the bytes of one read
// belong to one side and one layout. A failure after some bytes is
// reported by the next Read, as the driver reports it after the block
// before it.
//
// Threads: as ScannerAccess.
#pragma once

#include <memory>
#include <string>

#include "sane/scanner_access.h"

namespace m71k::sanebe {

enum class ServiceOpen {
	Opened,	   // `access` goes through the service
	NoService, // no service serves the scanner (or the library is missing): go direct
	Failed,	   // the service answered and refused; `result` says why
};

ServiceOpen OpenThroughService(const std::u16string &path, std::unique_ptr<ScannerAccess> &access,
			       DriverResult &result);

} // namespace m71k::sanebe
