// The paper path and image delivery: feeding a sheet, serving its sides in
// the duplex transfer mode the scanner reports, page ends, faults met on
// the way, and ejecting the sheet.
#include <algorithm>
#include <cstring>

#include "emulator/firmware/commands/engine_internal.h"

namespace m71k::emu {

namespace {

constexpr uint8_t kGood = 0;
constexpr uint8_t kIli = 0x20;

// Duplex transfer modes.
constexpr uint8_t kModeSequential = 5;
constexpr uint8_t kModeInterleaved = 3;
constexpr uint8_t kModeOneStream = 6;

constexpr size_t kStream = 2; // m_sides index of an interleaved stream

// The image-processing block's blank-page threshold: 0 keeps blank pages.
constexpr size_t kIpBlankPageThreshold = 10;
// Window byte 62: ultrasonic double-feed detection, and with it whether a
// double feed stops the sheet (any action but "none"; stop-and-continue
// adds bit 2, which the host acts on, not the scanner).
constexpr size_t kWindowDoubleFeed = 62;
constexpr uint8_t kUltrasonicOn = 0x10, kStopOnDoubleFeed = 0x08;

bool SensesDoubleFeeds(const std::array<uint8_t, ScannerEngine::kWindowSize> &window)
{
	return window[kWindowDoubleFeed] & kUltrasonicOn;
}

bool StopsOnDoubleFeed(const std::array<uint8_t, ScannerEngine::kWindowSize> &window)
{
	return (window[kWindowDoubleFeed] & (kUltrasonicOn | kStopOnDoubleFeed)) == (kUltrasonicOn | kStopOnDoubleFeed);
}

} // namespace

void ScannerEngine::SetUpSides()
{
	const WindowGeometry &g = *m_geometry;
	m_bpl = g.bytesPerLine;
	m_duplexJob = g.Duplex();
	const uint32_t lines = m_sheet->lines ? std::min(m_sheet->lines, g.linesPerSide) : g.linesPerSide;
	for (size_t i = 0; i < 3; i++)
		m_sides[i] = Side {};
	const bool backOnly = g.BackOnly();
	// Blank sides are dropped (and reported) only when the image-processing
	// settings ask for it; otherwise they arrive as bare paper.
	const bool dropBlank = m_ip.size() > kIpBlankPageThreshold && m_ip[kIpBlankPageThreshold] != 0;
	for (uint8_t s = 0; s < 2; s++) {
		Side &side = m_sides[s];
		side.active = m_duplexJob || (backOnly ? s == 1 : s == 0);
		side.lines = lines;
		side.bytes = uint64_t(lines) * m_bpl;
		const bool blankPaper = s == 0 ? m_sheet->blankFront : (m_sheet->blankBack || !m_sheet->duplex);
		side.blank = blankPaper && dropBlank;
		side.ended = !side.active;
		LineFormat &f = m_lineFormat[s];
		f.composition = g.composition;
		f.xResolution = g.xResolution;
		f.yResolution = g.yResolution;
		f.blank = blankPaper;
	}
	// A compressing window gets each side as one JPEG image, made when the
	// host first reads the side (the scan start does not wait for it).
	m_jpeg[0].clear();
	m_jpeg[1].clear();
	const bool jpeg = g.jpeg && JpegAvailable();
	for (uint8_t s = 0; s < 2; s++)
		m_sides[s].jpegPending = jpeg && m_sides[s].active && !m_sides[s].blank;
	if (m_duplexJob && m_duplexMode == kModeInterleaved && !jpeg) {
		Side &st = m_sides[kStream];
		st.active = true;
		st.lines = lines;
		st.bytes = 2ull * lines * m_bpl;
	}
	m_nextSide = backOnly ? 1 : 0;
	if (m_scratchLine.size() < m_bpl)
		m_scratchLine.resize(m_bpl);
}

void ScannerEngine::StartScan(Firmware &fw)
{
	if (!m_geometry) {
		Check(fw, MakeSense(5, 0x2C, 0x00), false);
		return;
	}
	if (auto notReady = ReadySense()) {
		Check(fw, *notReady, false);
		return;
	}
	// A window of one line per side reads the background of the empty
	// paper path: no sheet is picked.
	if (!m_sheet && m_geometry->linesPerSide == 1) {
		m_backgroundScan = true;
		m_scanning = true;
		ReplyNoData(fw, kGood);
		return;
	}
	if (m_sheet) // a sheet still in the path goes out first
		EjectSheet(fw, true);
	if (m_feeder.empty()) {
		Check(fw, MakeSense(2, 0x80, 0x03), false);
		return;
	}
	if (m_feeder.front().misfeed) {
		m_feeder.front().misfeed = false; // the operator puts it back
		Check(fw, MakeSense(3, 0x80, 0x1D), false);
		return;
	}
	m_backgroundScan = false;
	m_sheet = m_feeder.front();
	m_feeder.pop_front();
	m_sheetNumber++;
	RecordFirstScan(fw);
	m_scanning = true;
	SetUpSides();
	ReplyNoData(fw, kGood);
}

void ScannerEngine::EjectSheet(Firmware &fw, bool quiet)
{
	bool doubleFed = false;
	if (m_sheet) {
		(m_duplexJob ? m_counters.adfDuplex : m_counters.adfSimplex)++;
		m_counters.roller++;
		// With detection off the scanner cannot know; with the action
		// "none" the sheet went through and only the counter records it
		// (a double feed that stopped the sheet was counted there).
		const bool stops = StopsOnDoubleFeed(m_window);
		const bool passedAtLine = m_sheet->doubleFeedAtLine >= 0 && !stops;
		if (SensesDoubleFeeds(m_window) && (m_sheet->doubleFeedAtEject || passedAtLine))
			m_counters.multifeed++;
		doubleFed = stops && m_sheet->doubleFeedAtEject;
	}
	m_sheet.reset();
	m_scanning = false;
	m_backgroundScan = false;
	if (quiet)
		return;
	if (doubleFed) {
		Check(fw, MakeSense(3, 0x80, 0x05), false);
		return;
	}
	ReplyNoData(fw, kGood);
}

void ScannerEngine::EndJob()
{
	m_jobReserved = false;
}

void ScannerEngine::EncodeSide(uint8_t s)
{
	Side &side = m_sides[s];
	side.jpegPending = false;
	const WindowGeometry &g = *m_geometry;
	JpegRequest r;
	r.sheet = m_sheetNumber;
	r.side = s;
	r.format = m_lineFormat[s];
	r.renderer = m_renderer.get();
	r.width = g.pixelsPerLine;
	r.lines = side.lines;
	r.bpl = m_bpl;
	r.components = g.composition == Composition::Color ? 3 : 1;
	r.quality = m_window[47];
	r.subsampling = m_window[46];
	// A side that cannot be encoded goes out as lines.
	if (EncodeJpegSide(r, m_jpeg[s]))
		side.bytes = m_jpeg[s].size();
}

// Serves one READ of image data from a side (or the interleaved stream).
// Returns false when the side had nothing left.
bool ScannerEngine::ServeSide(Firmware &fw, uint8_t index, uint32_t length)
{
	Side &side = m_sides[index];
	if (side.ended)
		return false;
	if (side.blank && side.delivered == 0) {
		side.ended = true;
		Check(fw, MakeSense(kIli, 0x80, 0x21), true);
		return true;
	}
	if (side.jpegPending)
		EncodeSide(index);

	ImageLayout layout;
	layout.bpl = m_bpl;
	layout.lines = side.lines;
	layout.group = m_groupLines;
	layout.interleaved = index == kStream;
	layout.side = index == kStream ? 0 : index;

	// A fault met on the front side stops the sheet at its line.
	const bool jpeg = index < 2 && !m_jpeg[index].empty();
	uint64_t limit = side.bytes;
	const EngineSense *fault = nullptr;
	static const EngineSense kJamSense = MakeSense(3, 0x80, 0x01);
	static const EngineSense kDoubleFeedSense = MakeSense(3, 0x80, 0x05);
	const bool stopsOnDoubleFeed = StopsOnDoubleFeed(m_window);
	const bool frontStream = !jpeg && (index == 0 || index == kStream);
	if (frontStream && m_sheet->jamAtLine >= 0 && uint32_t(m_sheet->jamAtLine) < side.lines) {
		limit = layout.StreamPositionOfLine(uint32_t(m_sheet->jamAtLine));
		fault = &kJamSense;
	} else if (frontStream && stopsOnDoubleFeed && m_sheet->doubleFeedAtLine >= 0 &&
		   uint32_t(m_sheet->doubleFeedAtLine) < side.lines) {
		limit = layout.StreamPositionOfLine(uint32_t(m_sheet->doubleFeedAtLine));
		fault = &kDoubleFeedSense;
	}

	const uint64_t left = limit > side.delivered ? limit - side.delivered : 0;
	const uint32_t n = uint32_t(std::min<uint64_t>(length, left));
	if (n > 0 && jpeg) {
		BufferProducer &p = m_bufferProducers[m_nextProducer];
		m_nextProducer ^= 1;
		p.data = &m_jpeg[index];
		p.start = side.delivered;
		fw.QueueBulkIn(n, &p);
	} else if (n > 0) {
		ImageProducer &p = m_producers[m_nextProducer];
		m_nextProducer ^= 1;
		p.layout = layout;
		p.sheet = m_sheetNumber;
		p.format[0] = m_lineFormat[0];
		p.format[1] = m_lineFormat[1];
		p.renderer = m_renderer.get();
		p.contentLines = m_sheet ? m_sheet->contentLines : 0;
		p.background = m_background->level;
		p.start = side.delivered;
		p.scratch = &m_scratchLine;
		fw.QueueBulkIn(n, &p);
	} else {
		fw.QueueBulkIn(std::span<const uint8_t>());
	}
	side.delivered += n;
	if (!m_log.empty())
		m_log.back().dataIn = n;

	if (fault && side.delivered >= limit) {
		// The sheet stops: the other side ends with it.
		for (size_t i = 0; i < 3; i++)
			m_sides[i].ended = true;
		if (fault == &kJamSense) {
			m_counters.jam++;
			m_sheet.reset();
			m_scanning = false;
		} else {
			m_counters.multifeed++;
		}
		EngineSense s = *fault;
		s.information = n;
		m_sense = s;
		m_senseValid = true;
		Finish(fw, 2);
		return true;
	}
	if (side.delivered >= side.bytes) {
		side.ended = true;
		// Both sides in one stream: the front's end is a restart point of
		// the stream, not a page end.
		const bool continues = m_duplexJob && m_duplexMode == kModeOneStream && index == 0 && !m_sides[1].ended;
		m_sense = MakeSense(kIli, 0x80, continues ? 0x22 : 0x04, n);
		if (jpeg) {
			// The image's size for the host's metadata.
			m_sense.ext1 = m_geometry->pixelsPerLine;
			m_sense.ext2 = side.lines;
			m_sense.ext32 = uint32_t(side.bytes);
		}
		m_senseValid = true;
		Finish(fw, 2);
		return true;
	}
	ReplyNoData(fw, kGood);
	return true;
}

void ScannerEngine::ExecuteImageRead(Firmware &fw, uint32_t length)
{
	if (m_scanning && m_backgroundScan) {
		m_background->level = 0xE0;
		fw.QueueBulkIn(length, m_background.get());
		if (!m_log.empty())
			m_log.back().dataIn = length;
		ReplyNoData(fw, kGood);
		return;
	}
	if (!m_scanning || !m_sheet) {
		Check(fw, MakeSense(5, 0x2C, 0x00), true);
		return;
	}
	if (m_sides[kStream].active) {
		if (!ServeSide(fw, kStream, length))
			Check(fw, MakeSense(5, 0x2C, 0x00), true);
		return;
	}
	const bool alternate = m_duplexJob && m_duplexMode != kModeSequential && m_duplexMode != kModeOneStream;
	uint8_t first = m_nextSide;
	if (!alternate)
		first = m_sides[0].ended ? 1 : 0;
	const uint8_t other = first ^ 1;
	if (alternate)
		m_nextSide = other;
	if (ServeSide(fw, first, length))
		return;
	if (ServeSide(fw, other, length))
		return;
	// Both sides delivered: the host reads past the end of the sheet.
	Check(fw, MakeSense(kIli, 0x80, 0x04, 0), true);
}

} // namespace m71k::emu
