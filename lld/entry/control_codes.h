// The driver's control codes: flag bits and the table of codes it answers.
//
// The high bits of a code are requirements the entry point checks before
// dispatch; the low byte is unique among all codes. Constant data; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace m71k::lld {

// When set, the entry point takes a registry hold on the handle before checking the other flags,
// and a null handle gives kLldBadHandle. Only GET_SCANNERS, GET_NAMESPACES, OPEN_DEVICE and
// GET_SCHEMA lack this bit.
inline constexpr uint32_t kCcDeviceBound = 0x80000000; // pvDevHandle names an open scanner
// strIn must be non-null, else kLldBadParameter. CheckParameterFlags tests these flags in the
// order declared here and answers the first one that is unmet.
inline constexpr uint32_t kCcNeedsStrIn = 0x40000000;
inline constexpr uint32_t kCcNeedsStrOut = 0x20000000;
// pIn must be non-null and stSizeIn must be above zero.
inline constexpr uint32_t kCcNeedsInBuffer = 0x10000000;
// pOut and pstActualSizeOut must be non-null, and *pstActualSizeOut, the capacity on entry, must
// be above zero.
inline constexpr uint32_t kCcNeedsOutBuffer = 0x08000000;
inline constexpr uint32_t kCcShared = 0x04000000; // may enter while another call holds the scanner

// Each code is its flag bits ORed with its low byte: 0x20000003 is kCcNeedsStrOut with low byte 3,
// so it needs only pstrOut and no handle.
inline constexpr uint32_t LLD_CC_GET_SCANNERS = 0x20000003;
inline constexpr uint32_t LLD_CC_GET_NAMESPACES = 0x20000006;
// 0x48000004 is kCcNeedsStrIn | kCcNeedsOutBuffer | 4: the device path comes in strIn and the
// 8-byte handle goes out in pOut.
inline constexpr uint32_t LLD_CC_OPEN_DEVICE = 0x48000004;
inline constexpr uint32_t LLD_CC_GET_SCHEMA = 0x60000007;
// 0x80000002 is device-bound only, so no buffers or strings are required before the scanner sees
// it.
inline constexpr uint32_t LLD_CC_UNLOCK = 0x80000002;
inline constexpr uint32_t LLD_CC_CLOSE_DEVICE = 0x80000005;
inline constexpr uint32_t LLD_CC_RESET_HARDWARE = 0x8000000F;
inline constexpr uint32_t LLD_CC_CANCEL_OPERATION = 0x80000010;
inline constexpr uint32_t LLD_CC_WRITE_DEFAULT_FIRMWARE = 0x8000001E;
inline constexpr uint32_t LLD_CC_SET_LCD_LANGUAGE = 0x80000027;
inline constexpr uint32_t LLD_CC_GET_STATUS = 0x88000008;
inline constexpr uint32_t LLD_CC_LOCK = 0x90000001;
inline constexpr uint32_t LLD_CC_WRITE_LCD_RECORD = 0x90000023;
inline constexpr uint32_t LLD_CC_SET_PAGE_COUNTER = 0x90000026;
inline constexpr uint32_t LLD_CC_SET_TRAY_HEIGHT = 0x90000029;
inline constexpr uint32_t LLD_CC_SEND_LCD_STRING = 0x9000002A;
// 0x94000018 is device-bound, in buffer and kCcShared; it is the only code here with the shared
// bit.
inline constexpr uint32_t LLD_CC_SESSION_STATE_CHANGED = 0x94000018;
inline constexpr uint32_t LLD_CC_GET_INFO = 0xA0000009;
inline constexpr uint32_t LLD_CC_GET_SUPPORTED = 0xA000000B;
inline constexpr uint32_t LLD_CC_GET_CURRENT = 0xA000000C;
inline constexpr uint32_t LLD_CC_RESET_SETTINGS = 0xA000000E;
inline constexpr uint32_t LLD_CC_GET_FIRMWARE_VERSION = 0xA0000011;
inline constexpr uint32_t LLD_CC_START_CALIBRATION = 0xA000001A;
inline constexpr uint32_t LLD_CC_POLL_BUTTONS = 0xA000001B;
inline constexpr uint32_t LLD_CC_GET_BACKGROUND_DATA = 0xA000001D;
// 0xB8000019 needs strOut, an in buffer and an out buffer besides the handle.
inline constexpr uint32_t LLD_CC_GET_CALIBRATION_STATUS = 0xB8000019;
inline constexpr uint32_t LLD_CC_SET_CURRENT = 0xC000000D;
inline constexpr uint32_t LLD_CC_POLL_SENSOR = 0xC800000A;
inline constexpr uint32_t LLD_CC_POLL_BUTTON = 0xC8000013;
inline constexpr uint32_t LLD_CC_GET_INDICATOR = 0xC8000014;
inline constexpr uint32_t LLD_CC_WRITE_FIRMWARE = 0xD0000012;
inline constexpr uint32_t LLD_CC_SET_INDICATOR = 0xD0000015;
inline constexpr uint32_t LLD_CC_EXEC_CONTROL = 0xD0000016;
inline constexpr uint32_t LLD_CC_RESET_SCANNER_COUNTER = 0xD0000017;
inline constexpr uint32_t LLD_CC_SEND_LCD_TEXT = 0xD0000025;

// One row of kControlCodes: the code and the spelling of its constant.
struct ControlCodeInfo {
	uint32_t code;
	std::string_view name;
};

// Rows are in ascending code order, the same order as the constants above. A code added above must
// also get a row here, or ControlCodeName answers nullopt for it.
inline constexpr ControlCodeInfo kControlCodes[] = {
	{ LLD_CC_GET_SCANNERS, "LLD_CC_GET_SCANNERS" },
	{ LLD_CC_GET_NAMESPACES, "LLD_CC_GET_NAMESPACES" },
	{ LLD_CC_OPEN_DEVICE, "LLD_CC_OPEN_DEVICE" },
	{ LLD_CC_GET_SCHEMA, "LLD_CC_GET_SCHEMA" },
	{ LLD_CC_UNLOCK, "LLD_CC_UNLOCK" },
	{ LLD_CC_CLOSE_DEVICE, "LLD_CC_CLOSE_DEVICE" },
	{ LLD_CC_RESET_HARDWARE, "LLD_CC_RESET_HARDWARE" },
	{ LLD_CC_CANCEL_OPERATION, "LLD_CC_CANCEL_OPERATION" },
	{ LLD_CC_WRITE_DEFAULT_FIRMWARE, "LLD_CC_WRITE_DEFAULT_FIRMWARE" },
	{ LLD_CC_SET_LCD_LANGUAGE, "LLD_CC_SET_LCD_LANGUAGE" },
	{ LLD_CC_GET_STATUS, "LLD_CC_GET_STATUS" },
	{ LLD_CC_LOCK, "LLD_CC_LOCK" },
	{ LLD_CC_WRITE_LCD_RECORD, "LLD_CC_WRITE_LCD_RECORD" },
	{ LLD_CC_SET_PAGE_COUNTER, "LLD_CC_SET_PAGE_COUNTER" },
	{ LLD_CC_SET_TRAY_HEIGHT, "LLD_CC_SET_TRAY_HEIGHT" },
	{ LLD_CC_SEND_LCD_STRING, "LLD_CC_SEND_LCD_STRING" },
	{ LLD_CC_SESSION_STATE_CHANGED, "LLD_CC_SESSION_STATE_CHANGED" },
	{ LLD_CC_GET_INFO, "LLD_CC_GET_INFO" },
	{ LLD_CC_GET_SUPPORTED, "LLD_CC_GET_SUPPORTED" },
	{ LLD_CC_GET_CURRENT, "LLD_CC_GET_CURRENT" },
	{ LLD_CC_RESET_SETTINGS, "LLD_CC_RESET_SETTINGS" },
	{ LLD_CC_GET_FIRMWARE_VERSION, "LLD_CC_GET_FIRMWARE_VERSION" },
	{ LLD_CC_START_CALIBRATION, "LLD_CC_START_CALIBRATION" },
	{ LLD_CC_POLL_BUTTONS, "LLD_CC_POLL_BUTTONS" },
	{ LLD_CC_GET_BACKGROUND_DATA, "LLD_CC_GET_BACKGROUND_DATA" },
	{ LLD_CC_GET_CALIBRATION_STATUS, "LLD_CC_GET_CALIBRATION_STATUS" },
	{ LLD_CC_SET_CURRENT, "LLD_CC_SET_CURRENT" },
	{ LLD_CC_POLL_SENSOR, "LLD_CC_POLL_SENSOR" },
	{ LLD_CC_POLL_BUTTON, "LLD_CC_POLL_BUTTON" },
	{ LLD_CC_GET_INDICATOR, "LLD_CC_GET_INDICATOR" },
	{ LLD_CC_WRITE_FIRMWARE, "LLD_CC_WRITE_FIRMWARE" },
	{ LLD_CC_SET_INDICATOR, "LLD_CC_SET_INDICATOR" },
	{ LLD_CC_EXEC_CONTROL, "LLD_CC_EXEC_CONTROL" },
	{ LLD_CC_RESET_SCANNER_COUNTER, "LLD_CC_RESET_SCANNER_COUNTER" },
	{ LLD_CC_SEND_LCD_TEXT, "LLD_CC_SEND_LCD_TEXT" },
};

// The name of a code in the table, for logs and tools.
inline std::optional<std::string_view> ControlCodeName(uint32_t code)
{
	// This is a linear scan over the table; on a duplicate code the first row would win.
	for (const auto &c : kControlCodes)
		if (c.code == code)
			return c.name;
	// Codes not in the table give no name, including any flag combination with an unknown low
	// byte.
	return std::nullopt;
}

} // namespace m71k::lld
