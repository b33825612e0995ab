// ButtonPanel: the scanner's operator panel as one scanner object sees it:
// the button-state slots the button thread fills and the polls take, the
// double-feed decision buttons, and the LCD's string and display tables.
//
// The slots, the function number and the LCD tables are module-wide
// (ModuleState, under the module lock, a leaf: taken only to copy in or
// out, never across a command). The double-feed decision read from the
// scanner is this object's own: it holds for one Read call.
//
// Ownership: the scanner object owns it; the command object, the log and
// the command-set flag are the scanner object's, lent for its life.
// Threads: the scanner object's one caller at a time (the static slot
// helpers may be called from any thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/platform/bstr.h"
#include "lld/core/driver_log.h"
#include "lld/session/backend.h"

namespace m71k::lld {

// A caller's string as UTF-8, for the log (a null string is empty).
std::string Utf8(BSTR s);

class ButtonPanel
{
public:
	ButtonPanel(IVelantCommands &commands, const DriverLog &log, const bool &newCommandSet);

	// The scanner has buttons (from the cached inquiry block).
	static bool HasButtons();
	// Forgets every button press.
	static void ClearSlots();
	// The last close: the LCD table and the button presses are forgotten.
	static void ForgetAll();
	// The pressed buttons as a Buttons document; their slots are cleared.
	static std::u16string TakeEvents(bool flatbed);
	// The state of one slot (0..kButtonSlots-1), cleared by the read.
	static uint32_t TakeSlot(long number);

	// A new Read call: no double-feed decision read yet.
	void ForgetDoubleFeedDecision() { m_dfdState = 0; }
	// Whether the double-feed decision button of type (DFDIgnore, DFDStop,
	// DFDRetry) was pressed: from the scanner's three-button decision when
	// threeButtons, else from the button slots. 0 or a result code.
	uint32_t PollDoubleFeed(std::u16string_view type, bool threeButtons, uint32_t &state);

	// Reads the scanner's display-string table unless one is cached.
	bool LoadLcdTable();
	uint32_t SetLcdLanguage(BSTR strIn, uint32_t language);
	uint32_t SendLcdText(const uint8_t *pIn, size_t stSizeIn, BSTR strIn, uint32_t timeoutMs);
	uint32_t WriteLcdRecord(const uint8_t *pIn, size_t stSizeIn, BSTR strIn, uint32_t timeoutMs);
	uint32_t SendLcdString(uint16_t number, uint64_t text, uint32_t timeoutMs);

private:
	IVelantCommands &m_commands; // the scanner object's, lent
	const DriverLog &m_log;	     // the scanner object's, lent
	const bool &m_newCommandSet; // the scanner object's, set by its model
	// The scanner's double-feed decision read during this Read call (1
	// ignore, 2 retry, 3 stop), or 0.
	uint32_t m_dfdState = 0;
};

} // namespace m71k::lld
