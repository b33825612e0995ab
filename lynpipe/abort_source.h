// Abort sources: how a pipeline tells a producer to stop.
//
// An AbortSource answers whether an abort was requested; the producer asks
// between blocks. AbortFlag is the plain implementation: any thread may
// Request() at any time (lock-free, no logging), any thread may ask.
#pragma once

#include <atomic>

namespace m71k::lynpipe {

class AbortSource
{
public:
	virtual ~AbortSource() = default;
	virtual bool AbortRequested() const = 0;
};

class AbortFlag final : public AbortSource
{
public:
	void Request() { m_requested.store(true, std::memory_order_release); }
	void Clear() { m_requested.store(false, std::memory_order_release); }
	bool AbortRequested() const override { return m_requested.load(std::memory_order_acquire); }

private:
	std::atomic<bool> m_requested { false };
};

} // namespace m71k::lynpipe
