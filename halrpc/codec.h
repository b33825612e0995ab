// The frame codec: messages to bytes and back.
//
// Decode() is one pure function over the bytes of a whole frame and the
// descriptors received so far: it checks the header, takes the frame's
// descriptors from the front of the queue, and decodes the op's fields,
// bounding every count and length by the limits before anything is
// allocated. A frame that is not exactly what Encode() would have written
// (short or trailing bytes, counts beyond the limits, descriptors missing
// or not expected, an unknown op) is a structural error: the peer is
// broken or hostile and its connection is dropped. A well-formed request
// whose values the service cannot use (an unsupported VARIANT type, a code
// it does not know) is not a structural error; the call answers it.
//
// Encode() refuses (E_INVALIDARG) a message the receiver's limits would
// refuse, so a sender learns about it as a failed call and keeps its
// connection.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <variant>
#include <vector>

#include "halrpc/limits.h"
#include "halrpc/messages.h"

namespace m71k::halrpc {

// Why a connection was dropped; the codec's reasons first, then those of
// the stream and of the connection. Keep FaultName's table beside it.
enum class Fault : uint8_t {
	None,
	// header
	BadMagic,
	BadVersion,
	UnknownOp,
	ZeroCallId,
	BadFlags,
	NonZeroReserved,
	PayloadTooLong,
	TooManyFds,
	// payload
	LengthMismatch,
	Truncated,
	StringTooLong,
	ArrayTooLong,
	BadVariantPadding,
	TooManyRegions,
	TooManyDescriptors,
	BadFdFlag,
	FdsMissing,
	FdsNotClaimed,
	TrailingBytes,
	// stream
	TooManyQueuedFds,
	ControlDataLost,
	// connection
	WrongDirection,
	NotHelloFirst,
	HelloAgain,
	DuplicateCallId,
	TooManyPending,
	PartialFrameTimeout,
};
const char *FaultName(Fault fault);

struct FrameHeader {
	Op op = Op::Hello;
	uint32_t callId = 0;
	bool reply = false;
	uint16_t nfds = 0;
	uint32_t length = 0;
};

// Checks the first kHeaderBytes of a frame (all a stream needs to know how
// long the frame is, and whether to go on reading it at all).
Fault ParseHeader(std::span<const uint8_t> bytes, const Limits &limits, FrameHeader &out);

struct DecodeError {
	Fault fault = Fault::None;
};
using Decoded = std::variant<DecodeError, Request, Reply>;

// frame: exactly one frame (header and payload). fds: the descriptors the
// connection received and no frame has claimed yet, in arrival order; on
// success the frame's own are moved out of its front.
Decoded Decode(std::span<const uint8_t> frame, std::deque<UniqueFd> &fds, const Limits &limits);

struct EncodedFrame {
	std::vector<uint8_t> bytes;
	std::vector<int> fds; // borrowed from the message, in frame order
};

HRESULT Encode(const Request &request, const Limits &limits, EncodedFrame &out);
HRESULT Encode(const Reply &reply, const Limits &limits, EncodedFrame &out);

} // namespace m71k::halrpc
