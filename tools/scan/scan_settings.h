// The scanner's settings as m71k-scan's options: the choices of a run
// written into the scanner's supported-settings document (which the
// driver then takes as its current settings), each checked against what
// that document offers, and the --list-options text made from it.
// Pure text processing over the XML store; one thread.
#pragma once

#include <string>

#include "tools/scan/options.h"

namespace m71k::scan {

// Edits doc in place. false with a message for the user when the scanner
// does not offer a choice (a value outside its range, a setting it lacks);
// nothing has been sent to the scanner then.
bool ApplyScanOptions(std::u16string &doc, const SettingChoices &choices, std::string &error);

// One line per option of the tool: what it takes on this scanner and the
// scanner's current value.
std::string ListOptions(const std::u16string &doc);

} // namespace m71k::scan
