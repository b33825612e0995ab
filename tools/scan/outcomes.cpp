/*
 * Maps a failed driver result to an exit code and two texts for the user. Explain searches the
 * kRows table for the result's code: the first match gives the exit code and texts, and a code the
 * table does not know falls back to the driver's own text. IsBusy singles out the two codes that
 * mean another program holds the scanner. Count formats a number with its noun.
 */
#include "tools/scan/outcomes.h"

#include "tools/scan/options.h"

namespace m71k::scan {

namespace {

// One table entry: a result code, the exit code it leads to, what happened, and what to do. The
// last text is empty when there is nothing to do.
struct Row {
	uint32_t code;
	int exit;
	const char *what;
	const char *todo;
};

// Scanner error codes and the driver's own codes (0x8000 and up).
constexpr Row kRows[] = {
	{ 7, kExitFeederEmpty, "the feeder is empty", "load paper into the feeder" },
	{ 69, kExitFeederEmpty, "the feeder is empty", "load paper into the feeder" },
	{ 2, kExitJam, "paper jam", "open the feeder and take out the jammed paper" },
	{ 8, kExitJam, "paper jam", "open the feeder and take out the jammed paper" },
	{ 78, kExitJam, "a sheet was not picked up (misfeed)", "straighten the stack and put it back" },
	{ 10, kExitDoubleFeed, "more than one sheet went through at once (double feed)",
	  "take out the sheets that went through together and separate them" },
	{ 70, kExitDoubleFeed, "more than one sheet went through at once (double feed)",
	  "take out the sheets that went through together and separate them" },
	{ 4, kExitCoverOpen, "the feeder cover is open", "close the cover" },
	{ 63, kExitCoverOpen, "a cover is open", "close the cover" },
	{ 50, kExitBusy, "the scanner's transport lock is on", "release the scanner's transport lock" },
	{ 54, kExitBusy, "the scanner is busy", "wait until it is ready" },
	{ 170, kExitBusy, "the scanner is in use by another program", "wait for the other program to finish" },
	{ 0x8008, kExitBusy, "the scanner is in use by another program", "wait for the other program to finish" },
	{ 30, kExitIo, "the connection to the scanner failed", "check the cable and the power" },
	{ 0x8000, kExitIo, "lost the connection to the scanner", "check the cable and the power" },
	{ 0x8001, kExitIo, "the scanner stopped answering", "check the cable and the power" },
	{ 31, kExitCancelled, "the scan was cancelled", "" },
	// The HAL service's transport (HRESULTs): the service went away.
	{ 0x80010108, kExitIo, "lost the connection to the HAL service (m71k-halsvc stopped)",
	  "check that the HAL service runs" },
	{ 0x800B, kExitScanner, "the scanner's lamp is still warming up", "wait a moment" },
};

} // namespace

// A result without a document gives a fixed text. Otherwise the first row with an equal code wins.
// An unknown code with empty text, for example 99, gives "unknown error (scanner or driver code
// 99)" with exit 10.
Outcome Explain(const lldclient::DriverResult &r)
{
	if (!r.hasDocument)
		return { kExitScanner, "the driver failed without giving a reason", "" };
	for (const Row &row : kRows)
		if (row.code == r.code)
			return { row.exit, row.what, row.todo };
	const std::string text = r.text.empty() ? std::string("unknown error") : r.text;
	return { kExitScanner, text + " (scanner or driver code " + std::to_string(r.code) + ")", "" };
}

// Only 0x8008 and 170 count as busy here. Codes 50 and 54 also map to kExitBusy in the table, but
// do not count.
bool IsBusy(const lldclient::DriverResult &r)
{
	return r.hasDocument && (r.code == 0x8008 || r.code == 170);
}

// Adds "s" for every count except 1, so 0 gives "0 sheets".
std::string Count(uint64_t n, const char *noun)
{
	return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

} // namespace m71k::scan
