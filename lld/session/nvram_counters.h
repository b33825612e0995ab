// NvramCounters: the scanner's NVRAM record as one scanner object reads and
// writes it: the record behind the information document, the counter
// resets (patched into what the scanner holds now), and the power
// time-outs: their limits, the clamp at configuration and the writes of
// changed values.
//
// The record itself is the module's copy (ModuleState::nvm, under the
// module lock, a leaf: taken only to copy the record in or out, never
// across a command).
//
// Ownership: the scanner object owns it; the command object and the log
// are the scanner object's, lent for its life. Threads: the scanner
// object's one caller at a time, holding the object's device lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lld/core/driver_log.h"
#include "lld/session/backend.h"

namespace m71k::lld {

class NvramCounters
{
public:
	NvramCounters(IVelantCommands &commands, const DriverLog &log);

	static bool PowerOffSupported(const InquiryBlock &inq);
	static bool ErpSupported(const InquiryBlock &inq);

	// The module's copies of the record and of the inquiry block.
	static NvramRecord Cached();
	static InquiryBlock CachedInquiry();
	static void Store(const NvramRecord &nvm);

	// Reads the record into the module's copy (replaced); false when the
	// read failed with a record that cannot be the scanner's.
	bool Read(uint32_t timeoutMs, bool &replaced);

	// Sets the counter named name (an element of the information
	// document) to value in the scanner's record as it is now; 0 or a
	// result code. The caller has checked that the document names it.
	uint32_t ResetCounter(std::u16string_view name, std::string_view nameForLog, uint32_t value,
			      uint32_t timeoutMs);

	// The time-out limits of the supported-settings resource and the
	// registry, kept in the module state; the flags say which time-outs
	// the resource names (1 off, 2 sleep, 4 ERP).
	static uint32_t LoadPowerRanges(DriverBackend &backend, const std::u16string &halModel);
	// Brings the record's time-outs within the limits, sending each
	// changed one to the scanner (configuration).
	void ClampPowerTimeouts(NvramRecord &nvm, uint32_t flags);

	// Which time-outs differ between two records, as the scanner can take
	// them.
	struct TimeoutChanges {
		bool sleep = false;
		bool off = false;
		bool erp = false;
		bool Any() const { return sleep || off || erp; }
	};
	static TimeoutChanges Changes(const NvramRecord &saved, const NvramRecord &now, bool newCommandSet);
	// Sends the changed time-outs of now, stopping at the first failure
	// (logged): 0 or its result code.
	uint32_t SendTimeouts(const TimeoutChanges &changes, const NvramRecord &now, uint32_t timeoutMs);

private:
	IVelantCommands &m_commands; // the scanner object's, lent
	const DriverLog &m_log;	     // the scanner object's, lent
};

} // namespace m71k::lld
