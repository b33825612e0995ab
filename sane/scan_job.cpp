/*
 * Runs one feeder job on its own thread. Run reads blocks from the ScannerAccess into one reused
 * buffer, Deliver routes each block's bytes into one FrameBuilder per side, and EndSide turns
 * finished sides into Frames that Publish queues for Next. Only the reader thread touches the
 * builders, the held-back back side and the sheet and line counters. m_lock guards just the ready
 * queue and the end status, which the front end's thread polls through Next. Each queued frame and
 * the final status are followed by one byte on the wake pipe.
 */
#include "sane/scan_job.h"

#include <unistd.h>

#include "sane/status_map.h"

namespace m71k::sanebe {

namespace {

// The driver's largest block.
constexpr size_t kBuffer = 256 * 1024;
// The driver asks for a larger buffer with this code; a driver that keeps
// asking must not hang the job.
constexpr uint32_t kLargerBuffer = 77;
// With a limit of three, the first two larger-buffer answers in a row are retried and the third
// ends the job as a failure.
constexpr int kMaxLargerBufferAnswers = 3;
// Lines per group when the scanner interleaves both sides in groups.
constexpr uint64_t kGroupLines = 16;

} // namespace

ScanJob::ScanJob(ScannerAccess &access, const std::atomic<bool> &cancel, int wakeFd, uint64_t memoryLimit)
    : m_access(access), m_cancel(cancel), m_wakeFd(wakeFd), m_budget(std::make_shared<MemoryBudget>(memoryLimit))
{
}

void ScanJob::Start()
{
	// The lambda captures this, so the job must outlive the thread until Stop joins it; the
	// destructor calls Stop for that reason.
	m_thread = std::thread([this] { Run(); });
}

void ScanJob::Stop()
{
	if (m_thread.joinable())
		m_thread.join();
}

void ScanJob::Wake() const
{
	const char c = 'w';
	// A full pipe already wakes the reader of it.
	[[maybe_unused]] ssize_t n = ::write(m_wakeFd, &c, 1);
}

SANE_Status ScanJob::Next(std::unique_ptr<Frame> &frame)
{
	std::lock_guard guard(m_lock);
	// Frames already queued are handed out before any end status, so pages finished before a
	// failure or a cancel still reach the front end.
	if (!m_ready.empty()) {
		frame = std::move(m_ready.front());
		m_ready.pop_front();
		return SANE_STATUS_GOOD;
	}
	if (!m_ended)
		return SANE_STATUS_EOF;
	return m_end == SANE_STATUS_GOOD ? SANE_STATUS_NO_DOCS : m_end;
}

void ScanJob::Publish(std::unique_ptr<Frame> frame)
{
	{
		std::lock_guard guard(m_lock);
		m_ready.push_back(std::move(frame));
	}
	// Wake runs after the lock is released, so the pipe write is not made while m_lock is held.
	Wake();
}

SANE_Status ScanJob::EndSide(int side)
{
	// Moving the builder out leaves its slot empty. An empty front slot is how a back side that
	// ends later knows its front is done.
	auto builder = std::move(m_building[side]);
	if (!builder)
		return SANE_STATUS_GOOD;
	if (builder->Empty()) {
		// A blank page the scanner left out.
		Log(3, "sheet %u %s side left out (blank)", m_sheet, side ? "back" : "front");
		return SANE_STATUS_GOOD;
	}
	std::string error;
	auto frame = builder->Finish(error);
	if (!frame) {
		Log(1, "sheet %u: %s", m_sheet, error.c_str());
		return SANE_STATUS_IO_ERROR;
	}
	// Front before back: a back side that ends first waits for its front.
	if (side == 1 && m_building[0]) {
		m_heldBack = std::move(frame);
		return SANE_STATUS_GOOD;
	}
	Publish(std::move(frame));
	// The front has just finished, so a back side held back earlier can follow it now.
	if (side == 0 && m_heldBack)
		Publish(std::move(m_heldBack));
	return SANE_STATUS_GOOD;
}

SANE_Status ScanJob::Deliver(const BlockLayout &block, const uint8_t *data, size_t size, uint32_t boundary)
{
	if (IsDoubleFeed(block.errorCode))
		Log(1, "sheet %u went through together with another sheet (double feed); its pages are kept", m_sheet);
	std::string error;
	// A side's builder is created on the first data for that side and takes the current sheet
	// number and this block's layout.
	auto append = [&](int side, const uint8_t *p, size_t n) {
		if (!m_building[side])
			m_building[side] = std::make_unique<FrameBuilder>(m_sheet, side, block, m_budget);
		return m_building[side]->Append(p, n, error);
	};
	bool ok = true;
	if (block.side == 2) {
		// Both sides in groups of lines: a front group, then a back group.
		const uint32_t bpl = block.bytesPerLine;
		// A zero line size would divide by zero below, and a partial line could not be assigned to
		// one side.
		if (!bpl || size % bpl) {
			Log(1, "the driver delivered partial lines of an interleaved duplex block");
			return SANE_STATUS_IO_ERROR;
		}
		// Zero lines per side means the count is unknown, so every group is treated as full
		// length.
		const uint64_t perSide = block.linesPerSide ? block.linesPerSide : UINT64_MAX;
		for (size_t off = 0; off < size && ok; off += bpl, m_streamLines++) {
			const uint64_t g = m_streamLines / (2 * kGroupLines);
			const uint64_t groupStart = g * kGroupLines;
			const uint64_t glen = std::min<uint64_t>(
				kGroupLines, perSide > groupStart ? perSide - groupStart : kGroupLines);
			const uint64_t within = m_streamLines - g * 2 * kGroupLines;
			ok = append(within < glen ? 0 : 1, data + off, bpl);
		}
	} else {
		ok = append(block.side, data, size);
	}
	if (!ok) {
		Log(1, "sheet %u: %s", m_sheet, error.c_str());
		return SANE_STATUS_IO_ERROR;
	}
	// For interleaved blocks a side boundary is ignored, because both sides end together at the
	// sheet boundary.
	if (boundary == 2 && block.side != 2)
		return EndSide(block.side);
	// Ends both sides. If the front was blank, EndSide(0) returns before publishing the back it
	// was holding, so that back is published here. The sheet number then advances and line
	// counting restarts.
	if (boundary == 3 || boundary == 6) {
		for (int s = 0; s < 2; s++)
			if (SANE_Status st = EndSide(s); st != SANE_STATUS_GOOD)
				return st;
		if (m_heldBack)
			Publish(std::move(m_heldBack));
		m_sheet++;
		m_streamLines = 0;
	}
	return SANE_STATUS_GOOD;
}

void ScanJob::Run()
{
	// One buffer of the driver's largest block size is used for every read of the job.
	std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBuffer]);
	SANE_Status end = SANE_STATUS_GOOD;
	int largerBufferAnswers = 0;
	for (;;) {
		// The cancel flag is checked before each read, so a cancel takes effect between blocks.
		if (m_cancel.load()) {
			m_access.Cancel();
			end = SANE_STATUS_CANCELLED;
			break;
		}
		// Each pass offers Read the full capacity again, and Deliver receives size after Read
		// returns.
		size_t size = kBuffer;
		std::u16string meta;
		uint32_t boundary = 6;
		const DriverResult r = m_access.Read(buffer.get(), size, meta, boundary);
		if (!r.ok && r.code == kLargerBuffer && ++largerBufferAnswers < kMaxLargerBufferAnswers)
			continue;
		largerBufferAnswers = 0;
		if (!r.ok) {
			// A failure seen after the cancel flag was set is reported as a cancel, not as the
			// driver's status.
			end = m_cancel.load() ? SANE_STATUS_CANCELLED : StatusOf(r);
			if (IsDoubleFeed(r.code))
				Log(1, "sheet %u: more than one sheet went through at once (double feed, code %u): %s",
				    m_sheet, r.code, r.text.c_str());
			else
				Log(1, "sheet %u: the scan failed with code %u: %s", m_sheet, r.code, r.text.c_str());
			break;
		}
		end = Deliver(ParseBlockMeta(meta), buffer.get(), size, boundary);
		if (end != SANE_STATUS_GOOD) {
			// The driver delivered this block, but the backend could not use it, so the scan is
			// cancelled before the scanner is unlocked.
			m_access.Cancel();
			break;
		}
		if (boundary == 6)
			break;
	}
	// The scanner is unlocked before m_ended is set, so once Next reports the end, the scanner is
	// already unlocked.
	m_access.Unlock();
	{
		std::lock_guard guard(m_lock);
		m_ended = true;
		m_end = end;
	}
	Wake();
}

} // namespace m71k::sanebe
