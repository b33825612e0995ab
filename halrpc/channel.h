// The client side of the HAL transport: one connection to one service
// instance, that is one service object.
//
// Connect() dials the instance's socket and says HELLO. Calls are
// synchronous: each sends its request under a fresh call id and waits for
// the reply with that id. Several threads may call at once (one call per
// thread); whichever thread waits reads the socket and hands other
// threads' replies to them, so no thread of our own runs in the client's
// process. Abort() may be sent from any thread while another thread's call
// (a READ) blocks.
//
// Results, as a COM client would see them:
// - CO_E_SERVER_EXEC_FAILURE: no service listens there (no socket, refused,
//   or no HELLO answer within the limits' time);
// - E_ACCESSDENIED: the service closed the connection before answering
//   HELLO (it refused this peer), or the socket may not be opened;
// - REGDB_E_CLASSNOTREG: the service serves another instance;
// - RPC_E_DISCONNECTED: the connection broke (EOF, reset, a reply that
//   makes no sense); for that call and every later one: a channel never
//   reconnects on its own;
// - E_INVALIDARG: a request beyond the transport's limits (not sent; the
//   channel stays usable);
// - otherwise the service's result of the call.
//
// Destroying the channel closes the connection, which is the final release
// of the service object. No thread may be inside a call then.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/platform/unique_fd.h"
#include "halrpc/limits.h"
#include "halrpc/messages.h"
#include "halrpc/stream.h"

namespace m71k::halrpc {

class Channel
{
public:
	// Dials path (see SocketPath()). reply, when given, receives the
	// service's HELLO answer.
	static HRESULT Connect(const std::string &path, const HelloRequest &hello, std::unique_ptr<Channel> &out,
			       HelloReply *reply = nullptr, const Limits &limits = {});
	// The same over a socket already connected (a socketpair in tests).
	static HRESULT Attach(UniqueFd sock, const HelloRequest &hello, std::unique_ptr<Channel> &out,
			      HelloReply *reply = nullptr, const Limits &limits = {});

	~Channel();
	Channel(const Channel &) = delete;
	Channel &operator=(const Channel &) = delete;

	// One call: S_OK when the reply arrived (its own result is in reply),
	// else the transport's failure. HELLO and ABORT are not for this.
	HRESULT Call(RequestBody request, ReplyBody &reply);

	// The ops; each returns the transport's failure or the call's result.
	HRESULT Lock(int32_t pid, uint32_t timeoutMs, uint32_t &status);
	HRESULT Unlock(uint32_t &status);
	HRESULT Control(ControlRequest request, ControlReply &reply);
	HRESULT Read(ReadRequest request, ReadReply &reply);
	HRESULT GetAccess(uint32_t &level, uint32_t &allowed);
	HRESULT SetOption(Str section, Str key, Str value);
	HRESULT Bye();

	// Asks the service to end the call with that id (running or queued).
	// S_OK when it was pending there, S_FALSE when not.
	HRESULT AbortCall(uint32_t callId);
	// Aborts every call of op this channel is waiting for; S_FALSE when
	// there was none.
	HRESULT Abort(Op op);

	bool IsConnected() const;

private:
	Channel(UniqueFd sock, const Limits &limits);
	HRESULT Hello(const HelloRequest &hello, HelloReply &reply);
	HRESULT Exchange(RequestBody request, ReplyBody &reply);
	template <typename R> HRESULT Ask(RequestBody request, R &out);
	bool ReadOneFrame(std::unique_lock<std::mutex> &lock);
	void Disconnect();

	struct Waiter {
		Op op = Op::Hello;
		bool done = false;
		ReplyBody reply;
	};

	const Limits m_limits;
	UniqueFd m_sock;
	// Taken for writing a whole frame; never while waiting.
	std::mutex m_sendMutex;
	// Guards everything below.
	mutable std::mutex m_mutex;
	std::condition_variable m_cv;
	std::map<uint32_t, Waiter *> m_waiters; // each owned by the thread whose call it is
	uint32_t m_nextCallId = 1;
	bool m_reading = false; // some thread is reading the socket
	bool m_disconnected = false;
	bool m_timedOut = false; // the last read gave up waiting
	FrameReader m_reader;	 // used by the reading thread only
};

} // namespace m71k::halrpc
