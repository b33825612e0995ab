// Frames for the transport's tests: valid ones of every op, and a table of
// damaged ones with the fault each must be refused for.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "halrpc/codec.h"
#include "halrpc/instances.h"

namespace m71k::halrpc::test {

// Small limits, so that "too long" and "too many" need few bytes.
inline Limits SmallLimits()
{
	Limits l;
	l.maxPayload = 4096;
	l.maxStringUnits = 64;
	l.maxByteArray = 64;
	l.maxRegions = 4;
	l.maxDescriptors = 4;
	l.maxPending = 3;
	l.partialFrameTimeoutMs = 50;
	l.helloTimeoutMs = 10000;
	return l;
}

inline HelloRequest HelloFor(uint32_t digit)
{
	return { kProtocolVersion, digit, std::u16string(kInstanceClassIds[digit]) };
}

inline std::vector<uint8_t> Bytes(const Request &r, const Limits &limits = SmallLimits())
{
	EncodedFrame f;
	Encode(r, limits, f);
	return f.bytes;
}

inline void Put(std::vector<uint8_t> &b, size_t at, uint64_t v, int bytes)
{
	for (int i = 0; i < bytes; ++i)
		b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Sets the header's payload length to what the vector holds.
inline void FixLength(std::vector<uint8_t> &b)
{
	Put(b, 16, b.size() - kHeaderBytes, 4);
}

struct DamagedFrame {
	const char *name;
	std::vector<uint8_t> bytes;
	int fdsToSend; // descriptors sent with the frame's first byte
	Fault fault;
};

inline void PrintTo(const DamagedFrame &f, std::ostream *os)
{
	*os << f.name;
}

// Frames that are not what a correct peer sends, each sent after a good
// HELLO. callIds start at 100 so they never meet the HELLO's.
inline std::vector<DamagedFrame> DamagedFrames(const Limits &limits = SmallLimits())
{
	std::vector<DamagedFrame> rows;
	auto lock = [] { return Bytes({ 100, LockRequest { 1, 2 } }); };
	auto patched = [&](const char *name, std::vector<uint8_t> b, size_t at, uint64_t v, int width, Fault f,
			   int fds = 0) {
		Put(b, at, v, width);
		rows.push_back({ name, std::move(b), fds, f });
	};
	patched("BadMagic", lock(), 0, 0x4B37314E, 4, Fault::BadMagic);
	patched("BadVersion", lock(), 4, 2, 2, Fault::BadVersion);
	patched("OpZero", lock(), 6, 0, 2, Fault::UnknownOp);
	patched("OpBeyondTheLast", lock(), 6, kOpCount + 1, 2, Fault::UnknownOp);
	patched("CallIdZero", lock(), 8, 0, 4, Fault::ZeroCallId);
	patched("UnknownFlag", lock(), 12, 2, 2, Fault::BadFlags);
	patched("ReservedNotZero", lock(), 20, 1, 4, Fault::NonZeroReserved);
	{
		auto b = lock();
		b.resize(kHeaderBytes);
		patched("PayloadBeyondTheLimit", b, 16, limits.maxPayload + 1, 4, Fault::PayloadTooLong);
	}
	patched("DescriptorOnAnOpWithout", lock(), 14, 1, 2, Fault::TooManyFds, 1);
	{
		auto b = Bytes({ 100, ReadRequest { u"r", u"None", 3, {}, {}, { { 0, 64 } } } });
		patched("ThreeDescriptorsOnARead", b, 14, 3, 2, Fault::TooManyFds, 3);
	}
	{
		auto b = lock();
		b.resize(kHeaderBytes + 4);
		FixLength(b);
		rows.push_back({ "FieldCutShort", b, 0, Fault::Truncated });
	}
	{
		auto b = lock();
		b.insert(b.end(), { 0, 0, 0, 0 });
		FixLength(b);
		rows.push_back({ "BytesAfterTheLastField", b, 0, Fault::TrailingBytes });
	}
	{
		auto b = Bytes({ 100, SetOptionRequest { u"TWAIN", u"k", u"v" } });
		patched("StringRunsPastThePayload", b, kHeaderBytes, 30, 4, Fault::Truncated);
	}
	{
		auto b = Bytes({ 100, SetOptionRequest { u"TWAIN", u"k", u"v" } });
		patched("StringBeyondTheLimit", b, kHeaderBytes, limits.maxStringUnits + 1, 4, Fault::StringTooLong);
	}
	{
		// CONTROL: code, null xmlIn (4 bytes), then bufIn's vt, pad, count.
		Var array;
		array.vt = VT_ARRAY | VT_UI1;
		array.bytes = { 1, 2 };
		auto b = Bytes({ 100, ControlRequest { 30, std::nullopt, array, {}, {} } });
		patched("ByteArrayBeyondTheLimit", b, kHeaderBytes + 12, limits.maxByteArray + 1, 4,
			Fault::ArrayTooLong);
		patched("ByteArrayRunsPastThePayload", b, kHeaderBytes + 12, 10, 4, Fault::Truncated);
		patched("VariantPaddingNotZero", b, kHeaderBytes + 10, 1, 2, Fault::BadVariantPadding);
		patched("DescriptorClaimedButNotSent", b, 14, 1, 2, Fault::FdsMissing, 0);
	}
	{
		// READ: two null names (8 bytes), level, two flags, region count.
		auto b = Bytes({ 100, ReadRequest { std::nullopt, std::nullopt, 3, {}, {}, { { 0, 64 } } } });
		const size_t flags = kHeaderBytes + 12;
		patched("DescriptorFlagNotZeroOrOne", b, flags, 2, 1, Fault::BadFdFlag);
		patched("DescriptorFlaggedButNotInTheHeader", b, flags, 1, 1, Fault::FdsMissing);
		patched("DescriptorSentButNotClaimed", b, 14, 1, 2, Fault::FdsNotClaimed, 1);
		patched("RegionsBeyondTheLimit", b, flags + 2, limits.maxRegions + 1, 4, Fault::TooManyRegions);
		patched("RegionsRunPastThePayload", b, flags + 2, 3, 4, Fault::Truncated);
	}
	{
		auto b = Bytes({ 100, HelloFor(0) });
		b.resize(kHeaderBytes);
		FixLength(b);
		rows.push_back({ "EmptyPayloadOfAnOpWithFields", b, 0, Fault::Truncated });
	}
	return rows;
}

// Replies a broken service could send: the reply side of the decoder.
inline std::vector<DamagedFrame> DamagedReplies(const Limits &limits = SmallLimits())
{
	auto read = [] {
		lynpipe::BlockResult block { 64, 1, 0, { lynpipe::Descriptor {} } };
		EncodedFrame f;
		Encode(Reply { 7, ReadReply { S_OK, { block }, 40 } }, SmallLimits(), f);
		return f.bytes;
	};
	std::vector<DamagedFrame> rows;
	// hr, block count, then the first block's length, boundary, error code, descriptor count.
	auto b = read();
	Put(b, kHeaderBytes + 4, limits.maxRegions + 1, 4);
	rows.push_back({ "BlocksBeyondTheLimit", b, 0, Fault::TooManyRegions });
	b = read();
	Put(b, kHeaderBytes + 20, limits.maxDescriptors + 1, 4);
	rows.push_back({ "DescriptorsBeyondTheLimit", b, 0, Fault::TooManyDescriptors });
	b = read();
	Put(b, kHeaderBytes + 20, 2, 4);
	rows.push_back({ "DescriptorsRunPastThePayload", b, 0, Fault::Truncated });
	b = read();
	Put(b, 14, 1, 2);
	rows.push_back({ "DescriptorOnAReadReply", b, 1, Fault::TooManyFds });
	return rows;
}

} // namespace m71k::halrpc::test
