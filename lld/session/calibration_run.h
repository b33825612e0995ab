// CalibrationRun: one scanner object's calibration, run on a worker thread
// of its own: the scanner's steps, their progress, the code a status poll
// reports and the gate through which the thread takes the device for each
// command.
//
// Ownership: the scanner object owns it; the command object, the device
// lock and the log are the scanner object's, lent for the run's life
// (declared before it, so they outlive it).
//
// Threads: Start, Reap and the readers are called by the scanner object's
// one caller at a time; the worker writes the atomics and the state under
// m_lock. The worker takes the scanner object's device lock for each of
// its commands and gives up waiting for it when told to stop, so whoever
// stops the run must not hold the device lock.
//
// Lock order: device lock -> command lock (command layer); m_lock is a
// leaf, never held while waiting for the device lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "lld/core/driver_log.h"
#include "lld/core/thread_annotations.h"
#include "lld/session/backend.h"

namespace m71k::lld {

class CalibrationRun
{
public:
	// The codes of a calibration status document.
	enum : uint32_t {
		kNotCalibrated = 0,
		kCalibrated = 1,
		kStarted = 2,
		kInProgress = 4,
		kComplete = 5,
		kError = 6,
		kCanceled = 7,
	};

	CalibrationRun(IVelantCommands &commands, std::mutex &deviceLock, const DriverLog &log);
	// Stops a run still going and joins its thread.
	~CalibrationRun();
	CalibrationRun(const CalibrationRun &) = delete;
	CalibrationRun &operator=(const CalibrationRun &) = delete;

	// A worker thread exists (running, or finished and not yet reaped).
	bool HasThread() const { return m_thread.joinable(); }
	// Starts a run and waits up to startWaitMs for its thread to begin;
	// stepPauseMs is the pause between two steps. 0, or kLldNoMemory when
	// no thread could be made or it did not begin in time.
	uint32_t Start(uint32_t startWaitMs, uint32_t stepPauseMs);
	// Joins the worker, telling it to stop first when stop is set. The
	// worker checks between steps, so this waits at most one command.
	void Reap(bool stop);

	// The last status code the run reached.
	uint32_t Code() const { return m_code.load(); }
	// The run has ended (its thread may still be waiting to be reaped).
	bool Done();
	// A step ran since the scanner object was made.
	bool Calibrated() const { return m_calibrated.load(); }
	// Between runs: the progress and error of the last one are forgotten.
	void ForgetReport();
	// The status document for code; errorText gives the text of the run's
	// error.
	std::u16string Document(uint32_t code, const std::function<std::u16string(uint32_t)> &errorText) const;

private:
	void Run(uint32_t stepPauseMs);
	void Finish(uint32_t code);
	bool Stopping();
	// One command with the device to the run alone; false when the run
	// ended instead (the command failed, or a stop came).
	bool Command(const std::function<bool()> &run);
	// Waits between steps; false when asked to stop.
	bool Pause(uint32_t ms);

	IVelantCommands &m_commands; // the scanner object's, lent
	std::mutex &m_deviceLock;    // the scanner object's, lent
	const DriverLog &m_log;	     // the scanner object's, lent

	// Written by the worker, read by the pollers.
	std::atomic<uint32_t> m_code { 0 };
	std::atomic<uint32_t> m_progress { 0 };
	std::atomic<uint32_t> m_error { 0 };
	std::atomic<bool> m_calibrated { false };
	std::atomic<bool> m_complete { false };
	std::thread m_thread;
	// Guards m_started/m_stop/m_done; the worker and the scanner object's
	// callers meet here. Leaf lock.
	Mutex m_lock;
	std::condition_variable m_cond;
	bool m_started GUARDED_BY(m_lock) = false;
	bool m_stop GUARDED_BY(m_lock) = false;
	bool m_done GUARDED_BY(m_lock) = false;
};

} // namespace m71k::lld
