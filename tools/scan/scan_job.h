// One scan job: reads the scanner's blocks (from the driver or through the
// HAL service, see scanner_link.h) until the feeder is empty, the
// user stops it or something fails, hands every page side to the page
// writer, reports progress, and ends with what was saved and, after a
// failure, what to do and which sheet to feed again. The exit code comes
// from outcomes.h. Main thread; driver calls go through a CallRunner. The
// pages are written on the page queue's thread, which also says when a
// side is saved.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/scan/call_runner.h"
#include "tools/scan/options.h"
#include "tools/scan/page_queue.h"
#include "tools/scan/page_writer.h"
#include "tools/scan/scanner_link.h"

namespace m71k::scan {

// Set by the SIGINT/SIGTERM handler.
extern std::atomic<bool> g_interrupted;

// Waiting shown to the user: after `quietMs` a line saying what the
// program waits for, then one every ten seconds. Returns the tick a
// CallRunner wants: false once Ctrl-C came and the call has had `graceMs`
// to return.
std::function<bool(std::chrono::milliseconds)> WaitingTicker(std::string what, bool quiet, int quietMs = 3000,
							     int graceMs = 1500);

class ScanJob
{
public:
	// All borrowed for the job's life.
	ScanJob(const Options &options, ScannerLink &link, CallRunner &runner, PageSink &sink);

	// The exit code. `abandoned` is set when the driver stopped answering
	// and the process must end without touching it again.
	int Run(bool &abandoned);

	// What a block's metadata document says about its data.
	struct BlockInfo {
		int side = 0; // 0 front, 1 back, 2 both (interleaved groups)
		PageLayout layout;
		uint32_t linesPerSide = 0;
		bool doubleFeed = false; // the driver kept a sheet after a double feed
	};
	static BlockInfo ParseMeta(const std::u16string &meta);
	// The same through a full XML parse, which ParseMeta leaves to the
	// documents its flat reader declines (flat_xml.h).
	static BlockInfo ParseMetaDocument(const std::u16string &meta);

private:
	// Hands m_block to the page queue.
	bool Deliver(const BlockInfo &info, uint32_t boundary, std::string &error);
	bool EndSide(int side, std::string &error);
	// On the page queue's thread.
	void SideDone(uint32_t sheet, int side, bool written);
	int Stop(int exit, const std::string &what, const std::string &todo, bool refeed);
	// The double-feed warning of each kept sheet up to lastKept.
	void WarnDoubleFed(uint32_t lastKept) const;
	std::string Saved() const;
	void Say(const std::string &line) const;

	const Options &m_o;
	ScannerLink &m_link;
	CallRunner &m_runner;
	PageSink &m_sink;
	PageWriter m_writer; // used by m_queue's thread only
	PageQueue m_queue;
	ScanBlock m_block; // the block being read, in a buffer of the queue's when it can
	uint32_t m_sheet = 1;
	uint32_t m_sheetsDone = 0;
	uint64_t m_streamLines = 0; // interleaved stream of the current sheet
	std::atomic<uint64_t> m_totalBytes { 0 };
	// Sheets kept after a double feed (--double-feed continue) and the
	// sides the scanner delivered of each (bit 0 front, bit 1 back): it
	// releases such a sheet at once, so a duplex sheet may come without
	// its back.
	struct DoubleFed {
		uint32_t sheet;
		uint8_t sides;
	};
	std::vector<DoubleFed> m_doubleFed;
	uint8_t m_sheetSides = 0; // sides of the current sheet delivered so far
	std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

} // namespace m71k::scan
