/*
 * Tests the frame codec. Each request and reply kind is encoded, its descriptors are duplicated
 * into a queue the way a socket delivers them, and the frame is decoded again. The result is then
 * compared with the original through a text rendering built field by field in Describe. Other
 * tests convert VARIANTs to and from their wire form, check that Encode refuses what the decoder
 * would refuse, run the damaged-frame tables through Decode expecting each row's fault, and check
 * which class ids name an instance digit. SmallLimits is used throughout, so limit cases need only
 * a few bytes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "halrpc/codec.h"
#include "tests/halrpc/frames.h"

using namespace m71k;
using namespace m71k::halrpc;
using namespace m71k::halrpc::test;

namespace {

// Every field of a message as text, written out here independently of the
// codec, so a field the codec drops or mixes up shows in the comparison.
struct Describe {
	// Holds the rendering; Text reads it once with str() after a single visit.
	std::ostringstream out;

	// A null string prints as "null;" and an empty one as a pair of quotes followed by (0), so the
	// comparison tells them apart; the number in parentheses counts UTF-16 units.
	void S(const Str &s)
	{
		if (!s)
			out << "null;";
		else
			out << "\"" << std::string(s->begin(), s->end()) << "\"(" << s->size() << ");";
	}
	// Type, numeric value, string and every array byte all go into the text, so a field lost for
	// just one VARIANT kind still changes the result.
	void V(const Var &v)
	{
		out << "vt" << v.vt << "=" << v.value << ",";
		S(v.text);
		out << v.bytes.size() << "b;";
		for (uint8_t b : v.bytes)
			out << int(b) << ",";
	}
	// Only presence is compared, because the descriptor numbers change when RoundTrip duplicates
	// them.
	void Fd(const UniqueFd &fd) { out << (fd ? "fd;" : "nofd;"); }
	// Each block prints as length/boundary/errorCode, followed in brackets by every descriptor's
	// values and boundary.
	void Blocks(const std::vector<lynpipe::BlockResult> &blocks)
	{
		for (const auto &b : blocks) {
			out << b.length << "/" << b.boundary << "/" << b.errorCode << "[";
			for (const auto &d : b.descriptors) {
				for (int64_t v : d.values)
					out << v << ",";
				out << d.boundary << ";";
			}
			out << "]";
		}
	}

	void operator()(const HelloRequest &m)
	{
		out << m.protoVersion << "," << m.instanceDigit << ",";
		S(m.clsid);
	}
	void operator()(const LockRequest &m) { out << m.pid << "," << m.timeoutMs; }
	// Bodies without fields write a word of their own; the alternative index that Text writes
	// first already keeps them apart.
	void operator()(const UnlockRequest &) { out << "unlock"; }
	void operator()(const ControlRequest &m)
	{
		out << m.code << ",";
		S(m.xmlIn);
		V(m.bufIn);
		V(m.bufOut);
		Fd(m.fd);
	}
	void operator()(const ReadRequest &m)
	{
		S(m.rasterName);
		S(m.metaName);
		out << m.level << ",";
		Fd(m.rasterFd);
		Fd(m.metaFd);
		for (const auto &r : m.regions)
			out << r.offset << "+" << r.capacity << ",";
	}
	void operator()(const AbortRequest &m) { out << m.targetCallId; }
	void operator()(const GetAccessRequest &) { out << "access"; }
	void operator()(const SetOptionRequest &m)
	{
		S(m.section);
		S(m.key);
		S(m.value);
	}
	void operator()(const ByeRequest &) { out << "bye"; }
	void operator()(const HelloReply &m)
	{
		out << m.hr << "," << m.protoVersion << "," << m.maxPayload << "," << m.maxPending << ","
		    << m.instanceDigit;
	}
	void operator()(const LockReply &m) { out << m.hr << "," << m.status; }
	void operator()(const UnlockReply &m) { out << m.hr << "," << m.status; }
	void operator()(const ControlReply &m)
	{
		out << m.hr << ",";
		S(m.xmlOut);
		V(m.bufOut);
		Fd(m.fd);
	}
	void operator()(const ReadReply &m)
	{
		out << m.hr << ",";
		Blocks(m.blocks);
		out << m.metaBytes;
	}
	void operator()(const AbortReply &m) { out << m.hr; }
	void operator()(const GetAccessReply &m) { out << m.hr << "," << m.level << "," << m.allowed; }
	void operator()(const SetOptionReply &m) { out << m.hr; }
	void operator()(const ByeReply &m) { out << m.hr; }
};

// The call id and the body's alternative index come first, so bodies that render alike, such as
// AbortReply and ByeReply which both print only hr, still give different text.
template <typename Body> std::string Text(uint32_t callId, const Body &body)
{
	Describe d;
	d.out << callId << ":" << body.index() << ":";
	std::visit(d, body);
	return d.out.str();
}

// An anonymous in-memory file gives a real descriptor without touching disk; only its presence
// crosses the codec.
UniqueFd AnyFd()
{
	return UniqueFd(::memfd_create("fd", MFD_CLOEXEC));
}

// Encodes, hands the descriptors over as a socket would (duplicates), and
// decodes again.
template <typename Message> Decoded RoundTrip(const Message &m, const Limits &limits = SmallLimits())
{
	EncodedFrame f;
	// EXPECT is used because ASSERT cannot stand in a function that returns a value, so decoding
	// still runs after a failed encode.
	EXPECT_EQ(Encode(m, limits, f), S_OK);
	std::deque<UniqueFd> fds;
	// Each descriptor is duplicated into the queue, much as a receiving socket yields new numbers
	// for the same open files; the queue owns the duplicates and f keeps its own.
	for (int fd : f.fds)
		fds.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
	Decoded d = Decode(f.bytes, fds, limits);
	// Decode takes from the front of the queue as many descriptors as the frame claims, so any
	// left over mean the decoder claimed fewer than the encoder attached.
	EXPECT_TRUE(fds.empty()) << "every descriptor belongs to the frame";
	return d;
}

// Null, empty, and a string mixing ASCII, a Latin letter, a CJK character and a surrogate pair,
// plus a single unpaired surrogate unit.
std::vector<Str> Strings()
{
	return { std::nullopt, std::u16string(), std::u16string(u"<A>\u00e9\u4e2d\U0001F600</A>"),
		 std::u16string(1, u'\xD800') /* a lone surrogate travels as it is */ };
}

// Every form a VARIANT can travel in, and types that travel as a type only.
std::vector<Var> Variants()
{
	std::vector<Var> v;
	for (VARTYPE vt : { VT_EMPTY, VT_NULL })
		v.push_back({ vt, 0, {}, {} });
	// Every integer kind carries the same eight-byte pattern, and the tests expect it back
	// unchanged for each kind.
	for (VARTYPE vt : { VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_INT, VT_UINT, VT_BOOL, VT_I8, VT_UI8 })
		v.push_back({ vt, 0x8877665544332211ull, {}, {} });
	for (const Str &s : Strings())
		v.push_back({ VT_BSTR, 0, s, {} });
	// An empty byte array, then one holding the lowest value, a middle one and the highest.
	v.push_back({ static_cast<VARTYPE>(VT_ARRAY | VT_UI1), 0, {}, {} });
	v.push_back({ static_cast<VARTYPE>(VT_ARRAY | VT_UI1), 0, {}, { 0, 1, 0xff } });
	// These go out with no value, text or bytes, and must come back the same way.
	for (VARTYPE vt : { VARTYPE(5) /* R8 */, VARTYPE(9) /* DISPATCH */, VARTYPE(0x4003) /* BYREF|I4 */ })
		v.push_back({ vt, 0, {}, {} });
	return v;
}

} // namespace

// Every request and every reply comes back field for field, with null and
// empty strings apart and every VARIANT kind, and with its descriptors.
TEST(Codec, EveryOpRoundTrips)
{
	// Values run -2, -1, 0, 1 and so on, so a swapped field or a lost sign changes the rendering.
	lynpipe::Descriptor d;
	for (size_t i = 0; i < d.values.size(); ++i)
		d.values[i] = static_cast<int64_t>(i) - 2;
	d.boundary = 6;

	std::vector<Request> requests;
	std::vector<Reply> replies;
	// Ids count up from 1 because Encode refuses call id 0, as EncodeRefusesWhatTheReceiverWould
	// shows.
	uint32_t id = 1;
	// Every string case goes through each string field: HELLO's clsid, all three SET_OPTION
	// fields, both READ names and CONTROL's xmlOut.
	for (const Str &s : Strings()) {
		requests.push_back({ id++, HelloRequest { 1, 9, s } });
		requests.push_back({ id++, SetOptionRequest { s, s, s } });
		requests.push_back({ id++, ReadRequest { s, s, 6, AnyFd(), {}, { { 0, 64 }, { 64, 1 << 20 } } } });
		replies.push_back({ id++, ControlReply { S_FALSE, s, {}, {} } });
	}
	// The same VARIANT goes in as both CONTROL buffers and comes back as the reply's bufOut.
	for (const Var &v : Variants()) {
		requests.push_back({ id++, ControlRequest { -1, u"<x/>", v, v, {} } });
		replies.push_back({ id++, ControlReply { E_INVALIDARG, std::nullopt, v, {} } });
	}
	requests.push_back({ id++, LockRequest { -5, 60000 } });
	requests.push_back({ id++, UnlockRequest {} });
	requests.push_back({ id++, ControlRequest { 20, u"", {}, {}, AnyFd() } });
	// Raster descriptor only, both descriptors, then the meta descriptor only, so each flag is
	// tested on its own.
	requests.push_back({ id++, ReadRequest { u"", std::nullopt, 3, AnyFd(), AnyFd(), {} } });
	requests.push_back({ id++, ReadRequest { std::nullopt, u"None", 1, {}, AnyFd(), { { 128, 64 } } } });
	// The largest 32-bit value as an abort target.
	requests.push_back({ id++, AbortRequest { 0xFFFFFFFF } });
	requests.push_back({ id++, GetAccessRequest {} });
	requests.push_back({ id++, ByeRequest {} });
	replies.push_back({ id++, HelloReply { REGDB_E_CLASSNOTREG, 1, 8u << 20, 8, 3 } });
	replies.push_back({ id++, LockReply { 170, 2 } });
	replies.push_back({ id++, UnlockReply { S_OK, 1 } });
	replies.push_back({ id++, ControlReply { S_OK, u"<Buffer><Name>RB</Name></Buffer>", {}, AnyFd() } });
	// One block carries two copies of d and no error code; the other carries no descriptors and
	// error code 77.
	replies.push_back({ id++, ReadReply { S_OK, { { 64, 1, 0, { d, d } }, { 10, 6, 77, {} } }, 242 } });
	replies.push_back({ id++, ReadReply { E_ABORT, {}, 0 } });
	replies.push_back({ id++, AbortReply { S_FALSE } });
	replies.push_back({ id++, GetAccessReply { S_OK, 2, 0x1f } });
	replies.push_back({ id++, SetOptionReply { E_ACCESSDENIED } });
	replies.push_back({ id++, ByeReply { S_OK } });

	// The lambda is generic over both vectors: Message is Request or Reply, which is also the
	// alternative of Decoded that is looked for.
	auto check = [](const auto &messages) {
		using Message = std::decay_t<decltype(messages.front())>;
		for (const Message &m : messages) {
			// When a check fails, the trace shows the rendering of the message that was sent.
			SCOPED_TRACE(Text(m.callId, m.body));
			Decoded d = RoundTrip(m);
			const auto *back = std::get_if<Message>(&d);
			// If the decode did not give back the same message kind, the failure names the fault
			// the decoder reported.
			ASSERT_NE(back, nullptr) << FaultName(std::get<DecodeError>(d).fault);
			EXPECT_EQ(Text(back->callId, back->body), Text(m.callId, m.body));
		}
	};
	check(requests);
	check(replies);
}

// A VARIANT crosses to the other side as the same VARIANT; one whose value
// is a pointer of ours cannot, and is refused on the receiving side.
TEST(Codec, VariantsConvertToAndFromTheWire)
{
	// Each wire form becomes a LynVariant and then goes back; any kind that FormOf calls
	// Unsupported must be refused with E_INVALIDARG.
	for (const Var &w : Variants()) {
		SCOPED_TRACE("vt " + std::to_string(w.vt));
		LynVariant v;
		const HRESULT hr = FromWire(w, v);
		if (FormOf(w.vt) == VarForm::Unsupported) {
			EXPECT_EQ(hr, E_INVALIDARG);
			continue;
		}
		ASSERT_EQ(hr, S_OK);
		EXPECT_EQ(ToWire(v), w);
		// Releases whatever FromWire put into v, such as a string or an array.
		VariantClear(v);
	}
	LynVariant byref;
	// The pointer aims at the variable itself; the expected wire form has a zero value, so nothing
	// of it is carried.
	byref.vt = 0x4003;
	byref.byref = &byref;
	EXPECT_EQ(ToWire(byref), (Var { 0x4003, 0, {}, {} })) << "no address leaves the process";
}

// A sender learns of a message the receiver would refuse before sending it.
TEST(Codec, EncodeRefusesWhatTheReceiverWould)
{
	const Limits limits = SmallLimits();
	EncodedFrame f;
	// Each case is one past a SmallLimits bound: 65 UTF-16 units against 64, 65 array bytes
	// against 64, and 5 regions against 4.
	const std::u16string tooLong(limits.maxStringUnits + 1, u'x');
	EXPECT_EQ(Encode(Request { 1, SetOptionRequest { tooLong, u"", u"" } }, limits, f), E_INVALIDARG);
	Var array;
	array.vt = VT_ARRAY | VT_UI1;
	array.bytes.resize(limits.maxByteArray + 1);
	EXPECT_EQ(Encode(Request { 1, ControlRequest { 30, {}, array, {}, {} } }, limits, f), E_INVALIDARG);
	EXPECT_EQ(Encode(Request { 1, ReadRequest { {}, {}, 3, {}, {}, std::vector<lynpipe::Region>(5) } }, limits, f),
		  E_INVALIDARG);
	EXPECT_EQ(Encode(Request { 0, UnlockRequest {} }, limits, f), E_INVALIDARG) << "call id 0";
	// A message within every limit encodes to S_OK with the same limits, so the refusals above
	// come from the limits.
	EXPECT_EQ(Encode(Request { 1, LockRequest {} }, limits, f), S_OK);
}

class DamagedFrameDecode : public testing::TestWithParam<DamagedFrame>
{
};

// The test queues as many descriptors as the row says arrive with the frame, so rows about claimed
// versus sent descriptors differ only in this count and in the header.
TEST_P(DamagedFrameDecode, IsRefusedWithItsFault)
{
	std::deque<UniqueFd> fds;
	for (int i = 0; i < GetParam().fdsToSend; ++i)
		fds.push_back(AnyFd());
	// The whole damaged frame is decoded in one call, with the same limits the rows were built
	// against.
	const Decoded d = Decode(GetParam().bytes, fds, SmallLimits());
	ASSERT_TRUE(std::holds_alternative<DecodeError>(d));
	EXPECT_EQ(std::get<DecodeError>(d).fault, GetParam().fault) << FaultName(std::get<DecodeError>(d).fault);
}

// The same test runs over request rows and reply rows, and each instance takes its row's name.
INSTANTIATE_TEST_SUITE_P(Requests, DamagedFrameDecode, testing::ValuesIn(DamagedFrames()),
			 [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Replies, DamagedFrameDecode, testing::ValuesIn(DamagedReplies()),
			 [](const auto &info) { return std::string(info.param.name); });

// Only the exact braced form of an instance class id maps to a digit, whether written in
// upper-case or lower-case hex. A missing brace, a trailing space or the in-process class id gives
// -1.
TEST(Codec, InstanceClassIdsNameTheirDigit)
{
	EXPECT_EQ(InstanceOfClassId(u"{E5AC8B5E-9258-4709-BA9D-5A72C07B3EF9}"), 0);
	EXPECT_EQ(InstanceOfClassId(u"{71381b98-57ec-494b-8203-6641c9ba9b4a}"), 9);
	EXPECT_EQ(InstanceOfClassId(u"E5AC8B5E-9258-4709-BA9D-5A72C07B3EF9"), -1);
	EXPECT_EQ(InstanceOfClassId(u"{E5AC8B5E-9258-4709-BA9D-5A72C07B3EF9} "), -1);
	EXPECT_EQ(InstanceOfClassId(kInProcClassId), -1);
}
