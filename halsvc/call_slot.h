// One call at a time on a scanner object, in the order the calls arrived.
//
// The driver refuses a second call on a busy handle (0x8008), and the
// object's own state (buffer table, raster block, lock and connection
// flags, the operation document) is not made for two calls at once, so
// every call of the object's interface runs inside the slot: a caller that
// finds it taken waits its turn, first come first served, instead of
// failing. Event forwarding (SessionStateChanged) does not enter the slot:
// the driver lets that code through while another call holds the scanner.
// Any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace m71k::halsvc {

class CallSlot
{
public:
	class Turn
	{
	public:
		explicit Turn(CallSlot &slot) : m_slot(slot) { m_slot.Enter(); }
		~Turn() { m_slot.Leave(); }
		Turn(const Turn &) = delete;
		Turn &operator=(const Turn &) = delete;

	private:
		CallSlot &m_slot;
	};

private:
	void Enter()
	{
		std::unique_lock lock(m_mutex);
		const uint64_t ticket = m_next++;
		m_cv.wait(lock, [&] { return m_serving == ticket; });
	}
	void Leave()
	{
		std::lock_guard lock(m_mutex);
		++m_serving;
		m_cv.notify_all();
	}

	std::mutex m_mutex;
	std::condition_variable m_cv;
	uint64_t m_next = 0;	// the ticket of the next caller
	uint64_t m_serving = 0; // the ticket whose turn it is
};

} // namespace m71k::halsvc
