/*
 * Runs the scanner's command set over a bulk pipe. OnCommand logs each command block, checks the
 * injected fault rules and the hold gate, and either waits for a data-out phase (OnBulkOut then
 * ExecuteWithData) or dispatches at once through Execute. Every answer ends in Finish, which
 * queues the three-byte status. Reply and ReplyNoData first apply any fault picked for this
 * command, and Check stores the sense that the next sense request returns. The rest keeps the
 * NVRAM record, the calendar, the power timers and the read and send handlers for each data type.
 */
#include "emulator/firmware/commands/scanner_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/platform/byte_order.h"
#include "emulator/firmware/commands/engine_internal.h"

namespace m71k::emu {

using bytes::LoadBe16;
using bytes::LoadBe32;
using bytes::StoreBe16;
using bytes::StoreBe32;

namespace {

// Opcodes and data types as this scanner's firmware knows them.
constexpr uint8_t kRead = 0xA8, kSend = 0xAA, kInquiry = 0xE2, kSense = 0xE3, kWindow = 0xE4, kReserve = 0xE6,
		  kRelease = 0xE7, kMedia = 0xE8, kReset = 0xFF;
// Finish copies the sense into the command log only for kCheckCondition.
constexpr uint8_t kGood = 0, kCheckCondition = 2;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar,
// and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
	// January and February count as months of the year before, so the leap day ends the shifted
	// year. For example, March 1 gives doy 0, and February 1 gives (153*11+2)/5 = 337.
	y -= m <= 2;
	// The division floors for negative years. Each 400-year era has 146097 days.
	const int64_t era = (y >= 0 ? y : y - 399) / 400;
	const unsigned yoe = unsigned(y - era * 400);
	const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
	const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	return era * 146097 + int64_t(doe) - 719468;
}

// This is the inverse of DaysFromCivil. SetDate converts both ways to reject dates that do not
// exist.
void CivilFromDays(int64_t z, int64_t &y, unsigned &m, unsigned &d)
{
	z += 719468;
	const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
	const unsigned doe = unsigned(z - era * 146097);
	const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	// mp counts months from March (0) to February (11), and the next lines map that back to 1..12.
	const unsigned mp = (5 * doy + 2) / 153;
	d = doy - (153 * mp + 2) / 5 + 1;
	m = mp < 10 ? mp + 3 : mp - 9;
	// January and February belong to the next year again, which undoes the shift in DaysFromCivil.
	y = int64_t(yoe) + era * 400 + (m <= 2);
}

// Whether a serial number is of the units made with an ERP time-out: it
// sorts after "0BE".
bool ErpSerial(const std::string &serial)
{
	// Only the first three characters are compared. "0BF12" and "1A" count as ERP; "0BE99" and
	// "0AZ" do not.
	return serial.compare(0, 3, "0BE") > 0;
}

// Conditions the firmware reports.
const EngineSense kInvalidOpcode = MakeSense(5, 0x20, 0x00);
const EngineSense kInvalidField = MakeSense(5, 0x24, 0x00);
const EngineSense kInvalidInParameterList = MakeSense(5, 0x26, 0x00);
const EngineSense kParameterListLength = MakeSense(5, 0x1A, 0x00);
const EngineSense kCoverOpen = MakeSense(2, 0x80, 0x02);
const EngineSense kLocked = MakeSense(2, 0x15, 0x04);

// This lists the commands with a data-in phase. Refusals and failed sense requests queue an empty
// data-in for them, so the host's read completes before the status.
bool HasDataIn(const uint8_t *cdb)
{
	switch (cdb[0]) {
	case kRead:
	case kInquiry:
	case kSense:
	case kMedia:
		return true;
	default:
		return false;
	}
}

// Length of the data-out phase the command announces (0: none).
uint32_t DataOutLength(std::span<const uint8_t> cdb)
{
	// A window's length is a single byte, so its data-out is at most 255 bytes.
	switch (cdb[0]) {
	case kSend:
		return LoadBe32(cdb, 6);
	case kWindow:
		return cdb[10];
	default:
		return 0;
	}
}

} // namespace

// m_sides holds three entries (front, back and the interleaved stream), and the two producers of
// each kind are used in turn.
ScannerEngine::ScannerEngine(std::string serial)
    : m_serial(std::move(serial)), m_sides(new Side[3]), m_producers(new ImageProducer[2]),
      m_background(new BackgroundProducer), m_bufferProducers(new BufferProducer[2]),
      m_renderer(std::make_unique<PageRenderer>())
{
	// Identity kept in NVRAM besides the counters.
	const uint8_t born[] = { 0, 6, 0, 15, 0x07, 0xEA }; // June 15, 2026
	// These fixed identity bytes go into m_nvramExtra, which NvramRecord returns unless a sent
	// NVRAM record replaces it.
	std::memcpy(&m_nvramExtra[28], born, sizeof(born));
	std::memcpy(&m_nvramExtra[40], "\x03\xE8\x03\xE8", 4); // magnifications 1000
	// The NVRAM serial is the instance's; its range decides ERP.
	SetErpAbility(ErpSerial(m_serial));
	std::memcpy(&m_nvramExtra[86], "M71K-EMU        ", 16);
	std::memcpy(&m_nvramExtra[102], "Kovan M71k      ", 16);
	m_counters.powerSaving = 15;
	// Sixty-eight zero bytes match what a 0x0098 send stores. A zero at index 10 keeps blank sides
	// in SetUpSides.
	m_ip.assign(68, 0);
	// The calendar starts where the scanner's life did.
	m_dateBase = DaysFromCivil(2026, 6, 15);
}

// This writes a 24-byte serial at offset 46 whose range agrees with `on`. "1" sorts after "0BE"
// and a "0BE" prefix compares equal, so "0AB" with on=true becomes "10AB". Longer serials are cut
// to 24 bytes and shorter ones are padded with NUL.
void ScannerEngine::SetErpAbility(bool on)
{
	std::string serial = m_serial;
	if (ErpSerial(serial) != on)
		serial = (on ? "1" : "0BE") + serial;
	serial.resize(24, '\0');
	std::memcpy(&m_nvramExtra[46], serial.data(), 24);
}

// An impossible day such as February 30 converts to a day in March, so the round trip no longer
// matches and the date is refused.
bool ScannerEngine::SetDate(Firmware &fw, uint16_t year, uint8_t month, uint8_t day)
{
	const int64_t days = DaysFromCivil(year, month, day);
	int64_t y = 0;
	unsigned m = 0, d = 0;
	CivilFromDays(days, y, m, d);
	if (month < 1 || month > 12 || y != year || m != month || d != day)
		return false;
	// Now() counts milliseconds here. The base is kept as an offset, so Today adds the whole days
	// that have passed since.
	m_dateBase = days - int64_t(fw.Now() / 86400000);
	return true;
}

std::string ScannerEngine::Today(const Firmware &fw) const
{
	int64_t y = 0;
	unsigned m = 0, d = 0;
	CivilFromDays(m_dateBase + int64_t(fw.Now() / 86400000), y, m, d);
	char text[32];
	std::snprintf(text, sizeof(text), "%04u-%02u-%02u", unsigned(y), m, d);
	return text;
}

// The NVRAM's first-scan date (month, day, year at 34, 36, 38) is written
// when the first sheet is fed, and kept from then on.
void ScannerEngine::RecordFirstScan(Firmware &fw)
{
	// The month, day and year fields sit at 34, 36 and 38. Any nonzero byte means a date is
	// already recorded.
	const std::span<uint8_t> date = std::span(m_nvramExtra).subspan(34, 6);
	if (std::any_of(date.begin(), date.end(), [](uint8_t b) { return b != 0; }))
		return;
	int64_t year = 0;
	unsigned month = 0, day = 0;
	CivilFromDays(m_dateBase + int64_t(fw.Now() / 86400000), year, month, day);
	// Each field is stored big-endian in 16 bits.
	StoreBe16(date, 0, month);
	StoreBe16(date, 2, day);
	StoreBe16(date, 4, uint32_t(year));
}

ScannerEngine::~ScannerEngine() = default;

// ---------------------------------------------------------------- replies

void ScannerEngine::Finish(Firmware &fw, uint8_t status)
{
	// The status phase is a three-byte block with the status in its last byte, queued after any
	// data.
	const uint8_t st[3] = { 0, 0, status };
	fw.QueueBulkIn(st);
	if (!m_log.empty()) {
		CommandLogEntry &e = m_log.back();
		e.status = status;
		if (status == kCheckCondition) {
			e.senseKey = m_sense.key;
			e.asc = m_sense.asc;
			e.ascq = m_sense.ascq;
		}
	}
}

// The stored sense stays valid until a sense request reads it. withEmptyData gives commands that
// have a data-in phase a zero-length transfer first.
void ScannerEngine::Check(Firmware &fw, const EngineSense &sense, bool withEmptyData)
{
	m_sense = sense;
	m_senseValid = true;
	if (withEmptyData)
		fw.QueueBulkIn(std::span<const uint8_t>());
	Finish(fw, kCheckCondition);
}

// Applies a fault that answers after the command ran, then sends the
// status. Returns the status to send.
static uint8_t ApplyAfterFault(EngineFault *f, EngineSense &sense, bool &senseValid, bool &failNextSense,
			       uint8_t status)
{
	// A null rule leaves the status unchanged.
	if (!f)
		return status;
	// FailSense also makes the next sense request fail. ShortData, Hold and Sense take effect in
	// Reply, OnCommand and SenseReply, so they leave the status as it is here.
	switch (f->action) {
	case EngineFault::Action::CheckCondition:
	case EngineFault::Action::FailSense:
		sense = MakeSense(f->senseKey, f->asc, f->ascq);
		senseValid = true;
		failNextSense = f->action == EngineFault::Action::FailSense;
		return kCheckCondition;
	case EngineFault::Action::Status:
		return f->status;
	case EngineFault::Action::ShortData:
	case EngineFault::Action::Hold:
	case EngineFault::Action::Sense:
		return status;
	}
	return status;
}

void ScannerEngine::Reply(Firmware &fw, std::span<const uint8_t> data, uint8_t status)
{
	// ShortData trims the data to the rule's byte count before it is queued.
	if (m_afterFault && m_afterFault->action == EngineFault::Action::ShortData)
		data = data.first(std::min<size_t>(data.size(), m_afterFault->shortBytes));
	fw.QueueBulkIn(data);
	if (!m_log.empty())
		m_log.back().dataIn = uint32_t(data.size());
	// The rule applies once and is cleared, so the next command starts without it.
	status = ApplyAfterFault(m_afterFault, m_sense, m_senseValid, m_failNextSense, status);
	m_afterFault = nullptr;
	Finish(fw, status);
}

void ScannerEngine::ReplyNoData(Firmware &fw, uint8_t status)
{
	status = ApplyAfterFault(m_afterFault, m_sense, m_senseValid, m_failNextSense, status);
	m_afterFault = nullptr;
	Finish(fw, status);
}

// ---------------------------------------------------------------- dispatch

EngineFault *ScannerEngine::MatchFault(std::span<const uint8_t> cdb)
{
	// The first rule that matches wins, and later rules never count this command. A negative
	// opcode or data type matches anything. The data type is read from bytes 3-4 of a READ or SEND
	// only.
	for (EngineFault &f : m_faults) {
		if (f.opcode >= 0 && f.opcode != cdb[0])
			continue;
		if (f.dataType >= 0 && !((cdb[0] == kRead || cdb[0] == kSend) && LoadBe16(cdb, 3) == f.dataType))
			continue;
		// seen counts every matching command, even after the rule's window. With nth=2 and count=1
		// it fires only on the second match, and count 0 keeps firing from nth on.
		++f.seen;
		if (f.seen < f.nth)
			continue;
		if (f.count != 0 && f.seen >= f.nth + f.count)
			continue;
		return &f;
	}
	return nullptr;
}

bool ScannerEngine::OnCommand(Firmware &fw, std::span<const uint8_t> cdb)
{
	// Any command wakes a sleeping scanner and restarts the lamp's warm-up.
	Touch(fw);
	// A host that sends a command while another waits for its answer has
	// lost track of the one in flight.
	m_gate.during += m_gate.holding;
	// The caller's block must be at least as long as m_cdb.
	std::copy_n(cdb.begin(), m_cdb.size(), m_cdb.begin());
	// The log keeps the most recent commands: when full, the older half
	// goes (moved, so a long scan neither grows memory nor allocates).
	if (m_log.size() >= kCommandLogLimit)
		m_log.erase(m_log.begin(), m_log.begin() + long(kCommandLogLimit / 2));
	// The log reserves its full capacity once, so emplace_back never reallocates afterwards.
	if (m_log.capacity() < kCommandLogLimit)
		m_log.reserve(kCommandLogLimit);
	// The entry exists before execution, so Finish and Reply can fill in its status, data size and
	// sense.
	CommandLogEntry &entry = m_log.emplace_back();
	entry.cdb = m_cdb;
	// These reset the per-command state, so nothing from the previous command's data phase or
	// fault carries over.
	m_dir = Dir::None;
	m_afterFault = nullptr;
	fw.ExpectBulkOut(0);

	// A command refused by the unit attention does not count for the
	// fault rules: the host sends it again.
	EngineFault *fault = nullptr;
	// Only inquiry and sense requests get past a pending unit attention. The first other command
	// takes a sense key 6, 0x29 answer through the fault path, and MatchFault is skipped, so no
	// rule's count moves.
	if (m_unitAttention && m_cdb[0] != kInquiry && m_cdb[0] != kSense) {
		m_unitAttention = false;
		m_unitAttentionAnswer = EngineFault {};
		m_unitAttentionAnswer.senseKey = 6;
		m_unitAttentionAnswer.asc = 0x29;
		fault = &m_unitAttentionAnswer;
	} else {
		fault = MatchFault(cdb);
	}
	// A Hold never changes the answer. It uses up a release banked earlier, or else holds the
	// command until Release.
	if (fault && fault->action == EngineFault::Action::Hold) {
		++m_gate.entered;
		if (m_releasesLeft > 0) {
			--m_releasesLeft;
			++m_gate.released;
		} else {
			m_gate.holding = true;
		}
		fault = nullptr;
	}
	const uint32_t outLength = DataOutLength(m_cdb);
	// ShortData is excluded because it can only trim data that a command has produced.
	if (fault && fault->beforeExecution && fault->action != EngineFault::Action::ShortData) {
		// Refused: data the host still sends are taken and dropped.
		m_refusedByFault = fault;
		// The data-out is still accepted, and OnBulkOut sends the refusal once it arrives.
		if (outLength) {
			m_dir = Dir::Out;
			m_outExpected = outLength;
			fw.ExpectBulkOut(outLength);
			return true;
		}
		AnswerRefused(fw);
		return true;
	}
	m_refusedByFault = nullptr;
	m_afterFault = fault;
	// Commands with data-out run from OnBulkOut once their data are in.
	if (outLength) {
		m_dir = Dir::Out;
		m_outExpected = outLength;
		fw.ExpectBulkOut(outLength);
		return true;
	}
	// A held command is run later by Release or OpenGate.
	if (!m_gate.holding)
		Execute(fw, m_cdb);
	return true;
}

void ScannerEngine::AddFault(const EngineFault &fault)
{
	// A new Hold discards banked releases, so an earlier Release does not let it through.
	if (fault.action == EngineFault::Action::Hold)
		m_releasesLeft = 0;
	m_faults.push_back(fault);
}

// With nothing held, the release is banked for the next Hold. Otherwise the held command resumes
// in the phase it was waiting in.
void ScannerEngine::Release(Firmware &fw)
{
	if (!m_gate.holding) {
		++m_releasesLeft;
		return;
	}
	m_gate.holding = false;
	++m_gate.released;
	if (m_dir == Dir::Out)
		return; // its data are still to come; they run it as usual
	if (m_heldOut) {
		// The data are moved out before the optional is reset, and then they run.
		const std::vector<uint8_t> data = std::move(*m_heldOut);
		m_heldOut.reset();
		ExecuteWithData(fw, data);
		return;
	}
	Execute(fw, m_cdb);
}

void ScannerEngine::OpenGate(Firmware &fw)
{
	// This removes every Hold rule and lets through a command that is held now.
	std::erase_if(m_faults, [](const EngineFault &f) { return f.action == EngineFault::Action::Hold; });
	m_releasesLeft = 0;
	if (m_gate.holding)
		Release(fw);
}

// This is called only while m_refusedByFault is set. A Status rule answers with its bare status;
// every other action answers with a check condition carrying the rule's sense.
void ScannerEngine::AnswerRefused(Firmware &fw)
{
	EngineFault *f = m_refusedByFault;
	m_refusedByFault = nullptr;
	const bool dataIn = HasDataIn(m_cdb.data());
	if (f->action == EngineFault::Action::Status) {
		if (dataIn)
			fw.QueueBulkIn(std::span<const uint8_t>());
		Finish(fw, f->status);
		return;
	}
	m_failNextSense = f->action == EngineFault::Action::FailSense;
	Check(fw, MakeSense(f->senseKey, f->asc, f->ascq), dataIn);
}

// The log keeps at most the first 256 bytes of the data.
void ScannerEngine::OnBulkOut(Firmware &fw, std::span<const uint8_t> data)
{
	if (m_dir != Dir::Out)
		return; // bytes without a command that asked for them
	m_dir = Dir::None;
	if (!m_log.empty())
		m_log.back().dataOut.assign(data.begin(), data.begin() + long(std::min<size_t>(data.size(), 256)));
	if (m_refusedByFault) {
		AnswerRefused(fw);
		return;
	}
	if (m_gate.holding) {
		// The data are copied because the held command runs later, in Release.
		m_heldOut.emplace(data.begin(), data.end());
		return;
	}
	ExecuteWithData(fw, data);
}

// DataOutLength gives data-out only to window and send commands, so every other opcode here is a
// send.
void ScannerEngine::ExecuteWithData(Firmware &fw, std::span<const uint8_t> data)
{
	if (m_cdb[0] == kWindow) {
		SetWindow(fw, data);
		return;
	}
	ExecuteSend(fw, LoadBe16(m_cdb, 3), data);
}

void ScannerEngine::OnBulkInDrained(Firmware &)
{
}

// The held command and its saved data are dropped. The log marks the command as abandoned if it
// was waiting for data, had queued units dropped, or was held.
void ScannerEngine::OnPipeReset(Firmware &fw, uint8_t, size_t unitsDropped)
{
	// Whatever the command still had to send went with the queue; one that
	// waited for its data-out phase will not get it.
	const bool inProgress = m_dir == Dir::Out || unitsDropped > 0 || m_gate.holding;
	m_gate.holding = false; // the held command is abandoned with the rest
	m_heldOut.reset();
	if (inProgress && !m_log.empty())
		m_log.back().abandoned = true;
	m_dir = Dir::None;
	m_afterFault = nullptr;
	m_refusedByFault = nullptr;
	fw.ExpectBulkOut(0);
}

void ScannerEngine::Execute(Firmware &fw, std::span<const uint8_t> cdb)
{
	switch (cdb[0]) {
	case kRead:
		// The data type is the 16-bit value at byte 3, and the length is the 32-bit value at byte
		// 6.
		ExecuteRead(fw, LoadBe16(cdb, 3), LoadBe32(cdb, 6));
		return;
	case kInquiry:
		Inquiry(fw, cdb[10]);
		return;
	case kSense:
		// A sense request reports a pending unit attention as its sense
		// data, and that clears it.
		if (m_unitAttention) {
			m_unitAttention = false;
			m_sense = MakeSense(6, 0x29, 0);
			m_senseValid = true;
		}
		SenseReply(fw, cdb[11] == 1, cdb[10]);
		return;
	case kMedia:
		// Page code 3 returns the double-feed button's state in a 0x24-byte block, cut to the
		// allocation length at byte 10.
		if (cdb[9] == 0x03) {
			uint8_t reply[0x24] = {};
			reply[3] = 0x24;
			reply[4] = m_dfdButton;
			Reply(fw, std::span<const uint8_t>(reply, std::min<size_t>(sizeof(reply), cdb[10])), kGood);
			return;
		}
		MediaCheck(fw, cdb[10]);
		return;
	// Byte 11 selects the action: 2 reserves the job, 0 feeds a sheet and starts the scan, and
	// other values are only acknowledged.
	case kReserve:
		if (cdb[11] == 2) {
			m_jobReserved = true;
			ReplyNoData(fw, kGood);
		} else if (cdb[11] == 0) {
			StartScan(fw);
		} else {
			ReplyNoData(fw, kGood);
		}
		return;
	case kRelease:
		// Code 0 ejects the sheet with the usual counting and double-feed check. Code 1 drops it
		// without counting.
		if (cdb[11] == 0) {
			EjectSheet(fw, false);
			return;
		}
		if (cdb[11] == 1)
			m_sheet.reset(), m_scanning = false;
		if (cdb[11] == 2)
			EndJob();
		ReplyNoData(fw, kGood);
		return;
	// The sheet in the path goes back to the front of the feeder, so the next scan feeds it again.
	// The unit attention is set after the reply, so the reset itself completes normally.
	case kReset:
		// Ends the job and drops the reservations; settings and
		// counters stay.
		if (m_sheet)
			m_feeder.push_front(*m_sheet);
		m_sheet.reset();
		m_scanning = false;
		EndJob();
		m_calibrationLeft = 0;
		ReplyNoData(fw, kGood);
		m_unitAttention = true;
		return;
	default:
		Check(fw, kInvalidOpcode, false);
		return;
	}
}

// ---------------------------------------------------------------- reads

void ScannerEngine::ExecuteRead(Firmware &fw, uint16_t type, uint32_t length)
{
	// Every block is cut to the allocation length the READ asked for.
	auto reply = [&](std::vector<uint8_t> block) {
		if (block.size() > length)
			block.resize(length);
		Reply(fw, block, kGood);
	};
	switch (type) {
	case 0x0000:
		ExecuteImageRead(fw, length);
		return;
	// The producer generates `length` bytes of level 0xE0 as the host reads them.
	case 0x009B: { // background raster: the white of the empty paper path
		m_background->level = 0xE0;
		fw.QueueBulkIn(length, m_background.get());
		if (!m_log.empty())
			m_log.back().dataIn = length;
		ReplyNoData(fw, kGood);
		return;
	}
	case 0x0069: { // NVRAM
		// The 5-byte header's length field at byte 3 counts the header too.
		std::vector<uint8_t> r(5 + kNvramSize, 0);
		r[2] = 2;
		StoreBe16(r, 3, uint32_t(r.size()));
		const auto rec = NvramRecord();
		std::memcpy(&r[5], rec.data(), rec.size());
		reply(std::move(r));
		return;
	}
	case 0x00A0: { // lamp
		std::vector<uint8_t> r(5, 0);
		r[3] = 5;
		// The lamp reports 1 once it is ready and 2 while it is still warming.
		r[4] = fw.Now() >= m_lampReadyAt ? 1 : 2;
		reply(std::move(r));
		return;
	}
	case 0x0060: { // calibration format
		std::vector<uint8_t> r(36, 0);
		r[3] = 36;
		StoreBe16(r, 4, 600);	      // optical resolution
		r[6] = 3;		      // channels
		r[7] = 16;		      // bits per sample
		StoreBe16(r, 4 + 9, 5100);    // pixels per line
		StoreBe16(r, 4 + 11, 0x0FFF); // white target
		StoreBe16(r, 4 + 13, 0x0010); // dark target
		reply(std::move(r));
		return;
	}
	// For example, 300 steps give the bytes 0, 1, 2, 12.
	case 0x006F: { // calibration steps, one nibble per byte from byte 4
		std::vector<uint8_t> r(8, 0);
		r[3] = 8;
		const uint32_t n = m_calibrationSteps;
		r[4] = uint8_t(n / 4096);
		r[5] = uint8_t(n / 256 % 16);
		r[6] = uint8_t(n / 16 % 16);
		r[7] = uint8_t(n % 16);
		reply(std::move(r));
		return;
	}
	case 0x006D: { // calibration progress: steps left
		// Each progress read counts one step down. A 0x0060 send restarts the count and a reset
		// zeroes it.
		if (m_calibrationLeft > 0)
			m_calibrationLeft--;
		std::vector<uint8_t> r(8, 0);
		r[3] = 8;
		r[4] = uint8_t(std::min<uint32_t>(m_calibrationLeft, 255));
		reply(std::move(r));
		return;
	}
	case 0x00B2: { // duplex transfer mode
		std::vector<uint8_t> r(7, 0);
		r[3] = 7;
		r[4] = m_duplexMode;
		StoreBe16(r, 5, m_groupLines);
		reply(std::move(r));
		return;
	}
	case 0x00D5: { // input tray ability
		std::vector<uint8_t> r(32, 0);
		r[3] = 32;
		StoreBe16(r, 4, 1);   // adjustable
		StoreBe16(r, 6, 0);   // lowest
		StoreBe16(r, 8, 500); // highest
		StoreBe16(r, 30, m_trayHeight);
		reply(std::move(r));
		return;
	}
	case 0x00A1: { // button status
		std::vector<uint8_t> r(20, 0);
		r[3] = 20;
		std::memcpy(&r[4], m_buttonStatus.data(), 16);
		reply(std::move(r));
		return;
	}
	case 0x00E0: { // LCD string header
		std::vector<uint8_t> r(20, 0);
		StoreBe16(r, 0, 20);
		r[2] = 2;
		StoreBe32(r, 4, m_lcdLanguage);
		StoreBe16(r, 8, uint32_t(m_lcdStrings.size()));
		reply(std::move(r));
		return;
	}
	// Each stored record is 265 bytes, so an entry holds its two id bytes and 254 bytes of text
	// from offset 11, which fill the 260 bytes from offset 6.
	case 0x00E2: { // LCD string table: 7-byte header, 260-byte entries
		const uint32_t total = uint32_t(7 + 260 * m_lcdStrings.size());
		std::vector<uint8_t> r(total, 0);
		StoreBe16(r, 0, uint32_t(m_lcdStrings.size()));
		r[2] = 2;
		StoreBe32(r, 3, total);
		for (size_t k = 0; k < m_lcdStrings.size(); k++) {
			const auto &s = m_lcdStrings[k];
			uint8_t *e = &r[7 + 260 * k];
			e[0] = s[5];
			e[1] = s[6];
			const size_t textBytes = std::min<size_t>(254, s.size() - 11);
			std::memcpy(e + 6, &s[11], textBytes);
		}
		reply(std::move(r));
		return;
	}
	default:
		Check(fw, kInvalidField, true);
		return;
	}
}

// The block is cut to the allocation length given in byte 10.
void ScannerEngine::Inquiry(Firmware &fw, uint32_t length)
{
	const std::vector<uint8_t> block = Identification();
	Reply(fw, std::span<const uint8_t>(block.data(), std::min<size_t>(block.size(), length)), kGood);
}

// The words at 8, 10 and 12 point at the vendor, product and revision strings at 124, 132 and 148.
std::vector<uint8_t> ScannerEngine::Identification() const
{
	std::vector<uint8_t> b(152, 0);
	StoreBe16(b, 3, uint32_t(b.size()));
	b[5] = 6; // scanner
	StoreBe16(b, 8, 124);
	StoreBe16(b, 10, 132);
	StoreBe16(b, 12, 148);
	std::memcpy(&b[124], "KOVAN   ", 8);
	std::memcpy(&b[132], "M71k Scanner    ", 16);
	std::memcpy(&b[148], "1.00", 4);
	b[120] = 0x08; // double-feed detail in the window
	using Limits = ScannerLimits;
	StoreBe16(b, 25, Limits::kFeederWidth300);
	StoreBe16(b, 28, Limits::kFeederLength300);
	// The long-document length takes 24 bits: the high byte at 48 and the low 16 bits at 49.
	b[48] = uint8_t(Limits::kLongDocumentLength300 >> 16);
	StoreBe16(b, 49, Limits::kLongDocumentLength300 & 0xFFFF);
	StoreBe16(b, 54, 0x0001);
	StoreBe16(b, 56, 0x0000);
	StoreBe16(b, 58, Limits::kMaxResolution);
	StoreBe16(b, 60, Limits::kMaxResolution);
	for (int i = 70; i <= 75; i++)
		b[i] = Limits::kPixelBound; // of every composition
	b[76] = 2;			    // buttons
	b[88] = 0x02;			    // gray with 4 bits
	b[91] = 0x01;			    // truncation lengths
	b[96] = 0x01;			    // complete JPEG files
	// Bits 1 and 0 are both set when content-length ability is on; otherwise only bit 0 is set.
	b[97] = m_contentLengthAbility ? 0x03 : 0x01;
	if (m_powerOffAbility)
		b[89] |= 0x40;
	if (m_dfdButtonsAbility)
		b[90] |= 0x02;
	b[101] = 0x01; // image-processing block wanted
	for (int i = 103; i < 112; i++)
		b[i] = 0xE0; // white background
	return b;
}

// A Sense rule overrides everything else. A ready test reports the current state and leaves the
// stored sense alone. A plain request consumes the stored sense, which afterwards reads as all
// zero.
void ScannerEngine::SenseReply(Firmware &fw, bool readyTest, uint32_t length)
{
	EngineSense s;
	if (m_afterFault && m_afterFault->action == EngineFault::Action::Sense) {
		s = MakeSense(m_afterFault->senseKey, m_afterFault->asc, m_afterFault->ascq);
	} else if (readyTest) {
		if (auto notReady = ReadySense())
			s = *notReady;
	} else {
		if (m_failNextSense) {
			m_failNextSense = false;
			// FailSense makes this one request answer with empty data and a check condition.
			fw.QueueBulkIn(std::span<const uint8_t>());
			Finish(fw, kCheckCondition);
			return;
		}
		if (m_senseValid)
			s = m_sense;
		m_senseValid = false;
		m_sense = EngineSense {};
	}
	// During a scan the additional status bytes carry the line width in
	// bytes: after a scanner-side crop the host learns the new width here.
	if (m_scanning && s.additional == 0)
		s.additional = m_bpl;
	// 0x70 is the fixed-format current-error response code of SCSI sense data.
	uint8_t r[44] = {};
	r[3] = 44;
	r[4] = 0x70;
	r[5] = s.key;
	r[7] = s.asc;
	r[8] = s.ascq;
	StoreBe32(r, 9, s.information);
	StoreBe32(r, 19, s.ext1);
	StoreBe32(r, 23, s.ext2);
	StoreBe32(r, 27, s.ext32);
	StoreBe32(r, 33, s.additional);
	Reply(fw, std::span<const uint8_t>(r, std::min<size_t>(sizeof(r), length)), kGood);
}

std::optional<EngineSense> ScannerEngine::ReadySense() const
{
	// An open cover is reported before the lock.
	if (m_coverOpen)
		return kCoverOpen;
	if (m_locked)
		return kLocked;
	return std::nullopt;
}

void ScannerEngine::MediaCheck(Firmware &fw, uint32_t length)
{
	// Bit 0 reports paper in the feeder or the path, and the tray bits are added to it.
	uint8_t r[5] = { 0, 0, 0, 5, 0 };
	// With the cover open nothing is detected; the sense says why.
	const bool paper = !m_coverOpen && (m_sheet.has_value() || !m_feeder.empty());
	r[4] = paper ? uint8_t(0x01 | m_mediaTray) : 0x00;
	Reply(fw, std::span<const uint8_t>(r, std::min<size_t>(sizeof(r), length)), kGood);
}

// ---------------------------------------------------------------- sends

void ScannerEngine::ExecuteSend(Firmware &fw, uint16_t type, std::span<const uint8_t> d)
{
	auto ok = [&] { ReplyNoData(fw, kGood); };
	// A transfer shorter than the type needs is answered with a parameter-list-length error, and
	// nothing is stored.
	auto need = [&](size_t n) {
		if (d.size() >= n)
			return true;
		Check(fw, kParameterListLength, false);
		return false;
	};
	switch (type) {
	case 0x0098: // image processing
		if (!need(68))
			return;
		// Only the first 68 bytes are kept, and extra bytes are ignored.
		m_ip.assign(d.begin(), d.begin() + 68);
		return ok();
	case 0x0081: { // one gamma table: 8-byte header with the channel
		if (!need(8))
			return;
		const uint16_t channel = LoadBe16(d, 5);
		// The channel at byte 5 must be 0 to 2, and the length at byte 3 must equal the whole
		// transfer. The table is everything after the 8-byte header.
		if (channel > 2 || LoadBe16(d, 3) != d.size()) {
			Check(fw, kInvalidInParameterList, false);
			return;
		}
		m_gamma[channel].assign(d.begin() + 8, d.end());
		return ok();
	}
	case 0x0083:
		if (!need(22))
			return;
		m_matrix.assign(d.begin() + 4, d.begin() + 22);
		return ok();
	case 0x0085: { // NVRAM: 7-byte header, then the record
		if (!need(7 + kNvramSize))
			return;
		// The record's length field must count the 7-byte header as well.
		if (LoadBe16(d, 3) != 7 + kNvramSize) {
			Check(fw, kParameterListLength, false);
			return;
		}
		SetNvramRecord(d.subspan(7).first<kNvramSize>());
		return ok();
	}
	case 0x0099:
		if (!need(4))
			return;
		m_objectPosition = d[3];
		return ok();
	case 0x00F0: { // LCD display table
		if (!need(10))
			return;
		// The 32-bit total at byte 3 must equal the transfer length.
		const uint32_t total = LoadBe32(d, 3);
		if (total != d.size()) {
			Check(fw, kParameterListLength, false);
			return;
		}
		m_lcdDisplay.assign(d.begin(), d.end());
		return ok();
	}
	case 0x00E2: { // one LCD string record
		if (!need(265))
			return;
		// A record with a known id replaces the old one. New ids are added only up to 255 records;
		// past that they are dropped, yet still answered with good status.
		const uint16_t id = LoadBe16(d, 5);
		std::vector<uint8_t> rec(d.begin(), d.begin() + 265);
		auto it = std::find_if(m_lcdStrings.begin(), m_lcdStrings.end(),
				       [&](const auto &s) { return LoadBe16(s, 5) == id; });
		if (it != m_lcdStrings.end())
			*it = std::move(rec);
		else if (m_lcdStrings.size() < 255)
			m_lcdStrings.push_back(std::move(rec));
		return ok();
	}
	case 0x00E0: // LCD header: the language
		if (!need(8))
			return;
		m_lcdLanguage = LoadBe32(d, 4);
		return ok();
	case 0x00FF:
		// This clears the double-feed button's state and counts the reset.
		m_dfdResets++;
		m_dfdButton = 0;
		return ok();
	case 0x0096:
	case 0x0095:
		if (!need(8))
			return;
		(type == 0x0096 ? m_truncHead : m_truncTail) = LoadBe16(d, 6);
		return ok();
	case 0x008E:
		if (!need(7))
			return;
		std::copy_n(d.begin() + 4, 3, m_ultrasonic.begin());
		return ok();
	case 0x00D5:
		if (!need(6))
			return;
		m_trayHeight = LoadBe16(d, 4);
		return ok();
	case 0x0105:
	case 0x010F:
	case 0x0106: {
		if (!need(6))
			return;
		// The values are minutes. OnClock acts on the power-saving and power-off values.
		const uint16_t minutes = LoadBe16(d, 4);
		if (type == 0x0105)
			m_counters.powerSaving = minutes;
		else if (type == 0x0106)
			m_powerOff = minutes;
		else
			m_erp = minutes;
		return ok();
	}
	case 0x008B:
		if (!need(132))
			return;
		m_jpegTables.assign(d.begin() + 4, d.begin() + 132);
		return ok();
	case 0x00A4:
		if (!need(5))
			return;
		m_led = d[4];
		return ok();
	// Every attempt is counted, and then it is refused.
	case 0x0086: // firmware image: this model refuses firmware writes
		m_firmwareWrites++;
		Check(fw, kInvalidField, false);
		return;
	case 0x0060: // start calibration
		m_calibrationLeft = m_calibrationSteps;
		return ok();
	default:
		Check(fw, kInvalidField, false);
		return;
	}
}

void ScannerEngine::SetWindow(Firmware &fw, std::span<const uint8_t> w)
{
	// The length field at byte 3 must equal kWindowSize, and bytes past it are ignored.
	if (w.size() < kWindowSize || LoadBe16(w, 3) != kWindowSize) {
		Check(fw, kParameterListLength, false);
		return;
	}
	emu::WindowRefusal why;
	m_geometry = DecodeWindow(w.first(kWindowSize), &why);
	// A refused window leaves m_geometry empty, so StartScan answers 5/2C until a valid window is
	// sent.
	if (!m_geometry) {
		// A refused window leaves none: a scan started now is out of
		// sequence. The sense's information names the field.
		m_windowRefusal = why.reason;
		Check(fw, MakeSense(5, 0x26, 0x00, why.field), false);
		return;
	}
	m_windowRefusal.clear();
	// SetUpSides reads the raw bytes of the accepted window, such as the double-feed setting and
	// the JPEG quality.
	std::copy_n(w.begin(), kWindowSize, m_window.begin());
	ReplyNoData(fw, kGood);
}

// ---------------------------------------------------------------- clock, power

void ScannerEngine::Touch(Firmware &fw)
{
	m_lastActivity = fw.Now();
	if (m_asleep) {
		m_asleep = false;
		m_lampReadyAt = fw.Now() + m_lampWarmUpMs;
	}
}

void ScannerEngine::OnClock(Firmware &fw, uint64_t nowMs)
{
	// The settings are minutes, so power saving 15 puts the scanner to sleep after 900000 ms of
	// idle time.
	const uint64_t idle = nowMs - m_lastActivity;
	if (!m_asleep && m_counters.powerSaving && idle >= uint64_t(m_counters.powerSaving) * 60000)
		m_asleep = true;
	// The scanner powers off only once; OnPowerOn clears the flag.
	if (!m_poweredOff && m_powerOff && idle >= uint64_t(m_powerOff) * 60000) {
		m_poweredOff = true;
		fw.Unplug();
	}
}

// Power-on drops the job, the sheet, the stored sense, the data phase and any held command. It
// keeps the feeder, the settings and the counters, and raises a unit attention.
void ScannerEngine::OnPowerOn(Firmware &fw)
{
	m_lampReadyAt = fw.Now() + m_lampWarmUpMs;
	m_lastActivity = fw.Now();
	m_asleep = false;
	m_poweredOff = false;
	m_jobReserved = false;
	m_scanning = false;
	m_sheet.reset();
	m_senseValid = false;
	m_failNextSense = false;
	m_dir = Dir::None;
	m_gate.holding = false;
	m_heldOut.reset();
	m_unitAttention = true;
}

void ScannerEngine::PressButton(Firmware &fw, uint8_t button, bool longPress, uint8_t function)
{
	uint8_t event[16] = {};
	// The event carries 0x80, then 0x40 for a long press, then 1. The button-status read returns
	// the same button and function.
	event[0] = uint8_t(0x80 | (longPress ? 0x40 : 0) | 1);
	event[1] = button;
	event[6] = function;
	fw.QueueInterrupt(event);
	m_buttonStatus.fill(0);
	m_buttonStatus[0] = longPress ? 2 : 1;
	m_buttonStatus[1] = button;
	m_buttonStatus[6] = function;
}

void ScannerEngine::SetDuplexTransferMode(uint8_t mode, uint16_t groupLines)
{
	m_duplexMode = mode;
	// A group of 0 lines is stored as 1.
	m_groupLines = groupLines ? groupLines : 1;
}

void ScannerEngine::LoadSheets(std::span<const SheetSpec> sheets)
{
	m_feeder.insert(m_feeder.end(), sheets.begin(), sheets.end());
}

std::array<uint8_t, ScannerEngine::kNvramSize> ScannerEngine::NvramRecord() const
{
	// The counters are laid over the stored bytes, so the other fields come back as they were last
	// sent.
	std::array<uint8_t, kNvramSize> r = m_nvramExtra;
	StoreBe32(r, 0, m_counters.padScan);
	StoreBe32(r, 4, m_counters.adfSimplex);
	StoreBe32(r, 8, m_counters.adfDuplex);
	StoreBe32(r, 12, m_counters.flatbed);
	StoreBe16(r, 70, m_counters.powerSaving);
	StoreBe32(r, 73, m_counters.roller);
	StoreBe32(r, 77, m_counters.multifeed);
	StoreBe32(r, 81, m_counters.jam);
	StoreBe16(r, 122, m_powerOff);
	StoreBe16(r, 148, m_erp);
	return r;
}

void ScannerEngine::SetNvramRecord(std::span<const uint8_t, kNvramSize> rec)
{
	m_counters.padScan = LoadBe32(rec, 0);
	m_counters.adfSimplex = LoadBe32(rec, 4);
	m_counters.adfDuplex = LoadBe32(rec, 8);
	m_counters.flatbed = LoadBe32(rec, 12);
	m_counters.powerSaving = LoadBe16(rec, 70);
	m_counters.roller = LoadBe32(rec, 73);
	m_counters.multifeed = LoadBe32(rec, 77);
	m_counters.jam = LoadBe32(rec, 81);
	m_powerOff = LoadBe16(rec, 122);
	m_erp = LoadBe16(rec, 148);
	// The whole record is kept, so fields not parsed above still come back from NvramRecord.
	std::memcpy(m_nvramExtra.data(), rec.data(), kNvramSize);
}

} // namespace m71k::emu
