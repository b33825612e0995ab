// The service module behind a real transport server: client objects per
// connection, their teardown after the last call, event forwarding while
// clients come and go (run under TSan too).
#include <atomic>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "halrpc/channel.h"
#include "halrpc/client_calls.h"
#include "halrpc/instances.h"
#include "halrpc/server.h"
#include "halrpc/socket.h"
#include "halsvc/service_module.h"
#include "tests/halsvc/fake_driver.h"

namespace m71k::halsvc::test {
namespace {

using halrpc::Channel;

// Every peer is given User level, so the administrator-only code in the last test is refused on
// that basis alone.
class EveryoneAUser final : public IAccessPolicy
{
public:
	AccessLevel LevelOf(const halrpc::PeerCredentials &) const override { return AccessLevel::User; }
};

// The handshake names instance 0 and the first class id, which matches the server's instanceDigit
// of 0 below.
halrpc::HelloRequest Hello()
{
	halrpc::HelloRequest h;
	h.instanceDigit = 0;
	h.clsid = std::u16string(halrpc::kInstanceClassIds[0]);
	return h;
}

class ServiceModuleTest : public ::testing::Test, protected FakeEnvironment
{
protected:
	// The module exists and env.buttons points at it before the server is built on it. The server
	// listens on instance 0's socket path with mode 0660 and admits only peers running under this
	// process's effective uid.
	ServiceModuleTest()
	{
		module = std::make_unique<ServiceModule>(env, policy);
		env.buttons = module.get();
		halrpc::ServerOptions options;
		options.instanceDigit = 0;
		options.policy = halrpc::PeerPolicy { ::geteuid(), std::nullopt };
		server = std::make_unique<halrpc::Server>(*module, options);
		UniqueFd listener;
		EXPECT_EQ(halrpc::Listen(halrpc::SocketPath(0), 0660, std::nullopt, listener), ERROR_SUCCESS);
		EXPECT_EQ(server->Start(std::move(listener)), S_OK);
	}
	~ServiceModuleTest() override { server->Stop(); }

	// A connected socket to the service (kept so the test can cut it).
	UniqueFd Dial()
	{
		// The path is copied into sun_path together with its terminating null, and connect runs at
		// once, so each test talks to the server started in the fixture.
		UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
		sockaddr_un addr {};
		addr.sun_family = AF_UNIX;
		const std::string path = halrpc::SocketPath(0);
		std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
		EXPECT_EQ(::connect(sock.Get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
		return sock;
	}
	std::unique_ptr<Channel> Connect(int *cut = nullptr)
	{
		UniqueFd sock = Dial();
		// The duplicate descriptor stays with the test after the socket moves into the channel. A
		// shutdown on it cuts the connection underneath the channel's own calls.
		if (cut)
			*cut = ::dup(sock.Get());
		std::unique_ptr<Channel> channel;
		EXPECT_EQ(Channel::Attach(std::move(sock), Hello(), channel), S_OK);
		return channel;
	}
	static HRESULT Control(Channel &c, int32_t code, halrpc::Var in = {})
	{
		return halrpc::CallControl(c, code, std::nullopt, std::move(in));
	}
	// The steps are open, code 35 with 1, then Lock(1, 1000). The first failure stops the chain
	// and its HRESULT is returned, so S_OK means all three passed.
	static HRESULT OpenAndLock(Channel &c)
	{
		uint32_t status = 0;
		HRESULT hr = Control(c, kCcOpenScanner);
		if (hr == S_OK)
			hr = Control(c, 35, halrpc::UI4(1));
		if (hr == S_OK)
			hr = c.Lock(1, 1000, status);
		return hr;
	}

	EveryoneAUser policy;
	std::unique_ptr<ServiceModule> module;
	std::unique_ptr<halrpc::Server> server;
};

// A read is parked inside the driver, and the test severs the connection while it waits. Once the
// driver lets it go, the client must come back with RPC_E_DISCONNECTED. The service must then drop
// the client object, unlock and close the device, and let a fresh client lock again.
TEST_F(ServiceModuleTest, AClientGoneMidReadIsTornDownAfterTheReadAndItsLockReleased)
{
	int cut = -1;
	auto first = Connect(&cut);
	ASSERT_EQ(OpenAndLock(*first), S_OK);
	// Reads block in the fake driver until Release, which makes the cut land mid-read.
	driver.HoldReads();
	std::thread reader([&] {
		halrpc::ControlRequest alloc;
		alloc.code = 16;
		alloc.xmlIn = u"<Allocate><MemSize>65536</MemSize><BlockSize>65536</BlockSize></Allocate>";
		halrpc::ControlReply allocReply;
		EXPECT_EQ(first->Control(std::move(alloc), allocReply), S_OK);
		halrpc::ReadRequest request; // into the service's own block
		request.metaName = u"None";
		request.level = 6;
		halrpc::ReadReply reply;
		EXPECT_EQ(first->Read(std::move(request), reply), RPC_E_DISCONNECTED);
	});
	// Waiting until the read is held guarantees the socket is cut only after the read has reached
	// the driver.
	driver.WaitHeld();
	::shutdown(cut, SHUT_RDWR);
	::close(cut);
	driver.Release();
	reader.join();
	first.reset();
	ASSERT_TRUE(server->WaitForConnectionCount(0, 10000));
	EXPECT_EQ(module->ClientCount(), 0u);
	// The last two codes must be unlock then close device. At least three codes must exist,
	// because the earlier ones include the open and the lock.
	const auto codes = driver.Codes();
	ASSERT_GE(codes.size(), 3u);
	// After the read: the driver's cancel, then unlock and disconnect.
	EXPECT_EQ(codes[codes.size() - 2], lldcc::LLD_CC_UNLOCK);
	EXPECT_EQ(codes.back(), lldcc::LLD_CC_CLOSE_DEVICE);
	EXPECT_FALSE(scan.InProgress());

	// A second client locking successfully shows the first client's lock was released.
	auto next = Connect();
	EXPECT_EQ(OpenAndLock(*next), S_OK);
}

// Four clients run 20 rounds each, every round on a new connection. Meanwhile a thread keeps
// broadcasting 0x4012 to all clients, so notifications overlap client creation and teardown.
TEST_F(ServiceModuleTest, ConcurrentClientsAndEventsKeepToTheirOwnObjects)
{
	constexpr int kClients = 4;
	constexpr int kRounds = 20;
	std::atomic<bool> done { false };
	std::thread events([&] {
		while (!done.load())
			module->NotifyAllLLDs(0x4012);
	});
	std::vector<std::thread> clients;
	std::atomic<int> failures { 0 };
	for (int i = 0; i < kClients; ++i)
		clients.emplace_back([&] {
			for (int round = 0; round < kRounds; ++round) {
				auto c = Connect();
				uint32_t level = 9, allowed = 0, status = 0;
				// Level starts at 9 so a GetAccess that leaves it untouched fails the check
				// against 0.
				if (OpenAndLock(*c) != S_OK || Control(*c, 4) != S_OK ||
				    c->GetAccess(level, allowed) != S_OK || level != 0 || c->Unlock(status) != S_OK)
					++failures;
				// Code 33 is registered with no matching 34, so only the connection's end can undo
				// it, as checked below.
				if (Control(*c, 33, halrpc::UI4(1)) != S_OK)
					++failures;
			}
		});
	for (auto &t : clients)
		t.join();
	ASSERT_TRUE(server->WaitForConnectionCount(0, 10000));
	// The event thread stops only after every connection is gone, so broadcasts cover the whole
	// teardown.
	done = true;
	events.join();
	EXPECT_EQ(failures.load(), 0);
	EXPECT_EQ(module->ClientCount(), 0u);
	// Every registration left with its connection.
	EXPECT_FALSE(module->ButtonsDisabledFor(std::string(kNoConsole)));
	// Equal open and close counts mean every client object closed its device.
	EXPECT_EQ(driver.CountOf(lldcc::LLD_CC_OPEN_DEVICE), driver.CountOf(lldcc::LLD_CC_CLOSE_DEVICE));
}

// Code 10 must be refused for a User-level peer before it reaches the driver, so no reset-hardware
// call appears.
TEST_F(ServiceModuleTest, UsersAreRefusedAdministratorCodesOverTheWire)
{
	auto c = Connect();
	ASSERT_EQ(Control(*c, kCcOpenScanner), S_OK);
	EXPECT_EQ(Control(*c, 10), E_ACCESSDENIED);
	EXPECT_EQ(driver.CountOf(lldcc::LLD_CC_RESET_HARDWARE), 0u);
}

} // namespace
} // namespace m71k::halsvc::test
