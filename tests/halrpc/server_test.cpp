/*
 * Runs the transport end to end over a Unix socket. TransportTest starts a Server on instance 0's
 * socket with EchoFactory handlers that record into a Journal. Tests talk to the server either
 * through Channel, as a client library would, or through RawClient, which sends chosen bytes and
 * descriptors. Waits on Journal states, such as one blocked call, order client actions against the
 * service's threads, and the journal's close reasons and call order are checked afterwards. Later
 * groups cover misbehaving clients, the client's errors when no service answers, and how the
 * listening socket is created or taken over.
 */
#include <atomic>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>

#include "common/platform/paths.h"
#include "halrpc/channel.h"
#include "halrpc/server.h"
#include "lynpipe/metadata_buffer.h"
#include "lynpipe/vbuffer.h"
#include "tests/halrpc/test_service.h"
#include "tests/support/testenv.h"

using namespace m71k;
using namespace m71k::halrpc;
using namespace m71k::halrpc::test;

namespace {

// Upper bound for every wait on the server or the journal; a passing test moves on as soon as the
// state is reached.
constexpr int kWaitMs = 10000;

// A service instance 0 on its socket in the test's runtime folder, with the
// echo handlers and small limits.
class TransportTest : public testing::Test
{
protected:
	void SetUp() override { StartServer(); }

	// ConnectionsPerUserAreBounded calls this again after Stop with other limits, and the new
	// Server replaces m_server on the same socket path.
	void StartServer(Limits limits = SmallLimits())
	{
		ServerOptions options;
		options.instanceDigit = 0;
		options.limits = limits;
		m_server = std::make_unique<Server>(m_factory, options);
		UniqueFd listener;
		// The socket file gets mode 0660 and no group; ListenSocket below checks that mode on
		// disk.
		ASSERT_EQ(Listen(SocketPath(0), 0660, std::nullopt, listener), ERROR_SUCCESS);
		ASSERT_EQ(m_server->Start(std::move(listener)), S_OK);
	}

	std::unique_ptr<Channel> Connect()
	{
		std::unique_ptr<Channel> channel;
		// EXPECT is used because ASSERT cannot stand in a function that returns a value; callers
		// ASSERT on the pointer instead.
		EXPECT_EQ(Channel::Connect(SocketPath(0), HelloFor(0), channel, nullptr, SmallLimits()), S_OK);
		return channel;
	}

	// A raw client past its HELLO.
	std::unique_ptr<RawClient> RawAfterHello()
	{
		// For tests that send bursts, reused ids or other frames Channel would not produce.
		auto raw = std::make_unique<RawClient>(SocketPath(0));
		EXPECT_TRUE(raw->Send({ 1, HelloFor(0) }));
		auto reply = raw->Receive();
		EXPECT_TRUE(reply && ResultOf(reply->body) == S_OK);
		return raw;
	}

	// Every connection torn down and every handler gone.
	bool AllTornDown(int handlers)
	{
		// Waits first for the connection count to reach 0, then for the given number of destroyed
		// handlers, because a handler can outlive its connection until its running call returns.
		return m_server->WaitForConnectionCount(0, kWaitMs) &&
		       m_journal.WaitFor([&](const JournalState &s) { return s.destroyed == handlers; });
	}

	// Declared before m_factory, which holds it by reference, so it is built first and destroyed
	// last; m_server comes last, so it is destroyed before both.
	Journal m_journal;
	EchoFactory m_factory { m_journal };
	std::unique_ptr<Server> m_server;
};

// Null, empty and an XML string for xmlIn, each expected back unchanged as xmlOut.
std::vector<Str> Strings()
{
	return { std::nullopt, std::u16string(), std::u16string(u"<Parameters><MMFName>VB1</MMFName></Parameters>") };
}

// The list starts with a default VARIANT and VT_NULL, then each integer kind with llVal -2, null,
// empty and non-empty BSTRs, and byte arrays of 0 and 3 bytes (0xa0, 0xa1, 0xa2). The caller owns
// the BSTRs and arrays and clears each one.
std::vector<LynVariant> Variants()
{
	std::vector<LynVariant> v(2);
	v[1].vt = VT_NULL;
	for (VARTYPE vt : { VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_INT, VT_UINT, VT_BOOL, VT_I8, VT_UI8 }) {
		LynVariant x;
		x.vt = vt;
		x.llVal = -2;
		v.push_back(x);
	}
	for (const char16_t *s : { static_cast<const char16_t *>(nullptr), u"", u"0x00000001 0x00000002 0x10 " }) {
		LynVariant x;
		x.vt = VT_BSTR;
		// A VT_BSTR with a null pointer is kept, so null and empty BSTRs can be checked apart
		// after the trip.
		x.bstrVal = s ? SysAllocString(s) : nullptr;
		v.push_back(x);
	}
	for (uint32_t n : { 0u, 3u }) {
		LynVariant x;
		VariantMakeByteArray(x, n);
		for (uint32_t i = 0; i < n; ++i)
			x.parray->data[i] = static_cast<uint8_t>(0xa0 + i);
		v.push_back(x);
	}
	return v;
}

} // namespace

// Every op goes through the socket and back, with null and empty strings
// and every VARIANT kind intact.
TEST_F(TransportTest, EveryOpRoundTripsThroughTheSocket)
{
	auto channel = Connect();
	ASSERT_TRUE(channel);
	uint32_t status = 0;
	// The expected status is the timeout passed in, 5000, and a pid of 0 is refused with
	// E_INVALIDARG.
	EXPECT_EQ(channel->Lock(4321, 5000, status), S_OK);
	EXPECT_EQ(status, 5000u);
	EXPECT_EQ(channel->Lock(0, 1, status), E_INVALIDARG);
	EXPECT_EQ(channel->Unlock(status), S_OK);
	EXPECT_EQ(status, 7u);
	uint32_t level = 0, allowed = 0;
	EXPECT_EQ(channel->GetAccess(level, allowed), S_OK);
	EXPECT_EQ(level, 2u);
	EXPECT_EQ(allowed, 0x1fu);
	// The expected results read as one bit per null argument (section 1, key 2, value 4), so
	// (null, empty, null) gives 5 and (empty, null, "x") gives 2.
	EXPECT_EQ(channel->SetOption(std::nullopt, u"", std::nullopt), 1 | 4) << "null and empty stay apart";
	EXPECT_EQ(channel->SetOption(u"", std::nullopt, u"x"), 2);

	for (const Str &s : Strings()) {
		ControlReply reply;
		ASSERT_EQ(channel->Control({ 8, s, {}, {}, {} }, reply), S_OK);
		EXPECT_EQ(reply.xmlOut, s);
	}
	for (LynVariant &v : Variants()) {
		SCOPED_TRACE("vt " + std::to_string(v.vt));
		ControlReply reply;
		// Each VARIANT goes out as bufIn and must come back as bufOut. Comparing wire forms covers
		// type, value, text and bytes.
		ASSERT_EQ(channel->Control({ 40, std::nullopt, ToWire(v), {}, {} }, reply), S_OK);
		LynVariant back;
		ASSERT_EQ(FromWire(reply.bufOut, back), S_OK);
		EXPECT_EQ(ToWire(back), ToWire(v));
		if (v.vt == VT_BSTR) {
			EXPECT_EQ(back.bstrVal == nullptr, v.bstrVal == nullptr);
		}
		// Both are cleared: back was filled by FromWire, and v holds the BSTR or array that
		// Variants allocated.
		VariantClear(back);
		VariantClear(v);
	}

	ReadReply read;
	ASSERT_EQ(channel->Read({ u"RB", u"None", 3, {}, {}, {} }, read), S_OK);
	EXPECT_TRUE(read.blocks.empty());
	EXPECT_EQ(channel->Bye(), S_OK);
	EXPECT_EQ(channel->Lock(1, 1, status), RPC_E_DISCONNECTED) << "nothing after goodbye";
	// This connection created one handler, so one destruction is awaited.
	ASSERT_TRUE(AllTornDown(1));
	EXPECT_EQ(m_journal.Snapshot().closes, std::vector<CloseReason> { CloseReason::Bye });
}

// Shared buffers go both ways: the client's to the service (register, read)
// and the service's to the client (its raster block).
TEST_F(TransportTest, BuffersCrossInBothDirections)
{
	auto channel = Connect();
	ASSERT_TRUE(channel);

	std::shared_ptr<lynpipe::VBuffer> registered;
	ASSERT_EQ(lynpipe::VBuffer::Create("VB1", 4096, registered), S_OK);
	ControlReply reply;
	// A duplicate goes to the channel while registered keeps its own descriptor and mapping,
	// through which the service's byte is then seen.
	ASSERT_EQ(channel->Control({ kCodeRegisterBuffer,
				     u"<Parameters/>",
				     {},
				     {},
				     UniqueFd(::fcntl(registered->Fd(), F_DUPFD_CLOEXEC, 0)) },
				   reply),
		  S_OK);
	EXPECT_EQ(registered->Bytes()[0], kServiceByte);

	// For this code the service answers with a descriptor of its own, which Adopt maps so the
	// client can see the service's last byte.
	ASSERT_EQ(channel->Control({ kCodeAllocateBlocks, u"<Allocate/>", {}, {}, {} }, reply), S_OK);
	ASSERT_TRUE(reply.fd);
	std::shared_ptr<lynpipe::VBuffer> blocks;
	ASSERT_EQ(lynpipe::VBuffer::Adopt(std::move(reply.fd), 4096, 4096, blocks), S_OK);
	EXPECT_EQ(blocks->Bytes()[4095], kServiceByte);

	std::shared_ptr<lynpipe::VBuffer> raster, meta;
	ASSERT_EQ(lynpipe::VBuffer::Create("raster", 8192, raster), S_OK);
	ASSERT_EQ(lynpipe::VBuffer::Create("Meta-1-1", lynpipe::kMetadataBufferBytes, meta), S_OK);
	ReadReply read;
	// The regions cover [0,64) and [4096,8192). The checks below expect 1 at byte 63, 0 at byte 64
	// just past the first region, and 2 at byte 8191 inside the second.
	ASSERT_EQ(channel->Read({ u"raster",
				  u"Meta-1-1",
				  3,
				  UniqueFd(::fcntl(raster->Fd(), F_DUPFD_CLOEXEC, 0)),
				  UniqueFd(::fcntl(meta->Fd(), F_DUPFD_CLOEXEC, 0)),
				  { { 0, 64 }, { 4096, 4096 } } },
				read),
		  S_OK);
	ASSERT_EQ(read.blocks.size(), 2u);
	EXPECT_EQ(read.blocks[1].length, 4096u);
	EXPECT_EQ(read.blocks[1].descriptors.at(0)[lynpipe::Field::Page], 1);
	EXPECT_EQ(raster->Bytes()[63], 1);
	EXPECT_EQ(raster->Bytes()[64], 0) << "nothing outside the regions";
	EXPECT_EQ(raster->Bytes()[8191], 2);
	lynpipe::Metadata md;
	ASSERT_EQ(lynpipe::ReadMetadata(meta->Bytes(), md), S_OK);
	EXPECT_EQ(md.xml, u"<Operation level=\"3\"/>");
	// metaBytes must equal what MetadataBytes gives for the length of the XML the service wrote.
	EXPECT_EQ(read.metaBytes, lynpipe::MetadataBytes(md.xml.size(), 0));
}

// --- frames a correct client never sends ---------------------------------

// How a misbehaving client goes about it, after (or instead of) its HELLO.
struct Misbehaviour {
	const char *name;
	// Whether the test sends a good HELLO and reads its reply before act runs.
	bool helloFirst;
	// Performs the misbehaviour; the Journal lets it wait until the service reaches a state, such
	// as a blocked call.
	std::function<void(RawClient &, Journal &)> act;
};

void PrintTo(const Misbehaviour &m, std::ostream *os)
{
	*os << m.name;
}

std::vector<Misbehaviour> Misbehaviours()
{
	std::vector<Misbehaviour> rows;
	// Every row of the damaged-frame table, sent after HELLO together with its descriptors.
	for (const DamagedFrame &f : DamagedFrames())
		rows.push_back({ f.name, true, [f](RawClient &c, Journal &) { c.Send(f.bytes, f.fdsToSend); } });
	rows.push_back({ "NotHelloFirst", false, [](RawClient &c, Journal &) {
				c.Send({ 1, LockRequest { 1, 2 } });
			} });
	rows.push_back({ "SecondHello", true, [](RawClient &c, Journal &) { c.Send({ 2, HelloFor(0) }); } });
	rows.push_back({ "ReplyInsteadOfARequest", true, [](RawClient &c, Journal &) {
				EncodedFrame f;
				Encode(Reply { 5, LockReply {} }, SmallLimits(), f);
				c.Send(f.bytes);
			} });
	// Reuses id 5 while call 5 is still blocked in the service.
	rows.push_back({ "CallIdOfARunningCall", true, [](RawClient &c, Journal &j) {
				c.Send({ 5, LockRequest { 1, kBlockUntilAborted } });
				j.WaitFor([](const JournalState &s) { return s.blocked == 1; });
				c.Send({ 5, GetAccessRequest {} });
			} });
	// With call 5 blocked, ids 6, 7 and 8 bring the calls in flight to four against maxPending 3.
	rows.push_back({ "MorePendingCallsThanAllowed", true, [](RawClient &c, Journal &j) {
				c.Send({ 5, LockRequest { 1, kBlockUntilAborted } });
				j.WaitFor([](const JournalState &s) { return s.blocked == 1; });
				for (uint32_t id = 6; id < 6 + SmallLimits().maxPending; ++id)
					c.Send({ id, GetAccessRequest {} });
			} });
	// Three payload bytes and then silence; with no more bytes coming, the service has to close it
	// once partialFrameTimeoutMs, 50 in SmallLimits, runs out.
	rows.push_back({ "FrameNeverCompleted", true, [](RawClient &c, Journal &) {
				auto b = Bytes({ 5, LockRequest { 1, 2 } });
				b.resize(kHeaderBytes + 3);
				c.Send(b);
			} });
	rows.push_back({ "DescriptorsNoFrameClaims", true, [](RawClient &c, Journal &) {
				// One byte of a frame at a time, two descriptors each.
				const auto b = Bytes({ 5, LockRequest { 1, 2 } });
				// Three one-byte sends with two descriptors each deliver six descriptors before
				// any header is complete.
				for (size_t i = 0; i < 3; ++i)
					c.Send({ b[i] }, 2);
			} });
	// Nine descriptors ride along with a LOCK frame, which claims none.
	rows.push_back({ "MoreDescriptorsThanTheReadHasRoomFor", true, [](RawClient &c, Journal &) {
				c.Send(Bytes({ 5, LockRequest { 1, 2 } }), 9);
			} });
	return rows;
}

class MisbehavingClient : public TransportTest, public testing::WithParamInterface<Misbehaviour>
{
};

// The connection is closed, the handler is told and goes away after its
// running call, and nothing of the connection stays open in the service.
TEST_P(MisbehavingClient, IsDisconnectedWithoutLeaks)
{
	// The service runs in this process, so any descriptor it leaks shows in this count.
	const int before = CountFds();
	{
		// The client closes at the end of the block, before the teardown checks.
		RawClient client(SocketPath(0));
		ASSERT_TRUE(client.IsConnected());
		if (GetParam().helloFirst) {
			ASSERT_TRUE(client.Send({ 1, HelloFor(0) }));
			ASSERT_TRUE(client.Receive());
		}
		GetParam().act(client, m_journal);
		EXPECT_TRUE(client.ClosedByService());
	}
	ASSERT_TRUE(AllTornDown(1));
	EXPECT_EQ(m_journal.Snapshot().closes, std::vector<CloseReason> { CloseReason::ProtocolError });
	EXPECT_EQ(CountFds(), before) << "descriptors left open";
	// No call may still be running once the handler is gone.
	EXPECT_EQ(m_journal.Snapshot().running, 0);

	// The service goes on serving others.
	auto channel = Connect();
	ASSERT_TRUE(channel);
	uint32_t level, allowed;
	EXPECT_EQ(channel->GetAccess(level, allowed), S_OK);
}

INSTANTIATE_TEST_SUITE_P(, MisbehavingClient, testing::ValuesIn(Misbehaviours()),
			 [](const auto &info) { return std::string(info.param.name); });

// --- HELLO -------------------------------------------------------------------

TEST_F(TransportTest, HelloForAnotherInstanceIsRefused)
{
	// Every mismatch between the HELLO's digit or class id and instance 0, plus a null clsid and
	// the in-process class id.
	const HelloRequest refused[] = {
		{ kProtocolVersion, 1, std::u16string(kInstanceClassIds[0]) },
		{ kProtocolVersion, 0, std::u16string(kInstanceClassIds[1]) },
		{ kProtocolVersion, 1, std::u16string(kInstanceClassIds[1]) },
		{ kProtocolVersion, 0, std::nullopt },
		{ kProtocolVersion, 0, std::u16string(kInProcClassId) },
	};
	for (const HelloRequest &hello : refused) {
		std::unique_ptr<Channel> channel;
		HelloReply reply;
		EXPECT_EQ(Channel::Connect(SocketPath(0), hello, channel, &reply, SmallLimits()), REGDB_E_CLASSNOTREG);
		EXPECT_FALSE(channel);
		EXPECT_EQ(reply.instanceDigit, 0u) << "the service says which instance it is";
	}
	// Each refused HELLO still had a handler, so five destructions and five HelloRefused closes
	// are expected.
	ASSERT_TRUE(AllTornDown(static_cast<int>(std::size(refused))));
	EXPECT_EQ(m_journal.Snapshot().closes, std::vector<CloseReason>(std::size(refused), CloseReason::HelloRefused));

	// The same class id in lower case must still be accepted.
	HelloRequest lowerCase = HelloFor(0);
	for (char16_t &c : *lowerCase.clsid)
		c = static_cast<char16_t>(std::tolower(c));
	std::unique_ptr<Channel> channel;
	EXPECT_EQ(Channel::Connect(SocketPath(0), lowerCase, channel, nullptr, SmallLimits()), S_OK);
}

// --- calls, aborts and the end of a connection ------------------------------

// Calls of one connection run one at a time in the order they came; ABORT
// is answered at once, while the worker is still busy.
TEST_F(TransportTest, CallsRunInOrderOneAtATimeAndAbortIsAnsweredAtOnce)
{
	auto raw = RawAfterHello();
	// Both requests go out in one send, so call 3 is already in the service when call 2 blocks.
	auto burst = Bytes({ 2, LockRequest { 1, kBlockUntilAborted } });
	const auto second = Bytes({ 3, GetAccessRequest {} });
	burst.insert(burst.end(), second.begin(), second.end());
	ASSERT_TRUE(raw->Send(burst));
	ASSERT_TRUE(m_journal.WaitFor([](const JournalState &s) { return s.blocked == 1; }));

	// Call 3 is there (the stream is ordered), waiting behind call 2.
	ASSERT_TRUE(raw->Send({ 4, AbortRequest { 3 } }));
	// Only the ABORT's reply can come now: call 2 still blocks, call 3 waits behind it, and the
	// journal shows just the LOCK start.
	auto reply = raw->Receive();
	ASSERT_TRUE(reply);
	EXPECT_EQ(reply->callId, 4u);
	EXPECT_EQ(ResultOf(reply->body), S_OK);
	EXPECT_EQ(m_journal.Snapshot().order, std::vector<std::string> { "LOCK start" });

	ASSERT_TRUE(raw->Send({ 5, AbortRequest { 99 } }));
	ASSERT_TRUE(raw->Send({ 6, AbortRequest { 2 } }));
	std::map<uint32_t, HRESULT> results;
	// Four replies, collected by id in whatever order they arrive: both ABORTs, and calls 2 and 3.
	// Id 99 names no call, so its ABORT gets S_FALSE.
	for (int i = 0; i < 4; ++i) {
		reply = raw->Receive();
		ASSERT_TRUE(reply);
		results[reply->callId] = ResultOf(reply->body);
	}
	EXPECT_EQ(results, (std::map<uint32_t, HRESULT> { { 2, E_ABORT }, { 3, S_OK }, { 5, S_FALSE }, { 6, S_OK } }));
	EXPECT_EQ(m_journal.Snapshot().order,
		  (std::vector<std::string> { "LOCK start", "LOCK end", "GET_ACCESS start", "GET_ACCESS end" }));
	// No two calls of this connection ever ran at the same time.
	EXPECT_EQ(m_journal.Snapshot().maxRunning, 1);
}

// A READ blocking on one thread is ended by an ABORT from another; the
// connection lives on.
TEST_F(TransportTest, ReadIsAbortedFromAnotherThread)
{
	auto channel = Connect();
	ASSERT_TRUE(channel);
	// The READ runs on another thread, so this one can send the ABORT while it blocks; passing
	// kBlockUntilAborted as the level makes it block.
	auto read = std::async(std::launch::async, [&] {
		ReadReply reply;
		return channel->Read({ u"RB", u"None", static_cast<int32_t>(kBlockUntilAborted), {}, {}, {} }, reply);
	});
	ASSERT_TRUE(m_journal.WaitFor([](const JournalState &s) { return s.blocked == 1; }));
	// Aborts the channel's running READ by naming its op instead of its call id.
	EXPECT_EQ(channel->Abort(Op::Read), S_OK);
	EXPECT_EQ(read.get(), E_ABORT);
	EXPECT_EQ(channel->Abort(Op::Read), S_FALSE) << "nothing left to abort";
	// An id with no call behind it also gets S_FALSE.
	EXPECT_EQ(channel->AbortCall(0xFFFFFF), S_FALSE);
	uint32_t level, allowed;
	EXPECT_EQ(channel->GetAccess(level, allowed), S_OK);
}

// A client that goes away mid-call: the call is asked to stop, and the
// handler is told and torn down once it has returned.
TEST_F(TransportTest, PeerGoneMidCallEndsTheCallThenTheHandler)
{
	{
		// raw is destroyed at the end of the block, closing the socket while LOCK blocks and
		// GET_ACCESS waits behind it.
		auto raw = RawAfterHello();
		ASSERT_TRUE(raw->Send({ 2, LockRequest { 1, kBlockUntilAborted } }));
		ASSERT_TRUE(raw->Send({ 3, GetAccessRequest {} }));
		ASSERT_TRUE(m_journal.WaitFor([](const JournalState &s) { return s.blocked == 1; }));
	}
	ASSERT_TRUE(AllTornDown(1));
	EXPECT_EQ(m_journal.Snapshot().closes, std::vector<CloseReason> { CloseReason::PeerGone });
	EXPECT_EQ(m_journal.Snapshot().order, (std::vector<std::string> { "LOCK start", "LOCK end" }))
		<< "queued call dropped";
}

// BYE is answered after the calls before it; then the connection ends.
TEST_F(TransportTest, ByeComesAfterTheCallsBeforeIt)
{
	auto raw = RawAfterHello();
	std::vector<uint8_t> burst;
	// All four requests go in one send, so the UNLOCK after BYE has reached the service before BYE
	// is answered.
	for (const Request &r : { Request { 2, LockRequest { 9, 1 } }, Request { 3, GetAccessRequest {} },
				  Request { 4, ByeRequest {} }, Request { 5, UnlockRequest {} } }) {
		const auto b = Bytes(r);
		burst.insert(burst.end(), b.begin(), b.end());
	}
	ASSERT_TRUE(raw->Send(burst));
	for (uint32_t id : { 2u, 3u, 4u }) {
		auto reply = raw->Receive();
		ASSERT_TRUE(reply);
		EXPECT_EQ(reply->callId, id);
		EXPECT_EQ(ResultOf(reply->body), S_OK);
	}
	EXPECT_TRUE(raw->ClosedByService());
	ASSERT_TRUE(AllTornDown(1));
	EXPECT_EQ(m_journal.Snapshot().closes, std::vector<CloseReason> { CloseReason::Bye });
	// order holds a start and an end entry per call, so 4 means only LOCK and GET_ACCESS ran.
	EXPECT_EQ(m_journal.Snapshot().order.size(), 4u) << "nothing after goodbye ran";
}

// Stop waits for the running call, which is asked to end; its client and
// every later call of it learn that the connection is gone.
TEST_F(TransportTest, StopEndsRunningCallsAndDisconnectsClients)
{
	auto channel = Connect();
	ASSERT_TRUE(channel);
	auto blocked = std::async(std::launch::async, [&] {
		uint32_t status;
		return channel->Lock(1, kBlockUntilAborted, status);
	});
	ASSERT_TRUE(m_journal.WaitFor([](const JournalState &s) { return s.blocked == 1; }));
	// The checks right after this do not wait, so Stop must return only once the blocked call has
	// ended and its handler is destroyed.
	m_server->Stop();
	EXPECT_EQ(m_journal.Snapshot().closes, std::vector<CloseReason> { CloseReason::Stopped });
	EXPECT_EQ(m_journal.Snapshot().destroyed, 1);
	EXPECT_EQ(m_server->ConnectionCount(), 0u);
	EXPECT_EQ(blocked.get(), RPC_E_DISCONNECTED);
	uint32_t level, allowed;
	EXPECT_EQ(channel->GetAccess(level, allowed), RPC_E_DISCONNECTED);
	EXPECT_FALSE(channel->IsConnected());
	std::unique_ptr<Channel> late;
	// The listening socket is gone as well, so a new client gets the same error as when there is
	// no service.
	EXPECT_EQ(Channel::Connect(SocketPath(0), HelloFor(0), late), CO_E_SERVER_EXEC_FAILURE);
}

// A handler's failure is the call's result; the connection stays.
TEST_F(TransportTest, FailuresOfOneCallKeepTheConnection)
{
	auto channel = Connect();
	ASSERT_TRUE(channel);
	ControlReply reply;
	// An exception thrown by the handler comes back as E_FAIL.
	EXPECT_EQ(channel->Control({ kCodeThrow, {}, {}, {}, {} }, reply), E_FAIL);
	EXPECT_EQ(channel->Control({ kCodeHugeReply, {}, {}, {}, {} }, reply), E_OUTOFMEMORY)
		<< "a reply beyond the limits";
	EXPECT_EQ(channel->Control({ 8, std::u16string(SmallLimits().maxStringUnits + 1, u'x'), {}, {}, {} }, reply),
		  E_INVALIDARG)
		<< "a request beyond the limits is never sent";
	EXPECT_EQ(channel->Control({ 8, u"<x/>", {}, {}, {} }, reply), S_OK);
	// None of these failures closed the connection.
	EXPECT_EQ(m_journal.Snapshot().closes.size(), 0u);
}

TEST_F(TransportTest, ConnectionsPerUserAreBounded)
{
	Limits limits = SmallLimits();
	// Two connections per user; a third from the same user is refused with E_ACCESSDENIED until
	// one closes.
	limits.maxConnectionsPerUid = 2;
	// The fixture's server is stopped first, so the new one can listen on the same path.
	m_server->Stop();
	StartServer(limits);
	auto a = Connect(), b = Connect();
	ASSERT_TRUE(a && b);
	std::unique_ptr<Channel> c;
	EXPECT_EQ(Channel::Connect(SocketPath(0), HelloFor(0), c, nullptr, limits), E_ACCESSDENIED);
	a.reset();
	// Waits until the service has counted the closed connection before connecting again.
	ASSERT_TRUE(m_server->WaitForConnectionCount(1, kWaitMs));
	EXPECT_EQ(Channel::Connect(SocketPath(0), HelloFor(0), c, nullptr, limits), S_OK) << "room again";
}

// --- the client's view of a service that is not there -----------------------

TEST(ChannelErrors, NoServiceIsAServerExecFailure)
{
	std::unique_ptr<Channel> channel;
	// No socket file exists at this path.
	EXPECT_EQ(Channel::Connect(paths::RuntimeDir() + "/hal-7.sock", HelloFor(7), channel),
		  CO_E_SERVER_EXEC_FAILURE);
	// A socket file whose service died.
	{
		// The listener closes at the end of the block, leaving a socket file that nobody is bound
		// to.
		UniqueFd listener;
		ASSERT_EQ(Listen(SocketPath(7), 0660, std::nullopt, listener), ERROR_SUCCESS);
	}
	EXPECT_EQ(Channel::Connect(SocketPath(7), HelloFor(7), channel), CO_E_SERVER_EXEC_FAILURE);
	EXPECT_FALSE(channel);
	// A socket whose service never answers (nobody accepts).
	UniqueFd mute;
	ASSERT_EQ(Listen(SocketPath(8), 0660, std::nullopt, mute), ERROR_SUCCESS);
	Limits quick = SmallLimits();
	quick.helloTimeoutMs = 50;
	// Nobody accepts, so the HELLO reply never comes, and a 50 ms helloTimeoutMs ends the wait.
	EXPECT_EQ(Channel::Connect(SocketPath(8), HelloFor(8), channel, nullptr, quick), CO_E_SERVER_EXEC_FAILURE);
}

// --- the listening socket ------------------------------------------------------

TEST(ListenSocket, TakesOverAStaleSocketButNothingElse)
{
	const std::string path = SocketPath(3);
	UniqueFd live;
	ASSERT_EQ(Listen(path, 0660, std::nullopt, live), ERROR_SUCCESS);
	struct stat st = {};
	ASSERT_EQ(::stat(path.c_str(), &st), 0);
	EXPECT_TRUE(S_ISSOCK(st.st_mode));
	// 07777 masks off the file type, leaving only the permission bits.
	EXPECT_EQ(st.st_mode & 07777, 0660u);

	UniqueFd second;
	EXPECT_EQ(Listen(path, 0660, std::nullopt, second), ERROR_ALREADY_EXISTS) << "another service listens";
	// Closing live leaves a socket file nobody listens on, which the next Listen takes over.
	live.Reset();
	EXPECT_EQ(Listen(path, 0660, std::nullopt, second), ERROR_SUCCESS) << "its service is gone";

	// A regular file at a socket path is neither replaced nor changed.
	const std::string file = paths::RuntimeDir() + "/hal-4.sock";
	m71k::test::WriteFile(file, "keep");
	EXPECT_EQ(Listen(file, 0660, std::nullopt, second), ERROR_ALREADY_EXISTS);
	EXPECT_EQ(m71k::test::ReadFile(file), "keep");
}

// systemd passes the socket as fd 3 with LISTEN_FDS=1 and LISTEN_PID set to
// the service's pid; for any other pid it is not ours.
TEST(ListenSocket, TakesTheSocketSystemdPassed)
{
	for (const bool ours : { true, false }) {
		// Each case runs in a child, because it puts the listener at descriptor 3 and changes the
		// environment.
		const pid_t child = m71k::test::ForkChild([&] {
			UniqueFd listener;
			if (Listen(paths::RuntimeDir() + "/sd.sock", 0660, std::nullopt, listener) != ERROR_SUCCESS ||
			    ::dup2(listener.Get(), 3) != 3)
				return 10;
			::setenv("LISTEN_FDS", "1", 1);
			::setenv("LISTEN_PID", std::to_string(ours ? ::getpid() : ::getppid()).c_str(), 1);
			UniqueFd fd = ListenFdFromSystemd();
			// Both variables must be cleared, whether or not the socket was meant for this
			// process.
			if (std::getenv("LISTEN_FDS") || std::getenv("LISTEN_PID"))
				return 11;
			// With LISTEN_PID set to the parent's pid, no descriptor may be returned.
			if (!ours)
				return fd ? 12 : 0;
			// The socket must come back as descriptor 3 with close-on-exec set.
			if (fd.Get() != 3 || !(::fcntl(3, F_GETFD) & FD_CLOEXEC))
				return 13;
			// Release keeps the UniqueFd from closing descriptor 3 when the child returns.
			fd.Release();
			return 0;
		});
		EXPECT_EQ(m71k::test::WaitChild(child), 0) << (ours ? "ours" : "another process's");
	}
}
