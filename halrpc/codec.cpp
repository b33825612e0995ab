/*
 * Turns Request and Reply messages into framed bytes and back. Both directions share one field
 * list, Fields, which is driven either by a Writer that appends little-endian values to an
 * EncodedFrame or by a Reader that takes them off a payload, so the two always agree on field
 * order. Encode builds the payload behind a zeroed header, checks it against the limits, and only
 * then fills in the header. Decode checks the header with ParseHeader, takes the frame's
 * descriptors from the front of the connection's queue, and accepts the message only when the
 * Reader reports no fault.
 */
#include "halrpc/codec.h"

#include <algorithm>
#include <type_traits>

namespace m71k::halrpc {

namespace {

// Length written for a null string, so null and empty decode differently; the Reader tests for it
// before the length limit, so a null string is never too long.
constexpr uint32_t kNullString = 0xFFFFFFFF;
// Least bytes one region takes on the wire: offset and capacity, two u64.
constexpr size_t kRegionBytes = 16;
// Least bytes one block takes before its descriptors: length, boundary, errorCode and the
// descriptor count, four u32.
constexpr size_t kBlockBytes = 16;
// One descriptor is kFieldCount i64 values followed by a u32 boundary.
constexpr size_t kDescriptorBytes = 8 * lynpipe::kFieldCount + 4;

// --- writing ---------------------------------------------------------------

// Appends fields; a value beyond the limits makes the whole message fail.
class Writer
{
public:
	// Keeps references to limits and out, so both must outlive the Writer; fields are appended
	// after whatever out.bytes already holds, here the header placeholder.
	Writer(const Limits &limits, EncodedFrame &out) : m_limits(limits), m_out(out) {}

	// False once any field broke a limit; later fields are still appended, so the bytes are usable
	// only while this is true.
	bool Ok() const { return m_ok; }

	void U8(uint8_t v) { m_out.bytes.push_back(v); }
	// Multi-byte values go out least significant byte first.
	void U16(uint16_t v) { Put(v, 2); }
	void U32(uint32_t v) { Put(v, 4); }
	void I32(int32_t v) { Put(static_cast<uint32_t>(v), 4); }
	void U64(uint64_t v) { Put(v, 8); }
	void I64(int64_t v) { Put(static_cast<uint64_t>(v), 8); }
	void Hr(HRESULT v) { I32(v); }

	void String(const Str &s)
	{
		if (!s) {
			U32(kNullString);
			return;
		}
		// A string that is too long writes nothing and only clears m_ok, so the whole message is
		// refused afterwards.
		if (s->size() > m_limits.maxStringUnits) {
			m_ok = false;
			return;
		}
		U32(static_cast<uint32_t>(s->size()));
		for (char16_t c : *s)
			U16(c);
	}

	void Bytes(const std::vector<uint8_t> &b)
	{
		// Writes the same u32 count and raw bytes that Reader::Bytes expects; an array over
		// maxByteArray writes neither.
		if (Count(b, m_limits.maxByteArray, Fault::ArrayTooLong, 1))
			m_out.bytes.insert(m_out.bytes.end(), b.begin(), b.end());
	}

	// The two zero bytes after a VARIANT's type.
	void Pad16() { U16(0); }

	// The u32 count of items to come; more than max fails the message.
	template <typename Items> bool Count(const Items &items, uint32_t max, Fault, size_t)
	{
		// Writing needs only the upper bound; going over it fails the message through m_ok.
		if (items.size() > max) {
			m_ok = false;
			return false;
		}
		U32(static_cast<uint32_t>(items.size()));
		return true;
	}

	const Limits &GetLimits() const { return m_limits; }

	// A descriptor that may come with the frame (nothing in the payload).
	void OptionalFd(const UniqueFd &fd)
	{
		// No payload marker is written, so the reader learns of the descriptor only through the
		// header's count.
		if (fd)
			m_out.fds.push_back(fd.Get());
	}
	// A descriptor announced in the payload by a u8 flag.
	void FlaggedFd(const UniqueFd &fd)
	{
		// 1 announces a descriptor in fds and 0 announces none; the flag is always written.
		U8(fd ? 1 : 0);
		OptionalFd(fd);
	}

private:
	void Put(uint64_t v, int bytes)
	{
		// Byte i holds bits 8i to 8i+7, so 0x01020304 in 4 bytes becomes 04 03 02 01.
		for (int i = 0; i < bytes; ++i)
			m_out.bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
	}

	const Limits &m_limits;
	EncodedFrame &m_out;
	bool m_ok = true;
};

// --- reading ---------------------------------------------------------------

// Takes fields off a payload; the first problem is kept and every later
// read fails.
class Reader
{
public:
	// fds are the descriptors the header counted for this frame; fields move them out one at a
	// time, in payload order.
	Reader(std::span<const uint8_t> payload, std::vector<UniqueFd> &fds, const Limits &limits)
	    : m_data(payload), m_fds(fds), m_limits(limits)
	{
	}

	// The verdict, read once after all fields: the first field fault wins, then unread payload
	// bytes, then descriptors that no field took.
	Fault Result() const
	{
		if (m_fault != Fault::None)
			return m_fault;
		if (m_pos != m_data.size())
			return Fault::TrailingBytes;
		return m_nextFd == m_fds.size() ? Fault::None : Fault::FdsNotClaimed;
	}

	void U8(uint8_t &v) { v = static_cast<uint8_t>(Get(1)); }
	void U16(uint16_t &v) { v = static_cast<uint16_t>(Get(2)); }
	void U32(uint32_t &v) { v = static_cast<uint32_t>(Get(4)); }
	// The sign comes from reinterpreting the u32, so 0xFFFFFFFF reads as -1.
	void I32(int32_t &v) { v = static_cast<int32_t>(static_cast<uint32_t>(Get(4))); }
	void U64(uint64_t &v) { v = Get(8); }
	void I64(int64_t &v) { v = static_cast<int64_t>(Get(8)); }
	void Hr(HRESULT &v) { I32(v); }

	void String(Str &s)
	{
		uint32_t n = 0;
		U32(n);
		// A failed length read also leaves a null string, and the fault is kept for Result.
		if (Failed() || n == kNullString) {
			s.reset();
			return;
		}
		if (n > m_limits.maxStringUnits)
			return Fail(Fault::StringTooLong);
		// Checks that the payload holds 2n bytes before allocating, so a huge count on a short
		// frame allocates nothing.
		if (!Have(2 * static_cast<size_t>(n)))
			return;
		std::u16string text(n, u'\0');
		for (char16_t &c : text)
			c = static_cast<char16_t>(Get(2));
		s = std::move(text);
	}

	void Bytes(std::vector<uint8_t> &b)
	{
		if (!Count(b, m_limits.maxByteArray, Fault::ArrayTooLong, 1))
			return;
		// Count has already checked that b.size() bytes remain, so the copy stays inside the
		// payload.
		std::copy_n(m_data.begin() + static_cast<ptrdiff_t>(m_pos), b.size(), b.begin());
		m_pos += b.size();
	}

	void Pad16()
	{
		uint16_t pad = 0;
		U16(pad);
		// Padding that is not zero is a fault, which keeps decoding exact to what Writer emits.
		if (!Failed() && pad != 0)
			Fail(Fault::BadVariantPadding);
	}

	// The u32 count of items to come: more than max is tooMany; the items
	// (at least minBytes each) must fit what is left before any is made.
	template <typename Items> bool Count(Items &items, uint32_t max, Fault tooMany, size_t minBytes)
	{
		uint32_t n = 0;
		U32(n);
		if (Failed())
			return false;
		if (n > max) {
			Fail(tooMany);
			return false;
		}
		// n is at most max, a u32, so n * minBytes fits in size_t; for example 1024 regions need
		// 16384 bytes left, or the frame is Truncated before resize allocates.
		if (!Have(n * minBytes))
			return false;
		items.resize(n);
		return true;
	}

	const Limits &GetLimits() const { return m_limits; }

	void OptionalFd(UniqueFd &fd)
	{
		// Takes the next unclaimed descriptor if one remains; if none remains fd stays empty with
		// no fault, since the payload does not announce it.
		if (m_nextFd < m_fds.size())
			fd = std::move(m_fds[m_nextFd++]);
	}

	void FlaggedFd(UniqueFd &fd)
	{
		uint8_t flag = 0;
		U8(flag);
		if (Failed() || flag == 0)
			return;
		// Only 0 and 1 are valid; a flag of 1 when every descriptor is already taken is
		// FdsMissing.
		if (flag != 1)
			return Fail(Fault::BadFdFlag);
		if (m_nextFd >= m_fds.size())
			return Fail(Fault::FdsMissing);
		fd = std::move(m_fds[m_nextFd++]);
	}

private:
	bool Failed() const { return m_fault != Fault::None; }
	void Fail(Fault f)
	{
		// Keeps only the first fault; later failures follow from it.
		if (m_fault == Fault::None)
			m_fault = f;
	}
	bool Have(size_t n)
	{
		if (Failed())
			return false;
		// m_pos never exceeds m_data.size(), so the subtraction cannot wrap.
		if (n > m_data.size() - m_pos) {
			Fail(Fault::Truncated);
			return false;
		}
		return true;
	}
	uint64_t Get(int bytes)
	{
		// On failure this returns 0 without advancing, so callers get zeros and every later read
		// fails in Have.
		if (!Have(static_cast<size_t>(bytes)))
			return 0;
		uint64_t v = 0;
		// Builds the value from the highest byte down: bytes 04 03 02 01 give 0x01020304.
		for (int i = bytes - 1; i >= 0; --i)
			v = v << 8 | m_data[m_pos + static_cast<size_t>(i)];
		m_pos += static_cast<size_t>(bytes);
		return v;
	}

	std::span<const uint8_t> m_data;
	size_t m_pos = 0;
	std::vector<UniqueFd> &m_fds;
	size_t m_nextFd = 0;
	const Limits &m_limits;
	Fault m_fault = Fault::None;
};

// --- composite fields, once for both directions ----------------------------
// V is const when writing.

template <typename IO, typename V> void VariantField(IO &io, V &v)
{
	// The layout is vt, two zero bytes, then the value in the form FormOf picks; None and
	// Unsupported types carry nothing more, so a decoded unsupported VARIANT has only its vt.
	io.U16(v.vt);
	io.Pad16();
	switch (FormOf(v.vt)) {
	case VarForm::Value:
		io.U64(v.value);
		break;
	case VarForm::Text:
		io.String(v.text);
		break;
	case VarForm::Bytes:
		io.Bytes(v.bytes);
		break;
	case VarForm::None:
	case VarForm::Unsupported:
		break;
	}
}

template <typename IO, typename R> void RegionsField(IO &io, R &regions)
{
	// On a failed count the rest is skipped; Result or Ok then reports the failure.
	if (!io.Count(regions, io.GetLimits().maxRegions, Fault::TooManyRegions, kRegionBytes))
		return;
	for (auto &r : regions) {
		io.U64(r.offset);
		io.U64(r.capacity);
	}
}

template <typename IO, typename B> void BlocksField(IO &io, B &blocks)
{
	if (!io.Count(blocks, io.GetLimits().maxRegions, Fault::TooManyRegions, kBlockBytes))
		return;
	// The descriptors of all blocks together are bounded.
	uint32_t descriptorsLeft = io.GetLimits().maxDescriptors;
	for (auto &b : blocks) {
		io.U32(b.length);
		io.U32(b.boundary);
		io.U32(b.errorCode);
		// The bound shrinks block by block: with maxDescriptors 4096, a first block of 4000 leaves
		// 96, so a second block of 100 fails with TooManyDescriptors.
		if (!io.Count(b.descriptors, descriptorsLeft, Fault::TooManyDescriptors, kDescriptorBytes))
			return;
		descriptorsLeft -= static_cast<uint32_t>(b.descriptors.size());
		for (auto &d : b.descriptors) {
			// Each descriptor is its values as i64 followed by its u32 boundary, matching
			// kDescriptorBytes.
			for (auto &v : d.values)
				io.I64(v);
			io.U32(d.boundary);
		}
	}
}

// --- the ops' fields, once for both directions ------------------------------
// M is the message, const when writing.

template <typename IO, typename M> void Fields(IO &io, M &m)
{
	using T = std::remove_const_t<M>;
	// One branch per message type, in field order; Writer and Reader both run this, so adding or
	// moving a field here changes both directions together.
	if constexpr (std::is_same_v<T, HelloRequest>) {
		io.U32(m.protoVersion);
		io.U32(m.instanceDigit);
		io.String(m.clsid);
	} else if constexpr (std::is_same_v<T, LockRequest>) {
		io.I32(m.pid);
		io.U32(m.timeoutMs);
	} else if constexpr (std::is_same_v<T, ControlRequest>) {
		io.I32(m.code);
		io.String(m.xmlIn);
		VariantField(io, m.bufIn);
		VariantField(io, m.bufOut);
		// Adds no payload bytes; on reading it claims the frame's one descriptor if the header
		// counted it.
		io.OptionalFd(m.fd);
	} else if constexpr (std::is_same_v<T, ReadRequest>) {
		io.String(m.rasterName);
		io.String(m.metaName);
		io.I32(m.level);
		// Descriptors follow the order rasterFd then metaFd, each only when present, so a lone
		// metaFd is the frame's first.
		io.FlaggedFd(m.rasterFd);
		io.FlaggedFd(m.metaFd);
		RegionsField(io, m.regions);
	} else if constexpr (std::is_same_v<T, AbortRequest>) {
		io.U32(m.targetCallId);
	} else if constexpr (std::is_same_v<T, SetOptionRequest>) {
		io.String(m.section);
		io.String(m.key);
		io.String(m.value);
	} else if constexpr (std::is_same_v<T, UnlockRequest> || std::is_same_v<T, GetAccessRequest> ||
			     std::is_same_v<T, ByeRequest>) {
	} else if constexpr (std::is_same_v<T, HelloReply>) {
		io.Hr(m.hr);
		io.U32(m.protoVersion);
		io.U32(m.maxPayload);
		io.U32(m.maxPending);
		io.U32(m.instanceDigit);
	} else if constexpr (std::is_same_v<T, LockReply> || std::is_same_v<T, UnlockReply>) {
		io.Hr(m.hr);
		io.U32(m.status);
	} else if constexpr (std::is_same_v<T, ControlReply>) {
		io.Hr(m.hr);
		io.String(m.xmlOut);
		VariantField(io, m.bufOut);
		io.OptionalFd(m.fd);
	} else if constexpr (std::is_same_v<T, ReadReply>) {
		io.Hr(m.hr);
		BlocksField(io, m.blocks);
		io.U64(m.metaBytes);
	} else if constexpr (std::is_same_v<T, GetAccessReply>) {
		io.Hr(m.hr);
		io.U32(m.level);
		io.U32(m.allowed);
	} else {
		// A reply type not handled above stops compilation unless it is one of these replies that
		// carry only a result.
		static_assert(std::is_same_v<T, AbortReply> || std::is_same_v<T, SetOptionReply> ||
			      std::is_same_v<T, ByeReply>);
		io.Hr(m.hr);
	}
}

// How many descriptors a frame of this op may carry.
uint16_t MaxFdsOf(Op op, bool reply)
{
	// CONTROL carries at most one descriptor in each direction and a READ request two; every other
	// frame carries none.
	if (op == Op::Control)
		return 1;
	return op == Op::Read && !reply ? 2 : 0;
}

// Reads a little-endian value of up to 4 bytes; the caller must have checked that the span is long
// enough.
uint32_t GetLe(std::span<const uint8_t> b, size_t at, int bytes)
{
	uint32_t v = 0;
	for (int i = bytes - 1; i >= 0; --i)
		v = v << 8 | b[at + static_cast<size_t>(i)];
	return v;
}

// Overwrites bytes already in b, so b must reach at least at + bytes.
void PutLe(std::vector<uint8_t> &b, size_t at, uint32_t v, int bytes)
{
	for (int i = 0; i < bytes; ++i)
		b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

template <typename Body> Body DecodeBody(Op op, Reader &reader)
{
	// MakeBody needs a valid op; ParseHeader has already rejected 0 and anything above kOpCount.
	Body body = MakeBody<Body>(op);
	std::visit([&](auto &m) { Fields(reader, m); }, body);
	return body;
}

template <typename Message>
HRESULT EncodeMessage(const Message &msg, bool reply, const Limits &limits, EncodedFrame &out)
{
	// The header is reserved as zeros first, so its reserved last field stays 0 and payload fields
	// land after kHeaderBytes.
	out.bytes.assign(kHeaderBytes, 0);
	out.fds.clear();
	Writer writer(limits, out);
	std::visit([&](const auto &m) { Fields(writer, m); }, msg.body);
	const size_t payload = out.bytes.size() - kHeaderBytes;
	// These checks run after the payload is built, because its size and descriptor count are known
	// only then; on refusal out does not hold a valid frame.
	if (!writer.Ok() || payload > limits.maxPayload || msg.callId == 0 ||
	    out.fds.size() > std::min<size_t>(limits.maxFdsPerFrame, MaxFdsOf(msg.GetOp(), reply)))
		return E_INVALIDARG;
	// Header order: magic, version, op, call id, flags, descriptor count, payload length;
	// ParseHeader reads the same offsets.
	PutLe(out.bytes, 0, kMagic, 4);
	PutLe(out.bytes, 4, kFrameVersion, 2);
	PutLe(out.bytes, 6, static_cast<uint16_t>(msg.GetOp()), 2);
	PutLe(out.bytes, 8, msg.callId, 4);
	PutLe(out.bytes, 12, reply ? kReplyFlag : 0, 2);
	PutLe(out.bytes, 14, static_cast<uint32_t>(out.fds.size()), 2);
	PutLe(out.bytes, 16, static_cast<uint32_t>(payload), 4);
	return S_OK;
}

} // namespace

const char *FaultName(Fault fault)
{
	// Indexed by the Fault's value, so entries must stay in enumerator order.
	static constexpr const char *kNames[] = {
		"none",
		"bad magic",
		"bad frame version",
		"unknown op",
		"call id 0",
		"bad flags",
		"reserved field not 0",
		"payload too long",
		"too many descriptors for the frame",
		"length does not match the frame",
		"field runs past the payload",
		"string too long",
		"byte array too long",
		"VARIANT padding not 0",
		"too many regions",
		"too many descriptors",
		"descriptor flag not 0 or 1",
		"descriptors claimed but not sent",
		"descriptors sent but not claimed",
		"bytes after the last field",
		"too many descriptors queued",
		"ancillary data cut short",
		"request and reply mixed up",
		"first frame is not HELLO",
		"second HELLO",
		"call id already pending",
		"too many pending calls",
		"frame not completed in time",
	};
	// Fails compilation when a Fault is added without its name.
	static_assert(std::size(kNames) == static_cast<size_t>(Fault::PartialFrameTimeout) + 1);
	const auto i = static_cast<size_t>(fault);
	return i < std::size(kNames) ? kNames[i] : "?";
}

Fault ParseHeader(std::span<const uint8_t> b, const Limits &limits, FrameHeader &out)
{
	// Checks run in header order and return the first that fails.
	if (b.size() < kHeaderBytes)
		return Fault::Truncated;
	if (GetLe(b, 0, 4) != kMagic)
		return Fault::BadMagic;
	if (GetLe(b, 4, 2) != kFrameVersion)
		return Fault::BadVersion;
	const uint32_t op = GetLe(b, 6, 2);
	if (op == 0 || op > kOpCount)
		return Fault::UnknownOp;
	const uint32_t callId = GetLe(b, 8, 4);
	if (callId == 0)
		return Fault::ZeroCallId;
	const uint32_t flags = GetLe(b, 12, 2);
	// Only the reply bit may be set: flags 1 is a reply, 0 a request, and 3 is BadFlags.
	if (flags & ~static_cast<uint32_t>(kReplyFlag))
		return Fault::BadFlags;
	const uint32_t nfds = GetLe(b, 14, 2);
	const uint32_t length = GetLe(b, 16, 4);
	if (GetLe(b, 20, 4) != 0)
		return Fault::NonZeroReserved;
	if (length > limits.maxPayload)
		return Fault::PayloadTooLong;
	const bool reply = flags & kReplyFlag;
	// Bounded by both the configured limit and what the op can carry: a CONTROL reply counting 2
	// descriptors fails even when maxFdsPerFrame is 2.
	if (nfds > std::min<uint32_t>(limits.maxFdsPerFrame, MaxFdsOf(static_cast<Op>(op), reply)))
		return Fault::TooManyFds;
	out = { static_cast<Op>(op), callId, reply, static_cast<uint16_t>(nfds), length };
	return Fault::None;
}

Decoded Decode(std::span<const uint8_t> frame, std::deque<UniqueFd> &fds, const Limits &limits)
{
	FrameHeader h;
	if (const Fault f = ParseHeader(frame, limits, h); f != Fault::None)
		return DecodeError { f };
	// The span must be exactly one frame; any byte count other than header plus length is
	// LengthMismatch.
	if (frame.size() - kHeaderBytes != h.length)
		return DecodeError { Fault::LengthMismatch };
	if (h.nfds > fds.size())
		return DecodeError { Fault::FdsMissing };
	std::vector<UniqueFd> own;
	// The frame's descriptors leave the queue before its fields are checked, so a frame that then
	// fails does not leave them for the next frame.
	for (uint16_t i = 0; i < h.nfds; ++i) {
		own.push_back(std::move(fds.front()));
		fds.pop_front();
	}
	Reader reader(frame.subspan(kHeaderBytes), own, limits);
	// The reply flag alone decides whether the op indexes ReplyBody or RequestBody.
	if (h.reply) {
		Reply reply { h.callId, DecodeBody<ReplyBody>(h.op, reader) };
		if (const Fault f = reader.Result(); f != Fault::None)
			return DecodeError { f };
		return reply;
	}
	Request request { h.callId, DecodeBody<RequestBody>(h.op, reader) };
	if (const Fault f = reader.Result(); f != Fault::None)
		return DecodeError { f };
	return request;
}

HRESULT Encode(const Request &request, const Limits &limits, EncodedFrame &out)
{
	return EncodeMessage(request, false, limits, out);
}

HRESULT Encode(const Reply &reply, const Limits &limits, EncodedFrame &out)
{
	return EncodeMessage(reply, true, limits, out);
}

} // namespace m71k::halrpc
