// The service side of the HAL transport: everything but the ops.
//
// Server accepts connections on a listening socket and runs them:
//
//   accept -> peer check -> (HELLO -> calls ...) -> EOF / BYE / fault / Stop
//
// - At accept, the peer's kernel credentials decide (PeerPolicy); a peer
//   refused, or one over the connection limits (all, per uid), is closed
//   before a byte of it is read.
// - The first frame must be a HELLO; the instance check answers it at once
//   (REGDB_E_CLASSNOTREG for another instance, then the connection closes).
// - Every other request goes to the connection's handler, which the
//   service's factory creates for the connection. Its calls run on a worker
//   thread of that connection, one at a time, in arrival order; nothing else
//   ever calls the handler.
// - ABORT is answered by the I/O thread at once: the target call (running
//   or queued) sees its stop token requested. A handler polls the token
//   between steps of a long call, or registers a std::stop_callback to
//   cancel a blocking one.
// - Structural errors (see codec.h, Fault), a frame not completed within
//   the time-out, more pending calls than the bound, EOF: the connection
//   stops reading, the running call's token is requested, queued calls are
//   dropped, and after the running call returns the handler is told
//   (Closed) and destroyed on the worker, with no lock of the server held.
// - BYE is answered after the calls before it, then the connection closes.
//
// Threads: one I/O thread (epoll: listening socket, connections, a wake-up
// eventfd) reads, decodes and writes; one worker per connection runs its
// calls. A reply that the socket does not take at once is written by the
// I/O thread later. Stop() is bounded by the running calls: it requests
// every token, waits for the running calls to return and closes everything.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/platform/unique_fd.h"
#include "halrpc/limits.h"
#include "halrpc/messages.h"
#include "halrpc/socket.h"

namespace m71k::halrpc {

struct CallContext {
	uint32_t callId = 0;
	// Requested by an ABORT of this call, by the peer going away, by a
	// fault of the connection, or by Server::Stop().
	std::stop_token abort;
};

enum class CloseReason {
	Bye,	       // the client said goodbye
	PeerGone,      // EOF or a broken socket
	ProtocolError, // a structural error, a time-out or too many pending calls
	HelloRefused,  // the instance check said no
	Stopped,       // Server::Stop()
};
const char *CloseReasonName(CloseReason reason);

// One connection's calls, implemented by the service. Called only on the
// connection's worker thread, one call at a time.
class ConnectionHandler
{
public:
	virtual ~ConnectionHandler() = default;

	virtual LockReply Lock(const LockRequest &request, const CallContext &ctx) = 0;
	virtual UnlockReply Unlock(const CallContext &ctx) = 0;
	// request's descriptor (if any) is the handler's to keep or drop.
	virtual ControlReply Control(ControlRequest &request, const CallContext &ctx) = 0;
	virtual ReadReply Read(ReadRequest &request, const CallContext &ctx) = 0;
	virtual GetAccessReply GetAccess(const CallContext &ctx) = 0;
	virtual SetOptionReply SetOption(const SetOptionRequest &request, const CallContext &ctx) = 0;
	// After the last call, just before the handler is destroyed.
	virtual void Closed(CloseReason reason) {}
};

class ConnectionFactory
{
public:
	virtual ~ConnectionFactory() = default;
	// A handler for a new connection whose peer passed the checks (on its
	// worker thread, before its first call). nullptr closes it.
	virtual std::unique_ptr<ConnectionHandler> Accept(uint64_t connectionId, const PeerCredentials &peer) = 0;
};

struct ServerOptions {
	uint32_t instanceDigit = 0;
	PeerPolicy policy;
	Limits limits;
	// Whether a HELLO is for this instance (I/O thread; must be quick).
	// Unset: the digit must be ours and the class id our instance's.
	std::function<HRESULT(const HelloRequest &)> checkHello;
};

// The default instance check.
HRESULT CheckHelloForInstance(const HelloRequest &hello, uint32_t instanceDigit);

class Server
{
public:
	// factory is borrowed and must outlive the server.
	Server(ConnectionFactory &factory, ServerOptions options);
	~Server();
	Server(const Server &) = delete;
	Server &operator=(const Server &) = delete;

	// Serves listenFd (from Listen() or ListenFdFromSystemd()) on a new
	// I/O thread. E_UNEXPECTED when already started.
	HRESULT Start(UniqueFd listenFd);
	// Stops accepting, ends every connection after its running call and
	// joins every thread. Idempotent; also run by the destructor.
	void Stop();
	// Connections accepted and not yet torn down.
	size_t ConnectionCount() const;
	// Waits until at most that many connections are left (the others torn
	// down); false after timeoutMs.
	bool WaitForConnectionCount(size_t atMost, uint32_t timeoutMs) const;

	struct Impl;

private:
	std::unique_ptr<Impl> m_impl;
};

} // namespace m71k::halrpc
