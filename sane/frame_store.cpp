/*
 * Keeps a frame's bytes in memory while the job's shared MemoryBudget allows it. The first append
 * that would pass the limit moves this store's bytes into a temporary file with no name, and from
 * then on all appends and reads go to that file. The budget's used count rises with each append to
 * memory and falls when the bytes move to the file or the store is destroyed.
 */
#include "sane/frame_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace m71k::sanebe {

namespace {

// The temporary folder the user chose, else /tmp.
std::string TempFolder()
{
	// Only an absolute TMPDIR is taken; an empty or relative one falls back to /tmp.
	const char *tmp = std::getenv("TMPDIR");
	return tmp && *tmp == '/' ? tmp : "/tmp";
}

// Retries after EINTR and continues after short writes. Any other error, or a write of zero bytes,
// returns false and leaves errno from write.
bool WriteAll(int fd, const uint8_t *data, size_t size)
{
	while (size) {
		const ssize_t n = ::write(fd, data, size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		data += n;
		size -= static_cast<size_t>(n);
	}
	return true;
}

} // namespace

FrameStore::~FrameStore()
{
	// Gives back the bytes still held in memory. After MoveToFile m_memory is empty, so nothing is
	// subtracted twice.
	m_budget->used -= m_memory.size();
	if (m_fd >= 0)
		::close(m_fd);
}

bool FrameStore::MoveToFile(std::string &error)
{
	const std::string folder = TempFolder();
	// O_TMPFILE makes a file with no name in the folder; it disappears when the descriptor is
	// closed.
	m_fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	if (m_fd < 0) {
		error = "cannot make a temporary file in " + folder + ": " + std::strerror(errno);
		return false;
	}
	if (!WriteAll(m_fd, m_memory.data(), m_memory.size())) {
		error = "cannot write a temporary file in " + folder + ": " + std::strerror(errno);
		return false;
	}
	// The budget is released only once every byte is in the file. Swapping with an empty vector
	// frees the capacity, which clear would keep.
	m_budget->used -= m_memory.size();
	std::vector<uint8_t>().swap(m_memory);
	return true;
}

bool FrameStore::Append(const uint8_t *data, size_t size, std::string &error)
{
	// Example: with a limit of 100, 98 used and 5 bytes to append, this store's memory moves to
	// the file first.
	if (m_fd < 0 && m_budget->used + size > m_budget->limit && !MoveToFile(error))
		return false;
	if (m_fd >= 0) {
		if (!WriteAll(m_fd, data, size)) {
			error = std::string("cannot write a temporary file: ") + std::strerror(errno);
			return false;
		}
	} else {
		m_memory.insert(m_memory.end(), data, data + size);
		m_budget->used += size;
	}
	m_size += size;
	return true;
}

size_t FrameStore::ReadAt(uint64_t offset, uint8_t *out, size_t size) const
{
	if (offset >= m_size)
		return 0;
	// Clamps to what remains: asking for 65536 bytes at 100 before the end copies 100.
	size = static_cast<size_t>(std::min<uint64_t>(size, m_size - offset));
	if (m_fd < 0) {
		std::memcpy(out, m_memory.data() + offset, size);
		return size;
	}
	size_t done = 0;
	while (done < size) {
		const ssize_t n = ::pread(m_fd, out + done, size - done, static_cast<off_t>(offset + done));
		if (n < 0 && errno == EINTR)
			continue;
		// A read error or an early end of file stops the loop, and the short count is returned.
		if (n <= 0)
			break;
		done += static_cast<size_t>(n);
	}
	return done;
}

} // namespace m71k::sanebe
