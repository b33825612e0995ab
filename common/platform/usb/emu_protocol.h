// The emulator's USB socket protocol, shared by the emulator client backend
// and m71k-scanner-emu's server.
//
// A stream socket per open device. The host sends requests, the emulator
// answers each with one completion; at most one request is outstanding per
// connection, except that Cancel may follow it. Fixed little-endian
// headers, payload right behind its header, so each side moves a whole
// transfer with one writev and reads image payload straight into the
// caller's buffer:
//
//   host -> emu   RequestHeader (24 bytes) [+ `length` bytes for out data]
//   emu -> host   Completion (16 bytes)    [+ `length` bytes for in data]
//
// In-direction requests (BulkIn, InterruptIn, Control with bit 7 of
// bmRequestType set) ask for up to `length` bytes; their completion carries
// the bytes that moved. Out-direction completions carry no payload; their
// `length` is the byte count the device took. `result` is a Win32 error
// number. An Open answers ERROR_BUSY while another process holds the
// device open. A Close is answered once the device has released the
// handle, so the host can let another process open it right after. A Cancel names the id of the outstanding request: if
// it is still pending it completes with ERROR_OPERATION_ABORTED, otherwise the Cancel is ignored. Every frame is
// checked (magic, op, bounds); a malformed one closes the connection.
#pragma once

#include <cstdint>

namespace m71k::usb::emuproto {

inline constexpr uint32_t kRequestMagic = 0x5231374D;	 // "M71R"
inline constexpr uint32_t kCompletionMagic = 0x4331374D; // "M71C"
// Largest payload of one transfer either side accepts.
inline constexpr uint32_t kMaxTransfer = 64u << 20;

enum class Op : uint8_t {
	Open = 1,
	Close = 2,
	Control = 3,
	BulkOut = 4,
	BulkIn = 5,
	InterruptIn = 6,
	ClearHalt = 7, // endpoint = the endpoint address
	Cancel = 8,    // id = the request to cancel; no completion of its own
};

struct RequestHeader {
	uint32_t magic;
	uint32_t id;
	uint8_t op;
	uint8_t endpoint;
	uint8_t bmRequestType;
	uint8_t bRequest;
	uint16_t wValue;
	uint16_t wIndex;
	uint32_t length;
	uint32_t timeoutMs; // the host's time-out, for the emulator's trace only
};
static_assert(sizeof(RequestHeader) == 24);

struct Completion {
	uint32_t magic;
	uint32_t id;
	uint32_t result;
	uint32_t length;
};
static_assert(sizeof(Completion) == 16);

inline bool IsInDirection(const RequestHeader &h)
{
	return h.op == uint8_t(Op::BulkIn) || h.op == uint8_t(Op::InterruptIn) ||
	       (h.op == uint8_t(Op::Control) && (h.bmRequestType & 0x80) != 0);
}

inline bool HasOutPayload(const RequestHeader &h)
{
	return h.op == uint8_t(Op::BulkOut) || (h.op == uint8_t(Op::Control) && (h.bmRequestType & 0x80) == 0);
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "frames are sent in host order, which must be little-endian");

} // namespace m71k::usb::emuproto
