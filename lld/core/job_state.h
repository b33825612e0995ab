// The state of a scan job that the scanner object and its scan pipeline
// share: where the last Read left the job, the double-feed decision held
// over to the next sheet, the job's reservation of the unit, the page
// counters of the metadata and the background raster kept for
// GetBackgroundData.
//
// Ownership: the scanner object owns it (by value) and lends the pipeline
// a reference at construction; the scanner object outlives its pipeline.
// Threads: touched only by the scanner object's one caller at a time (the
// device lock of the scanner object serialises Read, cancel, lock and
// unlock), so nothing here locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lld/core/scanner_state.h"

namespace m71k::lld {

struct JobState {
	// The boundary the last Read returned (kBoundaryJob between jobs); the
	// pipeline's phase follows from it.
	uint32_t lastBoundary = kBoundaryJob;
	// A double feed the scanner reported and the job holds until the user
	// decides (the result code the next Read answers), or 0.
	uint32_t doubleFeedRecord = 0;
	// The job holds the unit's job reservation (ReserveUnit(2)).
	bool reserved = false;
	// The metadata's page counters: the session's (settable by the
	// caller) and the one of the current stream.
	uint32_t pageCounter = 1;
	uint32_t pageCounter2 = 1;
	// Sheets of the current job fed so far.
	uint32_t sheetCount = 0;
	// The background raster of the last background read and the last
	// block's metadata document, kept for GetBackgroundData.
	bool haveBackground = false;
	std::vector<uint8_t> background;
	std::u16string backgroundMeta;
};

} // namespace m71k::lld
