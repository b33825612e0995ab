// The emulated scanner's command engine: what the Velant command blocks
// mean to this scanner model, and the scanner's state.
//
// It answers every current-generation command and data type the driver
// sends: identification, sense, reservation and job state, media check,
// window and the other scan settings as received, image data generated per
// line (each line stamped with sheet, side, line number and a checksum, so
// a test can verify every byte it got), NVRAM and counters, lamp warm-up,
// calibration, buttons and LCD tables, power time-outs on the firmware's
// virtual clock. Firmware writes are refused and counted. The feeder is a
// queue of sheets whose faults (double feed, jam, misfeed, blank side) a
// test chooses. Every command is appended to a command log.
//
// The scanner acts on the settings it was sent: it takes a window only
// when its geometry holds (window_geometry.h); it senses a double feed
// only when the window turns ultrasonic detection on, and stops the sheet
// for it only when the window's action is not "none" (stop and stop-and-
// continue look the same here: continuing is the host's decision); it
// drops and reports a blank side only when the image-processing block
// sets a blank-page threshold, and otherwise delivers it as bare paper.
//
// Like any SCSI device, after power-on (which replugging is) and after a
// reset command it answers the first command other than identification
// with a unit attention (sense key 6, ASC 0x29 "power on, reset or bus
// device reset occurred"): a sense request returns it as its sense data,
// any other command is refused with a check condition without being
// executed. Either clears it; the command after that runs as usual.
//
// This engine shares no code with the driver: it decodes command blocks
// and encodes data blocks with its own code.
//
// Threads: none; every call comes from the thread that drives the Firmware
// (CommandHandler contract) or, for the state accessors, from a thread that
// holds the emulator's firmware lock (EmulatorServer::WithFirmware).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/firmware/commands/page_image.h"
#include "emulator/firmware/firmware.h"

namespace m71k::emu {

// One sheet in the feeder and what happens to it.
struct SheetSpec {
	bool duplex = true;		// both sides carry content
	uint32_t lines = 0;		// lines per side; 0: as long as the window asks
	int32_t doubleFeedAtLine = -1;	// a double feed the ultrasonic sensor meets at this front line
	bool doubleFeedAtEject = false; // a double feed it finds when the sheet is ejected
	int32_t jamAtLine = -1;		// paper jam at this front line
	bool misfeed = false;		// the pick fails (once)
	bool blankFront = false;	// bare paper (a one-sided sheet's back is too)
	bool blankBack = false;
	uint32_t contentLines = 0; // lines of each side with content, the rest bare background; 0: all
};

// A command-level fault, matched on the command block.
struct EngineFault {
	enum class Action : uint8_t {
		CheckCondition, // check condition with the given sense
		FailSense,	// check condition, and the sense request that follows fails too
		Status,		// the status byte is `status`
		ShortData,	// the data-in phase delivers at most `shortBytes`
		Hold,		// the answer waits until the control channel releases it
		Sense,		// a sense request answers (good status) with the given sense,
				// the ready test's among them
	};
	int opcode = -1;	     // -1 any
	int dataType = -1;	     // READ/SEND data type, -1 any
	uint32_t nth = 1;	     // first matching command that fires
	uint32_t count = 1;	     // how many fire from then on; 0 all
	bool beforeExecution = true; // the command is refused (not executed) rather than answered late
	Action action = Action::CheckCondition;
	uint8_t senseKey = 0;
	uint8_t asc = 0;
	uint8_t ascq = 0;
	uint8_t status = 2;
	uint32_t shortBytes = 0;
	uint32_t seen = 0; // internal

	// "<check|failsense|status|short|hold|sense> [key=N] [asc=N] [ascq=N] [status=N]
	// [bytes=N] [opcode=N] [type=N] [nth=N] [count=N] [after]"
	static std::optional<EngineFault> Parse(std::string_view text, std::string *error = nullptr);
};

struct CommandLogEntry {
	std::array<uint8_t, 12> cdb {};
	std::vector<uint8_t> dataOut; // at most the first 256 bytes sent
	uint32_t dataIn = 0;	      // bytes queued for the host
	uint8_t status = 0;
	uint8_t senseKey = 0, asc = 0, ascq = 0; // the sense a check condition left
	bool abandoned = false;			 // a pipe reset cut it off before the host had its status
};

// The sense the engine reports (its own record, scanner byte order on the wire).
struct EngineSense {
	uint8_t key = 0; // includes the incorrect-length bit 0x20 when set
	uint8_t asc = 0;
	uint8_t ascq = 0;
	uint32_t information = 0;
	uint32_t ext1 = 0, ext2 = 0, ext32 = 0;
	uint32_t additional = 0; // bytes 33-36: the line width after a scanner-side crop
};

// Counters kept in NVRAM (host order here; big-endian in the record).
struct EngineCounters {
	uint32_t padScan = 0, adfSimplex = 0, adfDuplex = 0, flatbed = 0;
	uint32_t roller = 0, multifeed = 0, jam = 0;
	uint16_t powerSaving = 0;
};

class ScannerEngine : public CommandHandler
{
public:
	static constexpr size_t kNvramSize = 167;
	static constexpr size_t kWindowSize = 96;
	// Commands the log keeps (the most recent ones).
	static constexpr size_t kCommandLogLimit = 8192;
	// Sheets the feeder takes in all: loading more is refused rather than
	// growing without bound.
	static constexpr size_t kFeederLimit = 100000;

	explicit ScannerEngine(std::string serial = "EMU0001");
	~ScannerEngine() override;

	// ---- CommandHandler ----
	bool OnCommand(Firmware &fw, std::span<const uint8_t> cdb) override;
	void OnBulkOut(Firmware &fw, std::span<const uint8_t> data) override;
	void OnBulkInDrained(Firmware &fw) override;
	void OnPipeReset(Firmware &fw, uint8_t endpoint, size_t unitsDropped) override;
	void OnClock(Firmware &fw, uint64_t nowMs) override;
	void OnPowerOn(Firmware &fw) override;
	std::optional<std::string> OnControl(Firmware &fw, std::string_view line) override;
	std::string ControlHelp() const override;

	// ---- the scenario (tests and the control channel) ----
	void LoadSheets(std::span<const SheetSpec> sheets);
	size_t SheetsInFeeder() const { return m_feeder.size(); }
	void SetCoverOpen(bool open) { m_coverOpen = open; }
	void SetLocked(bool locked) { m_locked = locked; }
	void SetLampWarmUp(uint64_t ms) { m_lampWarmUpMs = ms; }
	// Presses a front-panel button: an interrupt event and the status record.
	void PressButton(Firmware &fw, uint8_t button, bool longPress, uint8_t function = 1);
	void SetDuplexTransferMode(uint8_t mode, uint16_t groupLines = 16);
	void SetCalibrationSteps(uint32_t steps) { m_calibrationSteps = steps; }
	void SetDfdButton(uint8_t state) { m_dfdButton = state; }
	// The scanner reports that it finds the end of a page from the image
	// content (identification byte 97 bit 1).
	void SetContentLengthAbility(bool on) { m_contentLengthAbility = on; }
	// The scanner has a power-off time-out (identification byte 89 bit 6).
	void SetPowerOffAbility(bool on) { m_powerOffAbility = on; }
	// The scanner has the three double-feed decision buttons (identification
	// byte 90 bit 1): hosts offer them and ask for the decision.
	void SetDfdButtonsAbility(bool on) { m_dfdButtonsAbility = on; }
	// The scanner has an ERP time-out. Hosts tell by the NVRAM serial
	// number, which sorts after "0BE" on units made with it: without the
	// ability the unit gets a serial of the earlier range.
	void SetErpAbility(bool on);
	// Today's date on the scanner's calendar, at the current virtual time;
	// the calendar runs on with the virtual clock. The first scan writes it
	// into the NVRAM record. false (and no change) for a date that does not
	// exist.
	bool SetDate(Firmware &fw, uint16_t year, uint8_t month, uint8_t day);
	// The calendar's date now, as YYYY-MM-DD.
	std::string Today(const Firmware &fw) const;
	void AddFault(const EngineFault &fault);
	void ClearFaults() { m_faults.clear(); }

	// The gate of the hold faults: a held command has been received but
	// is not answered (its data and status wait, so the host's bulk-in
	// transfers wait with them) until Release. A release given while no
	// command is held lets the next held one through at once, so a test
	// can release a step before or after the device got to it. Adding a
	// hold fault drops releases not yet used; a pipe reset or power-on
	// abandons the held command.
	struct GateState {
		bool holding = false; // a command waits at the gate now
		uint64_t entered = 0; // commands that reached the gate so far
		uint64_t released = 0;
		uint64_t during = 0; // commands received while one was held
	};
	GateState Gate() const { return m_gate; }
	void Release(Firmware &fw);
	// Drops the hold faults and answers the held command: the gate is open.
	void OpenGate(Firmware &fw);

	// ---- state, as received or as it evolved ----
	const std::vector<CommandLogEntry> &CommandLog() const { return m_log; }
	void ClearCommandLog() { m_log.clear(); }
	const std::array<uint8_t, kWindowSize> &Window() const { return m_window; }
	bool WindowSet() const { return m_geometry.has_value(); }
	// What the scanner made of the window it took, and why it refused the
	// last one it refused (empty when it took it).
	const std::optional<WindowGeometry> &Geometry() const { return m_geometry; }
	const std::string &WindowRefusalReason() const { return m_windowRefusal; }
	bool JobReserved() const { return m_jobReserved; }
	bool UnitAttentionPending() const { return m_unitAttention; }
	bool Scanning() const { return m_scanning; }
	uint32_t SheetsScanned() const { return m_sheetNumber; }
	const EngineCounters &Counters() const { return m_counters; }
	void SetCounters(const EngineCounters &c) { m_counters = c; }
	// The NVRAM record as the scanner keeps it (big-endian fields).
	std::array<uint8_t, kNvramSize> NvramRecord() const;
	// Replaces the NVRAM record (scanner byte order), as a host's write of
	// the whole record does.
	void SetNvramRecord(std::span<const uint8_t, kNvramSize> record);
	uint32_t FirmwareWritesRefused() const { return m_firmwareWrites; }
	const std::array<std::vector<uint8_t>, 3> &GammaTables() const { return m_gamma; }
	const std::vector<uint8_t> &Matrix() const { return m_matrix; }
	const std::vector<uint8_t> &JpegTables() const { return m_jpegTables; }
	const std::vector<uint8_t> &ImageProcessing() const { return m_ip; }
	uint16_t TruncHead() const { return m_truncHead; }
	uint16_t TruncTail() const { return m_truncTail; }
	const std::array<uint8_t, 3> &UltrasonicSetting() const { return m_ultrasonic; }
	uint8_t LedNumber() const { return m_led; }
	uint16_t TrayHeight() const { return m_trayHeight; }
	uint16_t PowerSavingMinutes() const { return m_counters.powerSaving; }
	uint16_t PowerOffMinutes() const { return m_powerOff; }
	uint16_t ErpMinutes() const { return m_erp; }
	uint8_t ObjectPosition() const { return m_objectPosition; }
	uint32_t DfdResets() const { return m_dfdResets; }
	uint32_t LcdLanguage() const { return m_lcdLanguage; }
	const std::vector<uint8_t> &LcdDisplayData() const { return m_lcdDisplay; }
	bool Asleep() const { return m_asleep; }
	bool PoweredOff() const { return m_poweredOff; }
	bool Calibrating() const { return m_calibrationLeft > 0; }

	// The generated content of one image line (page_image.h), and the check
	// a consumer runs on a delivered line: true when it is exactly the line
	// of the given sheet, side and line number in the format its stamp
	// names.
	static void GenerateLine(const LineFormat &format, uint32_t sheet, uint8_t side, uint32_t line, uint8_t *dst,
				 size_t bytes);
	static bool VerifyLine(const uint8_t *line, size_t bytes, uint32_t sheet, uint8_t side, uint32_t lineNo);
	// What a delivered line's stamp says (nullopt: no valid stamp).
	static std::optional<LineStamp> ReadStamp(const uint8_t *line, size_t bytes);

	class ImageProducer;	  // internal
	class BackgroundProducer; // internal
	class BufferProducer;	  // internal
	struct Side;		  // internal

private:
	enum class Dir { None, In, Out };

	void Reply(Firmware &fw, std::span<const uint8_t> data, uint8_t status);
	void ReplyNoData(Firmware &fw, uint8_t status);
	void Check(Firmware &fw, const EngineSense &sense, bool withEmptyData);
	void AnswerRefused(Firmware &fw);
	void ExecuteWithData(Firmware &fw, std::span<const uint8_t> data);
	bool ServeSide(Firmware &fw, uint8_t sideIndex, uint32_t length);
	void SetUpSides();
	void EncodeSide(uint8_t side);
	void Finish(Firmware &fw, uint8_t status);
	EngineFault *MatchFault(std::span<const uint8_t> cdb);
	void Execute(Firmware &fw, std::span<const uint8_t> cdb);
	void ExecuteRead(Firmware &fw, uint16_t type, uint32_t length);
	void ExecuteSend(Firmware &fw, uint16_t type, std::span<const uint8_t> data);
	void ExecuteImageRead(Firmware &fw, uint32_t length);
	void SenseReply(Firmware &fw, bool readyTest, uint32_t length);
	void Inquiry(Firmware &fw, uint32_t length);
	void MediaCheck(Firmware &fw, uint32_t length);
	void StartScan(Firmware &fw);
	void EjectSheet(Firmware &fw, bool cancel);
	void EndJob();
	void RecordFirstScan(Firmware &fw);
	std::optional<EngineSense> ReadySense() const;
	void Touch(Firmware &fw);
	void SetWindow(Firmware &fw, std::span<const uint8_t> block);
	std::vector<uint8_t> Identification() const;
	std::string ControlLine(Firmware &fw, std::string_view line);

	std::string m_serial;
	std::vector<CommandLogEntry> m_log;
	std::vector<EngineFault> m_faults;
	GateState m_gate;
	uint64_t m_releasesLeft = 0;		       // releases given before their command came
	std::optional<std::vector<uint8_t>> m_heldOut; // the data-out of a held command

	// Command in progress.
	std::array<uint8_t, 12> m_cdb {};
	Dir m_dir = Dir::None;
	uint32_t m_outExpected = 0;
	EngineFault *m_afterFault = nullptr;	 // a fault that answers after execution
	EngineFault *m_refusedByFault = nullptr; // a fault that refuses the command
	bool m_failNextSense = false;
	// Set by power-on and reset: the next command (identification and
	// sense excepted) is refused with it.
	bool m_unitAttention = false;
	EngineFault m_unitAttentionAnswer;

	// Sense of the last check condition, for the next sense request.
	EngineSense m_sense;
	bool m_senseValid = false;

	// Settings as received.
	std::array<uint8_t, kWindowSize> m_window {};
	std::optional<WindowGeometry> m_geometry; // of the window taken; none before one was, or after a refusal
	std::string m_windowRefusal;
	std::array<std::vector<uint8_t>, 3> m_gamma;
	std::vector<uint8_t> m_matrix, m_jpegTables, m_ip;
	uint16_t m_truncHead = 0, m_truncTail = 0;
	std::array<uint8_t, 3> m_ultrasonic {};
	uint8_t m_led = 0;
	uint16_t m_trayHeight = 0;
	uint16_t m_powerOff = 0, m_erp = 0;
	uint8_t m_objectPosition = 0;
	uint32_t m_dfdResets = 0;
	uint8_t m_dfdButton = 0;
	uint32_t m_firmwareWrites = 0;
	uint32_t m_lcdLanguage = 1033;
	std::vector<std::vector<uint8_t>> m_lcdStrings; // 265-byte records as received
	std::vector<uint8_t> m_lcdDisplay;

	// Duplex transfer mode reported to the host.
	uint8_t m_duplexMode = 0;
	uint16_t m_groupLines = 16;

	// Machine state.
	std::deque<SheetSpec> m_feeder;
	bool m_coverOpen = false;
	uint8_t m_mediaTray = 0; // where the sheets sit: 0 the feeder, 0x10 the rear tray, 0x20 the front one
	bool m_locked = false;
	uint64_t m_lampWarmUpMs = 0;
	uint64_t m_lampReadyAt = 0;
	uint64_t m_lastActivity = 0;
	bool m_asleep = false;
	bool m_poweredOff = false;
	uint32_t m_calibrationSteps = 5;
	uint32_t m_calibrationLeft = 0;
	EngineCounters m_counters;
	std::array<uint8_t, 16> m_buttonStatus {};
	std::array<uint8_t, kNvramSize> m_nvramExtra {}; // fields the counters do not cover

	// Job state.
	bool m_jobReserved = false;
	bool m_scanning = false;
	uint32_t m_sheetNumber = 0; // sheets fed in this power cycle (the stamp's sheet number)
	bool m_contentLengthAbility = false;
	bool m_powerOffAbility = false;
	bool m_dfdButtonsAbility = false;
	int64_t m_dateBase = 0;		  // the calendar's day (days since 1970-01-01) at virtual time 0
	bool m_backgroundScan = false;	  // a scan of the empty paper path (a window of one line per side)
	std::optional<SheetSpec> m_sheet; // the sheet in the paper path
	std::unique_ptr<Side[]> m_sides;  // front and back image state
	uint8_t m_nextSide = 0;
	uint32_t m_bpl = 0;
	bool m_duplexJob = false;
	// Units in flight borrow these; at most one image unit is queued at a
	// time, so two alternate.
	std::unique_ptr<ImageProducer[]> m_producers;
	size_t m_nextProducer = 0;
	std::unique_ptr<BackgroundProducer> m_background;
	std::unique_ptr<BufferProducer[]> m_bufferProducers;
	std::array<std::vector<uint8_t>, 2> m_jpeg; // encoded sides of a JPEG sheet
	std::vector<uint8_t> m_scratchLine;
	std::unique_ptr<PageRenderer> m_renderer; // draws the lines the producers deliver
	LineFormat m_lineFormat[2];		  // of the sheet's front and back
};

} // namespace m71k::emu
