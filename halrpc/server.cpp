/*
 * Runs the service side of the transport. One I/O thread waits in epoll on the listening socket, a
 * wake-up eventfd and every connection; it accepts peers, decodes frames and writes replies. Each
 * connection's worker thread runs its handler calls one at a time. Requests go from OnReadable
 * through HandleFrame into the connection's queue; the worker pops them, calls the handler with no
 * lock held, and passes the reply back through QueueReply and Flush, which the I/O thread finishes
 * on EPOLLOUT. A connection ends through MarkClosing, and Reap removes it once its worker is done
 * and its replies are out or overdue.
 */
#include "halrpc/server.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <list>
#include <map>
#include <new>
#include <optional>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include "common/diag/diag.h"
#include "halrpc/codec.h"
#include "halrpc/instances.h"
#include "halrpc/stream.h"

namespace m71k::halrpc {

namespace {

using Clock = std::chrono::steady_clock;

// Reads one connection does per wake-up before the others get their turn.
constexpr int kReadsPerTurn = 16;
// Events taken per epoll_wait; further ready descriptors are reported in the next round.
constexpr int kMaxEvents = 64;

// Merges the lambdas into one visitor, so std::visit calls the lambda whose parameter matches the
// variant's alternative; the deduction guide below lets it be written without template arguments.
template <class... F> struct Overloaded : F... {
	using F::operator()...;
};
template <class... F> Overloaded(F...) -> Overloaded<F...>;

} // namespace

// Text for log lines; a value outside the enum gives "?".
const char *CloseReasonName(CloseReason reason)
{
	switch (reason) {
	case CloseReason::Bye:
		return "goodbye";
	case CloseReason::PeerGone:
		return "peer gone";
	case CloseReason::ProtocolError:
		return "protocol error";
	case CloseReason::HelloRefused:
		return "HELLO refused";
	case CloseReason::Stopped:
		return "service stopping";
	}
	return "?";
}

// E_INVALIDARG for protocol version 0. REGDB_E_CLASSNOTREG when the digit differs, the class id is
// absent, or the class id belongs to another instance; for example, digit 2 with a class id of
// instance 3 is refused.
HRESULT CheckHelloForInstance(const HelloRequest &hello, uint32_t instanceDigit)
{
	if (hello.protoVersion == 0)
		return E_INVALIDARG;
	if (hello.instanceDigit != instanceDigit || !hello.clsid ||
	    InstanceOfClassId(*hello.clsid) != static_cast<int>(instanceDigit))
		return REGDB_E_CLASSNOTREG;
	return S_OK;
}

namespace {

// One accepted socket. The server's list owns it through a unique_ptr, but epoll data and the
// worker lambda hold raw pointers to it, so it must live until Reap has joined the worker and
// removed it from epoll.
struct Connection {
	Connection(uint64_t id_, UniqueFd sock_, PeerCredentials peer_, const Limits &limits)
	    : id(id_), sock(std::move(sock_)), peer(std::move(peer_)), reader(limits)
	{
	}

	const uint64_t id;
	const UniqueFd sock;
	const PeerCredentials peer;

	// I/O thread only.
	FrameReader reader;
	bool helloDone = false;
	bool byeReceived = false;
	std::optional<Clock::time_point> frameDeadline; // a started frame must be complete by then
	std::optional<Clock::time_point> drainDeadline; // replies left after the last call must be out by then

	// Guards everything below; taken after Server's list mutex, never held
	// while a handler runs.
	std::mutex m;
	std::condition_variable cv; // the worker waits for calls or the end
	std::deque<Request> queue;  // received, not started
	// Calls queued or running, by call id: what ABORT and the end reach.
	std::map<uint32_t, std::stop_source> calls;
	// Requests received whose replies are not written yet.
	size_t inFlight = 0;
	// Encoded replies not yet fully sent, in the order queued; Flush decrements inFlight as each
	// one completes.
	std::deque<OutFrame> out;
	bool reading = true;  // EPOLLIN wanted
	bool writing = false; // EPOLLOUT armed
	// Registered with epoll. A connection that waits neither to read nor
	// to write is not, so a hung-up socket cannot keep waking the loop
	// while its last call runs.
	bool watched = false;
	bool writable = true; // the peer still takes replies
	// Set once by MarkClosing; the first reason sticks and later ones are ignored.
	std::optional<CloseReason> closing;
	// Set by the worker as its last step, after the handler is destroyed; Reap joins only after
	// seeing it.
	bool workerDone = false;
	std::thread worker;
};

} // namespace

struct Server::Impl : diag::CLogState {
	Impl(ConnectionFactory &factory_, ServerOptions options_)
	    : CLogState(u"M71kHAL Transport"), factory(factory_), options(std::move(options_))
	{
		// The default check captures the digit by value, so it does not depend on options after
		// construction.
		if (!options.checkHello) {
			const uint32_t digit = options.instanceDigit;
			options.checkHello = [digit](const HelloRequest &h) { return CheckHelloForInstance(h, digit); };
		}
	}

	void Run();
	void Wake();
	void Accept();
	void OnReadable(Connection &c);
	bool HandleFrame(Connection &c, std::span<const uint8_t> frame);
	void Fail(Connection &c, Fault fault);
	void Reap(bool stopping);
	std::optional<int> NextTimeoutMs();
	void CheckDeadlines();
	void Work(Connection &c);

	// Caller holds c.m.
	void UpdateEvents(Connection &c);
	void QueueReply(Connection &c, Reply reply);
	void Flush(Connection &c);
	void MarkClosing(Connection &c, CloseReason reason);

	ConnectionFactory &factory; // borrowed, outlives the server
	ServerOptions options;
	UniqueFd listenFd;
	UniqueFd epollFd;
	UniqueFd wakeFd;
	std::thread ioThread;
	uint64_t nextId = 1; // I/O thread only

	// Guards the list, the per-uid counts and the flags; first in the lock
	// order (before a Connection's mutex). The I/O thread is the only one
	// that adds or removes connections.
	mutable std::mutex mutex;
	mutable std::condition_variable idle; // signalled when a connection is torn down
	std::list<std::unique_ptr<Connection>> connections;
	// Live connections per peer uid; Reap erases an entry when its count reaches zero.
	std::map<uid_t, uint32_t> perUid;
	bool started = false;
	bool stopping = false;
	// Epoll tags of the two fds that are not connections.
	char listenTag = 0;
	// Their values are never read; Run tells these descriptors apart from connections by comparing
	// epoll data with their addresses.
	char wakeTag = 0;
};

// Adds 1 to the eventfd counter so that a blocked epoll_wait returns; Run empties the counter with
// one read. A failed write is ignored.
void Server::Impl::Wake()
{
	const uint64_t one = 1;
	[[maybe_unused]] const ssize_t n = ::write(wakeFd.Get(), &one, sizeof one);
}

// Turns reading and writing into epoll interest. Neither one removes the registration; otherwise
// the first call adds it and later calls modify it. watched becomes true only on success, which
// Accept relies on. EPOLLRDHUP comes with reading so that a peer's half-close wakes the loop.
void Server::Impl::UpdateEvents(Connection &c)
{
	if (!c.reading && !c.writing) {
		if (c.watched)
			::epoll_ctl(epollFd.Get(), EPOLL_CTL_DEL, c.sock.Get(), nullptr);
		c.watched = false;
		return;
	}
	epoll_event ev = {};
	ev.events = (c.reading ? EPOLLIN | EPOLLRDHUP : 0u) | (c.writing ? EPOLLOUT : 0u);
	ev.data.ptr = &c;
	if (::epoll_ctl(epollFd.Get(), c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.sock.Get(), &ev) == 0)
		c.watched = true;
}

// Idempotent. It drops the queued requests, requests a stop on every call still listed, stops
// reading and wakes the worker so that its wait predicate sees closing. It leaves out alone, so a
// reply queued before it can still be sent.
void Server::Impl::MarkClosing(Connection &c, CloseReason reason)
{
	if (c.closing)
		return;
	c.closing = reason;
	c.queue.clear();
	for (auto &[id, stop] : c.calls)
		stop.request_stop();
	c.reading = false;
	UpdateEvents(c);
	c.cv.notify_all();
}

// Sends frames from the front until out is empty, the socket would block, or it fails. WouldBlock
// arms EPOLLOUT so the I/O thread resumes later. Error marks the peer gone, and the loop ends
// because writable is now false. Once nothing is left waiting, EPOLLOUT is disarmed.
void Server::Impl::Flush(Connection &c)
{
	while (c.writable && !c.out.empty()) {
		switch (SendSome(c.sock.Get(), c.out.front())) {
		case SendStatus::Done:
			c.out.pop_front();
			--c.inFlight;
			continue;
		case SendStatus::WouldBlock:
			if (!c.writing) {
				c.writing = true;
				UpdateEvents(c);
			}
			return;
		case SendStatus::Error:
			c.writable = false;
			c.out.clear();
			MarkClosing(c, CloseReason::PeerGone);
			break;
		}
	}
	if (c.writing) {
		c.writing = false;
		UpdateEvents(c);
	}
}

// Runs on whichever thread holds c.m, so a worker may write its own reply straight to the socket.
// A reply that cannot be encoded is replaced by a failed reply of the same op with E_OUTOFMEMORY.
// If that also fails, nothing is queued.
void Server::Impl::QueueReply(Connection &c, Reply reply)
{
	if (!c.writable)
		return;
	EncodedFrame encoded;
	OutFrame frame;
	if (FAILED(Encode(reply, options.limits, encoded)) || !MakeOutFrame(std::move(encoded), frame)) {
		// Too large for the transport, or no descriptor left to pass one.
		M71K_LOG_ERROR("connection %llu: the %s reply to call %u cannot be sent",
			       static_cast<unsigned long long>(c.id), OpName(reply.GetOp()), reply.callId);
		const Reply failed { reply.callId, FailedReply(reply.GetOp(), E_OUTOFMEMORY) };
		if (FAILED(Encode(failed, options.limits, encoded)) || !MakeOutFrame(std::move(encoded), frame))
			return;
	}
	c.out.push_back(std::move(frame));
	Flush(c);
}

// Takes c.m itself, so callers must not hold it; HandleFrame calls it only outside its locked
// blocks.
void Server::Impl::Fail(Connection &c, Fault fault)
{
	M71K_LOG_ERROR("connection %llu (pid %d, uid %u) dropped: %s", static_cast<unsigned long long>(c.id),
		       static_cast<int>(c.peer.pid), static_cast<unsigned>(c.peer.uid), FaultName(fault));
	std::lock_guard lock(c.m);
	c.writable = false;
	c.out.clear();
	MarkClosing(c, CloseReason::ProtocolError);
	// The peer learns at once; the fd itself stays until the running call
	// has returned.
	::shutdown(c.sock.Get(), SHUT_RDWR);
}

// A request for the worker, or one the I/O thread answers itself (HELLO,
// ABORT). false when the connection ends and its other frames are moot.
bool Server::Impl::HandleFrame(Connection &c, std::span<const uint8_t> frame)
{
	// Decoding uses the descriptors the reader collected along with this frame.
	Decoded decoded = Decode(frame, c.reader.Fds(), options.limits);
	if (const auto *err = std::get_if<DecodeError>(&decoded)) {
		Fail(c, err->fault);
		return false;
	}
	auto *request = std::get_if<Request>(&decoded);
	if (!request) {
		Fail(c, Fault::WrongDirection);
		return false;
	}
	// Frames already buffered after a BYE are read but dropped.
	if (c.byeReceived)
		return true; // nothing after goodbye counts
	const Op op = request->GetOp();
	// The checks run in this order and the first match wins. For example, with maxPending 4 and 4
	// in flight, even a first HELLO fails with TooManyPending.
	Fault fault = Fault::None;
	{
		std::lock_guard lock(c.m);
		if (c.closing)
			return false;
		if (c.inFlight >= options.limits.maxPending)
			fault = Fault::TooManyPending;
		else if (!c.helloDone && op != Op::Hello)
			fault = Fault::NotHelloFirst;
		else if (c.helloDone && op == Op::Hello)
			fault = Fault::HelloAgain;
		else if (c.calls.count(request->callId))
			fault = Fault::DuplicateCallId;
	}
	if (fault != Fault::None) {
		Fail(c, fault);
		return false;
	}

	// The service's check runs without our lock.
	const HRESULT helloResult = op == Op::Hello ? options.checkHello(std::get<HelloRequest>(request->body)) : S_OK;
	std::lock_guard lock(c.m);
	// Counts this request until Flush has sent its reply; HELLO and ABORT count too, since their
	// replies also go through out.
	++c.inFlight;
	switch (op) {
	case Op::Hello: {
		const auto &hello = std::get<HelloRequest>(request->body);
		const HRESULT hr = helloResult;
		// The reply is queued before MarkClosing, which leaves out alone, so the refusal can still
		// reach the peer.
		c.helloDone = true;
		QueueReply(c, { request->callId, HelloReply { hr, kProtocolVersion, options.limits.maxPayload,
							      options.limits.maxPending, options.instanceDigit } });
		if (FAILED(hr)) {
			M71K_LOG_WARN("connection %llu: HELLO for instance %u refused (0x%08X)",
				      static_cast<unsigned long long>(c.id), hello.instanceDigit,
				      static_cast<unsigned>(hr));
			MarkClosing(c, CloseReason::HelloRefused);
			return false;
		}
		return true;
	}
	case Op::Abort: {
		// An unknown or already finished call id gets S_FALSE. A known one gets S_OK, and its
		// token is requested; the entry stays until the worker erases it.
		const auto it = c.calls.find(std::get<AbortRequest>(request->body).targetCallId);
		if (it != c.calls.end())
			it->second.request_stop();
		QueueReply(c, { request->callId, AbortReply { it != c.calls.end() ? S_OK : S_FALSE } });
		return true;
	}
	// BYE stops reading and is then queued like a call, so it is answered after every call before
	// it. Returning false ends this read turn.
	case Op::Bye:
		c.byeReceived = true;
		c.reading = false;
		UpdateEvents(c);
		[[fallthrough]];
	default:
		// The entry is made at receipt so that ABORT can reach a call still queued and the
		// duplicate check sees it.
		c.calls.emplace(request->callId, std::stop_source());
		c.queue.push_back(std::move(*request));
		c.cv.notify_one();
		return !c.byeReceived;
	}
}

void Server::Impl::OnReadable(Connection &c)
{
	// At most kReadsPerTurn fills per wake-up so one busy peer cannot starve the rest.
	// Registration is level-triggered, so epoll reports the socket again if data remain.
	for (int turn = 0; turn < kReadsPerTurn; ++turn) {
		const FrameReader::Status status = c.reader.Fill(c.sock.Get());
		if (status == FrameReader::Status::WouldBlock)
			break;
		// EOF, or an error with no fault, is the socket failing (PeerGone). An error that carries
		// a fault is the peer's protocol error.
		if (status == FrameReader::Status::Eof ||
		    (status == FrameReader::Status::Error && c.reader.GetFault() == Fault::None)) {
			std::lock_guard lock(c.m);
			c.writable = false;
			c.out.clear();
			MarkClosing(c, CloseReason::PeerGone);
			return;
		}
		if (status == FrameReader::Status::Error) {
			Fail(c, c.reader.GetFault());
			return;
		}
		// Handles every complete frame now buffered; each completed frame clears the partial-frame
		// deadline.
		for (auto frame = c.reader.Next(); !frame.empty(); frame = c.reader.Next()) {
			c.frameDeadline.reset();
			if (!HandleFrame(c, frame))
				return;
		}
		// A fault the reader found while splitting frames, after the good frames before it were
		// handled.
		if (c.reader.GetFault() != Fault::None) {
			Fail(c, c.reader.GetFault());
			return;
		}
	}
	// The deadline starts at the first partial frame, and later bytes of that frame do not extend
	// it. With a 5000 ms limit, a frame begun at t must finish by t+5 s. It clears once no partial
	// frame remains.
	if (c.reader.HasPartialFrame() && !c.frameDeadline)
		c.frameDeadline = Clock::now() + std::chrono::milliseconds(options.limits.partialFrameTimeoutMs);
	else if (!c.reader.HasPartialFrame())
		c.frameDeadline.reset();
}

// The connection's worker: its calls, one at a time, then the end.
void Server::Impl::Work(Connection &c)
{
	// The handler is created on this thread. nullptr closes the connection, and the loop below
	// then ends at once, because MarkClosing emptied the queue and HandleFrame queues nothing once
	// closing is set.
	std::unique_ptr<ConnectionHandler> handler = factory.Accept(c.id, c.peer);
	if (!handler) {
		std::lock_guard lock(c.m);
		c.writable = false;
		c.out.clear();
		MarkClosing(c, CloseReason::Stopped);
		::shutdown(c.sock.Get(), SHUT_RDWR);
	}
	std::unique_lock lock(c.m);
	for (;;) {
		// The loop ends only when the queue is empty and closing is set. Because MarkClosing
		// empties the queue, a close ends the loop after the running call.
		c.cv.wait(lock, [&] { return !c.queue.empty() || c.closing; });
		if (c.queue.empty())
			break;
		Request request = std::move(c.queue.front());
		c.queue.pop_front();
		// The entry HandleFrame created; the token lets ABORT and MarkClosing reach this call
		// while it runs.
		const CallContext ctx { request.callId, c.calls[request.callId].get_token() };
		// Released while the handler runs, so the I/O thread can queue, abort and flush meanwhile.
		lock.unlock();

		ReplyBody body;
		try {
			// A request type with no lambda of its own gets E_UNEXPECTED instead of reaching the
			// handler.
			body = std::visit(
				Overloaded {
					[&](LockRequest &r) -> ReplyBody { return handler->Lock(r, ctx); },
					[&](UnlockRequest &) -> ReplyBody { return handler->Unlock(ctx); },
					[&](ControlRequest &r) -> ReplyBody { return handler->Control(r, ctx); },
					[&](ReadRequest &r) -> ReplyBody { return handler->Read(r, ctx); },
					[&](GetAccessRequest &) -> ReplyBody { return handler->GetAccess(ctx); },
					[&](SetOptionRequest &r) -> ReplyBody { return handler->SetOption(r, ctx); },
					[&](ByeRequest &) -> ReplyBody { return ByeReply {}; },
					[&](auto &) -> ReplyBody { return FailedReply(request.GetOp(), E_UNEXPECTED); },
				},
				request.body);
		} catch (const std::bad_alloc &) {
			// A throwing handler still yields a reply, and the worker goes on with the next call.
			body = FailedReply(request.GetOp(), E_OUTOFMEMORY);
		} catch (...) {
			M71K_LOG_ERROR("connection %llu: %s call %u threw", static_cast<unsigned long long>(c.id),
				       OpName(request.GetOp()), request.callId);
			body = FailedReply(request.GetOp(), E_FAIL);
		}

		lock.lock();
		// Erased before the reply is queued, so a later ABORT of this id answers S_FALSE.
		c.calls.erase(request.callId);
		QueueReply(c, { request.callId, std::move(body) });
		if (request.GetOp() == Op::Bye)
			MarkClosing(c, CloseReason::Bye);
	}
	// Always set here, since the loop ends only once closing is set.
	const CloseReason reason = *c.closing;
	lock.unlock();

	// Outside every lock: the handler may take its own and block a while.
	if (handler) {
		handler->Closed(reason);
		handler.reset();
	}
	// Set only after the handler is gone, then Wake makes the I/O thread run Reap.
	lock.lock();
	c.workerDone = true;
	lock.unlock();
	Wake();
}

// Accepts until the listener would block; EINTR and ECONNABORTED just retry.
void Server::Impl::Accept()
{
	for (;;) {
		UniqueFd sock(::accept4(listenFd.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
		if (!sock) {
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			if (errno != EAGAIN && errno != EWOULDBLOCK)
				M71K_LOG_ERROR("accept failed: errno %d", errno);
			return;
		}
		// Decided before a byte of the peer is read.
		PeerCredentials peer;
		// A refused peer's socket is dropped at continue without being read.
		if (!ReadPeerCredentials(sock.Get(), peer) || !options.policy.Allows(peer)) {
			M71K_LOG_WARN("refused a peer (pid %d, uid %u, gid %u) outside the client group",
				      static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid),
				      static_cast<unsigned>(peer.gid));
			continue;
		}
		std::lock_guard lock(mutex);
		if (connections.size() >= options.limits.maxConnections ||
		    perUid[peer.uid] >= options.limits.maxConnectionsPerUid) {
			M71K_LOG_WARN("refused a connection of uid %u: too many connections",
				      static_cast<unsigned>(peer.uid));
			continue;
		}
		auto conn = std::make_unique<Connection>(nextId++, std::move(sock), std::move(peer), options.limits);
		Connection &c = *conn;
		{
			std::lock_guard clock(c.m);
			// Registered before its worker exists; if registration fails, the connection is
			// dropped before it is counted or listed.
			UpdateEvents(c);
			if (!c.watched)
				continue;
		}
		++perUid[c.peer.uid];
		connections.push_back(std::move(conn));
		// Captures c by reference; the list node keeps it alive until Reap has joined this thread.
		c.worker = std::thread([this, &c] { Work(c); });
	}
}

// Tears down connections whose worker has finished and whose replies are
// out (or can never go out).
void Server::Impl::Reap(bool stopping)
{
	// A finished connection that still has unsent replies gets a drain deadline the first time it
	// is seen here, and it is torn down when that passes. While stopping, it is torn down at once.
	const auto now = Clock::now();
	for (auto it = connections.begin(); it != connections.end();) {
		Connection &c = **it;
		{
			std::lock_guard lock(c.m);
			if (!c.workerDone) {
				++it;
				continue;
			}
			if (c.writable && !c.out.empty() && !stopping) {
				if (!c.drainDeadline)
					c.drainDeadline =
						now + std::chrono::milliseconds(options.limits.partialFrameTimeoutMs);
				if (now < *c.drainDeadline) {
					++it;
					continue;
				}
			}
		}
		// Only the Wake call is left after workerDone, so the join returns quickly. c.m is
		// released first, and mutex is taken only afterwards.
		c.worker.join();
		{
			std::lock_guard clock(c.m);
			// Removed from epoll before the Connection is destroyed, so no later event can carry
			// its pointer.
			c.reading = c.writing = false;
			UpdateEvents(c);
		}
		std::lock_guard lock(mutex);
		if (--perUid[c.peer.uid] == 0)
			perUid.erase(c.peer.uid);
		it = connections.erase(it);
		// Wakes WaitForConnectionCount callers.
		idle.notify_all();
	}
}

// The earliest frame or drain deadline over all connections, rounded up so epoll does not wake
// early, then clamped to 0..60000. For example, 2.3 ms ahead gives 3, a past deadline gives 0, and
// no deadline at all means wait without limit.
std::optional<int> Server::Impl::NextTimeoutMs()
{
	std::optional<Clock::time_point> next;
	for (const auto &c : connections)
		for (const auto &d : { c->frameDeadline, c->drainDeadline })
			if (d && (!next || *d < *next))
				next = d;
	if (!next)
		return std::nullopt;
	const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
	return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
}

// Only frame deadlines fail a connection here; Reap enforces drain deadlines.
void Server::Impl::CheckDeadlines()
{
	const auto now = Clock::now();
	for (const auto &c : connections) {
		if (c->frameDeadline && now >= *c->frameDeadline) {
			c->frameDeadline.reset();
			Fail(*c, Fault::PartialFrameTimeout);
		}
	}
}

void Server::Impl::Run()
{
	epoll_event events[kMaxEvents];
	bool stopSeen = false;
	for (;;) {
		{
			std::lock_guard lock(mutex);
			// On the first round after Stop: the listener is dropped, and every connection has its
			// output discarded, its calls stopped and its socket shut down. The loop returns once
			// Reap has emptied the list. Lock order: mutex, then each c->m.
			if (stopping && !stopSeen) {
				stopSeen = true;
				::epoll_ctl(epollFd.Get(), EPOLL_CTL_DEL, listenFd.Get(), nullptr);
				listenFd.Reset();
				for (const auto &c : connections) {
					std::lock_guard clock(c->m);
					c->writable = false;
					c->out.clear();
					MarkClosing(*c, CloseReason::Stopped);
					::shutdown(c->sock.Get(), SHUT_RDWR);
				}
			}
			if (stopSeen && connections.empty())
				return;
		}
		const std::optional<int> timeout = NextTimeoutMs();
		const int n = ::epoll_wait(epollFd.Get(), events, kMaxEvents, timeout ? *timeout : -1);
		// EINTR leaves n negative, so no event is handled and the loop just goes round again.
		if (n < 0 && errno != EINTR) {
			M71K_LOG_ERROR("epoll_wait failed: errno %d", errno);
			return;
		}
		for (int i = 0; i < n; ++i) {
			void *tag = events[i].data.ptr;
			if (tag == &wakeTag) {
				uint64_t count;
				// Empties the eventfd counter so it stops reporting readable.
				[[maybe_unused]] const ssize_t r = ::read(wakeFd.Get(), &count, sizeof count);
			} else if (tag == &listenTag) {
				Accept();
			} else {
				auto &c = *static_cast<Connection *>(tag);
				// Pending output is flushed first; hang-ups and errors then go through OnReadable,
				// where Fill reports them.
				if (events[i].events & EPOLLOUT) {
					std::lock_guard lock(c.m);
					Flush(c);
				}
				if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
					OnReadable(c);
			}
		}
		CheckDeadlines();
		Reap(stopSeen);
	}
}

Server::Server(ConnectionFactory &factory, ServerOptions options)
    : m_impl(std::make_unique<Impl>(factory, std::move(options)))
{
}

Server::~Server()
{
	Stop();
}

// The listener is made non-blocking so Accept's loop ends on EAGAIN. Any failure returns before
// started is set; listenFd is taken only on success.
HRESULT Server::Start(UniqueFd listenFd)
{
	Impl &s = *m_impl;
	std::lock_guard lock(s.mutex);
	if (s.started)
		return E_UNEXPECTED;
	if (!listenFd)
		return E_INVALIDARG;
	::fcntl(listenFd.Get(), F_SETFL, ::fcntl(listenFd.Get(), F_GETFL) | O_NONBLOCK);
	s.epollFd.Reset(::epoll_create1(EPOLL_CLOEXEC));
	s.wakeFd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
	if (!s.epollFd || !s.wakeFd)
		return HRESULT_FROM_WIN32(Win32FromErrno(errno));
	epoll_event ev = {};
	ev.events = EPOLLIN;
	ev.data.ptr = &s.wakeTag;
	if (::epoll_ctl(s.epollFd.Get(), EPOLL_CTL_ADD, s.wakeFd.Get(), &ev) != 0)
		return HRESULT_FROM_WIN32(Win32FromErrno(errno));
	ev.data.ptr = &s.listenTag;
	if (::epoll_ctl(s.epollFd.Get(), EPOLL_CTL_ADD, listenFd.Get(), &ev) != 0)
		return HRESULT_FROM_WIN32(Win32FromErrno(errno));
	s.listenFd = std::move(listenFd);
	s.started = true;
	// Captures s by reference; Stop, which the destructor also runs, joins this thread before Impl
	// is destroyed.
	s.ioThread = std::thread([&s] { s.Run(); });
	return S_OK;
}

void Server::Stop()
{
	Impl &s = *m_impl;
	{
		std::lock_guard lock(s.mutex);
		// A second or concurrent caller returns without waiting for the join.
		if (!s.started || s.stopping)
			return;
		s.stopping = true;
	}
	s.Wake();
	s.ioThread.join();
}

bool Server::WaitForConnectionCount(size_t atMost, uint32_t timeoutMs) const
{
	std::unique_lock lock(m_impl->mutex);
	// The predicate is checked under mutex and rechecked whenever Reap notifies idle; the result
	// at time-out is its last value.
	return m_impl->idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
				     [&] { return m_impl->connections.size() <= atMost; });
}

size_t Server::ConnectionCount() const
{
	std::lock_guard lock(m_impl->mutex);
	return m_impl->connections.size();
}

} // namespace m71k::halrpc
