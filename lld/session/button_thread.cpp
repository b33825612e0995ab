/*
 * Runs a worker thread that opens an event source, waits on its interrupt events and writes each
 * one into the module's button slots, reopening the source with a doubling back-off when it
 * reports access denied or device not connected. Start creates the thread, which keeps its own
 * shared reference, then waits on m_cond until Run announces that its Open succeeded or failed, or
 * the thread finishes. Stop sets m_stop, wakes any back-off, cancels the source and waits for
 * m_finished before it joins or detaches. The thread and Start/Stop meet only through m_lock,
 * m_cond and the flags they guard, and Run releases and closes the token before it reports itself
 * finished.
 */
#include "lld/session/button_thread.h"

#include <chrono>

#include "common/platform/errors.h"
#include "common/platform/xproc.h"
#include "lld/core/driver_log.h"
#include "lld/session/module_state.h"
#include "lld/session/result_codes.h"

namespace m71k::lld {

namespace {

// One log for the whole file, built on first use; as a function-local static its construction is
// thread-safe.
const DriverLog &Log()
{
	static const DriverLog log(u"LYN Velant LLD");
	return log;
}

} // namespace

ButtonThread::ButtonThread(std::unique_ptr<IButtonEventSource> source, xproc::Semaphore token)
    : m_source(std::move(source)), m_token(std::move(token))
{
}

ButtonThread::~ButtonThread()
{
	// The last reference may be the thread's own copy, so this destructor can run on the thread
	// itself, where joining would fail; a joinable std::thread must not be destroyed, so it is
	// detached.
	if (m_thread.joinable())
		m_thread.detach();
}

uint32_t ButtonThread::Start(std::unique_ptr<IButtonEventSource> source, xproc::Semaphore token, uint32_t startWaitMs,
			     std::shared_ptr<ButtonThread> &out)
{
	// A null source fails before any thread exists.
	if (!source)
		return kLldCannotConnect;
	std::shared_ptr<ButtonThread> self(new ButtonThread(std::move(source), std::move(token)));
	try {
		// The thread keeps its own reference: it may outlive a Stop
		// that gave up waiting.
		self->m_thread = std::thread([keep = self] { keep->Run(); });
	} catch (const std::system_error &e) {
		Log().Error("OpenScanner failed because CreateThread failed with %d", e.code().value());
		// The thread never ran, so nothing else will release the token; it is given back here so
		// another process may take it.
		self->m_token.Release();
		return kLldNoMemory;
	}

	uint32_t rc = 0;
	{
		MutexLocker lock(self->m_lock);
		// Waits for Run's announce (m_started) or its end (m_finished); on a timeout reported is
		// false. For example, a source whose Open fails makes Run announce kLldCannotConnect, and
		// rc takes that code.
		const bool reported = self->m_cond.wait_for(
			lock.Native(), std::chrono::milliseconds(startWaitMs),
			[&]() REQUIRES(self->m_lock) { return self->m_started || self->m_finished; });
		// A thread that has already finished counts as failed even with result 0, which is then
		// reported as kLldInternal.
		if (!reported)
			rc = kLldInternal;
		else if (self->m_finished || self->m_result != 0)
			rc = self->m_result ? self->m_result : kLldInternal;
	}
	if (rc != 0) {
		Log().Error("OpenScanner failed because button thread is not responding for %dmS", startWaitMs);
		// The failed thread is stopped, and joined if it ends in time, before the error returns,
		// so out is left untouched.
		self->Stop(startWaitMs);
		return rc;
	}
	out = std::move(self);
	return 0;
}

bool ButtonThread::Stop(uint32_t waitMs)
{
	{
		MutexLocker lock(m_lock);
		// Set under the lock so that Backoff's predicate and stopping() see it; the notify wakes a
		// Backoff that is waiting.
		m_stop = true;
	}
	m_cond.notify_all();
	// The flag alone cannot wake a Wait that is blocked on the source, so the source is cancelled
	// as well; Run leaves its loop when Wait returns ERROR_OPERATION_ABORTED or ERROR_CANCELLED,
	// or at its next flag check.
	m_source->Cancel();
	bool ended;
	{
		MutexLocker lock(m_lock);
		ended = m_cond.wait_for(lock.Native(), std::chrono::milliseconds(waitMs),
					[&]() REQUIRES(m_lock) { return m_finished; });
	}
	if (!m_thread.joinable())
		return ended;
	// The thread is joined only when it has ended and Stop is not running on that thread itself,
	// since a thread cannot join itself; otherwise it is detached and finishes on its own
	// reference.
	if (ended && m_thread.get_id() != std::this_thread::get_id())
		m_thread.join();
	else
		m_thread.detach();
	return ended;
}

bool ButtonThread::Backoff(uint32_t ms)
{
	MutexLocker lock(m_lock);
	// True when the whole delay passed; false as soon as m_stop is set. The predicate also absorbs
	// spurious wake-ups.
	return !m_cond.wait_for(lock.Native(), std::chrono::milliseconds(ms),
				[&]() REQUIRES(m_lock) { return m_stop; });
}

void ButtonThread::RecordEvent(const std::array<uint8_t, 16> &event, uint32_t received)
{
	// An empty event leaves the slots as they were.
	if (received == 0)
		return;
	auto &module = ModuleState::Get();
	std::lock_guard<std::mutex> lock(module.lock);
	// Each event replaces the previous one. All slots are cleared and the function number is taken
	// from byte 6 before bit 7 of byte 0 is tested, so an event without that bit leaves every slot
	// at 0.
	module.buttonSlots.fill(0);
	module.functionNumber = event[6];
	if (!(event[0] & 0x80))
		return;
	// Bit 6 of byte 0 gives every listed button the state 2 rather than 1. The low four bits count
	// the slot numbers that follow from byte 1. For example, byte 0 = 0xC2 followed by 3 and 5
	// sets slots 3 and 5 to 2. Numbers of kButtonSlots or more are skipped.
	const uint8_t state = (event[0] & 0x40) ? 2 : 1;
	const unsigned count = event[0] & 0x0F;
	for (unsigned i = 1; i <= count && i < event.size(); ++i)
		if (event[i] < kButtonSlots)
			module.buttonSlots[event[i]] = state;
}

void ButtonThread::Run()
{
	uint32_t result = 0;
	bool announced = false;
	// Wakes Start. It is called once after the first successful Open, or at the end with the
	// failure code when Open failed; announced keeps it from running twice.
	auto announce = [&](uint32_t rc) {
		MutexLocker lock(m_lock);
		m_result = rc;
		m_started = true;
		announced = true;
		m_cond.notify_all();
	};
	auto stopping = [&] {
		MutexLocker lock(m_lock);
		return m_stop;
	};

	if (m_source->Open() != 0) {
		Log().Error("ButtonsThread failed because CreateFile() failed");
		result = kLldCannotConnect;
	} else {
		announce(0);
		uint32_t delay = kFirstRetryDelayMs;
		int attempts = 0;
		while (!stopping()) {
			std::array<uint8_t, 16> event {};
			uint32_t received = 0;
			const uint32_t err = m_source->Wait(event, received);
			if (err == 0) {
				RecordEvent(event, received);
				// A good event resets the back-off. Attempts are reset only here, not after a
				// reopen, so the attempts of outages with no event between them add up.
				delay = kFirstRetryDelayMs;
				attempts = 0;
				continue;
			}
			if (err == ERROR_OPERATION_ABORTED || err == ERROR_CANCELLED)
				break;
			// Any other error ends the thread with result 0. Only a device that went away (access
			// denied or not connected) is reopened.
			m_source->Close();
			if (err != ERROR_ACCESS_DENIED && err != ERROR_DEVICE_NOT_CONNECTED)
				break;
			// The device went away for a moment: try again, but
			// never in a tight loop and never past a stop request.
			bool reopened = false;
			while (attempts < kMaxReopenAttempts && Backoff(delay)) {
				++attempts;
				// With the defaults the waits are 50, 100, 200, 400, 800 and 1600 ms over at most
				// six attempts, and no wait is longer than kMaxRetryDelayMs.
				delay = std::min(delay * 2, kMaxRetryDelayMs);
				if (m_source->Open() == 0) {
					reopened = true;
					break;
				}
			}
			if (!reopened) {
				// Giving up because of a stop request is not an error. Giving up because the
				// attempts ran out leaves kLldCannotConnect.
				if (!stopping())
					result = kLldCannotConnect;
				break;
			}
		}
		m_source->Close();
	}

	// The token is released before m_finished is set, so a Start or Stop that sees the thread
	// finished finds the token already released.
	m_token.Release();
	m_token.Close();
	if (!announced)
		announce(result);
	MutexLocker lock(m_lock);
	// Overwrites the result that was announced at start with the reason the thread ended.
	m_result = result;
	m_finished = true;
	m_cond.notify_all();
}

} // namespace m71k::lld
