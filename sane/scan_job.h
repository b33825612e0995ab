// One job of the feeder: a reader thread pulls the driver's blocks until
// the feeder is empty, the job is cancelled or something fails, and
// queues every finished page side as a Frame, front before back. Both
// sides are kept as they arrive (frame_store.h), so the feeder never waits
// for the front end to read the side before.
//
//   Running --(boundary 6, feeder empty)--> Ended(GOOD)
//      |  \--(a failed Read)-------------> Ended(status of the failure)
//      \----(cancel flag seen)-----------> Ended(CANCELLED)
//
// The scanner is locked by the caller before Start and unlocked by the
// reader thread when the job ends; in between only the reader thread uses
// the ScannerAccess.
//
// Threads: Start, Next and Stop on the front end's thread. The cancel flag
// and the wake pipe belong to the caller (they outlive the job) and may be
// touched from anywhere, including a signal handler.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "sane/frame_builder.h"
#include "sane/sane.h"
#include "sane/scanner_access.h"

namespace m71k::sanebe {

class ScanJob
{
public:
	// access: borrowed, must outlive the job (Stop joins the thread).
	// cancel: set by sane_cancel. wakeFd: written once for every change
	// the front end's thread may wait for.
	// memoryLimit: bytes the waiting frames may hold in memory before
	// further frames go to temporary files.
	ScanJob(ScannerAccess &access, const std::atomic<bool> &cancel, int wakeFd, uint64_t memoryLimit);
	~ScanJob() { Stop(); }
	ScanJob(const ScanJob &) = delete;
	ScanJob &operator=(const ScanJob &) = delete;

	void Start();
	// The next finished frame without waiting: GOOD with `frame`, EOF
	// when none is ready yet, else how the job ended (GOOD at the end of
	// the feeder becomes NO_DOCS).
	SANE_Status Next(std::unique_ptr<Frame> &frame);
	// Joins the reader thread (it stops at the cancel flag or the end).
	void Stop();

private:
	void Run();
	SANE_Status Deliver(const BlockLayout &block, const uint8_t *data, size_t size, uint32_t boundary);
	SANE_Status EndSide(int side);
	void Publish(std::unique_ptr<Frame> frame);
	void Wake() const;

	ScannerAccess &m_access;
	const std::atomic<bool> &m_cancel;
	const int m_wakeFd;
	std::shared_ptr<MemoryBudget> m_budget;
	std::thread m_thread;

	// Reader thread only.
	std::unique_ptr<FrameBuilder> m_building[2];
	std::unique_ptr<Frame> m_heldBack; // a back side finished while its front still runs
	uint32_t m_sheet = 1;
	uint64_t m_streamLines = 0;

	// Guards m_ready, m_ended and m_end; taken by both threads, never
	// across a driver call. Last in every lock order.
	std::mutex m_lock;
	std::deque<std::unique_ptr<Frame>> m_ready;
	bool m_ended = false;
	SANE_Status m_end = SANE_STATUS_GOOD;
};

} // namespace m71k::sanebe
