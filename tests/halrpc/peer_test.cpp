#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "halrpc/channel.h"
#include "halrpc/server.h"
#include "tests/common/platform/other_user.h"
#include "tests/halrpc/test_service.h"

using namespace m71k;
using namespace m71k::halrpc;
using namespace m71k::halrpc::test;

namespace {

constexpr int kWaitMs = 10000;
constexpr gid_t kClientGroup = 4242;
constexpr uid_t kServiceUid = 4343;

// A socket in the abstract namespace: any user can reach it, so only the
// server's peer check stands between a stranger and the service.
sockaddr_un AbstractAddress()
{
	static int counter = 0;
	const std::string name = "m71k-peer-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
	sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	name.copy(addr.sun_path + 1, sizeof addr.sun_path - 2);
	return addr;
}

socklen_t AddressLength(const sockaddr_un &addr)
{
	return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(addr.sun_path + 1));
}

UniqueFd Dial(const sockaddr_un &addr)
{
	UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
	timeval tv = { 10, 0 };
	::setsockopt(sock.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	if (::connect(sock.Get(), reinterpret_cast<const sockaddr *>(&addr), AddressLength(addr)) != 0)
		sock.Reset();
	return sock;
}

struct PeerCase {
	const char *name;
	bool switchUser; // the client runs as uid/gid/groups below (needs root)
	uid_t uid;
	gid_t gid;
	std::vector<gid_t> groups;
	uid_t serviceUid;
	std::optional<gid_t> clientGroup;
	bool allowed;
};

void PrintTo(const PeerCase &c, std::ostream *os)
{
	*os << c.name;
}

// As root, the client becomes other users; without root it stays itself and
// the service's configuration makes it a stranger or not.
std::vector<PeerCase> PeerCases()
{
	using m71k::test::kOtherGid;
	using m71k::test::kOtherUid;
	if (m71k::test::CanSwitchUsers())
		return {
			{ "OtherUserOutsideTheGroup",
			  true,
			  kOtherUid,
			  kOtherGid,
			  {},
			  kServiceUid,
			  kClientGroup,
			  false },
			{ "OtherUserWhenThereIsNoClientGroup",
			  true,
			  kOtherUid,
			  kOtherGid,
			  { kClientGroup },
			  kServiceUid,
			  std::nullopt,
			  false },
			{ "OtherUserInTheClientGroup",
			  true,
			  kOtherUid,
			  kOtherGid,
			  { 7, kClientGroup },
			  kServiceUid,
			  kClientGroup,
			  true },
			{ "OtherUserWithTheClientGroupAsItsOwn",
			  true,
			  kOtherUid,
			  kClientGroup,
			  {},
			  kServiceUid,
			  kClientGroup,
			  true },
			{ "TheServiceUser", true, kServiceUid, kOtherGid, {}, kServiceUid, kClientGroup, true },
			{ "Root", false, 0, 0, {}, kServiceUid, kClientGroup, true },
		};
	const uid_t me = ::getuid();
	const gid_t notMine = ::getgid() + 4242;
	return {
		{ "OutsideTheGroup", false, me, 0, {}, me + 1, notMine, false },
		{ "NoClientGroup", false, me, 0, {}, me + 1, std::nullopt, false },
		{ "InTheClientGroup", false, me, 0, {}, me + 1, ::getgid(), true },
		{ "TheServiceUser", false, me, 0, {}, me, notMine, true },
	};
}

class PeerCheck : public testing::TestWithParam<PeerCase>
{
};

} // namespace

// A peer outside the service's user and client group is closed before a
// byte of it is read: its HELLO, already sent, is never looked at (the
// kernel reports the unread bytes as a reset, not as an orderly close).
TEST_P(PeerCheck, DecidesBeforeReadingAByte)
{
	const PeerCase &c = GetParam();
	const sockaddr_un addr = AbstractAddress();
	UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
	ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<const sockaddr *>(&addr), AddressLength(addr)), 0);
	ASSERT_EQ(::listen(listener.Get(), 8), 0);

	// The client connects and says HELLO before the service even runs.
	m71k::test::Pipe helloSent;
	const pid_t client = m71k::test::ForkChild([&] {
		if (c.switchUser && !m71k::test::BecomeUser(c.uid, c.gid, c.groups))
			return 10;
		UniqueFd sock = Dial(addr);
		if (!sock)
			return 11;
		const auto hello = Bytes({ 1, HelloFor(0) });
		if (::send(sock.Get(), hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()))
			return 12;
		helloSent.Signal();
		uint8_t byte;
		const ssize_t n = ::recv(sock.Get(), &byte, 1, 0);
		if (!c.allowed && !(n < 0 && errno == ECONNRESET))
			return 13; // answered, closed in order after reading, or never closed
		if (c.allowed && n != 1)
			return 14;
		// What a client library sees.
		std::unique_ptr<Channel> channel;
		const HRESULT hr = Channel::Attach(Dial(addr), HelloFor(0), channel);
		return hr == (c.allowed ? S_OK : E_ACCESSDENIED) ? 0 : 15;
	});
	ASSERT_TRUE(helloSent.WaitSignal(kWaitMs));

	Journal journal;
	EchoFactory factory(journal);
	ServerOptions options;
	options.policy = { c.serviceUid, c.clientGroup };
	Server server(factory, options);
	ASSERT_EQ(server.Start(std::move(listener)), S_OK);
	EXPECT_EQ(m71k::test::WaitChild(client), 0);
	ASSERT_TRUE(server.WaitForConnectionCount(0, kWaitMs));
	server.Stop();
	if (!c.allowed) {
		EXPECT_TRUE(journal.Snapshot().peers.empty()) << "no handler for a stranger";
		return;
	}
	ASSERT_EQ(journal.Snapshot().peers.size(), 2u);
	EXPECT_EQ(journal.Snapshot().peers[0].uid, c.switchUser ? c.uid : ::getuid());
	EXPECT_EQ(journal.Snapshot().peers[0].pid, client) << "the kernel's word on who called";
}

INSTANTIATE_TEST_SUITE_P(, PeerCheck, testing::ValuesIn(PeerCases()),
			 [](const auto &info) { return std::string(info.param.name); });
