// The transfer operations the command transport needs from a device: the
// still-image driver's calls (DeviceIoControl, bulk Read and Write, pipe
// cancel and reset), the per-transfer time-out and the last system error.
//
// CUSBDevice provides them; the transport reaches it through this small
// interface so that the command set can also run over a recording fake in
// tests. An implementation is borrowed by the command object that binds it
// and is used under the process-wide command lock only.
#pragma once

#include <cstdint>

#include "common/platform/errors.h"

namespace m71k {

// Control codes of the still-image driver the transport issues.
inline constexpr DWORD kIoctlCancelIo = 0x80002004;
inline constexpr DWORD kIoctlResetPipe = 0x8000201C;
inline constexpr DWORD kIoctlSendUsbRequest = 0x80002024;

// Pipe types as the driver numbers them.
inline constexpr DWORD kScsiPipeRead = 1;
inline constexpr DWORD kScsiPipeWrite = 2;

class ScsiDeviceIo
{
public:
	virtual ~ScsiDeviceIo() = default;

	virtual void SetTimeout(DWORD ms) = 0;
	virtual DWORD Timeout() const = 0;
	virtual bool DeviceIoControl(DWORD code, const void *in, DWORD inSize, void *out, DWORD outSize,
				     DWORD *returned, bool retry) = 0;
	virtual DWORD Read(void *buffer, DWORD size, bool retry) = 0;
	virtual DWORD Write(const void *buffer, DWORD size, bool retry) = 0;
	virtual bool ResetPipe(DWORD pipe) = 0;
	virtual void CancelPipe(DWORD pipe) = 0;
	// Reads and drops bulk-in data until a read finds nothing within its
	// wait (the first read may wait firstWaitMs, later ones waitMs), at
	// most maxReads reads of readBytes each; TRUE when the pipe is empty.
	// The time-out is as before afterwards.
	virtual bool DrainBulkIn(DWORD firstWaitMs, DWORD waitMs, uint32_t maxReads, uint32_t readBytes) = 0;
	// System error of the most recent operation (0 after a successful one).
	virtual DWORD LastError() const = 0;
	virtual bool IsOpen() const = 0;
};

} // namespace m71k
