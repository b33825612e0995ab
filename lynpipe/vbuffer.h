// VBuffer: a shared buffer between a client and the HAL service.
//
// The Linux form of a named file mapping: a memfd, mapped once for reading
// and writing, passed between processes as a file descriptor (SCM_RIGHTS).
// Names are labels only; nobody ever opens a buffer by a name a peer chose.
//
// Create() makes a buffer of a fixed size, sealed against shrinking and
// growing (and against changing its seals). Adopt() takes over a buffer a
// peer sent and accepts it only when writing into it is safe: a memfd (its
// seals can be read), sealed against shrinking (so the mapping can never
// lose pages under the writer), not sealed against writing, and of a size
// within the bounds the caller allows. A client that keeps its own fd can
// still write the buffer while the service does: the service only ever
// writes there, and never reads back what a peer could have changed.
//
// Owned through std::shared_ptr: a buffer table and a raster block may hold
// the same buffer. The mapping and the fd live as long as the object. Any
// thread; the bytes are shared memory, so concurrent access is the users'
// business.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/platform/errors.h"
#include "common/platform/unique_fd.h"

namespace m71k::lynpipe {

class VBuffer
{
public:
	// A new sealed buffer of size bytes (1 or more), zero-filled. label
	// shows in /proc/<pid>/fd for diagnostics.
	static HRESULT Create(std::string_view label, uint64_t size, std::shared_ptr<VBuffer> &out);
	// Takes over fd when it is a buffer of at least minSize and at most
	// maxSize bytes that may safely be written. Failures (fd closed):
	// HRESULT_FROM_WIN32 of ERROR_INVALID_HANDLE (not a memfd, or not
	// sealed against shrinking), ERROR_ACCESS_DENIED (write-sealed or
	// not writable), ERROR_INSUFFICIENT_BUFFER (smaller than minSize),
	// ERROR_NOT_ENOUGH_MEMORY (larger than maxSize), or the mapping's error.
	static HRESULT Adopt(UniqueFd fd, uint64_t minSize, uint64_t maxSize, std::shared_ptr<VBuffer> &out);

	~VBuffer();
	VBuffer(const VBuffer &) = delete;
	VBuffer &operator=(const VBuffer &) = delete;

	// The fd to send to a peer (still owned by the buffer).
	int Fd() const { return m_fd.Get(); }
	uint64_t Size() const { return m_size; }
	std::span<uint8_t> Bytes() const { return { m_data, static_cast<size_t>(m_size) }; }

private:
	VBuffer(UniqueFd fd, uint8_t *data, uint64_t size);
	static HRESULT Map(UniqueFd fd, uint64_t size, std::shared_ptr<VBuffer> &out);

	UniqueFd m_fd;
	uint8_t *m_data; // our MAP_SHARED mapping of m_size bytes, unmapped in the destructor
	uint64_t m_size;
};

} // namespace m71k::lynpipe
