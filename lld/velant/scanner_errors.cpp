/*
 * Turns sense data and system errors into scanner error codes and gives each code its English
 * text. The texts sit in one static table that holds each message as a UTF-16 literal and a narrow
 * literal. The table is searched linearly, and a code not in it gets a fixed "Unknown Error Code"
 * entry. A sense record is first matched against an ASC/ASCQ table, and only an unmatched record
 * falls back to a code chosen by its sense key.
 */
#include "lld/velant/scanner_errors.h"

namespace m71k {

namespace {

struct ErrorText {
	int32_t code;
	const char16_t *text16;
	const char *text8;
};

// Prefixing the same string literal with u"" yields the UTF-16 copy, so both texts of an entry
// always match and both have static storage.
#define M71K_ERR(code, text)                                                                                           \
	{                                                                                                              \
		code, u"" text, text                                                                                   \
	}

// One table for every code and its text, kept in code order.
constexpr ErrorText kErrorTexts[] = {
	M71K_ERR(0, "OK"),
	M71K_ERR(1, "Unknown Error"),
	M71K_ERR(2, "Paper Jam"),
	M71K_ERR(3, "Device Not Ready"),
	M71K_ERR(4, "The ADF cover is open."),
	M71K_ERR(7, "No documents are loaded in the scanner. Place a document in the scanner. Click on Retry to "
		    "continue scanning."),
	M71K_ERR(8, "An item is jammed in the scanner."),
	M71K_ERR(10, "Multiple pages were fed through the ADF at one time."),
	M71K_ERR(12, "Invalid Field in Parameter List"),
	M71K_ERR(13, "Invalid Parameter List Length"),
	M71K_ERR(14, "Bad Parameter"),
	M71K_ERR(15, "The wrong parameter has been passed to the called function."),
	M71K_ERR(19, "Mechanical Error"),
	M71K_ERR(21, "Invalid Command"),
	M71K_ERR(29, "No Sense Information"),
	M71K_ERR(30, "Communication Error"),
	M71K_ERR(31, "The scan has been canceled by the user or by an application command."),
	M71K_ERR(32, "Device or Bus Reset Detected"),
	M71K_ERR(33, "Invalid Window Combination"),
	M71K_ERR(34, "Command Cleared"),
	M71K_ERR(35, "Write NVM operation failed."),
	M71K_ERR(37, "Target Failure"),
	M71K_ERR(38, "SCSI Parity Error"),
	M71K_ERR(39, "SCSI Messge Error"),
	M71K_ERR(40, "The scanner lamp cannot be turned on."),
	M71K_ERR(41, "The scanner lamp cannot be turned on."),
	M71K_ERR(42, "The scanner lamp cannot be turned on."),
	M71K_ERR(43, "Head Position Error"),
	M71K_ERR(44, "Firmware Mismatch"),
	M71K_ERR(45, "Multisource Feed"),
	M71K_ERR(46, "Filter Position Error"),
	M71K_ERR(47, "Mechanical Position Error"),
	M71K_ERR(48, "Flatbed Home Sensor Error"),
	M71K_ERR(49, "ADF Home Sensor Error"),
	M71K_ERR(50, "The scanner is locked."),
	M71K_ERR(51, "Invalid Identity Bit"),
	M71K_ERR(52, "Unknown Message"),
	M71K_ERR(54, "Scanner Busy"),
	M71K_ERR(55, "Vendor Specific"),
	M71K_ERR(56, "Invalid Operation Code"),
	M71K_ERR(57, "Invalid CDB Field"),
	M71K_ERR(58, "LUN Unsupported"),
	M71K_ERR(59, "A Read/Write operation to DRAM failed."),
	M71K_ERR(60, "A Read/Write operation to DRAM failed."),
	M71K_ERR(61, "An error occured while scanning a long document."),
	M71K_ERR(62, "ADF Pre-feeding"),
	M71K_ERR(63, "Flatbed Cover Open"),
	M71K_ERR(64, "ADF Paper Start"),
	M71K_ERR(65, "Mutli ADF Paper End Start"),
	M71K_ERR(66, "Mutli ADF Paper End"),
	M71K_ERR(68, "Blank page detected"),
	M71K_ERR(70, "Multiple pages were fed through the ADF at one time."),
	M71K_ERR(73, "Stapled page detected."),
	M71K_ERR(75, "The ADF cable is not securely plugged into the base of the scanner."),
	M71K_ERR(78, "A misfeed has occurred. Please replace the page and try your scan again."),
	M71K_ERR(0x8000, "Cannot connect to the scanner."),
	M71K_ERR(0x8001, "Timeout Expired"),
	M71K_ERR(0x8002, "Driver Crashed"),
};

#undef M71K_ERR

// Returned for unlisted codes; only its texts are used, the -1 is never compared.
constexpr ErrorText kUnknownCode = { -1, u"Unknown Error Code", "Unknown Error Code" };

// Linear search; the first entry with the code wins. It returns a reference into static storage,
// so the text pointers handed out stay valid for the whole run.
const ErrorText &FindText(int32_t code)
{
	for (const ErrorText &e : kErrorTexts)
		if (e.code == code)
			return e;
	return kUnknownCode;
}

// One override entry: a matching ASC and ASCQ gives code regardless of the sense key.
struct SensePair {
	uint8_t asc;
	uint8_t ascq;
	int32_t code;
};

// ASC/ASCQ pairs that override the sense key. ASC 0x80 pairs not listed
// here fall back to the sense key's code.
constexpr SensePair kSensePairs[] = {
	{ 0x80, 0x00, kScanErrBusy },
	{ 0x80, 0x01, kScanErrItemJammed },
	{ 0x80, 0x02, kScanErrAdfCoverOpen },
	{ 0x80, 0x03, kScanErrNoDocuments },
	{ 0x80, 0x04, kScanErrLongDocument },
	{ 0x80, 0x05, kScanErrMultiFeed },
	{ 0x80, 0x06, kScanErrAdfPrefeeding },
	{ 0x80, 0x07, kScanErrFlatbedCoverOpen },
	{ 0x80, 0x08, kScanErrFirmwareMismatch },
	{ 0x80, 0x09, kScanErrMultisourceFeed },
	{ 0x80, 0x0A, kScanErrAdfPaperStart },
	{ 0x80, 0x0B, kScanErrMultiAdfPaperEndStart },
	{ 0x80, 0x0C, kScanErrMultiAdfPaperEnd },
	{ 0x80, 0x1D, kScanErrMisfeed },
	{ 0x80, 0x21, kScanErrBlankPage },
	{ 0x80, 0x25, kScanErrStapled },
	{ 0x26, 0x00, kScanErrInvalidFieldInParamList },
	{ 0x1A, 0x00, kScanErrInvalidParamListLength },
	{ 0x26, 0x01, kScanErrBadParameter },
	{ 0x2C, 0x00, kScanErrBadParameter },
	{ 0x26, 0x02, kScanErrWrongParameter },
	{ 0x00, 0x06, kScanErrCommunication },
	{ 0x29, 0x00, kScanErrBusReset },
	{ 0x2C, 0x02, kScanErrInvalidWindowCombination },
	{ 0x2F, 0x00, kScanErrCommandCleared },
	{ 0x44, 0x03, kScanErrWriteNvm },
	{ 0x44, 0x00, kScanErrTargetFailure },
	{ 0x47, 0x00, kScanErrParity },
	{ 0x49, 0x00, kScanErrMessage },
	{ 0x60, 0x00, kScanErrLamp0 },
	{ 0x60, 0x01, kScanErrLamp1 },
	{ 0x60, 0x02, kScanErrLamp2 },
	{ 0x62, 0x00, kScanErrHeadPosition },
	{ 0xA0, 0x01, kScanErrFilterPosition },
	{ 0x15, 0x01, kScanErrMechanicalPosition },
	{ 0x15, 0x02, kScanErrFlatbedHome },
	{ 0x15, 0x03, kScanErrAdfHome },
	{ 0x15, 0x04, kScanErrLocked },
	{ 0x3D, 0x00, kScanErrInvalidIdentityBit },
	{ 0x43, 0x00, kScanErrUnknownMessage },
	{ 0x90, 0x00, kScanErrBusy },
	{ 0x20, 0x00, kScanErrInvalidOpcode },
	{ 0x24, 0x00, kScanErrInvalidCdbField },
	{ 0x25, 0x00, kScanErrLunUnsupported },
	{ 0x44, 0x01, kScanErrDram1 },
	{ 0x44, 0x02, kScanErrDram2 },
};

// Keys 1, 7, 8, 10 and anything above 11 give kScanErrUnknown. Key 6 gives kScanErrOk, so a key-6
// record without a listed pair counts as success.
int32_t BaseCodeForSenseKey(uint8_t key)
{
	switch (key) {
	case 0:
		return kScanErrNoSense;
	case 2:
		return kScanErrNotReady;
	case 3:
		return kScanErrPaperJam;
	case 4:
		return kScanErrMechanical;
	case 5:
		return kScanErrInvalidCommand;
	case 6:
		return kScanErrOk;
	case 9:
		return kScanErrVendorSpecific;
	case 11:
		return kScanErrCanceled;
	default:
		return kScanErrUnknown;
	}
}

} // namespace

// The pair is checked before the key and the key is not consulted. For example, key 3 with ASC
// 0x80 and ASCQ 0x01 gives kScanErrItemJammed, not kScanErrPaperJam. With ASC 0x80 and ASCQ 0x10,
// which is unlisted, key 3 gives kScanErrPaperJam.
int32_t MapSenseToError(const SenseRecord &sense)
{
	for (const SensePair &p : kSensePairs)
		if (p.asc == sense.Asc() && p.ascq == sense.Ascq())
			return p.code;
	return BaseCodeForSenseKey(sense.SenseKey());
}

// The six listed errors mean kScanErrCannotConnect whatever the handle state, and WAIT_TIMEOUT
// means kScanErrTimeout. Any other error is kScanErrUnknown while the handle is open and
// kScanErrCannotConnect once it is closed.
int32_t MapSystemErrorToScannerError(DWORD systemError, bool handleOpen)
{
	switch (systemError) {
	case ERROR_FILE_NOT_FOUND:
	case ERROR_ACCESS_DENIED:
	case ERROR_GEN_FAILURE:
	case ERROR_NO_SUCH_DEVICE:
	case ERROR_OPERATION_ABORTED:
	case ERROR_DEVICE_NOT_CONNECTED:
		return kScanErrCannotConnect;
	case WAIT_TIMEOUT:
		return kScanErrTimeout;
	default:
		return handleOpen ? kScanErrUnknown : kScanErrCannotConnect;
	}
}

// Both text functions read the same entry, so the two forms of a code's text always agree.
const char16_t *GetScannerErrorText(int32_t code)
{
	return FindText(code).text16;
}

const char *GetScannerErrorTextUtf8(int32_t code)
{
	return FindText(code).text8;
}

} // namespace m71k
