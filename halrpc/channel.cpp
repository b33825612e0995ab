#include "halrpc/channel.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include "halrpc/codec.h"

namespace m71k::halrpc {

namespace {

void SetTimeouts(int sock, uint32_t ms)
{
	timeval tv = { static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000) };
	::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

} // namespace

Channel::Channel(UniqueFd sock, const Limits &limits) : m_limits(limits), m_sock(std::move(sock)), m_reader(m_limits)
{
}

Channel::~Channel() = default;

HRESULT Channel::Connect(const std::string &path, const HelloRequest &hello, std::unique_ptr<Channel> &out,
			 HelloReply *reply, const Limits &limits)
{
	sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	if (path.empty() || path.size() >= sizeof addr.sun_path)
		return CO_E_SERVER_EXEC_FAILURE;
	std::memcpy(addr.sun_path, path.data(), path.size());
	UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
	if (!sock)
		return CO_E_SERVER_EXEC_FAILURE;
	// The handshake is bounded: a full backlog or a wedged service must
	// not hang the client.
	SetTimeouts(sock.Get(), limits.helloTimeoutMs);
	int r;
	while ((r = ::connect(sock.Get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr)) != 0 &&
	       errno == EINTR) {
	}
	if (r != 0)
		return errno == EACCES || errno == EPERM ? E_ACCESSDENIED : CO_E_SERVER_EXEC_FAILURE;
	return Attach(std::move(sock), hello, out, reply, limits);
}

HRESULT Channel::Attach(UniqueFd sock, const HelloRequest &hello, std::unique_ptr<Channel> &out, HelloReply *reply,
			const Limits &limits)
{
	std::unique_ptr<Channel> channel(new Channel(std::move(sock), limits));
	SetTimeouts(channel->m_sock.Get(), limits.helloTimeoutMs);
	HelloReply answer;
	const HRESULT hr = channel->Hello(hello, answer);
	if (reply)
		*reply = answer;
	if (FAILED(hr))
		return hr;
	// Calls may block as long as the service needs (a lock, a read).
	SetTimeouts(channel->m_sock.Get(), 0);
	out = std::move(channel);
	return S_OK;
}

HRESULT Channel::Hello(const HelloRequest &hello, HelloReply &answer)
{
	ReplyBody body;
	const HRESULT hr = Exchange(hello, body);
	if (hr == RPC_E_DISCONNECTED) {
		// Closed before it answered: it refused us. No answer at all:
		// nobody serves the socket.
		std::lock_guard lock(m_mutex);
		return m_timedOut ? CO_E_SERVER_EXEC_FAILURE : E_ACCESSDENIED;
	}
	if (FAILED(hr))
		return hr;
	answer = std::get<HelloReply>(body);
	if (FAILED(answer.hr))
		return answer.hr;
	if (answer.protoVersion != kProtocolVersion) {
		Disconnect();
		return RPC_E_DISCONNECTED;
	}
	return S_OK;
}

bool Channel::IsConnected() const
{
	std::lock_guard lock(m_mutex);
	return !m_disconnected;
}

// Caller holds m_mutex.
void Channel::Disconnect()
{
	if (m_disconnected)
		return;
	m_disconnected = true;
	// Whoever still waits learns it now; the socket stays open (and
	// shut down) until the channel goes, so no fd number is reused under
	// a thread that is about to use it.
	::shutdown(m_sock.Get(), SHUT_RDWR);
	m_cv.notify_all();
}

// Reads frames until one arrives (or the connection breaks) and hands it to
// its waiter. Called with lock held and m_reading set; returns with lock
// held. false when the connection is gone.
bool Channel::ReadOneFrame(std::unique_lock<std::mutex> &lock)
{
	lock.unlock();
	std::optional<Reply> reply;
	bool broken = false;
	bool timedOut = false; // the receive time-out of the handshake ran out
	while (!reply && !broken) {
		const auto frame = m_reader.Next();
		if (!frame.empty()) {
			Decoded decoded = Decode(frame, m_reader.Fds(), m_limits);
			if (auto *r = std::get_if<Reply>(&decoded))
				reply = std::move(*r);
			else
				broken = true;
			continue;
		}
		if (m_reader.GetFault() != Fault::None) {
			broken = true;
			continue;
		}
		const FrameReader::Status status = m_reader.Fill(m_sock.Get());
		broken = status != FrameReader::Status::Progress;
		timedOut = status == FrameReader::Status::WouldBlock;
	}
	lock.lock();
	m_timedOut = timedOut;
	if (broken)
		return false;
	const auto it = m_waiters.find(reply->callId);
	if (it == m_waiters.end() || it->second->op != reply->GetOp())
		return false; // a reply nobody asked for: the stream is not ours to trust
	it->second->reply = std::move(reply->body);
	it->second->done = true;
	return true;
}

HRESULT Channel::Exchange(RequestBody body, ReplyBody &reply)
{
	std::unique_lock lock(m_mutex);
	if (m_disconnected)
		return RPC_E_DISCONNECTED;
	Request request { m_nextCallId, std::move(body) };
	m_nextCallId = m_nextCallId == UINT32_MAX ? 1 : m_nextCallId + 1;
	EncodedFrame encoded;
	if (FAILED(Encode(request, m_limits, encoded)))
		return E_INVALIDARG;
	OutFrame frame;
	if (!MakeOutFrame(std::move(encoded), frame))
		return E_OUTOFMEMORY;
	Waiter waiter;
	waiter.op = request.GetOp();
	m_waiters[request.callId] = &waiter;
	lock.unlock();

	bool sent;
	{
		std::lock_guard send(m_sendMutex);
		sent = SendSome(m_sock.Get(), frame) == SendStatus::Done;
	}

	lock.lock();
	if (!sent)
		Disconnect();
	while (!waiter.done && !m_disconnected) {
		if (m_reading) {
			m_cv.wait(lock);
			continue;
		}
		m_reading = true;
		const bool ok = ReadOneFrame(lock);
		m_reading = false;
		if (!ok)
			Disconnect();
		m_cv.notify_all();
	}
	m_waiters.erase(request.callId);
	if (!waiter.done)
		return RPC_E_DISCONNECTED;
	reply = std::move(waiter.reply);
	return S_OK;
}

HRESULT Channel::Call(RequestBody request, ReplyBody &reply)
{
	if (std::holds_alternative<HelloRequest>(request) || std::holds_alternative<AbortRequest>(request))
		return E_INVALIDARG;
	return Exchange(std::move(request), reply);
}

// One call whose reply is of type R: the transport's failure, or the
// call's own result with the reply in out.
template <typename R> HRESULT Channel::Ask(RequestBody request, R &out)
{
	ReplyBody reply;
	if (const HRESULT hr = Exchange(std::move(request), reply); FAILED(hr))
		return hr;
	out = std::move(std::get<R>(reply));
	return out.hr;
}

HRESULT Channel::Lock(int32_t pid, uint32_t timeoutMs, uint32_t &status)
{
	LockReply reply;
	const HRESULT hr = Ask(LockRequest { pid, timeoutMs }, reply);
	status = reply.status;
	return hr;
}

HRESULT Channel::Unlock(uint32_t &status)
{
	UnlockReply reply;
	const HRESULT hr = Ask(UnlockRequest {}, reply);
	status = reply.status;
	return hr;
}

HRESULT Channel::Control(ControlRequest request, ControlReply &out)
{
	return Ask(std::move(request), out);
}

HRESULT Channel::Read(ReadRequest request, ReadReply &out)
{
	return Ask(std::move(request), out);
}

HRESULT Channel::GetAccess(uint32_t &level, uint32_t &allowed)
{
	GetAccessReply reply;
	const HRESULT hr = Ask(GetAccessRequest {}, reply);
	level = reply.level;
	allowed = reply.allowed;
	return hr;
}

HRESULT Channel::SetOption(Str section, Str key, Str value)
{
	SetOptionReply reply;
	return Ask(SetOptionRequest { std::move(section), std::move(key), std::move(value) }, reply);
}

HRESULT Channel::Bye()
{
	ByeReply reply;
	return Ask(ByeRequest {}, reply);
}

HRESULT Channel::AbortCall(uint32_t callId)
{
	AbortReply reply;
	return Ask(AbortRequest { callId }, reply);
}

HRESULT Channel::Abort(Op op)
{
	std::vector<uint32_t> targets;
	{
		std::lock_guard lock(m_mutex);
		for (const auto &[id, waiter] : m_waiters)
			if (waiter->op == op && !waiter->done)
				targets.push_back(id);
	}
	HRESULT result = S_FALSE;
	for (uint32_t id : targets) {
		const HRESULT hr = AbortCall(id);
		if (FAILED(hr))
			return hr;
		if (hr == S_OK)
			result = S_OK;
	}
	return result;
}

} // namespace m71k::halrpc
