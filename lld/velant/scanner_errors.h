// Scanner error codes, their texts, and the translation of sense data and
// of USB system errors into them.
//
// A scanner error code is what a failed scanner command leaves behind: 0-78
// describe conditions the scanner reported, 0x8000-0x8002 the connection and
// the driver. Every code (listed or not) is valid; an unlisted one has the
// text "Unknown Error Code". The functions here are pure and thread-safe.
#pragma once

#include <cstdint>

#include "common/platform/errors.h"
#include "lld/velant/sense_record.h"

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

// The code a sense record stands for: the sense key gives a base code, a
// listed ASC/ASCQ pair overrides it, an unlisted pair never does.
int32_t MapSenseToError(const SenseRecord &sense);

// The code a failed transfer stands for, from the device's system error and
// whether its handle was still open. This is the pure half of the
// transport's InterfaceToScannerError.
int32_t MapSystemErrorToScannerError(DWORD systemError, bool handleOpen);

// English text of a code; "Unknown Error Code" for codes without an entry.
// The returned strings are static.
const char16_t *GetScannerErrorText(int32_t code);
const char *GetScannerErrorTextUtf8(int32_t code);

} // namespace m71k
