// An owned file descriptor: closed when the owner goes away.
//
// Movable, not copyable. Release() hands the descriptor to a caller that
// takes over closing it. Any thread; one owner at a time.
#pragma once

#include <unistd.h>
#include <utility>

namespace m71k {

class UniqueFd
{
public:
	UniqueFd() = default;
	explicit UniqueFd(int fd) : m_fd(fd) {}
	~UniqueFd() { Reset(); }
	UniqueFd(const UniqueFd &) = delete;
	UniqueFd &operator=(const UniqueFd &) = delete;
	UniqueFd(UniqueFd &&other) noexcept : m_fd(other.Release()) {}
	UniqueFd &operator=(UniqueFd &&other) noexcept
	{
		if (this != &other)
			Reset(other.Release());
		return *this;
	}

	int Get() const { return m_fd; }
	bool IsValid() const { return m_fd >= 0; }
	explicit operator bool() const { return IsValid(); }
	int Release() { return std::exchange(m_fd, -1); }
	void Reset(int fd = -1)
	{
		if (m_fd >= 0)
			::close(m_fd);
		m_fd = fd;
	}

private:
	int m_fd = -1;
};

} // namespace m71k
