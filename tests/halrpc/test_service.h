// A small service for the transport's tests: handlers that echo what they
// get, block until aborted when asked to, and write down what happened, and
// a raw client that speaks frames by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <vector>

#include "halrpc/server.h"
#include "halrpc/stream.h"
#include "lynpipe/metadata_buffer.h"
#include "lynpipe/vbuffer.h"
#include "tests/halrpc/frames.h"

namespace m71k::halrpc::test {

// Asks a handler to block until its call is aborted.
inline constexpr uint32_t kBlockUntilAborted = 0xB10C;
// Control codes the handler treats specially.
inline constexpr int32_t kCodeRegisterBuffer = 20;
inline constexpr int32_t kCodeAllocateBlocks = 16;
inline constexpr int32_t kCodeThrow = -2;
inline constexpr int32_t kCodeHugeReply = -3;
// What the handler writes into buffers it is given.
inline constexpr uint8_t kServiceByte = 0x5e;

// What the handlers saw, shared with the test. Any thread; the test reads
// it through Snapshot() or WaitFor(), never directly.
struct JournalState {
	std::vector<PeerCredentials> peers;
	std::vector<std::string> order; // "LOCK start", "LOCK end", ...
	std::vector<CloseReason> closes;
	int running = 0;
	int maxRunning = 0;
	int blocked = 0; // calls that began to wait for their abort
	int destroyed = 0;
};

class Journal
{
public:
	void Accepted(const PeerCredentials &peer)
	{
		Update([&](JournalState &s) { s.peers.push_back(peer); });
	}
	void Enter(const char *call, bool willBlock)
	{
		Update([&](JournalState &s) {
			s.order.push_back(std::string(call) + " start");
			s.maxRunning = std::max(s.maxRunning, ++s.running);
			s.blocked += willBlock;
		});
	}
	void Leave(const char *call)
	{
		Update([&](JournalState &s) {
			s.order.push_back(std::string(call) + " end");
			--s.running;
		});
	}
	void Closed(CloseReason reason)
	{
		Update([&](JournalState &s) { s.closes.push_back(reason); });
	}
	void Destroyed()
	{
		Update([&](JournalState &s) { ++s.destroyed; });
	}

	// Waits (bounded) until pred holds.
	bool WaitFor(const std::function<bool(const JournalState &)> &pred, int timeoutMs = 10000)
	{
		std::unique_lock lock(m_mutex);
		return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(m_state); });
	}
	JournalState Snapshot()
	{
		std::lock_guard lock(m_mutex);
		return m_state;
	}

private:
	template <typename F> void Update(F f)
	{
		std::lock_guard lock(m_mutex);
		f(m_state);
		m_cv.notify_all();
	}
	std::mutex m_mutex;
	std::condition_variable m_cv;
	JournalState m_state;
};

class EchoHandler final : public ConnectionHandler
{
public:
	explicit EchoHandler(Journal &journal) : m_journal(journal) {}
	~EchoHandler() override { m_journal.Destroyed(); }

	LockReply Lock(const LockRequest &r, const CallContext &ctx) override
	{
		const bool block = r.timeoutMs == kBlockUntilAborted;
		m_journal.Enter("LOCK", block);
		LockReply reply { r.pid == 0 ? E_INVALIDARG : S_OK, r.timeoutMs };
		if (block && WaitForAbort(ctx))
			reply = { E_ABORT, 0 };
		m_journal.Leave("LOCK");
		return reply;
	}
	UnlockReply Unlock(const CallContext &) override
	{
		Mark("UNLOCK");
		return { S_OK, 7 };
	}
	ControlReply Control(ControlRequest &r, const CallContext &) override
	{
		Mark("CONTROL");
		ControlReply reply { S_OK, r.xmlIn, r.bufIn, {} };
		if (r.code == kCodeThrow)
			throw std::runtime_error("handler bug");
		if (r.code == kCodeHugeReply)
			reply.xmlOut = std::u16string(SmallLimits().maxStringUnits + 1, u'x');
		if (r.code == kCodeRegisterBuffer) {
			std::shared_ptr<lynpipe::VBuffer> b;
			reply.hr = lynpipe::VBuffer::Adopt(std::move(r.fd), 1, 1 << 20, b);
			if (b)
				b->Bytes()[0] = kServiceByte;
		}
		if (r.code == kCodeAllocateBlocks) {
			std::shared_ptr<lynpipe::VBuffer> b;
			reply.hr = lynpipe::VBuffer::Create("RB", 4096, b);
			if (b) {
				b->Bytes()[4095] = kServiceByte;
				reply.fd = UniqueFd(::fcntl(b->Fd(), F_DUPFD_CLOEXEC, 0));
			}
		}
		return reply;
	}
	// One block per region, filled with the region's index; the metadata
	// names the level.
	ReadReply Read(ReadRequest &r, const CallContext &ctx) override
	{
		const bool block = r.level == static_cast<int32_t>(kBlockUntilAborted);
		m_journal.Enter("READ", block);
		ReadReply reply;
		if (block && WaitForAbort(ctx)) {
			m_journal.Leave("READ");
			return { E_ABORT, {}, 0 };
		}
		std::shared_ptr<lynpipe::VBuffer> raster, meta;
		if (r.rasterFd)
			reply.hr = lynpipe::VBuffer::Adopt(std::move(r.rasterFd), 1, 1 << 20, raster);
		if (r.metaFd && SUCCEEDED(reply.hr))
			reply.hr = lynpipe::VBuffer::Adopt(std::move(r.metaFd), 1, 4 << 20, meta);
		for (size_t i = 0; i < r.regions.size() && SUCCEEDED(reply.hr); ++i) {
			const auto &region = r.regions[i];
			if (raster && region.offset + region.capacity <= raster->Size())
				std::fill_n(raster->Bytes().begin() + static_cast<ptrdiff_t>(region.offset),
					    region.capacity, static_cast<uint8_t>(i + 1));
			lynpipe::Descriptor d;
			d[lynpipe::Field::Page] = static_cast<int64_t>(i);
			reply.blocks.push_back({ static_cast<uint32_t>(region.capacity), 1, 0, { d } });
		}
		if (meta)
			lynpipe::WriteMetadata(meta->Bytes(), u"<Operation level=\"" + Num(r.level) + u"\"/>", {},
					       lynpipe::SideKind::Front, &reply.metaBytes);
		m_journal.Leave("READ");
		return reply;
	}
	GetAccessReply GetAccess(const CallContext &) override
	{
		Mark("GET_ACCESS");
		return { S_OK, 2, 0x1f };
	}
	SetOptionReply SetOption(const SetOptionRequest &r, const CallContext &) override
	{
		Mark("SET_OPTION");
		// Answers which of the three came as null, so the test sees them.
		return { static_cast<HRESULT>((r.section ? 0 : 1) | (r.key ? 0 : 2) | (r.value ? 0 : 4)) };
	}
	void Closed(CloseReason reason) override { m_journal.Closed(reason); }

private:
	static std::u16string Num(int32_t v)
	{
		const std::string s = std::to_string(v);
		return { s.begin(), s.end() };
	}
	void Mark(const char *call)
	{
		m_journal.Enter(call, false);
		m_journal.Leave(call);
	}
	// true when aborted (always, eventually: the test ends every block).
	static bool WaitForAbort(const CallContext &ctx)
	{
		std::mutex m;
		std::condition_variable cv;
		std::stop_callback wake(ctx.abort, [&] {
			std::lock_guard lock(m);
			cv.notify_all();
		});
		std::unique_lock lock(m);
		cv.wait(lock, [&] { return ctx.abort.stop_requested(); });
		return true;
	}

	Journal &m_journal;
};

class EchoFactory final : public ConnectionFactory
{
public:
	explicit EchoFactory(Journal &journal) : m_journal(journal) {}
	std::unique_ptr<ConnectionHandler> Accept(uint64_t, const PeerCredentials &peer) override
	{
		m_journal.Accepted(peer);
		return std::make_unique<EchoHandler>(m_journal);
	}

private:
	Journal &m_journal;
};

// A client that writes frames by hand.
class RawClient
{
public:
	explicit RawClient(const std::string &path)
	{
		sockaddr_un addr = {};
		addr.sun_family = AF_UNIX;
		path.copy(addr.sun_path, sizeof addr.sun_path - 1);
		m_sock.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
		// A test that hangs is a failure too: no read waits forever.
		timeval tv = { 10, 0 };
		::setsockopt(m_sock.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
		if (::connect(m_sock.Get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
			m_sock.Reset();
	}
	bool IsConnected() const { return m_sock.IsValid(); }
	int Fd() const { return m_sock.Get(); }

	// bytes with fdCount fresh memfds attached to the first byte.
	bool Send(const std::vector<uint8_t> &bytes, int fdCount = 0)
	{
		OutFrame f { bytes, {}, 0 };
		for (int i = 0; i < fdCount; ++i)
			f.fds.emplace_back(::memfd_create("raw", MFD_CLOEXEC));
		return SendSome(m_sock.Get(), f) == SendStatus::Done;
	}
	bool Send(const Request &r) { return Send(Bytes(r)); }

	std::optional<Reply> Receive()
	{
		for (;;) {
			const auto frame = m_reader.Next();
			if (!frame.empty()) {
				Decoded d = Decode(frame, m_reader.Fds(), SmallLimits());
				if (auto *r = std::get_if<Reply>(&d))
					return std::move(*r);
				return std::nullopt;
			}
			if (m_reader.Fill(m_sock.Get()) != FrameReader::Status::Progress)
				return std::nullopt;
		}
	}

	// Reads until the service closes the connection: true on EOF or reset,
	// false when a frame or the read time-out came first.
	bool ClosedByService()
	{
		uint8_t byte;
		const ssize_t n = ::recv(m_sock.Get(), &byte, 1, 0);
		return n == 0 || (n < 0 && errno == ECONNRESET);
	}

	void Close() { m_sock.Reset(); }

private:
	UniqueFd m_sock;
	Limits m_limits = SmallLimits();
	FrameReader m_reader { m_limits };
};

// Open descriptors of this process.
inline int CountFds()
{
	int n = 0;
	if (DIR *d = ::opendir("/proc/self/fd")) {
		while (::readdir(d))
			++n;
		::closedir(d);
	}
	return n;
}

} // namespace m71k::halrpc::test
