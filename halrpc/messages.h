// The HAL transport's messages: one request and one reply per op.
//
// A frame is a 24-byte header (little-endian: magic "M71K", version 1, op,
// call id, flags with bit 0 = reply, the number of file descriptors that
// belong to it, payload length, 0) and the payload with the op's fields in
// the order of the structs below. Strings are a u32 unit count (0xFFFFFFFF
// for a null BSTR, so null and empty stay apart) and UTF-16 units. A
// VARIANT is u16 vt, u16 0 and the value in its type's form (see Var).
// Every reply starts with the HRESULT of the call.
//
// File descriptors travel beside the bytes (SCM_RIGHTS) and belong to the
// message: a decoded message owns them (UniqueFd), an encoded one borrows
// them until it is sent. Requests are move-only for that reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/platform/errors.h"
#include "common/platform/unique_fd.h"
#include "common/platform/variant.h"
#include "lynpipe/raster_block.h"

namespace m71k::halrpc {

inline constexpr uint32_t kMagic = 0x4B37314D; // "M71K"
inline constexpr uint16_t kFrameVersion = 1;
inline constexpr size_t kHeaderBytes = 24;
// The ops' meaning, negotiated in HELLO (the frame version covers framing).
inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr uint16_t kReplyFlag = 1;

enum class Op : uint16_t {
	Hello = 1,
	Lock = 2,
	Unlock = 3,
	Control = 4,
	Read = 5,
	Abort = 6,
	GetAccess = 7,
	SetOption = 8,
	Bye = 9,
};
inline constexpr uint16_t kOpCount = 9;
const char *OpName(Op op);

// A BSTR: std::nullopt is the null string.
using Str = std::optional<std::u16string>;

// The form a VARIANT type travels in.
enum class VarForm {
	None,	     // VT_EMPTY, VT_NULL
	Value,	     // integer types and VT_BOOL: the 8 bytes of the value field
	Text,	     // VT_BSTR: a Str
	Bytes,	     // VT_ARRAY|VT_UI1: u32 count and the bytes
	Unsupported, // anything else: no value travels; the call fails with E_INVALIDARG
};
VarForm FormOf(VARTYPE vt);

struct Var {
	VARTYPE vt = VT_EMPTY;
	uint64_t value = 0;	    // VarForm::Value: the VARIANT's bytes 8-15
	Str text;		    // VarForm::Text
	std::vector<uint8_t> bytes; // VarForm::Bytes
	bool operator==(const Var &) const = default;
};

// The wire form of a VARIANT. Types that carry a pointer other than a
// string or a byte array travel as their type alone.
Var ToWire(const LynVariant &v);
// A VARIANT the receiver owns (strings and arrays freshly allocated).
// E_INVALIDARG for an unsupported type, E_OUTOFMEMORY.
HRESULT FromWire(const Var &w, LynVariant &out);

// --- requests ------------------------------------------------------------

struct HelloRequest {
	uint32_t protoVersion = kProtocolVersion;
	uint32_t instanceDigit = 0;
	Str clsid;
};
struct LockRequest {
	int32_t pid = 0;
	uint32_t timeoutMs = 0;
};
struct UnlockRequest {
};
// fd: the buffer of a code that registers one (at most one).
struct ControlRequest {
	int32_t code = 0;
	Str xmlIn;
	Var bufIn;
	Var bufOut; // travels in: some codes check the type the client expects back
	UniqueFd fd;
};
// rasterFd / metaFd: buffers sent with the call instead of named from the
// connection's table; regions is empty for the service's own raster block.
struct ReadRequest {
	Str rasterName;
	Str metaName;
	int32_t level = 0;
	UniqueFd rasterFd;
	UniqueFd metaFd;
	std::vector<lynpipe::Region> regions;
};
struct AbortRequest {
	uint32_t targetCallId = 0;
};
struct GetAccessRequest {
};
struct SetOptionRequest {
	Str section;
	Str key;
	Str value;
};
struct ByeRequest {
};

// In op order: the alternative's index + 1 is its op.
using RequestBody = std::variant<HelloRequest, LockRequest, UnlockRequest, ControlRequest, ReadRequest, AbortRequest,
				 GetAccessRequest, SetOptionRequest, ByeRequest>;

struct Request {
	uint32_t callId = 0;
	RequestBody body;
	Op GetOp() const { return static_cast<Op>(body.index() + 1); }
};

// --- replies ---------------------------------------------------------------

struct HelloReply {
	HRESULT hr = S_OK;
	uint32_t protoVersion = kProtocolVersion;
	uint32_t maxPayload = 0;
	uint32_t maxPending = 0;
	uint32_t instanceDigit = 0;
};
struct LockReply {
	HRESULT hr = S_OK;
	uint32_t status = 0;
};
struct UnlockReply {
	HRESULT hr = S_OK;
	uint32_t status = 0;
};
// fd: the buffer of a code that hands one out (at most one).
struct ControlReply {
	HRESULT hr = S_OK;
	Str xmlOut;
	Var bufOut;
	UniqueFd fd;
};
struct ReadReply {
	HRESULT hr = S_OK;
	std::vector<lynpipe::BlockResult> blocks;
	uint64_t metaBytes = 0;
};
struct AbortReply {
	HRESULT hr = S_OK;
};
struct GetAccessReply {
	HRESULT hr = S_OK;
	uint32_t level = 0;   // 0 user, 1 administrators member, 2 administrator
	uint32_t allowed = 0; // bit per action the service permits this client
};
struct SetOptionReply {
	HRESULT hr = S_OK;
};
struct ByeReply {
	HRESULT hr = S_OK;
};

using ReplyBody = std::variant<HelloReply, LockReply, UnlockReply, ControlReply, ReadReply, AbortReply, GetAccessReply,
			       SetOptionReply, ByeReply>;

struct Reply {
	uint32_t callId = 0;
	ReplyBody body;
	Op GetOp() const { return static_cast<Op>(body.index() + 1); }
};

// A body of op's alternative with every field at its default (op valid).
template <typename Body> Body MakeBody(Op op)
{
	Body body;
	const auto index = static_cast<size_t>(op) - 1;
	[&]<size_t... I>(std::index_sequence<I...>)
	{
		((I == index ? (void)body.template emplace<I>() : (void)0), ...);
	}
	(std::make_index_sequence<std::variant_size_v<Body>>());
	return body;
}

// The reply of an op that carries only a result (every reply field but hr
// zero or empty): what the server answers for calls it cannot run.
ReplyBody FailedReply(Op op, HRESULT hr);
HRESULT ResultOf(const ReplyBody &body);

} // namespace m71k::halrpc
