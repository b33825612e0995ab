// Runs calls that may block for long (opening the scanner, waiting for
// it, reading a block) on one worker thread, so that the main thread can
// say that it waits and answer Ctrl-C while a scanner does not answer.
//
// Threads: Run is called from one thread (the main thread); the worker
// only runs what Run hands it, on a copy of the function object. After a
// wait was given up the worker is still inside its call: the caller must
// not touch what that call uses and must end the process (the destructor
// then leaves the thread be).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace m71k::scan {

class CallRunner
{
public:
	CallRunner();
	~CallRunner();
	CallRunner(const CallRunner &) = delete;
	CallRunner &operator=(const CallRunner &) = delete;

	// Runs fn on the worker and waits for it, calling tick(elapsed) on this
	// thread about every `interval` meanwhile. true when fn returned;
	// false when tick asked to give up (tick returned false).
	bool Run(const std::function<void()> &fn, const std::function<bool(std::chrono::milliseconds)> &tick,
		 std::chrono::milliseconds interval = std::chrono::milliseconds(100));

private:
	void Loop();

	// Guards m_job, the generations, m_stop and m_callerWaitsForTake;
	// never held while a job runs. Every block of a scan passes through
	// here: each side is woken only when there is something for it, and
	// after the lock is let go.
	std::mutex m_lock;
	std::condition_variable m_workerWake; // a job was posted, or stop
	std::condition_variable m_callerWake; // a job ended (or was taken, when asked)
	bool m_callerWaitsForTake = false;
	// Each Run posts a new generation. A call given up earlier may still be
	// running when the next Run posts: its end must not count as the end
	// of the new call, and the new call must still run after it.
	const std::function<void()> *m_job = nullptr; // borrowed from Run until taken
	uint64_t m_posted = 0;			      // the generation of *m_job
	uint64_t m_taken = 0;			      // the worker holds its own copy of that one
	uint64_t m_finished = 0;		      // the last generation the worker ran to its end
	bool m_stop = false;
	bool m_abandoned = false; // main thread only
	std::thread m_thread;
};

} // namespace m71k::scan
