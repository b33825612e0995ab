/*
 * Implements the emulator client over a non-blocking Unix stream socket. Open connects, checks the
 * peer's user and sends an Open request. Each transfer method fills a RequestHeader and goes
 * through Transfer, which sends with SendAll, waits with WaitReadable on the socket and the cancel
 * eventfd, and reads the answer with ReadCompletion. On a time-out or cancel it sends a Cancel for
 * the same id and still reads that request's completion, keeping the stream in step. An I/O
 * failure calls Drop, which closes the socket but sets m_lost until Close.
 */
#include "common/platform/usb/emu_backend.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "common/platform/paths.h"

namespace m71k::usb {

using namespace emuproto;

namespace {

int64_t NowMs()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t DeadlineFor(uint32_t timeoutMs)
{
	// INFINITE maps to -1, which PollTimeout turns into an unlimited wait; any other value becomes
	// an absolute monotonic time in milliseconds.
	return timeoutMs == INFINITE ? -1 : NowMs() + timeoutMs;
}

// Milliseconds left for poll(): -1 forever, 0 when passed.
int PollTimeout(int64_t deadline)
{
	if (deadline < 0)
		return -1;
	const int64_t left = deadline - NowMs();
	// Example: a deadline 250 ms ahead gives 250; one already passed gives 0, so poll only checks.
	// Large values are capped at 2^30 to fit an int.
	return left <= 0 ? 0 : int(std::min<int64_t>(left, 1 << 30));
}

uint8_t EndpointOf(Pipe pipe)
{
	switch (pipe) {
	case Pipe::BulkIn:
		return 0x81;
	case Pipe::BulkOut:
		return 0x02;
	case Pipe::InterruptIn:
		return 0x83;
	}
	return 0;
}

} // namespace

EmulatorBackend::EmulatorBackend(DevicePath path, std::string socketDir)
    : m_path(std::move(path)), m_socketDir(std::move(socketDir))
{
	// Non-blocking, so draining reads never stall; if creation fails m_cancelFd stays -1 and Open
	// refuses with ERROR_NOT_ENOUGH_MEMORY.
	m_cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

EmulatorBackend::~EmulatorBackend()
{
	Close();
	if (m_cancelFd >= 0)
		::close(m_cancelFd);
}

DWORD EmulatorBackend::Open()
{
	if (m_fd >= 0)
		return ERROR_SUCCESS;
	if (m_cancelFd < 0)
		return ERROR_NOT_ENOUGH_MEMORY;
	std::string dir = m_socketDir;
	if (dir.empty()) {
		const auto emuDir = paths::EmulatorDir();
		if (!emuDir)
			return ERROR_FILE_NOT_FOUND;
		dir = *emuDir;
	}
	const std::string file = dir + "/" + EmulatorSocketName(m_path.vendorId, m_path.productId, m_path.instance);
	sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	// sun_path needs room for the terminating NUL, so a path exactly its size is refused too.
	if (file.size() >= sizeof(addr.sun_path))
		return ERROR_FILE_NOT_FOUND;
	std::memcpy(addr.sun_path, file.c_str(), file.size() + 1);

	const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return Win32FromErrno(errno);
	if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
		const int err = errno;
		::close(fd);
		// No listener: as with an unplugged device, there is nothing to open.
		return (err == ENOENT || err == ECONNREFUSED) ? ERROR_FILE_NOT_FOUND : Win32FromErrno(err);
	}
	ucred cred {};
	socklen_t len = sizeof(cred);
	// The peer must run as this process's real user or as root; any other owner is refused.
	if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != ::getuid() && cred.uid != 0)) {
		::close(fd);
		return ERROR_ACCESS_DENIED;
	}
	::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
	// The socket turned non-blocking only after the blocking connect, so SendAll and
	// ReadCompletion wait through poll; state left from an earlier session is cleared.
	m_fd = fd;
	m_lost = false;
	m_shutdown = false;

	RequestHeader h {};
	h.op = uint8_t(Op::Open);
	// The emulator's answer decides the result, for instance ERROR_BUSY while another process
	// holds the device; on failure Close tears the connection down.
	const TransferResult r = Transfer(h, nullptr, nullptr, kOpenTimeoutMs);
	if (!r.Ok()) {
		Close();
		return r.error;
	}
	return ERROR_SUCCESS;
}

void EmulatorBackend::Close()
{
	// Not connected: clearing m_lost also ends a handle that was lost, so IsOpen turns false.
	if (m_fd < 0) {
		m_lost = false;
		return;
	}
	// Wait for the emulator to answer: as with libusb's close, the device
	// has released the handle (and this process its claim) when Close
	// returns, so another process may open it at once.
	RequestHeader h {};
	h.magic = kRequestMagic;
	h.id = m_nextId++;
	h.op = uint8_t(Op::Close);
	// The Close request bypasses Transfer, so it goes out even after Shutdown; its completion is
	// awaited up to kCancelGraceMs and its result ignored.
	const int64_t deadline = NowMs() + kCancelGraceMs;
	Completion c {};
	if (SendAll(h, nullptr, 0, deadline))
		(void)ReadCompletion(h.id, c, nullptr, 0, deadline);
	Drop();
	m_lost = false;
}

void EmulatorBackend::Drop()
{
	if (m_fd >= 0)
		::close(m_fd);
	m_fd = -1;
	// m_lost keeps IsOpen true and makes later transfers report ERROR_DEVICE_NOT_CONNECTED until
	// Close.
	m_lost = true;
}

void EmulatorBackend::Cancel()
{
	// Only a transfer in progress is cancelled; a Cancel while idle writes nothing, so it cannot
	// abort the next transfer.
	if (m_busy.load() && m_cancelFd >= 0) {
		const uint64_t one = 1;
		(void)!::write(m_cancelFd, &one, sizeof(one));
		m_cancelPosted = true;
	}
}

void EmulatorBackend::Shutdown()
{
	// Unlike Cancel, this posts even when idle and sets m_shutdown, so later transfers fail with
	// ERROR_OPERATION_ABORTED until the next Open clears it.
	m_shutdown = true;
	if (m_cancelFd >= 0) {
		const uint64_t one = 1;
		(void)!::write(m_cancelFd, &one, sizeof(one));
		m_cancelPosted = true;
	}
}

TransferResult EmulatorBackend::BulkIn(void *buf, uint32_t len, uint32_t timeoutMs)
{
	RequestHeader h {};
	h.op = uint8_t(Op::BulkIn);
	h.endpoint = 0x81;
	h.length = len;
	return Transfer(h, nullptr, buf, timeoutMs);
}

TransferResult EmulatorBackend::BulkOut(const void *buf, uint32_t len, uint32_t timeoutMs)
{
	RequestHeader h {};
	h.op = uint8_t(Op::BulkOut);
	h.endpoint = 0x02;
	h.length = len;
	return Transfer(h, buf, nullptr, timeoutMs);
}

TransferResult EmulatorBackend::Control(const ControlSetup &setup, void *buf, uint32_t timeoutMs)
{
	RequestHeader h {};
	h.op = uint8_t(Op::Control);
	h.bmRequestType = setup.bmRequestType;
	h.bRequest = setup.bRequest;
	h.wValue = setup.wValue;
	h.wIndex = setup.wIndex;
	h.length = setup.wLength;
	if (setup.bmRequestType & 0x80)
		return Transfer(h, nullptr, buf, timeoutMs);
	return Transfer(h, buf, nullptr, timeoutMs);
}

TransferResult EmulatorBackend::InterruptIn(void *buf, uint32_t len, uint32_t timeoutMs)
{
	RequestHeader h {};
	h.op = uint8_t(Op::InterruptIn);
	h.endpoint = 0x83;
	h.length = len;
	return Transfer(h, nullptr, buf, timeoutMs);
}

DWORD EmulatorBackend::ClearHalt(Pipe pipe)
{
	RequestHeader h {};
	h.op = uint8_t(Op::ClearHalt);
	h.endpoint = EndpointOf(pipe);
	return Transfer(h, nullptr, nullptr, kOpenTimeoutMs).error;
}

bool EmulatorBackend::SendAll(const RequestHeader &h, const void *payload, uint32_t len, int64_t deadline)
{
	iovec iov[2] = { { const_cast<RequestHeader *>(&h), sizeof(h) }, { const_cast<void *>(payload), len } };
	int cnt = payload && len ? 2 : 1;
	iovec *cur = iov;
	for (;;) {
		msghdr msg {};
		msg.msg_iov = cur;
		msg.msg_iovlen = size_t(cnt);
		const ssize_t n = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (errno != EAGAIN)
				return false;
			pollfd p { m_fd, POLLOUT, 0 };
			if (::poll(&p, 1, PollTimeout(deadline)) <= 0)
				return false;
			continue;
		}
		size_t done = size_t(n);
		// Example: a 24-byte header plus 100 bytes of payload, and sendmsg returns 30: the header
		// vector is skipped and the payload vector advances by 6, leaving 94.
		while (cnt > 0 && done >= cur->iov_len) {
			done -= cur->iov_len;
			++cur;
			--cnt;
		}
		if (cnt == 0)
			return true;
		cur->iov_base = static_cast<char *>(cur->iov_base) + done;
		cur->iov_len -= done;
	}
}

EmulatorBackend::Wait EmulatorBackend::WaitReadable(int64_t deadline, bool watchCancel)
{
	for (;;) {
		pollfd p[2] = { { m_fd, POLLIN, 0 }, { m_cancelFd, POLLIN, 0 } };
		const int n = ::poll(p, watchCancel ? 2 : 1, PollTimeout(deadline));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return Wait::Failed;
		if (n == 0)
			return Wait::Timeout;
		// The socket is checked before the eventfd, so a completion already waiting wins over a
		// cancel posted at the same time.
		if (p[0].revents)
			return Wait::Ready; // data, or a hang-up that the read will see
		if (watchCancel && p[1].revents) {
			uint64_t v;
			// Reading the eventfd resets its counter, so several posts end only this one wait.
			m_cancelPosted = false;
			(void)!::read(m_cancelFd, &v, sizeof(v));
			return Wait::Cancelled;
		}
	}
}

// Reads one completion for `id` into c, its payload into `in`. Completions
// are read with the payload buffer right behind the header in one readv.
bool EmulatorBackend::ReadCompletion(uint32_t id, Completion &c, void *in, uint32_t inCap, int64_t deadline)
{
	size_t got = 0; // bytes of header + payload received
	// Until the header arrives the payload size is unknown, so reads are offered up to inCap; once
	// the header is in, want shrinks to the real frame size.
	size_t want = sizeof(c) + (in ? inCap : 0);
	for (;;) {
		iovec iov[2];
		int cnt = 0;
		if (got < sizeof(c))
			iov[cnt++] = { reinterpret_cast<char *>(&c) + got, sizeof(c) - got };
		if (in && inCap) {
			const size_t payloadDone = got > sizeof(c) ? got - sizeof(c) : 0;
			const size_t payloadWant = want - sizeof(c);
			if (payloadDone < payloadWant)
				iov[cnt++] = { static_cast<char *>(in) + payloadDone, payloadWant - payloadDone };
		}
		const ssize_t n = cnt ? ::readv(m_fd, iov, cnt) : 0;
		if (n == 0 && cnt)
			return false; // emulator went away
		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (errno != EAGAIN)
				return false;
			if (WaitReadable(deadline, false) != Wait::Ready)
				return false;
			continue;
		}
		got += size_t(n);
		if (got >= sizeof(c)) {
			// The header is complete: now the true size of the frame is known.
			if (c.magic != kCompletionMagic || c.id != id)
				return false;
			const uint32_t payload = in ? c.length : 0;
			if (in && payload > inCap)
				return false;
			want = sizeof(c) + payload;
			// Example: inCap 4096 and a header saying 100; a read totalling 116 bytes ends the
			// frame, while anything beyond 116 would be bytes of another frame and fails.
			if (got > want)
				return false; // more than the frame: the peer broke the protocol
			if (got == want)
				return true;
		}
	}
}

TransferResult EmulatorBackend::Transfer(RequestHeader &h, const void *out, void *in, uint32_t timeoutMs)
{
	if (m_fd < 0)
		return { m_lost ? ERROR_DEVICE_NOT_CONNECTED : ERROR_INVALID_HANDLE, 0 };
	if (m_shutdown.load())
		return { ERROR_OPERATION_ABORTED, 0 };
	if (h.length > kMaxTransfer)
		return { ERROR_INVALID_PARAMETER, 0 };
	// A direction that carries payload with a non-zero length needs its buffer; a null buffer is
	// accepted only for length 0.
	if ((out == nullptr && HasOutPayload(h) && h.length) || (in == nullptr && IsInDirection(h) && h.length))
		return { ERROR_INVALID_PARAMETER, 0 };
	// A cancel meant for an earlier transfer must not end this one. Only
	// read the eventfd when a cancel was posted: a failed read on every
	// transfer was a tenth of a scan's system calls.
	uint64_t stale;
	if (m_cancelPosted.exchange(false) && !m_shutdown.load())
		(void)!::read(m_cancelFd, &stale, sizeof(stale));
	// m_busy stays true until the guard's destructor runs on every return path, and only during
	// that span does Cancel post.
	m_busy = true;
	struct BusyGuard {
		std::atomic<bool> &busy;
		~BusyGuard() { busy = false; }
	} guard { m_busy };

	h.magic = kRequestMagic;
	h.id = m_nextId++;
	h.timeoutMs = timeoutMs;
	const int64_t deadline = DeadlineFor(timeoutMs);
	if (!SendAll(h, out, HasOutPayload(h) ? h.length : 0, deadline)) {
		Drop();
		return { ERROR_DEVICE_NOT_CONNECTED, 0 };
	}
	const uint32_t inCap = IsInDirection(h) ? h.length : 0;
	void *inBuf = IsInDirection(h) ? in : nullptr;

	DWORD abortError = ERROR_SUCCESS;
	// Only the wait for the start of the answer watches the deadline and the cancel eventfd.
	switch (WaitReadable(deadline, true)) {
	case Wait::Ready:
		break;
	case Wait::Timeout:
		abortError = WAIT_TIMEOUT;
		break;
	case Wait::Cancelled:
		abortError = ERROR_OPERATION_ABORTED;
		break;
	case Wait::Failed:
		Drop();
		return { ERROR_DEVICE_NOT_CONNECTED, 0 };
	}
	// -1 lets ReadCompletion wait without limit once the answer has begun; after a cancel the wait
	// is bounded by kCancelGraceMs.
	int64_t readDeadline = -1;
	if (abortError != ERROR_SUCCESS) {
		RequestHeader cancel {};
		cancel.magic = kRequestMagic;
		// The Cancel carries the outstanding request's id and has no completion of its own, so the
		// next frame read is still that request's completion.
		cancel.id = h.id;
		cancel.op = uint8_t(Op::Cancel);
		readDeadline = NowMs() + kCancelGraceMs;
		if (!SendAll(cancel, nullptr, 0, readDeadline)) {
			Drop();
			return { ERROR_DEVICE_NOT_CONNECTED, 0 };
		}
	}
	Completion c {};
	if (!ReadCompletion(h.id, c, inBuf, inCap, readDeadline)) {
		Drop();
		return { ERROR_DEVICE_NOT_CONNECTED, 0 };
	}
	// Cancelled on the emulator: the host's reason counts, not the
	// emulator's "aborted".
	if (abortError != ERROR_SUCCESS && c.result == ERROR_OPERATION_ABORTED)
		return { abortError, 0 };
	if (c.result != ERROR_SUCCESS)
		return { c.result, 0 };
	// An out-direction device cannot take more than was sent; a larger count breaks the protocol
	// and drops the connection.
	if (!IsInDirection(h) && c.length > h.length) {
		Drop();
		return { ERROR_DEVICE_NOT_CONNECTED, 0 };
	}
	return { ERROR_SUCCESS, c.length };
}

} // namespace m71k::usb
