// The page writer on a thread of its own, fed through a bounded queue of
// blocks: the reading thread goes on fetching the next blocks from the
// driver while pages are converted, compressed and written, so on a real
// scanner the encoding overlaps the transfer instead of adding to it.
// Memory stays bounded by the queue (kQueueBytes), the buffers kept for
// reuse (kSpareBuffers blocks) and the writer's few lines. A block read
// into a buffer of the queue's (Spare) is handed over without a copy.
//
// One producer thread calls every method; the PageWriter, the sink and the
// reporter run on the queue's thread until Close or Abandon returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/scan/page_writer.h"

namespace m71k::scan {

class PageQueue
{
public:
	// Queued image bytes at most before Append waits for the writer.
	static constexpr size_t kQueueBytes = 4u << 20;
	// Written blocks' buffers kept for the next blocks, at most.
	static constexpr size_t kSpareBuffers = 16;
	// Image bytes queued before an idle writer is woken: it then takes
	// several blocks a wake-up. The end of a side wakes it at once.
	static constexpr size_t kWakeBytes = 1u << 20;

	// writer: borrowed; used only by the queue's thread from now on.
	explicit PageQueue(PageWriter &writer);
	~PageQueue();
	PageQueue(const PageQueue &) = delete;
	PageQueue &operator=(const PageQueue &) = delete;

	// false once the writer failed; `error` then says why. Later calls
	// are ignored, so the producer can stop at its next check.
	bool Begin(uint32_t sheet, int side, const PageLayout &layout, std::string &error);
	// Queues a copy of `size` bytes.
	bool Append(int side, const uint8_t *data, size_t size, std::string &error);
	// Queues the first `size` bytes of `block`, which the queue takes.
	bool Append(int side, std::vector<uint8_t> &&block, size_t size, std::string &error);
	// A written block's buffer to read the next block into (empty when
	// none is free); Append gives it back.
	std::vector<uint8_t> Spare();
	bool End(int side, std::string &error);
	// Waits until every queued block is written; false with the writer's
	// error. The thread is gone afterwards.
	bool Close(std::string &error);
	// Writes the sides that ended, drops those still in progress (a failed
	// or cancelled sheet), and ends the thread.
	void Abandon();
	// The sheet whose side failed to be written; 0 while none did.
	uint32_t FailedSheet();

	// Sides begun and not yet ended, as the producer queued them.
	bool Active(int side) const { return m_open[side]; }

private:
	struct Op {
		enum Kind { Begin, Data, End, Abandon, Quit } kind = Data;
		int side = 0;
		uint32_t sheet = 0;
		PageLayout layout;
		std::vector<uint8_t> data; // the first `size` bytes hold the block
		size_t size = 0;
	};
	bool Post(Op op, std::string &error);
	void Stop(Op::Kind kind);
	void Run();

	PageWriter &m_writer;
	bool m_open[2] = { false, false };
	std::mutex m_mutex;
	std::condition_variable m_work;		   // the writer waits for operations
	std::condition_variable m_room;		   // the producer waits for room
	std::deque<Op> m_ops;			   // guarded by m_mutex
	std::vector<std::vector<uint8_t>> m_spare; // written blocks' buffers, guarded
	size_t m_bytes = 0;			   // queued image bytes, guarded
	bool m_failed = false;			   // guarded
	std::string m_error;			   // guarded
	uint32_t m_failedSheet = 0;		   // guarded
	bool m_done = false;			   // the thread has left its loop, guarded
	std::thread m_thread;			   // last: starts once the rest is set up
};

} // namespace m71k::scan
