/*
 * Emulates the scanner's USB side. Submit takes each transfer from the bus, applies the first
 * fault rule that fires, then passes it to the handler for its kind, which answers Ok, Nak, Stall,
 * Ignored, NoDevice or Refused. The CommandHandler gets each command block from control transfers
 * and bulk-out data whole or gathered to an expected length. It answers by queueing bulk-in units
 * and interrupt reports that later transfers drain. Plug state, endpoint halts, the hang and
 * endless flags and the short limit are shared state that ClearHalt, Unplug, Replug and
 * ClearFaults each reset in part.
 */
#include "emulator/firmware/firmware.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace m71k::emu {

namespace {

// Filler for stale and endless bulk-in data: recognisable in a dump, and
// never a valid status (whose first two bytes are zero).
constexpr uint8_t kStaleByte = 0xEE;
constexpr uint8_t kEndlessByte = 0xE5;

struct Name {
	std::string_view text;
	int value;
};

constexpr Name kPoints[] = {
	{ "open", int(FaultPoint::Open) },
	{ "control", int(FaultPoint::Control) },
	{ "bulkout", int(FaultPoint::BulkOut) },
	{ "bulkin", int(FaultPoint::BulkIn) },
	{ "interrupt", int(FaultPoint::InterruptIn) },
	{ "clearhalt", int(FaultPoint::ClearHalt) },
	{ "any", int(FaultPoint::Any) },
};

constexpr Name kActions[] = {
	{ "stall", int(FaultAction::Stall) },
	{ "timeout", int(FaultAction::Timeout) },
	{ "hang", int(FaultAction::Hang) },
	{ "short", int(FaultAction::Short) },
	{ "notconnected", int(FaultAction::NotConnected) },
	{ "stale", int(FaultAction::Stale) },
	{ "endless", int(FaultAction::Endless) },
	{ "refuse", int(FaultAction::RefuseOpen) },
	{ "unplug", int(FaultAction::Unplug) },
};

// The first entry with that exact text wins; nullopt means the word names no point or action.
template <size_t N> std::optional<int> Lookup(const Name (&table)[N], std::string_view text)
{
	for (const auto &n : table)
		if (n.text == text)
			return n.value;
	return std::nullopt;
}

template <size_t N> std::string_view NameOf(const Name (&table)[N], int value)
{
	for (const auto &n : table)
		if (n.value == value)
			return n.text;
	// A value missing from the table prints as ?, so ToString yields text for any enum value.
	return "?";
}

// Decimal or 0x-prefixed hexadecimal, the whole text, within 32 bits.
std::optional<uint32_t> ParseNumber(std::string_view text)
{
	int base = 10;
	// The prefix is stripped by hand because from_chars does not take it; the size > 2 test leaves
	// a bare 0x to fail in base 10.
	if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
		text.remove_prefix(2);
		base = 16;
	}
	uint32_t value = 0;
	const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
	// Empty digits, a sign, a value past 32 bits or trailing characters refuse the whole text.
	if (text.empty() || ec != std::errc() || end != text.data() + text.size())
		return std::nullopt;
	return value;
}

FaultPoint PointOf(TransferKind kind)
{
	switch (kind) {
	case TransferKind::Open:
		return FaultPoint::Open;
	case TransferKind::Control:
		return FaultPoint::Control;
	case TransferKind::BulkOut:
		return FaultPoint::BulkOut;
	case TransferKind::BulkIn:
		return FaultPoint::BulkIn;
	case TransferKind::InterruptIn:
		return FaultPoint::InterruptIn;
	case TransferKind::ClearHalt:
		return FaultPoint::ClearHalt;
	case TransferKind::Close:
		break;
	}
	// Close has no fault point; Submit answers it before any rule is matched.
	return FaultPoint::Any;
}

} // namespace

std::optional<FaultRule> FaultRule::Parse(std::string_view text, std::string *error)
{
	auto fail = [&](std::string msg) -> std::optional<FaultRule> {
		if (error)
			*error = std::move(msg);
		return std::nullopt;
	};
	std::vector<std::string_view> words;
	// Splits on runs of spaces and tabs, so leading, trailing and repeated blanks give no empty
	// words.
	while (!text.empty()) {
		const size_t start = text.find_first_not_of(" \t");
		if (start == std::string_view::npos)
			break;
		text.remove_prefix(start);
		const size_t end = std::min(text.find_first_of(" \t"), text.size());
		words.push_back(text.substr(0, end));
		text.remove_prefix(end);
	}
	if (words.size() < 2)
		return fail("a fault needs a point and an action");
	FaultRule rule;
	const auto point = Lookup(kPoints, words[0]);
	if (!point)
		return fail("unknown transfer point '" + std::string(words[0]) + "'");
	const auto action = Lookup(kActions, words[1]);
	if (!action)
		return fail("unknown fault action '" + std::string(words[1]) + "'");
	rule.point = FaultPoint(*point);
	rule.action = FaultAction(*action);
	// A repeated key keeps its last value; an unknown key or an out-of-range value (nth 0, opcode
	// above 0xFF, type above 0xFFFF) falls to the bad option refusal. Example: bulkin short
	// arg=512 nth=3 first fires on the third matching bulk-in, cutting it to 512 bytes.
	for (size_t i = 2; i < words.size(); ++i) {
		const size_t eq = words[i].find('=');
		if (eq == std::string_view::npos)
			return fail("expected key=value, got '" + std::string(words[i]) + "'");
		const std::string_view key = words[i].substr(0, eq);
		const auto value = ParseNumber(words[i].substr(eq + 1));
		if (!value)
			return fail("bad number in '" + std::string(words[i]) + "'");
		if (key == "arg")
			rule.arg = *value;
		else if (key == "nth" && *value >= 1)
			rule.nth = *value;
		else if (key == "count")
			rule.count = *value;
		else if (key == "opcode" && *value <= 0xFF)
			rule.opcode = int(*value);
		else if (key == "type" && *value <= 0xFFFF)
			rule.dataType = int(*value);
		else
			return fail("bad option '" + std::string(words[i]) + "'");
	}
	return rule;
}

std::string FaultRule::ToString() const
{
	std::string s = std::string(NameOf(kPoints, int(point))) + " " + std::string(NameOf(kActions, int(action)));
	// arg, nth, count and seen are always printed; opcode and type only when set, a negative value
	// meaning no filter.
	s += " arg=" + std::to_string(arg) + " nth=" + std::to_string(nth) + " count=" + std::to_string(count);
	if (opcode >= 0)
		s += " opcode=" + std::to_string(opcode);
	if (dataType >= 0)
		s += " type=" + std::to_string(dataType);
	s += " seen=" + std::to_string(seen);
	return s;
}

Firmware::Firmware() = default;
Firmware::~Firmware() = default;

void Firmware::SetCommandHandler(CommandHandler *handler)
{
	m_handler = handler;
}

// ---------------------------------------------------------------- faults

std::optional<FaultRule> Firmware::MatchFault(FaultPoint point)
{
	// Uses the command block DoControl last took, so a bulk transfer is matched by the opcode of
	// the command before it.
	const uint8_t opcode = m_cdb[0];
	// READ and SEND of the current command generation carry their data
	// type in bytes 3-4.
	const int dataType = (opcode == 0xA8 || opcode == 0xAA) ? (m_cdb[3] << 8 | m_cdb[4]) : -1;
	// Rules are tried in order and the first to reach its nth match fires; matching rules before
	// it still advance seen, rules after it do not. Other opcodes get type -1, so a type filter
	// skips them.
	for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
		FaultRule &rule = *it;
		if (rule.point != FaultPoint::Any && rule.point != point)
			continue;
		if (rule.opcode >= 0 && rule.opcode != opcode)
			continue;
		if (rule.dataType >= 0 && rule.dataType != dataType)
			continue;
		++rule.seen;
		if (rule.seen < rule.nth)
			continue;
		++m_counters.faultsFired;
		// Copied because the erase below would leave the reference dangling.
		const FaultRule fired = rule;
		// With count 0 a rule fires on every match from nth on; otherwise on matches nth to nth +
		// count - 1: nth=3 count=2 fires at seen 3 and 4 and is erased at 4.
		if (rule.count != 0 && rule.seen >= uint64_t(rule.nth) + rule.count - 1)
			m_faults.erase(it); // its last firing
		return fired;
	}
	return std::nullopt;
}

TransferResult Firmware::ApplyFault(const FaultRule &rule, const TransferRequest &req, std::span<uint8_t> in)
{
	// A Nak result tells Submit to go on with the real transfer; any other status is the
	// transfer's whole answer.
	switch (rule.action) {
	case FaultAction::Stall: {
		// Open, Control and ClearHalt stall the control endpoint.
		uint8_t ep = kEpControl;
		if (req.kind == TransferKind::BulkIn)
			ep = kEpBulkIn;
		else if (req.kind == TransferKind::BulkOut)
			ep = kEpBulkOut;
		else if (req.kind == TransferKind::InterruptIn)
			ep = kEpInterruptIn;
		Halt(ep);
		return { UsbStatus::Stall, 0 };
	}
	case FaultAction::Timeout:
		return { UsbStatus::Ignored, 0 };
	case FaultAction::Hang:
		// Makes Submit ignore every later transfer until ClearFaults or Replug.
		m_hung = true;
		return { UsbStatus::Ignored, 0 };
	case FaultAction::NotConnected:
		return { UsbStatus::NoDevice, 0 };
	case FaultAction::RefuseOpen:
		++m_counters.refusedOpens;
		return { UsbStatus::Refused, 0 };
	case FaultAction::Unplug:
		Unplug();
		return { UsbStatus::NoDevice, 0 };
	case FaultAction::Stale: {
		// Pushed in front, so this bulk-in and those after it read arg filler bytes before any
		// real data.
		std::vector<uint8_t> junk(rule.arg, kStaleByte);
		Unit unit;
		unit.length = junk.size();
		unit.bytes = std::move(junk);
		m_bulkIn.push_front(std::move(unit));
		break;
	}
	case FaultAction::Endless:
		// Takes effect only while the bulk-in queue is empty, and lasts until ClearFaults or
		// Replug.
		m_endless = true;
		break;
	case FaultAction::Short:
		if (req.kind == TransferKind::BulkIn) {
			// Applies to this transfer even when it has to wait for data.
			m_shortLimit = rule.arg;
			break;
		}
		if (req.kind == TransferKind::BulkOut)
			return DoBulkOut(req.data.first(std::min<size_t>(req.data.size(), rule.arg)));
		break;
	}
	return { UsbStatus::Nak, 0 }; // carry on with the transfer itself
}

void Firmware::AddFault(const FaultRule &rule)
{
	FaultRule copy = rule;
	copy.seen = 0;
	// With nth 0 the erase test nth + count - 1 would drop a count 2 rule at its first firing;
	// raising nth to 1 keeps count firings.
	copy.nth = std::max<uint32_t>(copy.nth, 1);
	m_faults.push_back(copy);
}

void Firmware::ClearFaults()
{
	m_faults.clear();
	// A Hang or Endless fault outlives its rule, so its flag is cleared here too.
	m_hung = false;
	m_endless = false;
}

void Firmware::SetInterruptWaiters(uint64_t n)
{
	m_counters.interruptWaiters = n;
	// The maximum keeps the highest count ever set.
	m_counters.interruptWaitersMax = std::max(m_counters.interruptWaitersMax, n);
}

// ---------------------------------------------------------------- bus side

TransferResult Firmware::Submit(const TransferRequest &req, std::span<uint8_t> in)
{
	// Counted and answered Ok even when unplugged or hung.
	if (req.kind == TransferKind::Close) {
		++m_counters.closes;
		return { UsbStatus::Ok, 0 };
	}
	// While unplugged an open is refused and anything else finds no device, before any fault rule
	// is consulted.
	if (!m_plugged)
		return { req.kind == TransferKind::Open ? UsbStatus::Refused : UsbStatus::NoDevice, 0 };
	if (m_hung)
		return { UsbStatus::Ignored, 0 };
	// The host buffer is cut to the requested length so nothing is written past what was asked.
	if (req.kind == TransferKind::BulkIn || req.kind == TransferKind::InterruptIn)
		in = in.first(std::min<size_t>(in.size(), req.length));

	// A transfer asked again after a NAK is the same transfer: it counts
	// against the fault rules only the first time.
	if (const auto rule = req.retry ? std::nullopt : MatchFault(PointOf(req.kind))) {
		const TransferResult r = ApplyFault(*rule, req, in);
		if (r.status != UsbStatus::Nak) {
			if (r.status == UsbStatus::Ok && req.kind == TransferKind::BulkIn)
				++m_counters.bulkIns;
			return r;
		}
	}

	switch (req.kind) {
	case TransferKind::Open:
		return DoOpen();
	case TransferKind::Control:
		return DoControl(req);
	case TransferKind::BulkOut:
		return DoBulkOut(req.data);
	case TransferKind::BulkIn: {
		// The short limit is dropped only after a bulk-in completes Ok, so NAKs and retries keep
		// it for the faulted transfer.
		const TransferResult r = DoBulkIn(in, m_shortLimit ? std::min(req.length, *m_shortLimit) : req.length);
		if (r.status == UsbStatus::Ok) {
			++m_counters.bulkIns;
			m_shortLimit.reset();
		}
		return r;
	}
	case TransferKind::InterruptIn:
		return DoInterruptIn(in);
	case TransferKind::ClearHalt:
		return DoClearHalt(req.endpoint);
	case TransferKind::Close:
		break;
	}
	return { UsbStatus::Stall, 0 };
}

TransferResult Firmware::DoOpen()
{
	++m_counters.opens;
	return { UsbStatus::Ok, 0 };
}

TransferResult Firmware::DoControl(const TransferRequest &req)
{
	++m_counters.controls;
	if (m_haltControl)
		m_haltControl = false; // a control endpoint's stall ends with the next setup packet
	const bool isCommand = req.bmRequestType == kCommandRequestType && req.bRequest == kCommandRequest;
	// Anything but the command request, or data under kCommandBlockSize bytes, stalls; longer data
	// keeps only its first kCommandBlockSize bytes in m_cdb.
	if (!isCommand || req.data.size() < kCommandBlockSize) {
		++m_counters.stalls;
		return { UsbStatus::Stall, 0 };
	}
	++m_counters.commands;
	std::memcpy(m_cdb, req.data.data(), kCommandBlockSize);
	// A handler returning false refuses the command with a stall; with no handler every command is
	// taken.
	if (m_handler && !m_handler->OnCommand(*this, std::span<const uint8_t>(m_cdb, kCommandBlockSize))) {
		++m_counters.stalls;
		return { UsbStatus::Stall, 0 };
	}
	return { UsbStatus::Ok, uint32_t(req.data.size()) };
}

TransferResult Firmware::DoBulkOut(std::span<const uint8_t> data)
{
	if (m_haltBulkOut) {
		++m_counters.stalls;
		return { UsbStatus::Stall, 0 };
	}
	++m_counters.bulkOuts;
	m_counters.bulkOutBytes += data.size();
	// With no expected count each packet goes to the handler as it arrives.
	if (m_expectOut == 0) {
		if (m_handler)
			m_handler->OnBulkOut(*this, data);
		return { UsbStatus::Ok, uint32_t(data.size()) };
	}
	// Gather until the expected count; bytes beyond it belong to nobody
	// and are taken (the host sent them) but dropped.
	const size_t want = m_expectOut - m_outData.size();
	// Example: expecting 100, packets of 64 and 64 take 64 then 36; the second hands on the
	// 100-byte block and still reports 64 taken.
	const size_t take = std::min(want, data.size());
	m_outData.insert(m_outData.end(), data.begin(), data.begin() + take);
	if (m_outData.size() == m_expectOut) {
		m_expectOut = 0;
		std::vector<uint8_t> done;
		// Swapped out before the callback so the handler can call ExpectBulkOut for the next block
		// without losing this one.
		done.swap(m_outData);
		if (m_handler)
			m_handler->OnBulkOut(*this, done);
		if (m_outData.empty()) {
			done.clear();
			m_outData.swap(done); // keep the capacity for the next block
		}
	}
	return { UsbStatus::Ok, uint32_t(data.size()) };
}

TransferResult Firmware::DoBulkIn(std::span<uint8_t> in, uint32_t limit)
{
	if (m_haltBulkIn) {
		++m_counters.stalls;
		return { UsbStatus::Stall, 0 };
	}
	if (m_bulkIn.empty()) {
		// An empty queue NAKs so the host retries, unless an Endless fault fills the read with
		// kEndlessByte.
		if (m_endless) {
			const size_t n = std::min<size_t>(in.size(), limit);
			std::memset(in.data(), kEndlessByte, n);
			m_counters.bulkInBytes += n;
			return { UsbStatus::Ok, uint32_t(n) };
		}
		return { UsbStatus::Nak, 0 };
	}
	Unit &unit = m_bulkIn.front();
	const uint64_t left = unit.length - unit.offset;
	const size_t room = std::min<size_t>(in.size(), limit);
	// A zero-length unit gives n 0 and is popped below, answering one empty transfer.
	const size_t n = size_t(std::min<uint64_t>(left, room));
	if (n > 0) {
		// A producer writes the bytes from the unit's current offset straight into the host
		// buffer.
		if (unit.producer)
			unit.producer->Produce(unit.offset, in.first(n));
		else
			std::memcpy(in.data(), unit.bytes.data() + unit.offset, n);
	}
	unit.offset += n;
	m_counters.bulkInBytes += n;
	// The unit ends this transfer when it is used up, or when the host's
	// limit cut it short on purpose (a Short fault: the rest is lost).
	if (unit.offset == unit.length || limit < in.size())
		PopUnit();
	return { UsbStatus::Ok, uint32_t(n) };
}

void Firmware::PopUnit()
{
	Unit &unit = m_bulkIn.front();
	// Up to eight emptied buffers are kept for QueueBulkIn; producer units have none to keep.
	if (unit.bytes.capacity() > 0 && m_spareBuffers.size() < 8) {
		unit.bytes.clear();
		m_spareBuffers.push_back(std::move(unit.bytes));
	}
	m_bulkIn.pop_front();
	// The drained callback fires only here, when a transfer takes the last unit, never from
	// ClearBulkIn.
	if (m_bulkIn.empty() && m_handler)
		m_handler->OnBulkInDrained(*this);
}

TransferResult Firmware::DoInterruptIn(std::span<uint8_t> in)
{
	if (m_haltInterrupt) {
		++m_counters.stalls;
		return { UsbStatus::Stall, 0 };
	}
	if (m_interrupts.empty())
		return { UsbStatus::Nak, 0 };
	++m_counters.interruptIns;
	const auto &report = m_interrupts.front();
	// A report longer than the host buffer is cut, and its rest is lost as the report is popped.
	const size_t n = std::min(in.size(), report.size());
	std::memcpy(in.data(), report.data(), n);
	m_interrupts.pop_front();
	return { UsbStatus::Ok, uint32_t(n) };
}

TransferResult Firmware::DoClearHalt(uint8_t endpoint)
{
	++m_counters.clearHalts;
	size_t dropped = 0;
	// Clearing a halt also drops what was pending on that pipe; only the bulk endpoints tell the
	// handler, passing the bulk-in units dropped (0 for bulk-out), and an unknown endpoint stalls.
	switch (endpoint) {
	case kEpBulkIn:
		m_haltBulkIn = false;
		m_shortLimit.reset();
		dropped = ClearBulkIn();
		break;
	case kEpBulkOut:
		m_haltBulkOut = false;
		m_expectOut = 0;
		m_outData.clear();
		break;
	case kEpInterruptIn:
		m_haltInterrupt = false;
		m_interrupts.clear();
		return { UsbStatus::Ok, 0 };
	case kEpControl:
		m_haltControl = false;
		return { UsbStatus::Ok, 0 };
	default:
		return { UsbStatus::Stall, 0 };
	}
	if (m_handler)
		m_handler->OnPipeReset(*this, endpoint, dropped);
	return { UsbStatus::Ok, 0 };
}

// ---------------------------------------------------------------- engine side

void Firmware::QueueBulkIn(std::span<const uint8_t> bytes)
{
	Unit unit;
	if (!m_spareBuffers.empty()) {
		unit.bytes = std::move(m_spareBuffers.back());
		m_spareBuffers.pop_back();
	}
	// Reusing a spare buffer's capacity avoids a new allocation for each unit.
	unit.bytes.assign(bytes.begin(), bytes.end());
	unit.length = bytes.size();
	m_bulkIn.push_back(std::move(unit));
}

void Firmware::QueueBulkIn(uint64_t length, BulkInProducer *producer)
{
	Unit unit;
	// DoBulkIn calls the producer later, so it must stay valid until its unit is read out or
	// cleared.
	unit.producer = producer;
	unit.length = length;
	m_bulkIn.push_back(std::move(unit));
}

size_t Firmware::ClearBulkIn()
{
	const size_t units = m_bulkIn.size();
	// Units are dropped without recycling buffers or a drained callback; the count returned is
	// units, not bytes.
	m_bulkIn.clear();
	return units;
}

uint64_t Firmware::BulkInBytesQueued() const
{
	uint64_t total = 0;
	for (size_t i = 0; i < m_bulkIn.size(); ++i)
		total += m_bulkIn[i].length - m_bulkIn[i].offset;
	return total;
}

void Firmware::ExpectBulkOut(uint32_t bytes)
{
	m_expectOut = bytes;
	// A partly gathered block is discarded; 0 returns bulk-out to passing each packet straight on.
	m_outData.clear();
}

void Firmware::QueueInterrupt(std::span<const uint8_t> report)
{
	m_interrupts.emplace_back(report.begin(), report.end());
}

void Firmware::Halt(uint8_t endpoint)
{
	++m_counters.stalls;
	// Any endpoint but the three data endpoints halts the control endpoint.
	switch (endpoint) {
	case kEpBulkIn:
		m_haltBulkIn = true;
		break;
	case kEpBulkOut:
		m_haltBulkOut = true;
		break;
	case kEpInterruptIn:
		m_haltInterrupt = true;
		break;
	default:
		m_haltControl = true;
		break;
	}
}

void Firmware::Stall(uint8_t endpoint)
{
	Halt(endpoint);
}

bool Firmware::IsHalted(uint8_t endpoint) const
{
	switch (endpoint) {
	case kEpBulkIn:
		return m_haltBulkIn;
	case kEpBulkOut:
		return m_haltBulkOut;
	case kEpInterruptIn:
		return m_haltInterrupt;
	default:
		return m_haltControl;
	}
}

void Firmware::Unplug()
{
	// Queued data, the short limit and a pending bulk-out are dropped; halts and the hang and
	// endless flags stay until Replug, and fault rules stay through it.
	m_plugged = false;
	m_shortLimit.reset();
	m_bulkIn.clear();
	m_interrupts.clear();
	m_expectOut = 0;
	m_outData.clear();
}

void Firmware::Replug()
{
	// Flags, halts, queues and the command block are cleared and the handler hears of power-on;
	// fault rules are kept.
	m_plugged = true;
	m_hung = false;
	m_endless = false;
	m_haltBulkIn = m_haltBulkOut = m_haltInterrupt = m_haltControl = false;
	m_bulkIn.clear();
	m_interrupts.clear();
	std::memset(m_cdb, 0, sizeof(m_cdb));
	if (m_handler)
		m_handler->OnPowerOn(*this);
}

void Firmware::AdvanceClock(uint64_t ms)
{
	// The handler gets the accumulated time, not the step.
	m_nowMs += ms;
	if (m_handler)
		m_handler->OnClock(*this, m_nowMs);
}

} // namespace m71k::emu
