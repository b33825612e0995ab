/*
 * Runs a PageWriter on its own thread, fed by one producer thread. Begin, Append and End become
 * ops that Post appends to m_ops, after waiting on m_room while the queued bytes would pass
 * kQueueBytes. Run pops each op, replays it on the writer, keeps Data buffers in m_spare for Spare
 * to hand out, and records only the first error. Stop queues a final Abandon or Quit op and joins
 * the thread.
 */
#include "tools/scan/page_queue.h"

#include <algorithm>

namespace m71k::scan {

PageQueue::PageQueue(PageWriter &writer) : m_writer(writer), m_thread([this] { Run(); })
{
}

PageQueue::~PageQueue()
{
	Abandon();
}

void PageQueue::Run()
{
	for (;;) {
		Op op;
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			// Data ops posted below kWakeBytes do not notify, so queued blocks can wait here until
			// more bytes arrive or a non-Data op comes.
			m_work.wait(lock, [&] { return !m_ops.empty(); });
			op = std::move(m_ops.front());
			m_ops.pop_front();
			// The bytes are released on pop, before writing, so the producer can refill while this
			// block is written.
			m_bytes -= op.size;
			if (m_failed && op.kind != Op::Quit && op.kind != Op::Abandon) {
				lock.unlock();
				m_room.notify_all();
				continue; // nothing more is written after a failure
			}
		}
		m_room.notify_all();
		std::string error;
		bool ok = true;
		switch (op.kind) {
		case Op::Begin:
			ok = m_writer.Begin(op.sheet, op.side, op.layout, error);
			break;
		case Op::Data:
			// Data and End ops carry no sheet, so it is taken from the writer before End drops the
			// slot; this gives m_failedSheet the failing side's sheet.
			op.sheet = m_writer.SheetOf(op.side);
			ok = m_writer.Append(op.side, op.data.data(), op.size, error);
			break;
		case Op::End:
			op.sheet = m_writer.SheetOf(op.side);
			ok = m_writer.End(op.side, error);
			break;
		case Op::Abandon:
			m_writer.Abandon();
			break;
		case Op::Quit:
			break;
		}
		const bool last = op.kind == Op::Quit || op.kind == Op::Abandon;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (op.kind == Op::Data && m_spare.size() < kSpareBuffers)
				m_spare.push_back(std::move(op.data));
			if (!ok && !m_failed) {
				m_failed = true;
				m_error = error;
				m_failedSheet = op.sheet;
			}
			// Once set, Post refuses every later op.
			m_done = last;
		}
		m_room.notify_all();
		if (last)
			return;
	}
}

bool PageQueue::Post(Op op, std::string &error)
{
	std::unique_lock<std::mutex> lock(m_mutex);
	// A block larger than the whole bound still goes through, alone.
	m_room.wait(lock, [&] { return m_failed || m_done || m_bytes == 0 || m_bytes + op.size <= kQueueBytes; });
	if (m_failed || m_done) {
		error = m_failed ? m_error : "the page writer has stopped";
		return false;
	}
	m_bytes += op.size;
	const bool wake = op.kind != Op::Data || m_bytes >= kWakeBytes;
	m_ops.push_back(std::move(op));
	lock.unlock();
	if (wake)
		m_work.notify_one();
	return true;
}

bool PageQueue::Begin(uint32_t sheet, int side, const PageLayout &layout, std::string &error)
{
	Op op;
	op.kind = Op::Begin;
	op.side = side;
	op.sheet = sheet;
	op.layout = layout;
	m_open[side] = true;
	return Post(std::move(op), error);
}

std::vector<uint8_t> PageQueue::Spare()
{
	// A block's buffer comes back once written: reusing it spares an
	// allocation and fresh pages for every block.
	std::lock_guard<std::mutex> lock(m_mutex);
	if (m_spare.empty())
		return {};
	std::vector<uint8_t> buffer = std::move(m_spare.back());
	m_spare.pop_back();
	return buffer;
}

bool PageQueue::Append(int side, const uint8_t *data, size_t size, std::string &error)
{
	std::vector<uint8_t> block = Spare();
	// A reused buffer may be longer than the block; only the first `size` bytes count.
	if (block.size() < size)
		block.resize(size);
	std::copy(data, data + size, block.begin());
	return Append(side, std::move(block), size, error);
}

bool PageQueue::Append(int side, std::vector<uint8_t> &&block, size_t size, std::string &error)
{
	Op op;
	op.side = side;
	op.data = std::move(block);
	op.size = std::min(size, op.data.size());
	return Post(std::move(op), error);
}

bool PageQueue::End(int side, std::string &error)
{
	Op op;
	op.kind = Op::End;
	op.side = side;
	m_open[side] = false;
	return Post(std::move(op), error);
}

bool PageQueue::Close(std::string &error)
{
	Stop(Op::Quit);
	std::lock_guard<std::mutex> lock(m_mutex);
	if (m_failed)
		error = m_error;
	return !m_failed;
}

void PageQueue::Stop(Op::Kind kind)
{
	// After Close or Abandon the thread is joined, so the destructor's Stop returns here.
	if (!m_thread.joinable())
		return;
	Op stop;
	stop.kind = kind;
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// The stop op skips the room wait and adds no bytes.
		m_ops.push_back(std::move(stop));
	}
	m_work.notify_one();
	m_thread.join();
}

void PageQueue::Abandon()
{
	m_open[0] = m_open[1] = false;
	Stop(Op::Abandon);
}

uint32_t PageQueue::FailedSheet()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_failed ? m_failedSheet : 0;
}

} // namespace m71k::scan
