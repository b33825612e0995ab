// The process's button thread: waits on one scanner's interrupt events and
// records button presses in the module's button-state slots.
//
// Started by the first scanner object of the process that takes the
// scanner's button-thread token, stopped when the last one closes or the
// device goes away. Stopping is cooperative: Stop sets the stop flag and
// cancels the interrupt wait, then joins. The thread owns its event
// source and the held button-thread token (a count-1 xproc semaphore, so a
// process that dies while running the thread frees it too); it releases
// the token when it ends so that another process may take over.
//
// Start and Stop are called under no lock (they wait); the object itself is
// kept in ModuleState::buttonThread under the module lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/platform/xproc.h"
#include "lld/core/thread_annotations.h"
#include "lld/session/backend.h"

namespace m71k::lld {

class ButtonThread : public std::enable_shared_from_this<ButtonThread>
{
public:
	// Delays between attempts to reopen a device that went away.
	static constexpr uint32_t kFirstRetryDelayMs = 50;
	static constexpr uint32_t kMaxRetryDelayMs = 2000;
	static constexpr int kMaxReopenAttempts = 6;

	// Starts the thread and waits up to startWaitMs for it to report.
	// Answers 0 when it runs, else a driver result code (the thread has
	// then been stopped again).
	static uint32_t Start(std::unique_ptr<IButtonEventSource> source, xproc::Semaphore token, uint32_t startWaitMs,
			      std::shared_ptr<ButtonThread> &out);

	~ButtonThread();

	// Asks the thread to end and waits up to waitMs. true when it ended
	// (and was joined); false when it did not, in which case it is left
	// to finish on its own (it owns everything it uses).
	bool Stop(uint32_t waitMs);

	// Records one interrupt event in the module's slots (public for tests).
	static void RecordEvent(const std::array<uint8_t, 16> &event, uint32_t received);

private:
	ButtonThread(std::unique_ptr<IButtonEventSource> source, xproc::Semaphore token);
	void Run();
	// Waits for the back-off delay; false when asked to stop meanwhile.
	bool Backoff(uint32_t ms);

	std::unique_ptr<IButtonEventSource> m_source;
	xproc::Semaphore m_token;
	std::thread m_thread;

	// Guards the flags below; the thread and Start/Stop meet here.
	Mutex m_lock;
	std::condition_variable m_cond;
	bool m_started GUARDED_BY(m_lock) = false;
	bool m_finished GUARDED_BY(m_lock) = false;
	bool m_stop GUARDED_BY(m_lock) = false;
	uint32_t m_result GUARDED_BY(m_lock) = 0;
};

} // namespace m71k::lld
