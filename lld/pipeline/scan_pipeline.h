// CScanPipeline: the scan pipeline of one scanner object. PrepareScan, the
// block-by-block Read with its boundary values (1 inside an image, 2 end of
// a side, 3 end of a sheet, 6 end of the job), the duplex transfer modes,
// block limits, deferred errors, the double-feed record, padding, the
// background raster, driver-side JPEG framing and CancelOperation.
//
// The pipeline owns the per-job and per-side state. The scanner object
// lends it the command object, its status word and the job state they
// share (lld/core/job_state.h); the settings, the cached inquiry block and
// the session's events it reaches through a few calls (SessionCalls).
//
// Ownership: the scanner object owns the pipeline and outlives it; the
// lent references stay valid for the pipeline's life. Threads: one caller
// at a time (the scanner object's handle admits one exclusive caller), so
// nothing here locks; the command lock of the command layer serialises the
// scanner I/O.
//
// Read is refused while the scanner calibrates (status 5).
//
// Status: 2 (locked) while Idle, 4 (scanning) from the first block of a
// job to its end, 3 when a job could not start because the lamp warms up.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lld/core/abilities.h"
#include "lld/core/driver_log.h"
#include "lld/core/job_state.h"
#include "lld/core/result_codes.h"
#include "lld/core/scanner_state.h"
#include "lld/pipeline/jpeg_framing.h"
#include "lld/pipeline/metadata.h"
#include "lld/pipeline/scan_math.h"
#include "lld/settings/scanner_settings_base.h"
#include "lld/settings/window_record.h"

namespace m71k {
class CVelantInterface;
}

namespace m71k::pipeline {

// The result codes the pipeline returns and the scanner errors it treats
// specially, by their names in this file (lld/core/result_codes.h).
inline constexpr uint32_t kRcOk = lld::kLldOk;
inline constexpr uint32_t kRcDeviceLost = lld::kLldCannotConnect;
inline constexpr uint32_t kRcTimeout = lld::kLldTimeout;
inline constexpr uint32_t kRcInternal = lld::kLldInternal;
inline constexpr uint32_t kRcBadArgument = lld::kLldBadParameter;
inline constexpr uint32_t kRcWrongStatus = lld::kLldWrongSequence;
inline constexpr uint32_t kRcNoMemory = lld::kLldNoMemory;
inline constexpr uint32_t kRcLampWarming = lld::kLldLampWarming;
inline constexpr uint32_t kRcNoPaperAtStart = kScanErrNoDocuments;
inline constexpr uint32_t kRcNoPaperResume = lld::kLldNoPaperToResume;
inline constexpr uint32_t kRcOfferLarger = lld::kLldLargerBuffer;
inline constexpr uint32_t kRcDoubleFeedRecord = lld::kLldDoubleFeedHeld;
inline constexpr uint32_t kRcLampStatus = kScanErrLamp2;
inline constexpr uint32_t kErrPaperJam = kScanErrPaperJam;
inline constexpr uint32_t kErrItemJammed = kScanErrItemJammed;
inline constexpr uint32_t kErrDoubleFeed = kScanErrMultiFeed;
inline constexpr uint32_t kErrCommunication = kScanErrCommunication;
inline constexpr uint32_t kErrCanceled = kScanErrCanceled;
inline constexpr uint32_t kErrBlankPage = kScanErrBlankPage;
inline constexpr uint32_t kErrMisfeed = kScanErrMisfeed;
inline constexpr uint32_t kErrMediaCheckNoPaper = lld::kLldMediaCheckNoPaper;

using lld::kBoundaryImage;
using lld::kBoundaryJob;
using lld::kBoundarySheet;
using lld::kBoundarySide;

struct PipelineTimeouts {
	uint32_t command = 5000;
	uint32_t longCommand = 10000;
	uint32_t shortCommand = 500;
	uint32_t read = 60000;
};

// What the pipeline asks of its scanner object at run time. Each call is
// made on the thread of the scanner object's caller.
struct SessionCalls {
	// The process-wide inquiry block as the model patched it (read at the
	// start of each job).
	std::function<InquiryBlock()> inquiry;
	// The window records, gamma tables and matrix the settings object
	// built from the current settings, and the current settings document.
	std::function<bool(settings::ScanParameters &)> scanParameters;
	std::function<bool(std::u16string &)> currentSettings;
	// Wakes whoever waits for the scanner object's next transaction.
	std::function<void()> signalTransaction;
	// A job starts: button presses before it are forgotten.
	std::function<void()> clearButtonSlots;
	// The text of a driver or scanner result code.
	std::function<std::u16string(uint32_t)> errorText;
};

// How the scanner object runs its commands, and its name.
struct PipelineConfig {
	bool newCommandSet = true;
	PipelineTimeouts timeouts;
	// The scanner's name as the system shows it (maker and model of the
	// metadata).
	std::u16string friendlyName;
};

class CScanPipeline
{
public:
	// Between two Reads the pipeline is in one of these phases. The phase
	// follows from the last boundary, which the scanner object keeps (it
	// also ends a job on its own, at open and when it cancels), and from
	// whether a short image is being padded. Enter is the one place that
	// changes either, and it logs the move ("Read: in image -> side due").
	//
	//          Read: PrepareScan, first block
	//   Idle ---------------------------------> InImage <-------------+
	//    ^                                       | | | |              |
	//    |   another block of the image          | | | +--------------+
	//    |   side ended, the other side follows  | | +--> SideDue --Read--> InImage
	//    |   sheet ended, the next one prepared  | +----> SheetDue --Read--> InImage
	//    |   image ended short                   +------> Padding --block--> Padding
	//    |                                                  | filled: the boundary it held
	//    |                                                  +--> SideDue / SheetDue / Idle
	//    +--- job ended (last sheet, no paper), cancel, any failure: from every phase
	enum class Phase : uint8_t {
		Idle,	  // last boundary 6: the next Read prepares and starts a job
		SheetDue, // 3: the next sheet is prepared; the next Read starts it
		SideDue,  // 2: a side ended; the next Read goes on with the other
		InImage,  // 0 or 1: the next Read continues the current image
		Padding,  // an image ended short; the next Reads fill it up
	};

	// The command object, the job state, the status word and the
	// configuration are lent for the pipeline's life.
	CScanPipeline(CVelantInterface &velant, lld::JobState &job, std::atomic<int32_t> &status,
		      const PipelineConfig &config, SessionCalls calls);

	// One block: on entry size is the buffer's capacity, on return the
	// bytes delivered; meta receives the block's metadata document.
	uint32_t Read(uint8_t *buffer, size_t &size, std::u16string &meta, uint32_t &boundary);
	uint32_t PrepareScan(uint8_t mediaCheck);
	uint32_t CancelOperation();

	// Test access.
	const DuplexFlags &Duplex() const { return m_duplex; }
	uint32_t DeferredError() const { return m_deferred; }
	Phase CurrentPhase() const;
	static const char *PhaseName(Phase phase);

private:
	struct Side {
		uint64_t lines = 0;
		uint64_t bytes = 0;
		uint32_t blocks = 0;
		uint64_t lastBlock = 0;
		bool done = false;
		uint64_t endLine = 0;
		uint32_t restart = 0;
		uint32_t pixelWidth = 0;
		uint32_t scannerLines = 0;
	};
	struct Failure {
		uint32_t code;
	};
	// What one Read knows from its start: the boundary it starts from, the
	// caller's buffer and the job's geometry, and the block's size once
	// sized.
	struct BlockCall {
		uint8_t *buffer = nullptr;
		size_t capacity = 0;
		lld::Boundary last = lld::Boundary::Job;
		bool newJob = false;
		bool newSheet = false;
		uint8_t comp = 0;
		bool duplex = false;
		bool interleaved = false;
		uint32_t sideLines = 0;
		uint32_t lineBytes = 0;
		uint64_t n = 0;
	};
	// What a transfer from the scanner brought (scan_pipeline.cpp).
	struct Transfer;

	lld::Boundary LastBoundary() const { return static_cast<lld::Boundary>(m_job.lastBoundary); }
	// The one transition: the last boundary and the padding mark, logged
	// when the phase changes.
	void Enter(lld::Boundary last, bool padding = false);

	// One Read at its steps. ReadBlock answers false when the image ended
	// short without a line in the block: the caller then pads at once.
	bool ReadBlock(uint8_t *buffer, size_t &size, std::u16string &meta, uint32_t &boundary, uint32_t &rc);
	void BeginJob();
	bool BeginSheet(const BlockCall &c, size_t &size, uint32_t &boundary, uint32_t &rc);
	// true when the block is the driver's JPEG header.
	bool StartImage(const BlockCall &c, size_t &size, std::u16string &meta, uint32_t &boundary);
	// false when the caller should offer a larger buffer.
	bool SizeBlock(BlockCall &c);
	uint32_t PadBlock(const BlockCall &c, size_t &size, std::u16string &meta, uint32_t &boundary);
	bool TransferBlock(BlockCall &c, size_t &size, std::u16string &meta, uint32_t &boundary, uint32_t &rc);
	// false when the caller should offer a larger buffer.
	bool TransferImageData(const BlockCall &c, Side &side, Transfer &x);
	bool CropProbeRead(const BlockCall &c, Transfer &x);
	void TransferFailed(Transfer &x);
	void AccountLines(const BlockCall &c, Side &side, Transfer &x, uint32_t lineBytes);
	lld::Boundary EndImage(const BlockCall &c, Side &side, Transfer &x);
	void AdvanceSide(Side &side, bool eoi, lld::Boundary b, bool padding);
	uint32_t Deliver(uint64_t bytes, lld::Boundary b, bool padding, size_t &size, uint32_t &boundary);

	uint32_t FailureExit(uint32_t code, size_t &size, uint32_t &boundary);
	[[noreturn]] void Fail(uint32_t code, const char *message);
	[[noreturn]] void FailCommand(const char *message);
	uint32_t PrepareScan(uint8_t mediaCheck, lld::Boundary last);
	uint32_t Prepare(uint8_t mediaCheck, lld::Boundary last);
	// Prepare at its steps.
	uint8_t CheckFeeder(uint8_t mediaCheck);
	void ResetDoubleFeedDetection();
	uint8_t MediaStatus();
	void CheckLamp();
	void ReserveJob();
	void MarkFlaggedJob();
	// The resolution, composition or sides differ from the last prepared.
	bool ScanGeometryChanged() const;
	void RestartJob();
	void SendWindow();
	void MatrixBytes(uint8_t (&matrix)[18]) const;
	void SendTables(bool withGamma);
	void StartScan();
	void ResetJob();
	void ResetSheet();
	bool StartSheetAfterDoubleFeed(size_t &size, uint32_t &boundary, uint32_t &rc);
	lld::Boundary EndOfSheet();
	void Defer(uint32_t code, const char *message);
	uint64_t KeepWholeLines(uint8_t *buffer, uint64_t bytes, uint32_t pitch, bool imageEnded, bool cutShort);
	size_t WriteJpegHeader(uint8_t *buffer, size_t capacity);
	void ReadBackgroundRaster();
	void ReadBackgroundWindow();
	// false with error set (logged) when a command failed.
	bool ReadBackground(uint8_t *buffer, size_t size, uint32_t lineBytes, uint32_t &error);
	bool Meta(std::u16string &meta, uint32_t lines, uint64_t bytes, bool eoi, bool blank, const Side &side,
		  uint64_t linesBefore, uint64_t bytesBefore);
	// The end of a job: status 2, and the job's reservation dropped.
	uint32_t ReleaseJob();
	// Drops the job's reservation of the unit (ReleaseUnit(2)); the mark is
	// cleared whatever the scanner answers. false with the scanner's error.
	bool DropJobReservation(uint32_t &error);
	void LogReleaseFailed(int unit, uint32_t rc);
	bool Duplex() { return m_window.U8(settings::wr::kSourceFlags) & settings::kSourceDuplex; }
	bool StartBack() { return m_window.U8(settings::wr::kSourceFlags) & settings::kSourceBackOnly; }
	bool Feeder() { return m_window.U8(settings::wr::kFilter) & 0x80; }
	bool KeepPaper() { return m_window.U8(settings::wr::kPaperFlags) & 0x80; }
	uint32_t SideLines();
	// The target length of padding and of the content-length cut.
	uint64_t TargetLines(uint32_t sideLines) const;
	void ContentLengthSearch(const uint8_t *block, uint64_t got, uint32_t pitch, bool imageEnded, Side &side,
				 bool back);
	uint64_t ContentLengthCut(uint64_t got, uint32_t pitch, bool eoi, Side &side, uint32_t sideLines);
	Side &Cur() { return m_side[m_back ? 1 : 0]; }
	Side &Other() { return m_side[m_back ? 0 : 1]; }
	SideBackground BackgroundOf(bool back);
	void FillBackground(uint8_t *buffer, size_t n);
	void LongRelease(uint8_t control);

	// Lent for the pipeline's life by its owner, which outlives it.
	CVelantInterface &m_velant;
	lld::JobState &m_job;
	std::atomic<int32_t> &m_status;
	const PipelineConfig &m_config;
	const SessionCalls m_calls;
	lld::DriverLog m_log { u"CScannerLLD" };
	settings::WindowRecord m_window;
	settings::ScanParameters m_params;
	lld::ScannerAbilities m_abilities; // decoded from the inquiry block at the start of each job
	DuplexFlags m_duplex;
	std::array<Side, 2> m_side;
	// Per side, the bytes of a line that a transfer delivered only in
	// part; they go in front of the side's next transfer, so blocks hold
	// whole lines only.
	std::array<std::vector<uint8_t>, 2> m_partialLine;
	bool m_back = false;
	uint32_t m_bytesPerLine = 0;
	uint32_t m_deferred = 0;
	bool m_contentLength = false; // the job's end lines come from the image content
	bool m_flagA = false, m_flagB = false;
	uint32_t m_sheetsDone = 0;
	uint32_t m_dfSheets = 0;
	bool m_dfdResetPending = false;
	bool m_releasedThisCall = false;
	bool m_padPending = false;			   // the Padding phase; changed only by Enter (and a new job)
	lld::Boundary m_padBoundary = lld::Boundary::None; // reported when padding ends
	bool m_jpeg = false;
	uint32_t m_bgLineBytes = 0;
	uint16_t m_cachedXres = 0;
	uint8_t m_cachedComp = 0xFF, m_cachedSrc = 0;
	QuantTable m_luminance {}, m_chrominance {};
	std::u16string m_template;
	// The current settings of the job, fetched at its start, and their
	// parsed form for the metadata of its blocks.
	std::u16string m_currentSettings;
	bool m_haveCurrent = false;
	uint64_t m_settingsVersion = 0; // counts the fetches of m_currentSettings
	SettingsCache m_settingsCache;
};

} // namespace m71k::pipeline
