// Frames over an AF_UNIX stream socket, with the descriptors that ride
// along (SCM_RIGHTS).
//
// FrameReader collects bytes and descriptors from recvmsg() and hands out
// whole frames. Descriptors go to a queue in arrival order, and a frame
// claims its header's count from the front when it is decoded; the kernel
// hands a frame's descriptors out with the frame's first byte, possibly
// together with the end of the frame before it, so the queue (not the read
// that brought them) is what ties them to frames. Headers are checked as
// soon as they are complete, so a frame announcing a payload beyond the
// limits is refused before anything of it is buffered. Cut ancillary data
// (MSG_CTRUNC) and more queued descriptors than the limit are faults.
//
// OutFrame holds an encoded frame and its descriptors (owned) until it is
// written; SendSome() writes what the socket takes, the descriptors with
// the first byte.
//
// Not thread-safe; each side of a connection uses its own.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "common/platform/unique_fd.h"
#include "halrpc/codec.h"

namespace m71k::halrpc {

class FrameReader
{
public:
	explicit FrameReader(const Limits &limits) : m_limits(limits) {}

	enum class Status {
		Progress, // read something (or nothing was there yet on a non-blocking socket)
		WouldBlock,
		Eof,
		Error, // errno in Errno(), or a fault in GetFault()
	};
	// One recvmsg on sock.
	Status Fill(int sock);
	// The next complete frame, valid until the next Fill or Next; empty
	// when none is complete yet or on a fault (see GetFault()).
	std::span<const uint8_t> Next();
	std::deque<UniqueFd> &Fds() { return m_fds; }
	// Some bytes of a frame are buffered, but not the whole frame.
	bool HasPartialFrame() const { return m_end > m_start; }
	Fault GetFault() const { return m_fault; }
	int Errno() const { return m_errno; }

private:
	const Limits &m_limits;
	std::vector<uint8_t> m_buf;
	size_t m_start = 0; // first byte not handed out
	size_t m_end = 0;   // one past the last byte received
	std::deque<UniqueFd> m_fds;
	Fault m_fault = Fault::None;
	int m_errno = 0;
};

struct OutFrame {
	std::vector<uint8_t> bytes;
	std::vector<UniqueFd> fds;
	size_t sent = 0;
};

enum class SendStatus { Done, WouldBlock, Error };
// Writes as much of frame as sock takes without blocking (or all of it on
// a blocking socket). No SIGPIPE.
SendStatus SendSome(int sock, OutFrame &frame);

// Takes over what a message's encoding borrowed: the bytes, and duplicates
// of its descriptors (so the message may go away before the frame is sent).
bool MakeOutFrame(EncodedFrame encoded, OutFrame &out);

} // namespace m71k::halrpc
