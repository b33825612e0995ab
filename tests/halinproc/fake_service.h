// A scripted HAL service for the in-process object's tests: a real
// halrpc::Server on instance 0's socket whose handler writes down every
// call and answers as the test scripts it (per control code results, what
// a READ writes into the metadata buffer, a READ that blocks until it is
// aborted).
#pragma once

#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "halrpc/instances.h"
#include "halrpc/server.h"
#include "halrpc/socket.h"
#include "lynpipe/metadata_buffer.h"
#include "lynpipe/vbuffer.h"

namespace m71k::hal::test {

struct ControlCall {
	int32_t code = 0;
	halrpc::Str xmlIn;
	halrpc::Var bufIn;
	bool hadFd = false;
};

// What the service does with one READ's metadata buffer.
using MetaWriter = std::function<uint64_t(std::span<uint8_t> meta)>;

struct Script {
	// Results per control code (absent: S_OK); the front of each list
	// is used once, the last one stays.
	std::map<int32_t, std::vector<HRESULT>> results;
	MetaWriter meta; // null: the service writes no metadata
	bool blockReads = false;
};

inline Script Results(std::map<int32_t, std::vector<HRESULT>> results)
{
	Script s;
	s.results = std::move(results);
	return s;
}
inline Script Meta(MetaWriter write)
{
	Script s;
	s.meta = std::move(write);
	return s;
}
inline Script Blocking()
{
	Script s;
	s.blockReads = true;
	return s;
}

class FakeService
{
public:
	FakeService()
	{
		UniqueFd listener;
		if (halrpc::Listen(halrpc::SocketPath(0), 0600, std::nullopt, listener) != ERROR_SUCCESS)
			throw std::runtime_error("cannot listen");
		m_server = std::make_unique<halrpc::Server>(m_factory, halrpc::ServerOptions {});
		m_server->Start(std::move(listener));
	}
	~FakeService() { Stop(); }
	void Stop()
	{
		if (m_server)
			m_server->Stop();
		m_server.reset();
	}

	void Set(Script script)
	{
		std::lock_guard lock(m_factory.mutex);
		m_factory.script = std::move(script);
	}
	std::vector<ControlCall> Controls()
	{
		std::lock_guard lock(m_factory.mutex);
		return m_factory.controls;
	}
	std::vector<int32_t> Codes()
	{
		std::vector<int32_t> codes;
		for (const auto &c : Controls())
			codes.push_back(c.code);
		return codes;
	}
	int Reads()
	{
		std::lock_guard lock(m_factory.mutex);
		return m_factory.reads;
	}
	int Connections()
	{
		std::lock_guard lock(m_factory.mutex);
		return m_factory.connections;
	}
	// Waits until a READ blocks in the service.
	bool WaitForBlockedRead()
	{
		std::unique_lock lock(m_factory.mutex);
		return m_factory.cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_factory.blocked > 0; });
	}

private:
	struct Factory;
	class Handler final : public halrpc::ConnectionHandler
	{
	public:
		explicit Handler(Factory &f) : m_f(f) {}
		halrpc::LockReply Lock(const halrpc::LockRequest &, const halrpc::CallContext &) override
		{
			return { S_OK, 0 };
		}
		halrpc::UnlockReply Unlock(const halrpc::CallContext &) override { return { S_OK, 0 }; }
		halrpc::ControlReply Control(halrpc::ControlRequest &r, const halrpc::CallContext &) override
		{
			std::lock_guard lock(m_f.mutex);
			m_f.controls.push_back({ r.code, r.xmlIn, r.bufIn, r.fd.IsValid() });
			if (r.fd && r.xmlIn) {
				// Registered under its name, as the service's table does.
				const auto &x = *r.xmlIn;
				const size_t from = x.find(u"<MMFName>"), to = x.find(u"</MMFName>");
				std::shared_ptr<lynpipe::VBuffer> b;
				if (from != std::u16string::npos && to != std::u16string::npos &&
				    SUCCEEDED(lynpipe::VBuffer::Adopt(std::move(r.fd), 1, 64 << 20, b)))
					m_named[x.substr(from + 9, to - from - 9)] = b;
			}
			halrpc::ControlReply reply;
			auto &list = m_f.script.results[r.code];
			if (!list.empty()) {
				reply.hr = list.front();
				if (list.size() > 1)
					list.erase(list.begin());
			}
			return reply;
		}
		halrpc::ReadReply Read(halrpc::ReadRequest &r, const halrpc::CallContext &ctx) override
		{
			std::unique_lock lock(m_f.mutex);
			++m_f.reads;
			if (m_f.script.blockReads) {
				++m_f.blocked;
				m_f.cv.notify_all();
				std::stop_callback wake(ctx.abort, [&] {
					std::lock_guard l(m_f.mutex);
					m_f.cv.notify_all();
				});
				m_f.cv.wait(lock, [&] { return ctx.abort.stop_requested(); });
				return { E_ABORT, {}, 0 };
			}
			halrpc::ReadReply reply;
			std::shared_ptr<lynpipe::VBuffer> raster, meta;
			if (r.rasterFd)
				lynpipe::VBuffer::Adopt(std::move(r.rasterFd), 1, 64 << 20, raster);
			if (r.metaFd)
				lynpipe::VBuffer::Adopt(std::move(r.metaFd), 1, 64 << 20, meta);
			if (!raster && r.rasterName && m_named.count(*r.rasterName))
				raster = m_named[*r.rasterName];
			if (!meta && r.metaName && m_named.count(*r.metaName))
				meta = m_named[*r.metaName];
			for (const auto &region : r.regions) {
				if (raster)
					std::memset(raster->Bytes().data() + region.offset, 0x5e, 64);
				reply.blocks.push_back({ 64, 1, 0, {} });
			}
			if (meta && m_f.script.meta)
				reply.metaBytes = m_f.script.meta(meta->Bytes());
			return reply;
		}
		halrpc::GetAccessReply GetAccess(const halrpc::CallContext &) override { return {}; }
		halrpc::SetOptionReply SetOption(const halrpc::SetOptionRequest &, const halrpc::CallContext &) override
		{
			return {};
		}

	private:
		Factory &m_f;
		std::map<std::u16string, std::shared_ptr<lynpipe::VBuffer>> m_named; // this connection's buffers
	};
	struct Factory final : halrpc::ConnectionFactory {
		std::unique_ptr<halrpc::ConnectionHandler> Accept(uint64_t, const halrpc::PeerCredentials &) override
		{
			std::lock_guard lock(mutex);
			++connections;
			return std::make_unique<Handler>(*this);
		}
		std::mutex mutex; // guards everything below
		std::condition_variable cv;
		Script script;
		std::vector<ControlCall> controls;
		int reads = 0;
		int blocked = 0;
		int connections = 0;
	};

	Factory m_factory;
	std::unique_ptr<halrpc::Server> m_server;
};

} // namespace m71k::hal::test
