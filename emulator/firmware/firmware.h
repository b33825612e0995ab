// The emulated scanner's firmware at the USB transfer level: a pure state
// machine (no I/O, no threads, a virtual clock) that takes one transfer
// request at a time and answers it.
//
// It models what the bus shows: a control endpoint that accepts the
// vendor request carrying a 12-byte command block, a bulk-out endpoint, a
// bulk-in endpoint that delivers queued units, an interrupt-in endpoint
// that delivers queued reports, halt (stall) flags, plug state, and the
// transfer-level faults of FaultRule. What the command blocks mean is the
// business of a CommandHandler plugged in with SetCommandHandler (the
// command engine); without one, command blocks are accepted and ignored,
// which is enough to test transports.
//
// Bulk-in units: each unit is what the device sends as one sequence ended
// by a short (or zero-length) packet. A bulk-in transfer takes bytes from
// the head unit only: all that is left of it when it fits (a short
// transfer), or exactly the asked length, leaving the rest for the next
// transfer. A zero-length unit completes a transfer with 0 bytes.
//
// Pipe reset: clearing the halt of a bulk endpoint (CLEAR_FEATURE
// ENDPOINT_HALT, what the host's pipe reset sends) drops every unit the
// device still holds for the host on that endpoint (queued bulk-in units,
// bulk-out bytes gathered for a command, queued interrupt reports) and,
// for the bulk pipes, abandons the command in progress: no further data
// or status of it follows (the handler hears of it through OnPipeReset).
// A host-side time-out or cancel without a clear leaves everything queued,
// so the host reads what the device sent late.
//
// Threads: none of its own. The owner (the socket server, or a test) calls
// it from one thread at a time. The command handler is borrowed: whoever
// sets it keeps it alive until it is replaced or the firmware is destroyed.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/firmware/ring_queue.h"

namespace m71k::emu {

// Endpoint addresses of the emulated scanner.
inline constexpr uint8_t kEpControl = 0x00;
inline constexpr uint8_t kEpBulkOut = 0x02;
inline constexpr uint8_t kEpBulkIn = 0x81;
inline constexpr uint8_t kEpInterruptIn = 0x83;
// The vendor request that carries a command block.
inline constexpr uint8_t kCommandRequestType = 0x40;
inline constexpr uint8_t kCommandRequest = 0x04;
inline constexpr uint32_t kCommandBlockSize = 12;

enum class TransferKind : uint8_t {
	Open = 1, // a host opened the device (claimed the interface)
	Close,	  // a host closed it
	Control,  // control transfer; out data in TransferRequest::data
	BulkOut,  // data in TransferRequest::data
	BulkIn,	  // up to TransferRequest::length bytes wanted
	InterruptIn,
	ClearHalt, // TransferRequest::endpoint names the endpoint
};

struct TransferRequest {
	TransferKind kind = TransferKind::BulkIn;
	uint8_t endpoint = 0; // ClearHalt only
	uint8_t bmRequestType = 0;
	uint8_t bRequest = 0;
	uint16_t wValue = 0;
	uint16_t wIndex = 0;
	std::span<const uint8_t> data; // out data (Control out, BulkOut)
	uint32_t length = 0;	       // in transfers: bytes the host can take
	// Asked again after a NAK: the same transfer, so fault rules do not
	// count it a second time.
	bool retry = false;
};

// How the device answers a transfer at the bus level.
enum class UsbStatus : uint8_t {
	Ok,	  // completed; TransferResult::bytes moved
	Nak,	  // no answer yet; ask again after the state changed
	Ignored,  // never answered; only the host's time-out or cancel ends it
	Stall,	  // endpoint halted
	NoDevice, // device not on the bus (or dropped off for an instant)
	Refused,  // an Open that the device refuses
};

struct TransferResult {
	UsbStatus status = UsbStatus::Ok;
	uint32_t bytes = 0;
};

// Transfer-level faults, injected by rule.
enum class FaultPoint : uint8_t { Open, Control, BulkOut, BulkIn, InterruptIn, ClearHalt, Any };
enum class FaultAction : uint8_t {
	Stall,	      // the transfer stalls its endpoint (until ClearHalt)
	Timeout,      // this transfer is never answered
	Hang,	      // no transfer is answered any more until unplug/replug
	Short,	      // bulk-in delivers at most `arg` bytes, the rest of the unit is lost;
		      // bulk-out takes only `arg` bytes
	NotConnected, // this transfer fails as if the device had dropped off for an instant
	Stale,	      // `arg` bytes of stale data are queued before the transfer runs
	Endless,      // from now on bulk-in delivers filler data without end (until replug or ClearFaults)
	RefuseOpen,   // the Open is refused
	Unplug,	      // the device drops off the bus (until Replug)
};

struct FaultRule {
	FaultPoint point = FaultPoint::Any;
	int opcode = -1;    // first byte of the current command block; -1 any
	int dataType = -1;  // data type code of a READ/SEND command block; -1 any
	uint32_t nth = 1;   // first matching transfer that fires (1 = the next one)
	uint32_t count = 1; // how many matching transfers fire from then on; 0 = all
	FaultAction action = FaultAction::Stall;
	uint32_t arg = 0;

	// Text form, as the control channel takes it:
	// "<point> <action> [arg=N] [nth=N] [count=N] [opcode=N] [type=N]"
	// with point open|control|bulkout|bulkin|interrupt|clearhalt|any and
	// action stall|timeout|hang|short|notconnected|stale|endless|refuse|unplug.
	static std::optional<FaultRule> Parse(std::string_view text, std::string *error = nullptr);
	std::string ToString() const;

	// Internal: matching transfers seen so far.
	uint32_t seen = 0;
};

// What happened on the bus so far; tests assert transfer sequences on it.
struct Counters {
	uint64_t opens = 0;
	uint64_t refusedOpens = 0;
	uint64_t closes = 0;
	uint64_t controls = 0;
	uint64_t commands = 0; // command blocks received
	uint64_t bulkOuts = 0;
	uint64_t bulkOutBytes = 0;
	uint64_t bulkIns = 0;
	uint64_t bulkInBytes = 0;
	uint64_t interruptIns = 0;
	uint64_t clearHalts = 0;
	uint64_t stalls = 0;
	uint64_t faultsFired = 0;
	// Interrupt-in transfers the device holds unanswered now (connections
	// waiting for a button event), and the most held at once so far.
	uint64_t interruptWaiters = 0;
	uint64_t interruptWaitersMax = 0;
};

class Firmware;

// Fills a bulk-in unit on demand, so large image data are generated
// straight into the buffer the bytes leave from.
class BulkInProducer
{
public:
	virtual ~BulkInProducer() = default;
	// Writes the unit's bytes [offset, offset + dst.size()) into dst.
	virtual void Produce(uint64_t offset, std::span<uint8_t> dst) = 0;
};

// The command engine's hook. All calls come from the firmware's caller
// thread, during a Firmware call.
class CommandHandler
{
public:
	virtual ~CommandHandler() = default;
	// A command block arrived by the vendor control request. The engine
	// answers through the firmware: QueueBulkIn (data and status),
	// ExpectBulkOut, Stall. Returning false stalls the control transfer.
	virtual bool OnCommand(Firmware &fw, std::span<const uint8_t> cdb) = 0;
	// Bulk-out data: the bytes asked for with ExpectBulkOut once all have
	// arrived, or, with no expectation, the payload of each transfer.
	virtual void OnBulkOut(Firmware &fw, std::span<const uint8_t> data) {}
	// The bulk-in queue became empty because the host read the last unit.
	virtual void OnBulkInDrained(Firmware &fw) {}
	// The host cleared the halt of a bulk endpoint: the firmware has
	// dropped what was queued on it (unitsDropped bulk-in units, or the
	// bulk-out bytes gathered so far); the command in progress is
	// abandoned and must send nothing more.
	virtual void OnPipeReset(Firmware &fw, uint8_t endpoint, size_t unitsDropped) {}
	// The virtual clock moved on.
	virtual void OnClock(Firmware &fw, uint64_t nowMs) {}
	// The device was (re)plugged: power-on state.
	virtual void OnPowerOn(Firmware &fw) {}
	// A control-channel line the transport does not know. Answer the text
	// to send back ("OK ..." / "ERR ...", may span lines), or nullopt
	// when the command is unknown here too.
	virtual std::optional<std::string> OnControl(Firmware &fw, std::string_view line) { return std::nullopt; }
	// Lines describing the commands OnControl understands, for "help".
	virtual std::string ControlHelp() const { return {}; }
};

class Firmware
{
public:
	Firmware();
	~Firmware();
	Firmware(const Firmware &) = delete;
	Firmware &operator=(const Firmware &) = delete;

	// ---- the bus side (the transport calls these) ----

	// Runs one transfer. For in transfers the bytes go to `in`, which
	// must hold at least req.length bytes.
	TransferResult Submit(const TransferRequest &req, std::span<uint8_t> in = {});

	// ---- the engine side (CommandHandler and tests) ----

	void SetCommandHandler(CommandHandler *handler);
	CommandHandler *Handler() const { return m_handler; }

	// Queues one bulk-in unit with a copy of bytes (may be empty: a
	// zero-length unit).
	void QueueBulkIn(std::span<const uint8_t> bytes);
	// Queues a unit of `length` bytes filled by the producer as the host
	// reads it. The producer is borrowed until the unit is gone (read,
	// discarded by ClearBulkIn or by a replug).
	void QueueBulkIn(uint64_t length, BulkInProducer *producer);
	// Drops every queued bulk-in unit; answers how many there were.
	size_t ClearBulkIn();
	size_t BulkInUnits() const { return m_bulkIn.size(); }
	uint64_t BulkInBytesQueued() const;

	// The next `bytes` bytes of bulk-out belong together: OnBulkOut gets
	// them in one call once all have arrived. 0 cancels an expectation.
	void ExpectBulkOut(uint32_t bytes);
	uint32_t BulkOutExpected() const { return m_expectOut; }

	void QueueInterrupt(std::span<const uint8_t> report);
	void Stall(uint8_t endpoint);
	bool IsHalted(uint8_t endpoint) const;

	// The command block of the most recent command (zeros before the first).
	std::span<const uint8_t> CurrentCommand() const { return m_cdb; }

	// ---- faults, plug state, clock ----

	void AddFault(const FaultRule &rule);
	void ClearFaults();
	const std::vector<FaultRule> &Faults() const { return m_faults; }
	bool IsHung() const { return m_hung; }
	bool IsEndless() const { return m_endless; }

	bool IsPlugged() const { return m_plugged; }
	// Drops the device off the bus: queued data are lost, every transfer
	// fails until Replug.
	void Unplug();
	// Plugs it in again in power-on state (halts, hang and endless data
	// cleared; the handler's OnPowerOn runs).
	void Replug();

	uint64_t Now() const { return m_nowMs; }
	void AdvanceClock(uint64_t ms);

	const Counters &Stats() const { return m_counters; }
	// The server's count of connections whose interrupt-in transfer waits
	// for an event (the firmware cannot see a wait a host cancels).
	void SetInterruptWaiters(uint64_t n);

private:
	struct Unit {
		std::vector<uint8_t> bytes;	    // stored units
		BulkInProducer *producer = nullptr; // produced units (borrowed)
		uint64_t length = 0;
		uint64_t offset = 0; // bytes already delivered
	};

	std::optional<FaultRule> MatchFault(FaultPoint point);
	TransferResult ApplyFault(const FaultRule &rule, const TransferRequest &req, std::span<uint8_t> in);
	TransferResult DoOpen();
	TransferResult DoControl(const TransferRequest &req);
	TransferResult DoBulkOut(std::span<const uint8_t> data);
	TransferResult DoBulkIn(std::span<uint8_t> in, uint32_t limit);
	TransferResult DoInterruptIn(std::span<uint8_t> in);
	TransferResult DoClearHalt(uint8_t endpoint);
	void PopUnit();
	void Halt(uint8_t endpoint);

	CommandHandler *m_handler = nullptr; // borrowed, see SetCommandHandler
	RingQueue<Unit> m_bulkIn;
	std::vector<std::vector<uint8_t>> m_spareBuffers; // recycled unit storage
	std::deque<std::vector<uint8_t>> m_interrupts;
	std::vector<uint8_t> m_outData; // bulk-out bytes gathered for an expectation
	uint32_t m_expectOut = 0;
	std::optional<uint32_t> m_shortLimit; // a Short fault's limit for the bulk-in transfer in progress
	uint8_t m_cdb[kCommandBlockSize] = {};
	bool m_haltBulkIn = false;
	bool m_haltBulkOut = false;
	bool m_haltInterrupt = false;
	bool m_haltControl = false;
	bool m_plugged = true;
	bool m_hung = false;
	bool m_endless = false;
	std::vector<FaultRule> m_faults;
	uint64_t m_nowMs = 0;
	Counters m_counters;
};

} // namespace m71k::emu
