#include "lynpipe/vbuffer.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>

namespace m71k::lynpipe {

namespace {

// The kernel keeps at most this many bytes of a memfd's name.
constexpr size_t kMaxLabel = 249;

HRESULT FromErrno(int err)
{
	return HRESULT_FROM_WIN32(Win32FromErrno(err));
}

} // namespace

VBuffer::VBuffer(UniqueFd fd, uint8_t *data, uint64_t size) : m_fd(std::move(fd)), m_data(data), m_size(size)
{
}

VBuffer::~VBuffer()
{
	::munmap(m_data, static_cast<size_t>(m_size));
}

HRESULT VBuffer::Map(UniqueFd fd, uint64_t size, std::shared_ptr<VBuffer> &out)
{
	void *data = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
	if (data == MAP_FAILED)
		return FromErrno(errno);
	out.reset(new VBuffer(std::move(fd), static_cast<uint8_t *>(data), size));
	return S_OK;
}

HRESULT VBuffer::Create(std::string_view label, uint64_t size, std::shared_ptr<VBuffer> &out)
{
	if (size == 0 || size > static_cast<uint64_t>(SIZE_MAX / 2))
		return E_INVALIDARG;
	const std::string name(label.substr(0, kMaxLabel));
	UniqueFd fd(::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
	if (!fd)
		return FromErrno(errno);
	if (::ftruncate(fd.Get(), static_cast<off_t>(size)) != 0 ||
	    ::fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
		return FromErrno(errno);
	return Map(std::move(fd), size, out);
}

HRESULT VBuffer::Adopt(UniqueFd fd, uint64_t minSize, uint64_t maxSize, std::shared_ptr<VBuffer> &out)
{
	// Only memfds (and a few file systems we never get here) carry seals;
	// without F_SEAL_SHRINK the peer could cut the file under our mapping.
	const int seals = ::fcntl(fd.Get(), F_GET_SEALS);
	if (seals < 0 || !(seals & F_SEAL_SHRINK))
		return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
	if (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE))
		return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
	struct stat st;
	if (::fstat(fd.Get(), &st) != 0)
		return FromErrno(errno);
	if (!S_ISREG(st.st_mode))
		return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
	const auto size = static_cast<uint64_t>(st.st_size);
	if (size < minSize || size == 0)
		return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
	if (size > maxSize)
		return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
	// A write seal added from now on fails while our writable mapping
	// exists, and the size can only grow: what we map stays ours to write.
	return Map(std::move(fd), size, out);
}

} // namespace m71k::lynpipe
