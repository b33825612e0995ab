#include "tools/scan/call_runner.h"

namespace m71k::scan {

CallRunner::CallRunner() : m_thread([this] { Loop(); })
{
}

CallRunner::~CallRunner()
{
	{
		std::lock_guard lock(m_lock);
		m_stop = true;
	}
	m_workerWake.notify_all();
	if (m_abandoned)
		m_thread.detach(); // stuck in the driver; the process ends around it
	else
		m_thread.join();
}

void CallRunner::Loop()
{
	std::unique_lock lock(m_lock);
	for (;;) {
		m_workerWake.wait(lock, [&] { return m_stop || (m_job && m_taken != m_posted); });
		if (m_stop)
			return;
		// A copy of its own: after a wait was given up, the caller's
		// function object goes away while the call still runs.
		const std::function<void()> job = *m_job;
		const uint64_t generation = m_posted;
		m_taken = generation;
		const bool callerWaits = m_callerWaitsForTake;
		lock.unlock();
		if (callerWaits)
			m_callerWake.notify_all();
		job();
		lock.lock();
		m_finished = generation;
		lock.unlock();
		m_callerWake.notify_all();
		lock.lock();
	}
}

bool CallRunner::Run(const std::function<void()> &fn, const std::function<bool(std::chrono::milliseconds)> &tick,
		     std::chrono::milliseconds interval)
{
	const auto start = std::chrono::steady_clock::now();
	std::unique_lock lock(m_lock);
	m_job = &fn;
	const uint64_t generation = ++m_posted;
	lock.unlock();
	m_workerWake.notify_all();
	lock.lock();
	const auto done = [&] { return m_finished == generation; };
	while (!m_callerWake.wait_for(lock, interval, done)) {
		lock.unlock();
		const auto elapsed =
			std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
		const bool keepWaiting = tick(elapsed);
		lock.lock();
		if (!keepWaiting && !done()) {
			// The caller's function object may go as soon as this
			// returns: the worker must have its copy first (taking it
			// needs only this lock). A worker still inside an earlier
			// call given up may never take it: then it never starts.
			if (m_taken != generation && m_abandoned) {
				m_job = nullptr;
			} else {
				m_callerWaitsForTake = true;
				m_callerWake.wait(lock, [&] { return m_taken == generation; });
				m_callerWaitsForTake = false;
			}
			m_abandoned = true;
			return false;
		}
	}
	m_job = nullptr;
	return true;
}

} // namespace m71k::scan
