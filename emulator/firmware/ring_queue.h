// A double-ended queue over one growable circular buffer.
//
// The bulk-in queue takes and drops a couple of units per command; a
// std::deque allocates and frees a node every few hundred of them, which
// shows up as allocations in steady-state image reads. This one only
// allocates when it grows past its largest size so far.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace m71k::emu {

template <typename T> class RingQueue
{
public:
	bool empty() const { return m_count == 0; }
	size_t size() const { return m_count; }

	T &front() { return m_slots[m_head]; }
	const T &operator[](size_t i) const { return m_slots[(m_head + i) % m_slots.size()]; }

	void push_back(T value)
	{
		Reserve();
		m_slots[(m_head + m_count) % m_slots.size()] = std::move(value);
		++m_count;
	}

	void push_front(T value)
	{
		Reserve();
		m_head = (m_head + m_slots.size() - 1) % m_slots.size();
		m_slots[m_head] = std::move(value);
		++m_count;
	}

	void pop_front()
	{
		m_slots[m_head] = T();
		m_head = (m_head + 1) % m_slots.size();
		--m_count;
	}

	void clear()
	{
		while (!empty())
			pop_front();
		m_head = 0;
	}

private:
	void Reserve()
	{
		if (m_count < m_slots.size())
			return;
		std::vector<T> grown(m_slots.empty() ? 8 : m_slots.size() * 2);
		for (size_t i = 0; i < m_count; ++i)
			grown[i] = std::move(m_slots[(m_head + i) % m_slots.size()]);
		m_slots = std::move(grown);
		m_head = 0;
	}

	std::vector<T> m_slots;
	size_t m_head = 0;
	size_t m_count = 0;
};

} // namespace m71k::emu
