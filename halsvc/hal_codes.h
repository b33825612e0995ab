// The HAL control codes: what each command byte of raw_Control takes from
// the client, which driver code it becomes and what comes back.
//
// A control code is 32 bits: bit 31 marks an extended code (not
// implemented here), bits 24-31 are flags and bits 8-23 a value (both only
// logged), bits 0-7 the command byte that selects the row below. The
// dispatcher (scanner_object.cpp) runs every row with a driver code through
// one path driven by these columns; the rows marked with their own handling
// have code of their own. Constant data; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "halsvc/lld_codes.h"

namespace m71k::halsvc {

// What the client's pvBufIn must hold and how it reaches the driver.
enum class BufIn : uint8_t {
	None,
	UI4,	     // VT_UI4, else E_FAIL; its 32-bit value as a 4-byte input
	OptionalUI4, // passed as above when it is a VT_UI4, else nothing
	I8,	     // VT_I8, else E_FAIL; its 8 bytes
	ByteArray,   // VT_ARRAY|VT_UI1, else E_FAIL; the bytes and their count
	Variant,     // an integer VARIANT, else E_INVALIDARG; its 24 bytes
};

// What comes back in pvBufOut.
enum class BufOut : uint8_t {
	None,	    // untouched
	Value32,    // VT_I4 or VT_UI4 only, else E_INVALIDARG; the driver's 32-bit value
	AnyValue32, // VT_EMPTY (becomes VT_UI4), VT_I4, VT_UI4, VT_INT or VT_UINT, else E_INVALIDARG
	ByteArray,  // a byte array the service makes (pass-through)
};

// Rows whose work is not (only) one driver call.
enum class Handling : uint8_t {
	Driver,		// the table's driver call
	Nothing,	// S_OK, nothing done
	Status,		// the driver call, but E_FAIL with value 0 while not connected
	OpenScanner,	// 14
	CloseScanner,	// 15
	AllocateBlocks, // 16
	ReleaseBlocks,	// 17
	AllocateVBuff,	// 20
	ReleaseVBuff,	// 21
	PassThrough,	// 30: the driver call with numbers from the text
	DisableButtons, // 33
	EnableButtons,	// 34
	SetProcessId,	// 35
	ExtractHelp,	// 36
};

enum HalCodeFlags : uint8_t {
	kBusyMapping = 1,    // a driver refusal with 0x8008 answers 170, not 12
	kNoFailureLog = 2,   // a driver failure is not logged
	kDeviceless = 4,     // the driver is called with device handle 0
	kAdminOnly = 8,	     // only administrators may send it
	kCountersAfter = 16, // on success the counters are copied to the registry
	kErrorToXmlOut = 32, // on failure strXMLOut gets the driver's error document
};

struct HalCode {
	uint8_t cc;
	std::string_view name;	  // LYNHAL_CC_...
	std::string_view logName; // the name its log lines carry
	uint32_t driverCode;	  // 0: none
	bool xmlIn;		  // strXMLIn goes to the driver as its input text
	BufIn bufIn;
	bool xmlOut; // the driver's output text goes to strXMLOut
	BufOut bufOut;
	uint8_t flags;
	Handling handling;
};

inline constexpr uint8_t kLastHalCode = 40;

namespace detail {
constexpr HalCode Row(uint8_t cc, std::string_view name, uint32_t driver, bool xmlIn, BufIn in, bool xmlOut, BufOut out,
		      uint8_t flags = 0, Handling h = Handling::Driver, std::string_view logName = {})
{
	return { cc, name, logName.empty() ? name : logName, driver, xmlIn, in, xmlOut, out, flags, h };
}
constexpr HalCode Own(uint8_t cc, std::string_view name, Handling h)
{
	return { cc, name, name, 0, false, BufIn::None, false, BufOut::None, 0, h };
}
} // namespace detail

// clang-format off
inline constexpr std::array<HalCode, kLastHalCode + 1> kHalCodes = { {
	detail::Row(0, "LYNHAL_CC_GET_SCANNERS", lldcc::LLD_CC_GET_SCANNERS, false, BufIn::None, true, BufOut::None, kDeviceless),
	detail::Own(1, "", Handling::Nothing),
	detail::Own(2, "", Handling::Nothing),
	detail::Row(3, "LYNHAL_CC_STATUS", lldcc::LLD_CC_GET_STATUS, false, BufIn::None, false, BufOut::AnyValue32, 0, Handling::Status),
	detail::Row(4, "LYNHAL_CC_INFO", lldcc::LLD_CC_GET_INFO, false, BufIn::None, true, BufOut::None),
	detail::Row(5, "LYNHAL_CC_POLL_SENSOR", lldcc::LLD_CC_POLL_SENSOR, true, BufIn::None, false, BufOut::Value32, kErrorToXmlOut),
	detail::Row(6, "LYNHAL_CC_GET_SUPPORTED", lldcc::LLD_CC_GET_SUPPORTED, false, BufIn::None, true, BufOut::None),
	detail::Row(7, "LYNHAL_CC_GET_CURRENT", lldcc::LLD_CC_GET_CURRENT, false, BufIn::None, true, BufOut::None),
	detail::Row(8, "LYNHAL_CC_SET_CURRENT", lldcc::LLD_CC_SET_CURRENT, true, BufIn::None, true, BufOut::None, kBusyMapping),
	detail::Row(9, "LYNHAL_CC_RESET_SETTINGS", lldcc::LLD_CC_RESET_SETTINGS, false, BufIn::None, true, BufOut::None),
	detail::Row(10, "LYNHAL_CC_RESET_HARDWARE", lldcc::LLD_CC_RESET_HARDWARE, false, BufIn::None, false, BufOut::None, kAdminOnly, Handling::Driver, "LYNHAL_CC_RESET_SETTINGS"),
	detail::Row(11, "LYNHAL_CC_CANCEL_OPERATION", lldcc::LLD_CC_CANCEL_OPERATION, false, BufIn::None, false, BufOut::None),
	detail::Row(12, "LYNHAL_CC_GET_FIRMWARE_VERSION", lldcc::LLD_CC_GET_FIRMWARE_VERSION, false, BufIn::None, true, BufOut::None),
	detail::Row(13, "LYNHAL_CC_WRITE_FIRMWARE", lldcc::LLD_CC_WRITE_FIRMWARE, true, BufIn::None, true, BufOut::None, kAdminOnly),
	detail::Own(14, "LYNHAL_CC_OPEN_SCANNER", Handling::OpenScanner),
	detail::Own(15, "LYNHAL_CC_CLOSE_SCANNER", Handling::CloseScanner),
	detail::Own(16, "LYNHAL_CC_ALLOCATE_RBLOCKS", Handling::AllocateBlocks),
	detail::Own(17, "LYNHAL_CC_RELEASE_RBLOCKS", Handling::ReleaseBlocks),
	detail::Row(18, "LYNHAL_CC_CONTROL", lldcc::LLD_CC_EXEC_CONTROL, true, BufIn::UI4, true, BufOut::None, kNoFailureLog),
	detail::Row(19, "LYNHAL_CC_RESET_SCANNER_COUNTER", lldcc::LLD_CC_RESET_SCANNER_COUNTER, true, BufIn::UI4, true, BufOut::None, kCountersAfter),
	detail::Own(20, "LYNHAL_CC_ALLOCATEVBUFF", Handling::AllocateVBuff),
	detail::Own(21, "LYNHAL_CC_RELEASEVBUFF", Handling::ReleaseVBuff),
	detail::Row(22, "LYNHAL_CC_WRITE_DEFAULT_FIRMWARE", lldcc::LLD_CC_WRITE_DEFAULT_FIRMWARE, false, BufIn::None, false, BufOut::None, kAdminOnly, Handling::Driver, "LYNHAL_CC_WRITE_FIRMWARE"),
	detail::Row(23, "LYNHAL_CC_START_CALIBRATION", lldcc::LLD_CC_START_CALIBRATION, false, BufIn::None, true, BufOut::None),
	detail::Row(24, "LYNHAL_CC_GET_CALIBRATION_STATUS", lldcc::LLD_CC_GET_CALIBRATION_STATUS, false, BufIn::UI4, true, BufOut::AnyValue32),
	detail::Row(25, "LYNHAL_CC_START_CLEANING", kLldStartCleaning, false, BufIn::None, true, BufOut::None),
	detail::Row(26, "LYNHAL_CC_GET_CLEANING_STATUS", kLldGetCleaningStatus, false, BufIn::UI4, true, BufOut::AnyValue32),
	detail::Row(27, "LYNHAL_CC_LCD_SPLASH", kLldLcdSplash, false, BufIn::None, false, BufOut::None),
	detail::Row(28, "LYNHAL_CC_SET_LCD_COLORS", kLldSetLcdColors, false, BufIn::I8, false, BufOut::None),
	detail::Row(29, "LYNHAL_CC_WRITE_TO_LCD", lldcc::LLD_CC_WRITE_LCD_RECORD, false, BufIn::ByteArray, false, BufOut::None),
	detail::Row(30, "LYNHAL_CC_PASS_THROUGH", kLldPassThrough, true, BufIn::ByteArray, true, BufOut::ByteArray, kAdminOnly, Handling::PassThrough),
	detail::Row(31, "LYNHAL_CC_POLL_BUTTON", lldcc::LLD_CC_POLL_BUTTON, true, BufIn::None, false, BufOut::Value32),
	detail::Row(32, "LYNHAL_CC_POLL_BUTTONS", lldcc::LLD_CC_POLL_BUTTONS, false, BufIn::OptionalUI4, true, BufOut::None),
	detail::Own(33, "LYNHAL_CC_DISABLE_BUTTON_THREAD", Handling::DisableButtons),
	detail::Own(34, "LYNHAL_CC_ENABLE_BUTTON_THREAD", Handling::EnableButtons),
	detail::Own(35, "LYNHAL_CC_SET_PROCESS_ID", Handling::SetProcessId),
	detail::Own(36, "LYNHAL_CC_EXTRACT_HELP", Handling::ExtractHelp),
	detail::Row(37, "LYNHAL_CC_SET_PAGE_COUNTER", lldcc::LLD_CC_SET_PAGE_COUNTER, false, BufIn::UI4, false, BufOut::None, kNoFailureLog, Handling::Driver, "LYNHAL_CC_CONTROL"),
	detail::Row(38, "LYNHAL_CC_SET_LCD_LANGUAGE", lldcc::LLD_CC_SET_LCD_LANGUAGE, true, BufIn::OptionalUI4, false, BufOut::None, kNoFailureLog, Handling::Driver, "LYNHAL_CC_CONTROL"),
	detail::Row(39, "LYNHAL_CC_GET_DFD_INFO", kLldGetDfdInfo, false, BufIn::OptionalUI4, true, BufOut::None),
	detail::Row(40, "LYNHAL_CC_SET_TRAY_HEIGHT", lldcc::LLD_CC_SET_TRAY_HEIGHT, true, BufIn::Variant, true, BufOut::None, kBusyMapping),
} };
// clang-format on

// The table is indexed by command byte.
static_assert([] {
	for (size_t i = 0; i < kHalCodes.size(); ++i)
		if (kHalCodes[i].cc != i)
			return false;
	return true;
}());

// The parts of a control code.
constexpr uint8_t CommandByte(uint32_t code)
{
	return static_cast<uint8_t>(code & 0xFF);
}
constexpr uint8_t FlagsByte(uint32_t code)
{
	return static_cast<uint8_t>(code >> 24);
}
constexpr uint16_t ValueField(uint32_t code)
{
	return static_cast<uint16_t>((code >> 8) & 0xFFFF);
}
constexpr bool IsExtendedCode(uint32_t code)
{
	return (code & 0x80000000u) != 0;
}

// The row of a command byte; bytes past the table answer S_OK and do nothing.
const HalCode &HalCodeOf(uint8_t commandByte);

// The command bytes the HAL names.
inline constexpr uint8_t kCcStatus = 3;
inline constexpr uint8_t kCcSetCurrent = 8;
inline constexpr uint8_t kCcOpenScanner = 14;
inline constexpr uint8_t kCcResetScannerCounter = 19;
inline constexpr uint8_t kCcDisableButtonThread = 33;
inline constexpr uint8_t kCcEnableButtonThread = 34;
inline constexpr uint8_t kCcSetLcdLanguage = 38;

} // namespace m71k::halsvc
