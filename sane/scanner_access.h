// How the backend reaches a scanner: one small interface with the few
// calls a SANE session needs, and the choice between its implementations.
//
// Direct: the driver library in this process (lld/client), with this
// process standing in for the HAL service's presence event while no
// service runs. Through the service: the in-process HAL library's C API
// (service_access.h). The service is chosen when one serves the device,
// else the driver directly, as m71k-scan chooses.
//
// Threads: a ScannerAccess is used by one thread at a time (the backend
// hands it to its reader thread for the length of a job). The listing
// functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "lld/client/driver_client.h"

namespace m71k::sanebe {

using lldclient::DriverResult;

class ScannerAccess
{
public:
	virtual ~ScannerAccess() = default;

	virtual DriverResult Lock(uint32_t timeoutMs) = 0;
	virtual DriverResult Unlock() = 0;
	virtual DriverResult Cancel() = 0;
	virtual DriverResult GetSupported(std::u16string &doc) = 0;
	virtual DriverResult SetCurrent(const std::u16string &doc) = 0;
	// One block: size in = capacity, out = bytes delivered.
	virtual DriverResult Read(uint8_t *buffer, size_t &size, std::u16string &meta, uint32_t &boundary) = 0;
	// A 32-bit reading of a sensor or a button (code LLD_CC_POLL_SENSOR
	// or LLD_CC_POLL_BUTTON) named by an XPath into the settings.
	virtual DriverResult Poll(uint32_t code, const std::u16string &item, uint32_t &value) = 0;
	// Which way this access goes, for the log.
	virtual const char *Kind() const = 0;
	// The way to the scanner is lost for good (the service went away):
	// only opening the scanner again can help.
	virtual bool Gone() const { return false; }
};

struct ListedScanner {
	std::u16string path; // the driver's device path
	std::string serial;  // the name front ends see
};

// The scanners the driver knows; empty with `error` set when the driver
// cannot be loaded.
std::vector<ListedScanner> ListScanners(std::string &error);

// A library this backend loads at run time (the driver, the in-process
// HAL library): the trusted file `name` in the folder above the backend's
// (front ends load it from ${libdir}/sane) or beside it, else the first
// trusted one of `fixed` (the installed and the build tree's file). Empty
// with `error` saying what was tried.
std::string FindCompanionLibrary(const std::string &name, std::initializer_list<const char *> fixed,
				 std::string &error);

// Opens the scanner at `path`: through the service when one serves it,
// else directly. nullptr with `result` saying why.
std::unique_ptr<ScannerAccess> OpenScanner(const std::u16string &path, DriverResult &result);

} // namespace m71k::sanebe
