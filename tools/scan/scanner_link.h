// How m71k-scan talks to the scanner: the driver loaded into this process
// (DirectLink), or the HAL service that serves the scanner, through the
// in-process HAL library (HalLink). Both answer with the driver's result
// vocabulary (lldclient::DriverResult), so that the scan job, its exit
// codes and its messages are the same on either path.
//
// Threads: one thread at a time calls a link (the CallRunner's worker or
// the main thread, never both at once), except Interrupt(), which any
// thread may call while a Read runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lld/client/driver_client.h"

namespace m71k::scan {

// One block of a scan. The caller lends `storage`; a link that can has the
// driver write the block straight into it (growing it to the largest block
// once), so the bytes reach the page writer without a copy. Other links
// point `data` at memory of their own, valid until their next Read.
struct ScanBlock {
	std::vector<uint8_t> storage;
	const uint8_t *data = nullptr;
	size_t size = 0;

	bool InStorage() const { return data != nullptr && data == storage.data(); }
};

class ScannerLink
{
public:
	virtual ~ScannerLink() = default;

	virtual lldclient::DriverResult Open(const std::u16string &devicePath) = 0;
	virtual lldclient::DriverResult Close() = 0;
	virtual lldclient::DriverResult Lock(uint32_t timeoutMs) = 0;
	virtual lldclient::DriverResult Unlock() = 0;
	virtual lldclient::DriverResult Cancel() = 0;
	virtual lldclient::DriverResult GetSupported(std::u16string &doc) = 0;
	// Settings accepted after the driver adjusted a value count as accepted.
	virtual lldclient::DriverResult SetCurrent(const std::u16string &doc) = 0;
	// The next block of the scan, its metadata document and its session
	// boundary. On failure block.size is 0 and the result says why.
	virtual lldclient::DriverResult Read(ScanBlock &block, std::u16string &meta, uint32_t &boundary) = 0;
	// Makes a Read that waits end soon (any thread; the read then fails
	// and the job is stopped with Cancel). Does nothing on the direct path,
	// whose reads end by themselves.
	virtual void Interrupt() {}
};

// The driver library in this process (borrowed; it outlives the link).
std::unique_ptr<ScannerLink> MakeDirectLink(const lldclient::DriverLibrary &library);

} // namespace m71k::scan
