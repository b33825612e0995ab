#include "halrpc/stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>

namespace m71k::halrpc {

namespace {

// What one recvmsg asks for when no frame is known to be larger: enough for
// most replies in one go, small enough not to matter per connection.
constexpr size_t kReadChunk = 64 * 1024;
// Room for more descriptors than any frame may carry, so that a peer
// sending too many shows as too many, not as cut ancillary data.
constexpr size_t kFdRoom = 8;

} // namespace

FrameReader::Status FrameReader::Fill(int sock)
{
	// Drop what was handed out, then make room for the frame being read.
	if (m_start > 0) {
		std::memmove(m_buf.data(), m_buf.data() + m_start, m_end - m_start);
		m_end -= m_start;
		m_start = 0;
	}
	size_t want = kReadChunk;
	if (m_end >= kHeaderBytes) {
		FrameHeader h;
		if (ParseHeader({ m_buf.data(), m_end }, m_limits, h) == Fault::None)
			want = std::max(want, kHeaderBytes + h.length - std::min(m_end, kHeaderBytes + h.length));
	}
	if (m_buf.size() < m_end + want)
		m_buf.resize(m_end + want);

	iovec iov = { m_buf.data() + m_end, want };
	alignas(cmsghdr) char control[CMSG_SPACE(kFdRoom * sizeof(int))];
	msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof control;
	ssize_t n;
	while ((n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
	}
	if (n < 0) {
		m_errno = errno;
		return errno == EAGAIN || errno == EWOULDBLOCK ? Status::WouldBlock : Status::Error;
	}
	// Descriptors first: they are ours to close whatever happens next.
	for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		for (size_t i = 0; i < count; ++i) {
			int fd;
			std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
			m_fds.emplace_back(fd);
		}
	}
	if (msg.msg_flags & MSG_CTRUNC) {
		m_fault = Fault::ControlDataLost;
		return Status::Error;
	}
	if (m_fds.size() > m_limits.maxQueuedFds) {
		m_fault = Fault::TooManyQueuedFds;
		return Status::Error;
	}
	if (n == 0)
		return Status::Eof;
	m_end += static_cast<size_t>(n);
	return Status::Progress;
}

std::span<const uint8_t> FrameReader::Next()
{
	if (m_fault != Fault::None || m_end - m_start < kHeaderBytes)
		return {};
	FrameHeader h;
	m_fault = ParseHeader({ m_buf.data() + m_start, m_end - m_start }, m_limits, h);
	if (m_fault != Fault::None)
		return {};
	const size_t size = kHeaderBytes + h.length;
	if (m_end - m_start < size)
		return {};
	const std::span<const uint8_t> frame(m_buf.data() + m_start, size);
	m_start += size;
	return frame;
}

SendStatus SendSome(int sock, OutFrame &frame)
{
	while (frame.sent < frame.bytes.size()) {
		iovec iov = { frame.bytes.data() + frame.sent, frame.bytes.size() - frame.sent };
		msghdr msg = {};
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		std::vector<uint64_t> control; // 8-byte units keep the cmsghdr aligned
		if (frame.sent == 0 && !frame.fds.empty()) {
			const size_t room = CMSG_SPACE(frame.fds.size() * sizeof(int));
			control.assign((room + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
			msg.msg_control = control.data();
			msg.msg_controllen = room;
			cmsghdr *c = CMSG_FIRSTHDR(&msg);
			c->cmsg_level = SOL_SOCKET;
			c->cmsg_type = SCM_RIGHTS;
			c->cmsg_len = CMSG_LEN(frame.fds.size() * sizeof(int));
			for (size_t i = 0; i < frame.fds.size(); ++i) {
				const int fd = frame.fds[i].Get();
				std::memcpy(CMSG_DATA(c) + i * sizeof(int), &fd, sizeof fd);
			}
		}
		const ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return errno == EAGAIN || errno == EWOULDBLOCK ? SendStatus::WouldBlock : SendStatus::Error;
		}
		// The descriptors went with the first byte; ours can go now.
		if (frame.sent == 0)
			frame.fds.clear();
		frame.sent += static_cast<size_t>(n);
	}
	return SendStatus::Done;
}

bool MakeOutFrame(EncodedFrame encoded, OutFrame &out)
{
	out.bytes = std::move(encoded.bytes);
	out.sent = 0;
	out.fds.clear();
	for (int fd : encoded.fds) {
		UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
		if (!dup)
			return false;
		out.fds.push_back(std::move(dup));
	}
	return true;
}

} // namespace m71k::halrpc
