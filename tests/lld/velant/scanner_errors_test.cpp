/*
 * Checks the scanner error tables with table-driven gtest suites. Sense triples go through
 * MapSenseToError, and the code that comes out is looked up with GetScannerErrorTextUtf8, so each
 * row pins both the code and its wording. System error values, paired with an open flag, go
 * through MapSystemErrorToScannerError. A last test covers the UTF-16 text lookup: codes with no
 * entry, codes that share one text, and the codes from 0x8000 up. A change to any table shows up
 * as a failing row, not as a silent shift.
 */
#include <gtest/gtest.h>
#include <string>

#include "lld/velant/scanner_errors.h"

using namespace m71k;

namespace {

// One row of the sense table: the key, ASC and ASCQ fed in, then the expected code and its exact
// text, compared character for character, so the row must match the table's wording as it stands.
struct SenseCase {
	uint8_t key;
	uint8_t asc;
	uint8_t ascq;
	int32_t code;
	const char *text;
};

// Sets only the three bytes the mapper reads, at the offsets SenseRecord names; every other byte
// keeps what SenseRecord's default construction gives it.
SenseRecord Sense(uint8_t key, uint8_t asc, uint8_t ascq)
{
	SenseRecord s;
	s.raw[SenseRecord::kSenseKeyByte] = key;
	s.raw[SenseRecord::kAsc] = asc;
	s.raw[SenseRecord::kAscq] = ascq;
	return s;
}

class SenseMapping : public ::testing::TestWithParam<SenseCase>
{
};

// The text is looked up from the mapped code, not from the row, so a wrong code fails both checks.
TEST_P(SenseMapping, GivesCodeAndText)
{
	const SenseCase &c = GetParam();
	const int32_t code = MapSenseToError(Sense(c.key, c.asc, c.ascq));
	EXPECT_EQ(code, c.code);
	EXPECT_STREQ(GetScannerErrorTextUtf8(code), c.text);
}

// Rows with ASC/ASCQ pairs that are not listed fall back to the key, e.g. key 4 with 0x80/0x0D
// gives 19, the key's own code. Keys 1 and 15 give 1. A listed pair wins over the key: key 3 with
// 0x80/0x01 gives 8, not the key's 2.
INSTANTIATE_TEST_SUITE_P(
	Velant, SenseMapping,
	::testing::Values(
		// Sense keys alone.
		SenseCase { 0, 0, 0, 29, "No Sense Information" }, SenseCase { 2, 0, 0, 3, "Device Not Ready" },
		SenseCase { 3, 0x3A, 0, 2, "Paper Jam" }, SenseCase { 4, 0x80, 0x0D, 19, "Mechanical Error" },
		SenseCase { 5, 0, 0, 21, "Invalid Command" }, SenseCase { 6, 0, 0, 0, "OK" },
		SenseCase { 9, 0, 0, 55, "Vendor Specific" },
		SenseCase { 11, 0, 0, 31, "The scan has been canceled by the user or by an application command." },
		SenseCase { 1, 0, 0, 1, "Unknown Error" }, SenseCase { 15, 0x80, 0x40, 1, "Unknown Error" },
		// The high bits of the key byte are flags, not part of the key.
		SenseCase { 0x23, 0, 0, 2, "Paper Jam" },
		// Listed pairs override the key.
		SenseCase {
			2, 0x80, 0x03, 7,
			"No documents are loaded in the scanner. Place a document in the scanner. Click on Retry to "
			"continue scanning." },
		SenseCase { 3, 0x80, 0x01, 8, "An item is jammed in the scanner." },
		SenseCase { 3, 0x80, 0x02, 4, "The ADF cover is open." },
		SenseCase { 3, 0x80, 0x05, 10, "Multiple pages were fed through the ADF at one time." },
		SenseCase { 3, 0x80, 0x04, 61, "An error occured while scanning a long document." },
		SenseCase { 3, 0x80, 0x21, 68, "Blank page detected" },
		SenseCase { 3, 0x80, 0x1D, 78,
			    "A misfeed has occurred. Please replace the page and try your scan again." },
		SenseCase { 3, 0x80, 0x25, 73, "Stapled page detected." },
		SenseCase { 2, 0x80, 0x00, 54, "Scanner Busy" }, SenseCase { 2, 0x90, 0x00, 54, "Scanner Busy" },
		SenseCase { 5, 0x44, 0x00, 37, "Target Failure" }, SenseCase { 5, 0x47, 0x00, 38, "SCSI Parity Error" },
		SenseCase { 5, 0x49, 0x00, 39, "SCSI Messge Error" }, SenseCase { 5, 0x26, 0x01, 14, "Bad Parameter" },
		SenseCase { 5, 0x2C, 0x00, 14, "Bad Parameter" },
		SenseCase { 5, 0x2C, 0x02, 33, "Invalid Window Combination" },
		SenseCase { 4, 0x60, 0x02, 42, "The scanner lamp cannot be turned on." },
		SenseCase { 4, 0x44, 0x02, 60, "A Read/Write operation to DRAM failed." },
		SenseCase { 2, 0x15, 0x04, 50, "The scanner is locked." },
		SenseCase { 6, 0x29, 0x00, 32, "Device or Bus Reset Detected" },
		SenseCase { 4, 0x00, 0x06, 30, "Communication Error" },
		SenseCase { 5, 0x20, 0x00, 56, "Invalid Operation Code" },
		SenseCase { 5, 0x24, 0x00, 57, "Invalid CDB Field" },
		SenseCase { 2, 0x80, 0x0C, 66, "Mutli ADF Paper End" }));

// One row: a system error value, whether the device counts as open, and the scanner code expected.
struct SystemErrorCase {
	DWORD error;
	bool open;
	int32_t code;
};

class SystemErrorMapping : public ::testing::TestWithParam<SystemErrorCase>
{
};

TEST_P(SystemErrorMapping, GivesScannerError)
{
	const SystemErrorCase &c = GetParam();
	EXPECT_EQ(MapSystemErrorToScannerError(c.error, c.open), c.code);
}

// Every connection-type error gives 0x8000 whatever the open flag. WAIT_TIMEOUT gives 0x8001 open
// or closed. Only ERROR_INVALID_PARAMETER depends on the flag: 1 while open, 0x8000 once closed.
INSTANTIATE_TEST_SUITE_P(Velant, SystemErrorMapping,
			 ::testing::Values(SystemErrorCase { ERROR_FILE_NOT_FOUND, true, 0x8000 },
					   SystemErrorCase { ERROR_ACCESS_DENIED, true, 0x8000 },
					   SystemErrorCase { ERROR_GEN_FAILURE, true, 0x8000 },
					   SystemErrorCase { ERROR_NO_SUCH_DEVICE, true, 0x8000 },
					   SystemErrorCase { ERROR_OPERATION_ABORTED, true, 0x8000 },
					   SystemErrorCase { ERROR_DEVICE_NOT_CONNECTED, true, 0x8000 },
					   SystemErrorCase { WAIT_TIMEOUT, true, 0x8001 },
					   SystemErrorCase { WAIT_TIMEOUT, false, 0x8001 },
					   SystemErrorCase { ERROR_INVALID_PARAMETER, true, 1 },
					   SystemErrorCase { ERROR_INVALID_PARAMETER, false, 0x8000 }));

// Unlisted codes, whether in gaps, past the table, just past 0x8002 or negative, must give the
// fallback text rather than a null pointer. The later checks tie together codes that share one
// text.
TEST(ScannerErrorText, UnlistedCodesAndSharedTexts)
{
	// Streaming the code into the failure message names which code in the loop broke.
	for (int32_t code : { 5, 6, 9, 67, 79, 0x7FFF, 0x8003, -1 })
		EXPECT_EQ(std::u16string(GetScannerErrorText(code)), u"Unknown Error Code") << code;
	EXPECT_EQ(std::u16string(GetScannerErrorText(10)), std::u16string(GetScannerErrorText(70)));
	EXPECT_EQ(std::u16string(GetScannerErrorText(40)), std::u16string(GetScannerErrorText(41)));
	EXPECT_EQ(std::u16string(GetScannerErrorText(41)), std::u16string(GetScannerErrorText(42)));
	EXPECT_EQ(std::u16string(GetScannerErrorText(59)), std::u16string(GetScannerErrorText(60)));
	EXPECT_EQ(std::u16string(GetScannerErrorText(0x8000)), u"Cannot connect to the scanner.");
	EXPECT_EQ(std::u16string(GetScannerErrorText(0x8001)), u"Timeout Expired");
	EXPECT_EQ(std::u16string(GetScannerErrorText(0x8002)), u"Driver Crashed");
	EXPECT_STREQ(GetScannerErrorTextUtf8(75),
		     "The ADF cable is not securely plugged into the base of the scanner.");
}

} // namespace
