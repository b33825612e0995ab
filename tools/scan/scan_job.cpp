#include "tools/scan/scan_job.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include "common/platform/utf.h"
#include "common/xmlstore/xmlstore.h"
#include "tools/scan/flat_xml.h"
#include "tools/scan/outcomes.h"
#include "tools/scan/output_files.h"

namespace m71k::scan {

std::atomic<bool> g_interrupted { false };

namespace {

// A driver that keeps asking for a larger buffer must not hang the job.
constexpr int kMaxLargerBufferAnswers = 3;
constexpr uint32_t kLargerBuffer = 77;
// The driver's answer when it resumes a job held after an accepted double
// feed and finds the feeder empty.
constexpr uint32_t kNoPaperToResume = 69;
// Lines per group when the scanner interleaves both sides in groups.
constexpr uint64_t kGroupLines = 16;

const char *SideName(int side)
{
	return side ? "back" : "front";
}

uint32_t Int(MSXML6StoreSTL &s, const char16_t *path)
{
	return static_cast<uint32_t>(std::max(0, s.GetInt(path, 0)));
}

std::u16string Text(MSXML6StoreSTL &s, const char16_t *path)
{
	std::u16string t;
	s.GetString(path, t);
	return t;
}

} // namespace

std::function<bool(std::chrono::milliseconds)> WaitingTicker(std::string what, bool quiet, int quietMs, int graceMs)
{
	auto nextNote = std::make_shared<long long>(quietMs);
	auto cancelAt = std::make_shared<long long>(-1);
	return [=](std::chrono::milliseconds elapsed) {
		const long long ms = elapsed.count();
		if (g_interrupted.load()) {
			if (*cancelAt < 0)
				*cancelAt = ms;
			return ms - *cancelAt < graceMs;
		}
		if (ms >= *nextNote) {
			if (!quiet || *nextNote == quietMs)
				std::fprintf(stderr, "m71k-scan: %s (%lld s so far; Ctrl-C stops)\n", what.c_str(),
					     ms / 1000);
			*nextNote += 10000;
		}
		return true;
	};
}

ScanJob::ScanJob(const Options &o, ScannerLink &link, CallRunner &runner, PageSink &sink)
    : m_o(o), m_link(link), m_runner(runner), m_sink(sink),
      m_writer(sink, o.batch.empty() ? FolderOf(o.output) : FolderOf(o.batch)), m_queue(m_writer)
{
	m_writer.OnSideDone([this](uint32_t sheet, int side, bool written) { SideDone(sheet, side, written); });
}

namespace {

// The fields of a block's metadata document the job reads.
enum MetaField { Side, BytesPerLine, BitsPerPixel, X, Y, Interleave, Pixels, Gender, Compression, Estimate, Error };
constexpr std::u16string_view kMetaPaths[] = {
	u"/Result/Address/Side",   u"/Result/Format/BytesPerLine", u"/Result/Format/BitsPerPixel",
	u"/Result/Resolutions/X",  u"/Result/Resolutions/Y",	   u"/Result/Format/Interleave",
	u"/Result/Format/Pixels",  u"/Result/Format/PixelGender",  u"/Result/Format/Compression",
	u"/Result/EstimateLength", u"/Result/ErrorCode",
};

// The block's facts from its fields, however they were read: text(f) is a
// field's text, number(f) its value (0 when absent or negative).
template <class TextOf, class NumberOf> ScanJob::BlockInfo FromFields(const TextOf &text, const NumberOf &number)
{
	ScanJob::BlockInfo b;
	const auto side = text(Side);
	b.side = side == u"Back" ? 1 : side == u"Both" ? 2 : 0;
	b.layout.bytesPerLine = number(BytesPerLine);
	b.layout.bitsPerPixel = number(BitsPerPixel);
	b.layout.xResolution = number(X);
	b.layout.yResolution = number(Y);
	b.layout.planar = text(Interleave) == u"Plane";
	b.layout.bgr = text(Pixels) == u"BGR";
	b.layout.whiteIsZero = text(Gender) == u"WhiteIsZero";
	b.layout.jpeg = text(Compression) == u"JPG";
	b.linesPerSide = number(Estimate);
	b.layout.expectedLines = b.linesPerSide;
	b.doubleFeed = number(Error) == 70;
	return b;
}

} // namespace

ScanJob::BlockInfo ScanJob::ParseMeta(const std::u16string &meta)
{
	const auto values = ReadFlatXml(meta, kMetaPaths);
	if (!values)
		return ParseMetaDocument(meta);
	const auto text = [&](MetaField f) { return (*values)[f].value_or(std::u16string_view()); };
	return FromFields(text, [&](MetaField f) { return static_cast<uint32_t>(std::max(0, LeadingInt(text(f)))); });
}

ScanJob::BlockInfo ScanJob::ParseMetaDocument(const std::u16string &meta)
{
	MSXML6StoreSTL s;
	if (!s.ParseXML(meta) || !s.SeekRootNode())
		return {};
	return FromFields([&](MetaField f) { return Text(s, kMetaPaths[f].data()); },
			  [&](MetaField f) { return Int(s, kMetaPaths[f].data()); });
}

void ScanJob::Say(const std::string &line) const
{
	if (!m_o.quiet)
		std::fprintf(stderr, "m71k-scan: %s\n", line.c_str());
}

bool ScanJob::EndSide(int side, std::string &error)
{
	return m_queue.End(side, error);
}

void ScanJob::SideDone(uint32_t sheet, int side, bool written)
{
	if (!written) {
		Say("sheet " + std::to_string(sheet) + " " + SideName(side) + " is blank; left out");
		return;
	}
	const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
	char line[160];
	std::snprintf(line, sizeof(line), "sheet %u %s saved (%s, %.1f MB, %.1f MB/s)", sheet, SideName(side),
		      Count(m_sink.Pages(), "page").c_str(), static_cast<double>(m_totalBytes.load()) / 1e6,
		      secs > 0 ? static_cast<double>(m_totalBytes.load()) / 1e6 / secs : 0.0);
	Say(line);
}

bool ScanJob::Deliver(const BlockInfo &info, uint32_t boundary, std::string &error)
{
	const uint8_t *data = m_block.data;
	const size_t size = m_block.size;
	m_totalBytes += size;
	m_sheetSides |= info.side == 2 ? 3 : static_cast<uint8_t>(1u << (info.side & 1));
	if (info.doubleFeed && (m_doubleFed.empty() || m_doubleFed.back().sheet != m_sheet))
		m_doubleFed.push_back({ m_sheet, 0 });
	if (!m_doubleFed.empty() && m_doubleFed.back().sheet == m_sheet)
		m_doubleFed.back().sides = m_sheetSides;
	if (info.side == 2) {
		// Both sides in groups of lines: a front group, then a back group.
		const uint32_t bpl = info.layout.bytesPerLine;
		if (!bpl || size % bpl)
			return error = "the driver delivered partial lines", false;
		for (int s = 0; s < 2; s++)
			if (!m_queue.Active(s) && !m_queue.Begin(m_sheet, s, info.layout, error))
				return false;
		const uint64_t perSide = info.linesPerSide ? info.linesPerSide : UINT64_MAX;
		// Consecutive lines of one side go over as one piece.
		size_t runStart = 0;
		int runSide = -1;
		for (size_t off = 0; off <= size; off += bpl, m_streamLines++) {
			int lineSide = -1;
			if (off < size) {
				const uint64_t g = m_streamLines / (2 * kGroupLines);
				const uint64_t groupStart = g * kGroupLines;
				const uint64_t glen = std::min<uint64_t>(
					kGroupLines, perSide > groupStart ? perSide - groupStart : kGroupLines);
				const uint64_t within = m_streamLines - g * 2 * kGroupLines;
				lineSide = within < glen ? 0 : 1;
			}
			if (lineSide != runSide) {
				if (runSide >= 0 && !m_queue.Append(runSide, data + runStart, off - runStart, error))
					return false;
				runSide = lineSide;
				runStart = off;
			}
			if (off == size)
				break;
		}
	} else {
		if (!m_queue.Active(info.side) && !m_queue.Begin(m_sheet, info.side, info.layout, error))
			return false;
		if (m_block.InStorage()) {
			// The driver read the block into the queue's buffer: it goes
			// over as it is, and the next block into another.
			const bool queued = m_queue.Append(info.side, std::move(m_block.storage), size, error);
			m_block = ScanBlock { m_queue.Spare() };
			if (!queued)
				return false;
		} else if (!m_queue.Append(info.side, data, size, error)) {
			return false;
		}
	}
	if (boundary == 2 && info.side != 2) {
		// Pages go out front first: a back side that ends while its
		// front still runs waits for the end of the sheet.
		if (info.side == 1 && m_queue.Active(0))
			return true;
		return EndSide(info.side, error);
	}
	if (boundary == 3 || boundary == 6) {
		for (int s = 0; s < 2; s++)
			if (m_queue.Active(s) && !EndSide(s, error))
				return false;
		m_sheetsDone = m_sheet;
		m_sheet++;
		m_streamLines = 0;
		m_sheetSides = 0;
	}
	return true;
}

std::string ScanJob::Saved() const
{
	const auto &files = m_sink.Saved();
	const std::string pages = Count(m_sink.Pages(), "page") + " of " + Count(m_sheetsDone, "sheet");
	if (files.empty())
		return "no page saved";
	if (files.size() == 1)
		return pages + " saved in " + files.front();
	return pages + " saved, " + files.front() + " to " + files.back();
}

void ScanJob::WarnDoubleFed(uint32_t lastKept) const
{
	for (const DoubleFed &d : m_doubleFed) {
		if (d.sheet > lastKept)
			continue;
		if (m_o.settings.source == Source::Duplex && d.sides != 3)
			std::fprintf(stderr,
				     "m71k-scan: sheet %u went through together with another sheet (double feed); the "
				     "scanner let it out before its %s side came: the %s page was kept: check it, and "
				     "scan this sheet and the one that went along again\n",
				     d.sheet, d.sides & 1 ? "back" : "front", d.sides & 1 ? "front" : "back");
		else
			std::fprintf(stderr,
				     "m71k-scan: sheet %u went through together with another sheet (double feed); its "
				     "pages were kept: check them, and scan the sheet that went along again\n",
				     d.sheet);
	}
}

int ScanJob::Stop(int exit, const std::string &what, const std::string &todo, bool refeed)
{
	m_queue.Abandon();
	if (const uint32_t failed = m_queue.FailedSheet(); failed && failed < m_sheet) {
		// Sheets read but not written: they go through again.
		m_sheet = failed;
		m_sheetsDone = failed - 1;
	}
	std::string error;
	const bool finished = m_sink.Finish(error);
	std::fprintf(stderr, "m71k-scan: %s\n", what.c_str());
	if (!finished)
		std::fprintf(stderr, "m71k-scan: %s\n", error.c_str());
	// A double-fed sheet kept before the stop is as short as on a job that
	// ends well: say so whatever ended the job.
	WarnDoubleFed(m_sheetsDone);
	std::fprintf(stderr, "m71k-scan: %s.\n", Saved().c_str());
	std::string next = todo;
	if (refeed) {
		const std::string feed = "feed sheet " + std::to_string(m_sheet) + " and the sheets after it again";
		next = next.empty() ? feed : next + ", then " + feed;
	} else if (!next.empty()) {
		next += " and run again";
	}
	if (!next.empty()) {
		next[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(next[0])));
		std::fprintf(stderr, "m71k-scan: %s.\n", next.c_str());
	}
	return finished || exit != kExitOk ? exit : kExitOutput;
}

int ScanJob::Run(bool &abandoned)
{
	abandoned = false;
	int largerBufferAnswers = 0;
	for (;;) {
		if (g_interrupted.load()) {
			// A cancel that does not return leaves the worker inside the
			// call: the process must end without touching it again.
			abandoned =
				!m_runner.Run([&] { m_link.Cancel(); }, WaitingTicker("stopping the scan", m_o.quiet));
			return Stop(kExitCancelled,
				    abandoned ? "stopped (Ctrl-C); the scanner did not answer" : "stopped (Ctrl-C)", "",
				    m_sheetsDone > 0 || m_queue.Active(0) || m_queue.Active(1));
		}
		std::u16string meta;
		uint32_t boundary = 6;
		lldclient::DriverResult r;
		auto waiting = WaitingTicker("waiting for the scanner", m_o.quiet);
		bool interrupted = false;
		auto tick = [&](std::chrono::milliseconds elapsed) {
			// A read that waits in the service ends at once on Ctrl-C.
			if (!interrupted && g_interrupted.load()) {
				interrupted = true;
				m_link.Interrupt();
			}
			return waiting(elapsed);
		};
		if (!m_runner.Run([&] { r = m_link.Read(m_block, meta, boundary); }, tick)) {
			abandoned = true;
			return Stop(kExitCancelled, "stopped (Ctrl-C); the scanner did not answer", "", true);
		}
		if (!r.ok && r.code == kLargerBuffer && ++largerBufferAnswers < kMaxLargerBufferAnswers)
			continue;
		largerBufferAnswers = 0;
		if (!r.ok && g_interrupted.load())
			continue; // the block failed under the interruption: a cancel
		// The sheet that went through with another was the last one:
		// the stack has ended, as it does after any last sheet.
		if (!r.ok && r.code == kNoPaperToResume && boundary == 6 && !m_doubleFed.empty())
			break;
		if (!r.ok) {
			const Outcome out = Explain(r);
			if (out.exit == kExitFeederEmpty && m_sheetsDone == 0 && !m_queue.Active(0) &&
			    !m_queue.Active(1)) {
				std::fprintf(stderr, "m71k-scan: %s: %s and run again.\n", out.what.c_str(),
					     out.todo.c_str());
				return out.exit;
			}
			// A sheet that moved must be fed again; a state found before
			// the first sheet (an open cover) moved none.
			const bool moved = m_sheetsDone > 0 || m_queue.Active(0) || m_queue.Active(1) ||
					   out.exit == kExitJam || out.exit == kExitDoubleFeed || out.exit == kExitIo;
			return Stop(out.exit, out.what + " (sheet " + std::to_string(m_sheet) + ")", out.todo,
				    out.exit != kExitFeederEmpty && moved);
		}
		std::string error;
		if (!Deliver(ParseMeta(meta), boundary, error)) {
			abandoned =
				!m_runner.Run([&] { m_link.Cancel(); }, WaitingTicker("stopping the scan", m_o.quiet));
			return Stop(kExitOutput, error, "", true);
		}
		if (boundary == 6)
			break;
	}
	std::string error;
	if (!m_queue.Close(error))
		return Stop(kExitOutput, error, "", true);
	if (!m_sink.Finish(error)) {
		std::fprintf(stderr, "m71k-scan: %s\n", error.c_str());
		return kExitOutput;
	}
	WarnDoubleFed(std::numeric_limits<uint32_t>::max());
	if (!m_o.quiet)
		std::fprintf(stderr, "m71k-scan: %s.\n", Saved().c_str());
	return kExitOk;
}

} // namespace m71k::scan
