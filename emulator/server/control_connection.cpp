/*
 * Buffers one control socket's traffic for a poll loop. Read gathers bytes, cuts them into lines
 * and appends each line's answer to the output buffer, and Flush writes that buffer out. A peer
 * close, a socket error or an oversize buffer marks the connection dead.
 */
#include "emulator/server/control_connection.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace m71k::emu {

ControlConnection::ControlConnection(int fd) : m_fd(fd)
{
}

ControlConnection::~ControlConnection()
{
	::close(m_fd);
}

short ControlConnection::PollEvents() const
{
	// POLLOUT is asked for only while answers wait to be sent, so an idle connection does not wake
	// the loop for writing.
	return short(m_out.empty() ? POLLIN : POLLIN | POLLOUT);
}

void ControlConnection::OnEvents(short revents, const std::function<std::string(std::string_view)> &run)
{
	if (revents & (POLLIN | POLLHUP | POLLERR))
		Read(run);
	Flush();
}

void ControlConnection::Read(const std::function<std::string(std::string_view)> &run)
{
	char buf[1024];
	for (;;) {
		const ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
		if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
			m_dead = true;
			return;
		}
		if (n < 0)
			return;
		m_in.append(buf, size_t(n));
		size_t start = 0, nl;
		// Each complete line is answered in order, with a trailing CR dropped so CRLF lines work.
		// A partial last line stays in m_in for the next read.
		while ((nl = m_in.find('\n', start)) != std::string::npos) {
			std::string_view line(m_in.data() + start, nl - start);
			if (!line.empty() && line.back() == '\r')
				line.remove_suffix(1);
			m_out += run(line);
			start = nl + 1;
		}
		m_in.erase(0, start);
		if (m_out.size() > kMaxBacklog || m_in.size() > kMaxLine) {
			m_dead = true;
			return;
		}
	}
}

void ControlConnection::Flush()
{
	while (!m_out.empty() && !m_dead) {
		const ssize_t n = ::send(m_fd, m_out.data(), m_out.size(), MSG_NOSIGNAL);
		if (n < 0) {
			if (errno != EAGAIN && errno != EINTR)
				m_dead = true;
			return;
		}
		m_out.erase(0, size_t(n));
	}
}

} // namespace m71k::emu
