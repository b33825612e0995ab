#include "emulator/server/usb_connection.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "common/platform/errors.h"

namespace m71k::emu {

using namespace m71k::usb::emuproto;

namespace {

DWORD Win32Of(UsbStatus s)
{
	switch (s) {
	case UsbStatus::Ok:
		return ERROR_SUCCESS;
	case UsbStatus::Stall:
		return ERROR_GEN_FAILURE;
	case UsbStatus::NoDevice:
		return ERROR_DEVICE_NOT_CONNECTED;
	case UsbStatus::Refused:
		return ERROR_ACCESS_DENIED;
	case UsbStatus::Nak:
	case UsbStatus::Ignored:
		break;
	}
	return ERROR_GEN_FAILURE;
}

} // namespace

UsbConnection::UsbConnection(int fd, pid_t peer, UsbDevicePort &port) : m_fd(fd), m_peer(peer), m_port(port)
{
}

UsbConnection::~UsbConnection()
{
	::close(m_fd);
}

short UsbConnection::PollEvents() const
{
	// A held completion waits for the clock, not the socket; meanwhile
	// only a cancel may come.
	return Writing() && !m_heldUntil ? POLLOUT : POLLIN;
}

void UsbConnection::OnEvents(short revents)
{
	if (revents & POLLOUT)
		Flush();
	if (revents & (POLLIN | POLLHUP | POLLERR))
		ReadRequests();
}

void UsbConnection::OnTime(PaceClock::time_point now)
{
	if (m_heldUntil && *m_heldUntil <= now) {
		m_heldUntil.reset();
		if (Flush())
			ReadRequests(); // requests that came while the completion waited
	}
}

bool UsbConnection::Retry()
{
	if (m_dead || !m_pending || m_pendingIgnored || Writing())
		return false;
	Run(true);
	return !m_pending;
}

void UsbConnection::CloseHandle()
{
	if (!m_opened)
		return;
	m_opened = false;
	TransferRequest req;
	req.kind = TransferKind::Close;
	m_port.Submit(req, {});
}

void UsbConnection::Complete(uint32_t id, DWORD result, uint32_t length, std::optional<PaceClock::time_point> pacedFrom)
{
	m_out = { kCompletionMagic, id, result, length };
	m_outDone = 0;
	const bool payload = result == ERROR_SUCCESS && IsInDirection(m_pendingHdr) && length > 0;
	m_outTotal = sizeof(m_out) + (payload ? length : 0);
	if (pacedFrom && payload) {
		const auto due = m_port.Pace(length, *pacedFrom);
		if (due && *due > PaceClock::now()) {
			m_heldUntil = due;
			return;
		}
	}
	Flush();
}

// Writes as much of the completion as the socket takes; true when done.
bool UsbConnection::Flush()
{
	while (m_outDone < m_outTotal) {
		iovec iov[2];
		int cnt = 0;
		if (m_outDone < sizeof(m_out))
			iov[cnt++] = { reinterpret_cast<char *>(&m_out) + m_outDone, sizeof(m_out) - m_outDone };
		const size_t payloadDone = m_outDone > sizeof(m_out) ? m_outDone - sizeof(m_out) : 0;
		if (m_outTotal > sizeof(m_out))
			iov[cnt++] = { m_buf.data() + payloadDone, m_outTotal - sizeof(m_out) - payloadDone };
		msghdr msg {};
		msg.msg_iov = iov;
		msg.msg_iovlen = size_t(cnt);
		const ssize_t n = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (errno != EAGAIN)
				m_dead = true;
			return false;
		}
		m_outDone += size_t(n);
	}
	m_outDone = m_outTotal = 0;
	return true;
}

// Runs the outstanding request against the device.
void UsbConnection::Run(bool retry)
{
	const RequestHeader &h = m_pendingHdr;
	TransferRequest req;
	req.retry = retry;
	req.bmRequestType = h.bmRequestType;
	req.bRequest = h.bRequest;
	req.wValue = h.wValue;
	req.wIndex = h.wIndex;
	req.endpoint = h.endpoint;
	req.length = h.length;
	std::span<uint8_t> in;
	switch (Op(h.op)) {
	case Op::Control:
		req.kind = TransferKind::Control;
		if (HasOutPayload(h))
			req.data = std::span<const uint8_t>(m_buf.data(), h.length);
		else
			in = std::span<uint8_t>(m_buf.data(), h.length);
		break;
	case Op::BulkOut:
		req.kind = TransferKind::BulkOut;
		req.data = std::span<const uint8_t>(m_buf.data(), h.length);
		break;
	case Op::BulkIn:
		req.kind = TransferKind::BulkIn;
		in = std::span<uint8_t>(m_buf.data(), h.length);
		break;
	case Op::InterruptIn:
		req.kind = TransferKind::InterruptIn;
		in = std::span<uint8_t>(m_buf.data(), h.length);
		break;
	case Op::ClearHalt:
		req.kind = TransferKind::ClearHalt;
		break;
	default:
		m_dead = true;
		return;
	}
	// The host's request reached the device now (or, on a retry, the
	// device has just become able to answer it).
	const auto asked = PaceClock::now();
	const TransferResult r = m_port.Submit(req, in);
	if (r.status == UsbStatus::Nak || r.status == UsbStatus::Ignored) {
		m_pending = true;
		m_pendingIgnored = r.status == UsbStatus::Ignored;
		return;
	}
	m_pending = false;
	Complete(h.id, Win32Of(r.status), r.status == UsbStatus::Ok ? r.bytes : 0,
		 req.kind == TransferKind::BulkIn ? std::optional(asked) : std::nullopt);
}

void UsbConnection::Dispatch()
{
	const RequestHeader &h = m_hdr;
	if (h.op == uint8_t(Op::Cancel)) {
		if (m_pending && m_pendingHdr.id == h.id) {
			m_pending = false;
			Complete(h.id, ERROR_OPERATION_ABORTED, 0);
		} else if (m_heldUntil && m_out.id == h.id) {
			// The data have left the device: the host gets them now
			// rather than lose them.
			m_heldUntil.reset();
			Flush();
		}
		return;
	}
	if (m_pending || m_heldUntil) {
		m_dead = true; // a second request while one is outstanding
		return;
	}
	m_pendingHdr = h;
	if (h.op == uint8_t(Op::Close)) {
		CloseHandle();
		Complete(h.id, ERROR_SUCCESS, 0);
		return;
	}
	if (h.op == uint8_t(Op::Open)) {
		if (!m_port.MayClaim(m_peer)) {
			Complete(h.id, ERROR_BUSY, 0);
			return;
		}
		TransferRequest req;
		req.kind = TransferKind::Open;
		const TransferResult r = m_port.Submit(req, {});
		m_opened = r.status == UsbStatus::Ok;
		Complete(h.id, Win32Of(r.status), 0);
		return;
	}
	if (!m_opened) {
		Complete(h.id, ERROR_INVALID_HANDLE, 0);
		return;
	}
	if (IsInDirection(h) && m_buf.size() < h.length)
		m_buf.resize(h.length);
	Run(false);
}

// Reads what the peer sent; dispatches each complete request.
void UsbConnection::ReadRequests()
{
	while (!m_dead && (!Writing() || m_heldUntil)) {
		if (!m_readingPayload) {
			const ssize_t n =
				::recv(m_fd, reinterpret_cast<char *>(&m_hdr) + m_hdrGot, sizeof(m_hdr) - m_hdrGot, 0);
			if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
				m_dead = true;
				return;
			}
			if (n < 0)
				return;
			m_hdrGot += size_t(n);
			if (m_hdrGot < sizeof(m_hdr))
				continue;
			m_hdrGot = 0;
			if (m_hdr.magic != kRequestMagic || m_hdr.op < uint8_t(Op::Open) ||
			    m_hdr.op > uint8_t(Op::Cancel) || m_hdr.length > kMaxTransfer) {
				m_dead = true;
				return;
			}
			if (HasOutPayload(m_hdr) && m_hdr.length > 0) {
				if (m_pending || m_heldUntil) {
					m_dead = true;
					return;
				}
				if (m_buf.size() < m_hdr.length)
					m_buf.resize(m_hdr.length);
				m_readingPayload = true;
				m_payloadGot = 0;
				continue;
			}
			Dispatch();
			continue;
		}
		const ssize_t n = ::recv(m_fd, m_buf.data() + m_payloadGot, m_hdr.length - m_payloadGot, 0);
		if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
			m_dead = true;
			return;
		}
		if (n < 0)
			return;
		m_payloadGot += size_t(n);
		if (m_payloadGot == m_hdr.length) {
			m_readingPayload = false;
			Dispatch();
		}
	}
}

} // namespace m71k::emu
