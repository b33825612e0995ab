// State shared by every scanner object of the process.
//
// One module lock guards all of it: the cached inquiry and NVM blocks, the
// initialised flag, the old-driver objects held, the open-scanner count, the
// button-state slots and function number, the LCD tables, the power
// time-out ranges and the button-thread record. It is a leaf lock: nothing
// else is taken while it is held, and no I/O is done under it. The object
// is created on first use and never destroyed, so a button thread that
// outlives its stop wait can still touch it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/xproc.h"
#include "lld/session/backend.h"

namespace m71k::lld {

class ButtonThread;

inline constexpr int kButtonSlots = 16;
inline constexpr int kLcdLanguages = 8;
inline constexpr int kLcdStrings = 9;
inline constexpr size_t kLcdEntrySize = 260;
inline constexpr size_t kLcdTableHeader = 7;

// Power time-out limits in minutes.
struct PowerRanges {
	uint16_t sleepMin = 0, sleepMax = 240, sleepDefault = 15;
	uint16_t offMin = 15, offMax = 4320, offDefault = 240;
	uint16_t erpMin = 15, erpMax = 4320, erpDefault = 240;
};

struct ModuleState {
	static ModuleState &Get();

	// The module lock.
	std::mutex lock;

	bool haveInquiry = false;
	InquiryBlock inquiry {};
	bool haveNvm = false;
	NvramRecord nvm {};
	bool initialised = false;
	// The old-driver objects this process holds, by name. A count-1
	// semaphore rather than an event: the kernel frees it when a holder
	// dies, so a crashed process cannot keep the scanner from everyone.
	std::map<std::string, xproc::Semaphore> oldDriverHolds;
	int openCount = 0;

	std::array<uint8_t, kButtonSlots> buttonSlots {};
	uint8_t functionNumber = 0;

	// The scanner's display strings as read at configuration (empty when
	// none are cached) and the language they are in.
	std::vector<uint8_t> lcdTable;
	uint32_t activeLcdLanguage = 0;
	// Built-in display strings: languages in table order, identifiers
	// 4001 to 4009.
	std::array<std::array<std::u16string, kLcdStrings>, kLcdLanguages> builtinLcd;

	PowerRanges powerRanges;

	// The process's button thread, while one runs.
	std::shared_ptr<ButtonThread> buttonThread;

	// Back to the state of a freshly loaded library (tests only).
	void ResetForTest();

private:
	ModuleState();
};

// The built-in LCD language identifiers, in table order.
inline constexpr std::array<uint32_t, kLcdLanguages> kLcdLanguageIds = {
	1049, 1033, 1036, 1040, 1031, 1034, 2052, 1055
};

} // namespace m71k::lld
