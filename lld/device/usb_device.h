// CUSBDevice: CDevice for a scanner on USB. Adds pipe reset and cancel, the
// retry of a transfer whose endpoint stalled (after resetting its pipe),
// and OpenAndFlush, which drains stale bulk-in data a previous session
// left in the scanner before a new session starts.
//
// Ownership and threads as CDevice. The drain limits are injectable so
// tests run in milliseconds; production uses the defaults.
#pragma once

#include <cstdint>

#include "lld/device/device.h"

namespace m71k::lld {

struct FlushLimits {
	// Reads of 1024 bytes before a device that keeps sending is given up.
	uint32_t maxDrainReads = 0x100000;
	// The time-out of each drain read: a device with nothing more to say
	// answers nothing within it.
	DWORD drainTimeoutMs = 100;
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

	void SetFlushLimits(const FlushLimits &limits) { m_flush = limits; }

	// The identifiers found in the unique name (for the log only).
	DWORD DetectedVendorId() const { return m_vendorId; }
	DWORD DetectedProductId() const { return m_productId; }

private:
	FlushLimits m_flush;
	DWORD m_vendorId = 0;
	DWORD m_productId = 0;
};

} // namespace m71k::lld
