#include "lld/session/module_state.h"

namespace m71k::lld {

ModuleState::ModuleState()
{
	ResetForTest();
}

ModuleState &ModuleState::Get()
{
	// Never destroyed: a detached button thread may still use it at exit.
	static ModuleState *state = new ModuleState;
	return *state;
}

void ModuleState::ResetForTest()
{
	haveInquiry = false;
	inquiry = {};
	haveNvm = false;
	nvm = {};
	initialised = false;
	oldDriverHolds.clear();
	openCount = 0;
	buttonSlots = {};
	functionNumber = 0;
	lcdTable.clear();
	activeLcdLanguage = 0;
	for (auto &lang : builtinLcd)
		for (auto &text : lang)
			text = u"TWAIN";
	powerRanges = PowerRanges();
	buttonThread.reset();
}

} // namespace m71k::lld
