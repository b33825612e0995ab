// CUSBDevice: CDevice for a scanner on USB. Adds pipe reset and cancel, the
// retry of a transfer whose endpoint stalled (after resetting its pipe),
// the drain of stale bulk-in data, and OpenAndFlush, which drains what a
// previous session left in the scanner before a new session starts.
//
// Ownership and threads as CDevice. The drain limits are injectable so
// tests run in milliseconds; production uses the defaults.
#pragma once

#include <cstdint>
#include <vector>

#include "lld/device/device.h"

namespace m71k::lld {

// How a drain of stale bulk-in data reads: it stops at the first read that
// finds nothing within its wait, and gives up after maxReads reads.
struct DrainLimits {
	// The wait of the first read: what a drain costs when the device has
	// nothing queued.
	DWORD firstWaitMs = 100;
	// The wait of every later read: a unit the device is still sending
	// arrives within it.
	DWORD waitMs = 100;
	uint32_t maxReads = 0x100000;
	// Bytes each read may take: a unit, or a part of one.
	uint32_t readBytes = 1024;
};

struct FlushLimits {
	// Reads of 1024 bytes before a device that keeps sending is given up.
	uint32_t maxDrainReads = 0x100000;
	// The time-out of each drain read after one that found data: a device
	// still sending a unit sends the rest within it.
	DWORD drainTimeoutMs = 100;
	// The time-out of the first drain read. Input left from an earlier
	// session is already queued on the device and comes within a bus
	// frame (1 ms at most); a device with nothing to drain (every open but
	// the first after a crash) costs only this.
	DWORD drainFirstWaitMs = 2;
};

class CUSBDevice : public CDevice
{
public:
	explicit CUSBDevice(BackendFactory factory = {});

	void UniqueNameChanged() override;
	bool IoErrorOccurred(DWORD error, DWORD retry, DWORD direction) override;

	// pipe: kPipeRead or kPipeWrite.
	bool ResetPipe(DWORD pipe);
	void CancelPipe(DWORD pipe);
	// Opens; with flush, resets both pipes and reads until the scanner has
	// nothing more to send. FALSE (and the device closed) when it never
	// stops sending. The time-out is kDefaultDeviceTimeoutMs afterwards.
	virtual bool OpenAndFlush(bool flush);
	// Reads and drops bulk-in data until a read finds nothing within its
	// wait (TRUE), the read limit is reached or the device fails (FALSE).
	// A zero-length unit is dropped like any other. The time-out is as
	// before afterwards.
	bool DrainBulkIn(const DrainLimits &limits);

	void SetFlushLimits(const FlushLimits &limits) { m_flush = limits; }

	// The identifiers found in the unique name (for the log only).
	DWORD DetectedVendorId() const { return m_vendorId; }
	DWORD DetectedProductId() const { return m_productId; }

private:
	FlushLimits m_flush;
	// Where drained bytes go; sized at the first drain (failure paths only).
	std::vector<uint8_t> m_drainBuffer;
	DWORD m_vendorId = 0;
	DWORD m_productId = 0;
};

} // namespace m71k::lld
