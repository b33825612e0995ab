// The registry copy of the scanner's usage counters, so that programs that
// do not talk to the scanner can see how much it has been used.
//
// The record is the machine key Software\Orvendale\M71k\Info\<serial> with
// ten DWORD values, filled from the scanner information document
// (<LYNScanner>). Values are looked up by element name (a counter whose
// name ends another's, RollerScanCount in SeparationRollerScanCount, is
// not mistaken for it) and read as unsigned 32-bit numbers; a missing
// element stores 0, a number out of range keeps what is stored. The serial
// is the scanner's text and names a key only after escaping (a "\" would
// reach other keys). All ten values are written in one transaction, and
// only those that changed, under one lock for the whole service, so that
// two objects updating at once never leave a record that mixes moments.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/errors.h"

namespace m71k::halsvc {

inline constexpr std::array<std::u16string_view, 10> kCounterNames = {
	u"PadScanCount",	 u"SeparationRollerScanCount", u"RollerScanCount", u"ADFCount",
	u"ClearRollerScanCount", u"ADFSimplexCount",	       u"ADFDuplexCount",  u"ADFMultifeedCount",
	u"ADFJamCount",		 u"FlatbedScanCount",
};

struct CounterRecord {
	std::u16string serial; // empty when the document names none
	// nullopt: a number out of range; the stored value stays.
	std::array<std::optional<uint32_t>, kCounterNames.size()> values {};
};

// false when doc is not a scanner information document.
bool ParseCounterRecord(std::u16string_view doc, CounterRecord &out);

// An unsigned 32-bit count as the document writes it: leading digits
// (after an optional '+'); no digits reads 0; beyond 32 bits, or negative,
// is out of range (nullopt).
std::optional<uint32_t> ParseCount(std::u16string_view text);

// The serial as a key name: [A-Za-z0-9._-] kept, every other byte of its
// UTF-8 form (and a leading '.') as %XX, at most 64 characters.
std::u16string SerialKeyName(std::u16string_view serial);

class CounterStore
{
public:
	// Writes the record; *written gets the number of values written.
	// Returns the registry's result (ERROR_SUCCESS when nothing had to be
	// written); nothing is changed on failure.
	DWORD Write(const CounterRecord &record, uint32_t *written = nullptr);

private:
	std::mutex m_mutex; // the whole service's counter writes, one at a time
};

// The extended sleep time of the model's SleepTime key: true with the
// value when ExtendedSleepTime, Max and Min are all there and Max equals
// Min (the scanner's sleep time is fixed); false with extended 0 otherwise.
bool GetSleepTime(std::u16string_view model, uint32_t &extended, uint32_t &maximum);

} // namespace m71k::halsvc
