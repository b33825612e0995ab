// The driver's one vocabulary of result codes.
//
// Two families share one 32-bit space. Scanner error codes (0-78) are what
// a failed scanner command leaves behind; their texts are the command
// layer's (lld/velant/scanner_errors.h). The driver's own codes start at
// 0x8000, the first three of which a failed transfer also yields; their
// texts are the session's (lld/session/result_codes.h). A few scanner codes
// have a meaning of their own in the scan pipeline; they are named here too,
// after what they mean there.
#pragma once

#include <cstdint>

namespace m71k {

enum ScannerError : int32_t {
	kScanErrOk = 0,
	kScanErrUnknown = 1,
	kScanErrPaperJam = 2,
	kScanErrNotReady = 3,
	kScanErrAdfCoverOpen = 4,
	kScanErrNoDocuments = 7,
	kScanErrItemJammed = 8,
	kScanErrMultiFeed = 10,
	kScanErrInvalidFieldInParamList = 12,
	kScanErrInvalidParamListLength = 13,
	kScanErrBadParameter = 14,
	kScanErrWrongParameter = 15,
	kScanErrMechanical = 19,
	kScanErrInvalidCommand = 21,
	kScanErrNoSense = 29,
	kScanErrCommunication = 30,
	kScanErrCanceled = 31,
	kScanErrBusReset = 32,
	kScanErrInvalidWindowCombination = 33,
	kScanErrCommandCleared = 34,
	kScanErrWriteNvm = 35,
	kScanErrTargetFailure = 37,
	kScanErrParity = 38,
	kScanErrMessage = 39,
	kScanErrLamp0 = 40,
	kScanErrLamp1 = 41,
	kScanErrLamp2 = 42,
	kScanErrHeadPosition = 43,
	kScanErrFirmwareMismatch = 44,
	kScanErrMultisourceFeed = 45,
	kScanErrFilterPosition = 46,
	kScanErrMechanicalPosition = 47,
	kScanErrFlatbedHome = 48,
	kScanErrAdfHome = 49,
	kScanErrLocked = 50,
	kScanErrInvalidIdentityBit = 51,
	kScanErrUnknownMessage = 52,
	kScanErrBusy = 54,
	kScanErrVendorSpecific = 55,
	kScanErrInvalidOpcode = 56,
	kScanErrInvalidCdbField = 57,
	kScanErrLunUnsupported = 58,
	kScanErrDram1 = 59,
	kScanErrDram2 = 60,
	kScanErrLongDocument = 61,
	kScanErrAdfPrefeeding = 62,
	kScanErrFlatbedCoverOpen = 63,
	kScanErrAdfPaperStart = 64,
	kScanErrMultiAdfPaperEndStart = 65,
	kScanErrMultiAdfPaperEnd = 66,
	kScanErrBlankPage = 68,
	kScanErrDoubleFeedResolvable = 70,
	kScanErrStapled = 73,
	kScanErrAdfCable = 75,
	kScanErrMisfeed = 78,
	kScanErrCannotConnect = 0x8000,
	kScanErrTimeout = 0x8001,
	kScanErrDriverCrashed = 0x8002,
};

} // namespace m71k

namespace m71k::lld {

inline constexpr uint32_t kLldOk = 0;
inline constexpr uint32_t kLldCannotConnect = kScanErrCannotConnect;
inline constexpr uint32_t kLldTimeout = kScanErrTimeout;
inline constexpr uint32_t kLldInternal = kScanErrDriverCrashed;
inline constexpr uint32_t kLldBadHandle = 0x8003;
inline constexpr uint32_t kLldBadXml = 0x8004;
inline constexpr uint32_t kLldBadParameter = 0x8005;
inline constexpr uint32_t kLldBadXmlValue = 0x8006;
inline constexpr uint32_t kLldWrongSequence = 0x8007;
inline constexpr uint32_t kLldInUse = 0x8008;
inline constexpr uint32_t kLldNoMemory = 0x8009;
inline constexpr uint32_t kLldNotImplemented = 0x800A;
inline constexpr uint32_t kLldLampWarming = 0x800B;
inline constexpr uint32_t kLldAdjusted = 0x800C;

// Scanner codes with a meaning of their own in a Read.
// The feeder was found empty when a job held after an accepted double feed
// resumed.
inline constexpr uint32_t kLldNoPaperToResume = 69;
// The job is held after an accepted double feed (the double-feed record).
inline constexpr uint32_t kLldDoubleFeedHeld = kScanErrDoubleFeedResolvable;
// The caller's buffer is too small for the next block: call again with a
// larger one.
inline constexpr uint32_t kLldLargerBuffer = 77;
// MediaCheck's answer for an empty feeder.
inline constexpr uint32_t kLldMediaCheckNoPaper = kScanErrAdfCable;

} // namespace m71k::lld
