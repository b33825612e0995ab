// The bytes of one frame, kept until the front end has read them: in
// memory while the frames waiting in a job stay below a budget shared by
// all of them, then in an unlinked temporary file, so that a fast feeder
// and a slow front end cost disk space, not all the memory there is. The
// file has no name from the start; nothing is left behind.
//
// One thread at a time: the reader thread appends, then hands the frame
// over; the front end's thread reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace m71k::sanebe {

// Bytes held in memory by the frames of one job, and how many they may be.
struct MemoryBudget {
	explicit MemoryBudget(uint64_t limit) : limit(limit) {}
	const uint64_t limit;
	std::atomic<uint64_t> used { 0 };
};

class FrameStore
{
public:
	explicit FrameStore(std::shared_ptr<MemoryBudget> budget) : m_budget(std::move(budget)) {}
	~FrameStore();
	FrameStore(const FrameStore &) = delete;
	FrameStore &operator=(const FrameStore &) = delete;

	// false with `error` when the temporary file cannot take the bytes.
	bool Append(const uint8_t *data, size_t size, std::string &error);
	// Copies up to size bytes from offset; the count copied (0 at the end
	// or after a read error of the file).
	size_t ReadAt(uint64_t offset, uint8_t *out, size_t size) const;
	uint64_t Size() const { return m_size; }
	bool InFile() const { return m_fd >= 0; }

private:
	bool MoveToFile(std::string &error);

	std::shared_ptr<MemoryBudget> m_budget;
	std::vector<uint8_t> m_memory;
	int m_fd = -1;
	uint64_t m_size = 0;
};

} // namespace m71k::sanebe
