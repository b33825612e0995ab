#include "lld/pipeline/scan_pipeline.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "lld/pipeline/metadata.h"
#include "lld/settings/resources.h"
#include "lld/velant/velant_interface.h"

namespace m71k::pipeline {

namespace wr = settings::wr;
using lld::Boundary;

namespace {
using lld::kStatusCalibrating;
using lld::kStatusLocked;
using lld::kStatusScanning;
using lld::kStatusWarmingUp;

// Bytes kept free at the end of a driver-framed JPEG block for the marker
// appended after the transfer (restart or end of image).
constexpr size_t kMarkerReserve = 2;
} // namespace

struct CScanPipeline::Transfer {
	uint64_t got = 0;
	bool eoi = false;
	bool blank = false;
	bool acceptedDoubleFeed = false;
	ImageReadResult res;
};

CScanPipeline::CScanPipeline(CVelantInterface &velant, lld::JobState &job, std::atomic<int32_t> &status,
			     const PipelineConfig &config, SessionCalls calls)
    : m_velant(velant), m_job(job), m_status(status), m_config(config), m_calls(std::move(calls))
{
}

void CScanPipeline::Fail(uint32_t code, const char *message)
{
	if (message)
		m_log.Error("%s", message);
	// A failure never reads as success: a command that failed without
	// saying why is an internal fault, not an "OK".
	throw Failure { code != kRcOk ? code : kRcInternal };
}

void CScanPipeline::FailCommand(const char *message)
{
	Fail(static_cast<uint32_t>(m_velant.LastError()), message);
}

void CScanPipeline::LongRelease(uint8_t control)
{
	auto &v = m_velant;
	v.SetCommandTimeout(m_config.timeouts.longCommand);
	v.ReleaseUnit(control);
}

uint32_t CScanPipeline::SideLines()
{
	uint32_t lines = m_window.NumberOfLines();
	const uint8_t comp = m_window.U8(wr::kImageMode);
	if (m_window.U8(wr::kRotation) & 1) {
		lines = m_window.BytesPerLine();
		if (IsColor(comp))
			lines /= 3;
		else if (comp == kCompLineArt)
			lines *= 8;
		return lines;
	}
	// The window counts the lines of both sides of a duplex sheet; a side
	// has half of them (padding to the full count would double a page).
	return Duplex() ? lines / 2 : lines;
}

void CScanPipeline::ResetJob()
{
	m_side = {};
	for (auto &partial : m_partialLine)
		partial.clear();
	m_back = StartBack();
	m_deferred = 0;
	m_padPending = false;
	m_sheetsDone = 0;
	m_dfSheets = 0;
	m_flagA = m_flagB = false;
}

void CScanPipeline::ResetSheet()
{
	m_side = {};
	for (auto &partial : m_partialLine)
		partial.clear();
	m_back = StartBack();
}

// ---------------------------------------------------------------- PrepareScan

uint32_t CScanPipeline::PrepareScan(uint8_t mediaCheck)
{
	return PrepareScan(mediaCheck, LastBoundary());
}

uint32_t CScanPipeline::PrepareScan(uint8_t mediaCheck, Boundary last)
{
	try {
		return Prepare(mediaCheck, last);
	} catch (const Failure &f) {
		return f.code;
	}
}

uint32_t CScanPipeline::Prepare(uint8_t mediaCheck, Boundary last)
{
	auto &v = m_velant;
	const PipelineTimeouts &t = m_config.timeouts;
	const bool newCmd = m_config.newCommandSet;
	// A sheet after an accepted double feed: the scanner is ready and
	// keeps no window.
	const bool afterDoubleFeed = m_job.doubleFeedRecord != 0;
	m_job.doubleFeedRecord = 0;
	bool newJob = last == Boundary::Job;

	if (!m_calls.scanParameters(m_params) || m_params.count < 1)
		Fail(kRcInternal, "PrepareScan failed because GetWindowDescription() failed");
	m_window = m_params.sources[0].record;
	m_jpeg = m_window.U8(wr::kCompression) != 0;
	if (newJob) {
		m_calls.clearButtonSlots();
		m_deferred = 0;
		// With truncation lengths the scanner scans beyond the page on
		// purpose; the content would not tell where the page ends.
		m_contentLength = !m_jpeg && m_params.TruncationLength(false) == 0 &&
				  m_params.TruncationLength(true) == 0 && m_velant.Abilities().option3;
	}

	v.SetCommandTimeout(t.shortCommand);
	if (!afterDoubleFeed) {
		const int32_t rc = v.WaitUnitReady();
		if (rc != 0 && rc != 10)
			Fail(static_cast<uint32_t>(rc), "PrepareScan failed because WaitForUnitReady() failed");
	}
	const uint8_t media = Feeder() ? CheckFeeder(mediaCheck) : mediaCheck;
	if (newJob) {
		CheckLamp();
		if (newCmd)
			ReserveJob();
		if (m_flagA || m_flagB)
			MarkFlaggedJob();
	}
	// A changed second sheet of a flagged job restarts the job.
	if (last == Boundary::Sheet && (media & 0x30) == 0x20 && m_sheetsDone == 1 && ScanGeometryChanged()) {
		RestartJob();
		newJob = true;
	}
	// A scanner without the background raster read gives its background
	// through a scan of one line per side, again whenever the resolution,
	// composition or sides change.
	if (newJob && !m_abilities.backgroundRaster && !afterDoubleFeed && ScanGeometryChanged())
		ReadBackgroundWindow();
	if (newJob || !m_abilities.windowHoldsForJob || afterDoubleFeed)
		SendWindow();
	SendTables(newJob || afterDoubleFeed);
	if (newJob && m_abilities.backgroundRaster)
		ReadBackgroundRaster();
	m_cachedXres = m_window.U16(wr::kXResolution);
	m_cachedComp = m_window.U8(wr::kImageMode);
	m_cachedSrc = m_window.U8(wr::kSourceFlags) & 0x98;
	StartScan();
	return kRcOk;
}

// The feeder before a sheet: a pending double-feed reset, then whether
// paper is there. The media check's status byte.
uint8_t CScanPipeline::CheckFeeder(uint8_t mediaCheck)
{
	ResetDoubleFeedDetection();
	uint8_t s = mediaCheck;
	if (mediaCheck) {
		m_velant.SetCommandTimeout(m_config.timeouts.command);
		s = MediaStatus();
	}
	if (!(s & 1)) {
		m_job.sheetCount = 0;
		Fail(kRcNoPaperAtStart, "PrepareScan failed because ADF is empty");
	}
	m_flagA = (s & 0x30) == 0x20 && m_sheetsDone == 0;
	m_flagB = (s & 0x30) == 0x10 && m_sheetsDone == 0;
	return s;
}

// After a double feed the operator chose to continue, the scanner's
// detection is reset once before the next sheet, where the settings want it.
void CScanPipeline::ResetDoubleFeedDetection()
{
	if (!m_dfdResetPending || !m_params.DoubleFeedResetWanted())
		return;
	m_dfdResetPending = false;
	if (!m_config.newCommandSet || !m_velant.SendResetDFDSelectionNew())
		FailCommand("PrepareScan failed because SendResetDFDSelection() failed");
}

// The feeder's status byte (bit 0: paper); an empty feeder reads 0.
uint8_t CScanPipeline::MediaStatus()
{
	auto &v = m_velant;
	uint8_t s = 0;
	if (!v.MediaCheck(0, s)) {
		if (static_cast<uint32_t>(v.LastError()) != kErrMediaCheckNoPaper)
			FailCommand("PrepareScan failed because MediaCheck() failed");
		s = 0;
	}
	return s;
}

void CScanPipeline::CheckLamp()
{
	auto &v = m_velant;
	if (m_abilities.lampControl && !m_config.newCommandSet && !v.LampControl(true))
		FailCommand("PrepareScan failed because LampControl() failed");
	uint8_t lamp = 0;
	v.SetCommandTimeout(m_config.timeouts.command);
	if (!v.ReadLampStatus(lamp))
		FailCommand("PrepareScan failed because ReadLampStatus() failed");
	if (lamp == 0 || lamp == 2)
		Fail(kRcLampWarming, "PrepareScan failed because lamp is warming up");
	if (lamp != 1) {
		m_log.Error("PrepareScan failed because ReadLampStatus returned byStatus = %d", lamp);
		throw Failure { kRcLampStatus };
	}
}

// The job's reservation of the unit, held until the job ends, and the
// image-processing options that go with it.
void CScanPipeline::ReserveJob()
{
	auto &v = m_velant;
	v.SetCommandTimeout(m_config.timeouts.shortCommand);
	if (!m_job.reserved) {
		if (!v.ReserveUnit(2))
			FailCommand("PrepareScan failed because ReserveUnit() failed");
		m_job.reserved = true;
	}
	v.SetCommandTimeout(m_config.timeouts.command);
	if (m_abilities.imageProcessing && !v.SendIPNew(m_window.bytes.data() + 71))
		FailCommand("PrepareScan failed because SendIP() failed");
}

// A flagged first sheet is scanned on its own, as the one side the flag
// names.
void CScanPipeline::MarkFlaggedJob()
{
	uint8_t b57 = m_window.U8(wr::kSourceFlags);
	if (b57 & 0x18)
		b57 ^= 0x08;
	else
		b57 |= 0x08;
	b57 &= 0x7F;
	m_window.SetU8(wr::kSourceFlags, b57);
	m_window.SetU8(wr::kOperatingMode, 1);
}

bool CScanPipeline::ScanGeometryChanged() const
{
	return m_window.U16(wr::kXResolution) != m_cachedXres || m_window.U8(wr::kImageMode) != m_cachedComp ||
	       (m_window.U8(wr::kSourceFlags) & 0x98) != m_cachedSrc;
}

void CScanPipeline::RestartJob()
{
	auto &v = m_velant;
	if (!v.ResetUnit())
		FailCommand("PrepareScan failed because ResetUnit() failed");
	v.SetCommandTimeout(m_config.timeouts.longCommand);
	if (!v.ReleaseUnit(0))
		FailCommand("PrepareScan failed because ReleaseUnit() failed");
	uint32_t rc = kRcOk;
	if (m_config.newCommandSet && !DropJobReservation(rc)) {
		LogReleaseFailed(1, rc);
		throw Failure { rc };
	}
	Enter(Boundary::Job);
}

// The window, with the JPEG tables and the duplex transfer mode that
// follow from it.
void CScanPipeline::SendWindow()
{
	auto &v = m_velant;
	const bool newCmd = m_config.newCommandSet;
	v.SetCommandTimeout(m_config.timeouts.command);
	m_window.SetU8(61, m_abilities.backgroundRaster && Feeder() ? 1 : 0);
	uint32_t scale = 100;
	if (m_jpeg) {
		scale = QualityToScale(m_window.U8(wr::kJpegQuality));
		m_window.SetU8(wr::kJpegQuality, 128);
	}
	const auto &first = m_params.sources[0];
	if (newCmd && first.individualSensors &&
	    !v.SendControlIndividualUltrasonicSensorNew(first.ultrasonicSensors.data()))
		FailCommand("PrepareScan failed because SendControlIndividualUltrasonicSensor() failed");
	if (!v.SetWindow(m_window.bytes.data()))
		FailCommand("PrepareScan failed because SetWindow() failed");
	if (m_jpeg) {
		m_luminance = ScaledLuminanceTable(scale);
		m_chrominance = ScaledChrominanceTable(scale);
		uint8_t tables[128];
		std::memcpy(tables, m_luminance.data(), 64);
		std::memcpy(tables + 64, m_chrominance.data(), 64);
		if (!v.SendJPEGQuantizationTables(tables))
			FailCommand("PrepareScan failed because ChrominanceQuantizationTable() failed");
	}
	if (newCmd) {
		uint8_t mode = 0;
		uint16_t group = 0;
		if (!v.ReadDuplexTransferMode(mode, group))
			FailCommand("PrepareScan failed because ReadDuplexTransferMode() failed");
		ApplyDuplexTransferMode(m_duplex, mode, group);
	}
}

// The colour matrix as the scanner takes it: nine big-endian 16-bit values.
void CScanPipeline::MatrixBytes(uint8_t (&matrix)[18]) const
{
	const auto &src = m_params.sources[0];
	for (size_t i = 0; i < 9; i++) {
		matrix[2 * i] = static_cast<uint8_t>(src.matrix[i] >> 8);
		matrix[2 * i + 1] = static_cast<uint8_t>(src.matrix[i]);
	}
}

// The calibration format, the colour matrix and, with withGamma, the gamma
// tables and truncation lengths (and the matrix once more after them).
void CScanPipeline::SendTables(bool withGamma)
{
	auto &v = m_velant;
	const PipelineTimeouts &t = m_config.timeouts;
	v.SetCommandTimeout(t.command);
	CalibrationFormat cal {};
	if (!v.ReadCalibrationFormat(cal))
		FailCommand("PrepareScan failed because ReadCalibrationFormat() failed");

	const auto &src = m_params.sources[0];
	uint8_t matrix[18];
	MatrixBytes(matrix);
	if (m_abilities.colorMatrix) {
		v.SetCommandTimeout(t.shortCommand);
		if (!v.SendMatrix(matrix))
			FailCommand("PrepareScan failed because SendMatrix() failed");
	}
	if (!withGamma)
		return;
	v.SetCommandTimeout(t.shortCommand);
	if (!v.SendGammaTables(src.red.data(), src.green.data(), src.blue.data(),
			       static_cast<uint32_t>(src.red.size())))
		FailCommand("PrepareScan failed because SendGammaTables() failed");
	if (m_abilities.truncationLength) {
		if (!v.SendTruncLen(false, m_params.TruncationLength(false)))
			FailCommand("PrepareScan failed because SendTruncLen(false) failed");
		if (!v.SendTruncLen(true, m_params.TruncationLength(true)))
			FailCommand("PrepareScan failed because SendTruncLen(true) failed");
	}
	if (m_abilities.colorMatrix && !v.SendMatrix(matrix))
		FailCommand("PrepareScan failed because SendMatrix() failed");
}

// The unit reserved for the sheet; the legacy command set also starts the
// scan.
void CScanPipeline::StartScan()
{
	auto &v = m_velant;
	v.SetCommandTimeout(m_config.timeouts.shortCommand);
	if (!v.ReserveUnit(0))
		FailCommand("PrepareScan failed because ReserveUnit() failed");
	if (m_config.newCommandSet)
		return;
	v.SetCommandTimeout(m_config.timeouts.command);
	if (!v.Scan()) {
		const uint32_t rc = static_cast<uint32_t>(v.LastError());
		LongRelease(0);
		Fail(rc, "PrepareScan failed because Scan() failed");
	}
}

void CScanPipeline::ReadBackgroundRaster()
{
	auto &v = m_velant;
	uint64_t bytes = m_window.BytesPerLine();
	const bool duplex = Duplex();
	if (duplex)
		bytes *= 2;
	auto &raster = m_job.background;
	try {
		raster.assign(bytes, 0);
	} catch (const std::bad_alloc &) {
		Fail(kRcNoMemory, "PrepareScan failed because ReadBackground() failed");
	}
	m_job.haveBackground = true;
	m_bgLineBytes = m_window.BytesPerLine();
	if (bytes == 0)
		return;
	const uint32_t half = static_cast<uint32_t>(duplex ? bytes / 2 : bytes);
	bool ok = v.ReadBackgroundRaster(raster.data(), half);
	if (ok) {
		if (duplex) {
			ok = v.ReadBackgroundRaster(raster.data() + half, half);
		} else {
			std::vector<uint8_t> scratch(half);
			ok = v.ReadBackgroundRaster(scratch.data(), half);
		}
	}
	if (!ok)
		FailCommand("ReadBackground failed because ReadImageData() failed");
}

void CScanPipeline::ReadBackgroundWindow()
{
	const uint32_t xres = m_window.U16(wr::kXResolution);
	const uint8_t comp = m_window.U8(wr::kImageMode);
	const uint32_t maxWidth = m_abilities.adfMaxWidth;
	const uint32_t width = maxWidth * xres / 300 / 8 * 8;
	const uint32_t bytes = IsColor(comp) ? width * 3 : comp == kCompLineArt ? (width + 7) / 8 : width;
	auto &raster = m_job.background;
	try {
		raster.assign(2ull * bytes, 0);
	} catch (const std::bad_alloc &) {
		Fail(kRcNoMemory, "PrepareScan failed because ReadBackground() failed");
	}
	m_job.haveBackground = true;
	m_bgLineBytes = bytes;
	uint32_t error = 0;
	if (bytes && !ReadBackground(raster.data(), raster.size(), bytes, error))
		Fail(error, "PrepareScan failed because ReadBackground() failed");
}

// One background line per side through a window of its own; the unit is
// released whatever happens, so that the job's own window starts clean.
bool CScanPipeline::ReadBackground(uint8_t *buffer, size_t size, uint32_t lineBytes, uint32_t &error)
{
	error = kRcBadArgument;
	if (!buffer || size / 2 < lineBytes || lineBytes == 0)
		return false;
	auto &v = m_velant;
	const PipelineTimeouts &t = m_config.timeouts;
	const uint16_t xres = m_window.U16(wr::kXResolution), yres = m_window.U16(wr::kYResolution);
	const uint8_t comp = m_window.U8(wr::kImageMode);
	const uint32_t pixels = IsColor(comp) ? lineBytes / 3 : comp == kCompLineArt ? lineBytes * 8 : lineBytes;
	settings::WindowRecord w = m_window;
	w.SetU32(wr::kLeft, 0);
	w.SetU32(wr::kTop, 0);
	w.SetU32(wr::kWidth, xres ? pixels * 1200u / xres : 0);
	w.SetU32(wr::kLength, yres ? 1200u / yres : 0);
	w.SetBytesPerLine(lineBytes);
	w.SetNumberOfLines(2);
	w.SetU8(wr::kSourceFlags, w.U8(wr::kSourceFlags) | settings::kSourceDuplex);
	w.SetU8(wr::kCompression, 0);

	const auto &src = m_params.sources[0];
	uint8_t matrix[18];
	MatrixBytes(matrix);
	const char *failed = nullptr;
	v.SetCommandTimeout(t.command);
	CalibrationFormat cal {};
	if (!v.SetWindow(w.bytes.data())) {
		failed = "SetWindow";
	} else if (!v.ReadCalibrationFormat(cal)) {
		failed = "ReadCalibrationFormat";
	} else {
		v.SetCommandTimeout(t.shortCommand);
		if (m_abilities.colorMatrix && !v.SendMatrix(matrix))
			failed = "SendMatrix";
		else if (!v.SendGammaTables(src.red.data(), src.green.data(), src.blue.data(),
					    static_cast<uint32_t>(src.red.size())))
			failed = "SendGammaTables";
		else if (!v.ReserveUnit(0))
			failed = "ReserveUnit";
	}
	if (!failed && !m_config.newCommandSet) {
		v.SetCommandTimeout(t.command);
		if (!v.Scan())
			failed = "Scan";
	}
	if (!failed) {
		v.SetCommandTimeout(t.command);
		bool eop = false;
		ImageReadResult r;
		if (!v.ReadImageData(buffer, lineBytes, eop, r))
			failed = "ReadImageData";
		else if (!v.ReadImageData(buffer + lineBytes, lineBytes, eop, r))
			failed = "back side ReadImageData";
	}
	error = static_cast<uint32_t>(v.LastError());
	if (failed)
		m_log.Error("ReadBackground failed because %s() failed", failed);
	v.SetCommandTimeout(t.longCommand);
	v.ReleaseUnit(0);
	return !failed;
}

// ---------------------------------------------------------------- phases

const char *CScanPipeline::PhaseName(Phase phase)
{
	switch (phase) {
	case Phase::Idle:
		return "idle";
	case Phase::SheetDue:
		return "sheet due";
	case Phase::SideDue:
		return "side due";
	case Phase::InImage:
		return "in image";
	case Phase::Padding:
		return "padding";
	}
	return "?";
}

CScanPipeline::Phase CScanPipeline::CurrentPhase() const
{
	if (m_padPending)
		return Phase::Padding;
	switch (LastBoundary()) {
	case Boundary::Job:
		return Phase::Idle;
	case Boundary::Sheet:
		return Phase::SheetDue;
	case Boundary::Side:
		return Phase::SideDue;
	case Boundary::None:
	case Boundary::Image:
		break;
	}
	return Phase::InImage;
}

void CScanPipeline::Enter(Boundary last, bool padding)
{
	const Phase from = CurrentPhase();
	m_job.lastBoundary = static_cast<uint32_t>(last);
	m_padPending = padding;
	const Phase to = CurrentPhase();
	if (from != to)
		m_log.Info("Read: %s -> %s", PhaseName(from), PhaseName(to));
}

// ---------------------------------------------------------------- Read

uint32_t CScanPipeline::Read(uint8_t *buffer, size_t &size, std::u16string &meta, uint32_t &boundary)
{
	meta.clear();
	const int32_t status = m_status.load();
	// A scan would move paper under a running calibration and end it.
	if (status < kStatusLocked || status == kStatusCalibrating) {
		m_log.Error("Read failed because m_ulStatus is %d", status);
		return kRcWrongStatus;
	}
	m_releasedThisCall = false;
	try {
		const size_t capacity = size;
		uint32_t rc = kRcOk;
		while (!ReadBlock(buffer, size, meta, boundary, rc)) {
			// The image ended short without a line in this block: the
			// same call delivers the first padding block instead.
			m_releasedThisCall = false;
			size = capacity;
		}
		return rc;
	} catch (const Failure &f) {
		return FailureExit(f.code, size, boundary);
	}
}

uint32_t CScanPipeline::FailureExit(uint32_t code, size_t &size, uint32_t &boundary)
{
	auto &v = m_velant;
	Enter(Boundary::Job);
	m_job.sheetCount = 0;
	size = 0;
	if (m_status.load() >= kStatusWarmingUp && !m_releasedThisCall) {
		if (code == kErrCanceled) {
			LongRelease(1);
			if (m_config.newCommandSet)
				v.ReleaseUnit(2);
			m_status = kStatusLocked;
		} else {
			LongRelease(0);
			m_status = code == kRcLampWarming ? kStatusWarmingUp : kStatusLocked;
		}
	} else {
		m_status = code == kRcLampWarming ? kStatusWarmingUp : kStatusLocked;
	}
	boundary = kBoundaryJob;
	if (m_config.newCommandSet) {
		if (code == kRcDeviceLost) {
			// The scanner is gone, and with it the reservation.
			m_job.reserved = false;
		} else if (!KeepPaper()) {
			uint32_t rc = kRcOk;
			if (!DropJobReservation(rc)) {
				LogReleaseFailed(1, rc);
				return rc != kRcOk ? rc : code;
			}
		}
	}
	return code;
}

bool CScanPipeline::DropJobReservation(uint32_t &error)
{
	auto &v = m_velant;
	m_job.reserved = false;
	v.SetCommandTimeout(m_config.timeouts.longCommand);
	if (v.ReleaseUnit(2))
		return true;
	error = static_cast<uint32_t>(v.LastError());
	return false;
}

void CScanPipeline::LogReleaseFailed(int unit, uint32_t rc)
{
	m_log.Error("CancelOperation failed because m_VelantScanner.ReleaseUnit(%d) failed with %d", unit,
		    static_cast<int>(rc));
}

bool CScanPipeline::StartSheetAfterDoubleFeed(size_t &size, uint32_t &boundary, uint32_t &rc)
{
	auto &v = m_velant;
	v.SetCommandTimeout(m_config.timeouts.command);
	if (Feeder())
		ResetDoubleFeedDetection();
	const uint8_t s = MediaStatus();
	if (!(s & 1)) {
		m_job.doubleFeedRecord = 0;
		m_status = kStatusLocked;
		Enter(Boundary::Job);
		boundary = kBoundaryJob;
		size = 0;
		rc = kRcNoPaperResume;
		return false;
	}
	const uint32_t prc = PrepareScan(s);
	if (prc != 0)
		Fail(prc == kRcNoPaperAtStart ? kRcNoPaperResume : prc,
		     prc == kRcNoPaperAtStart ? nullptr : "Read failed because PrepareScan() failed");
	return true;
}

uint64_t CScanPipeline::TargetLines(uint32_t sideLines) const
{
	const uint32_t pageLines = m_window.U32(wr::kPageLengthLines);
	return m_contentLength && pageLines ? pageLines : sideLines;
}

// The end line of the side from the block's content: the last line that
// differs from the side's background. A transfer that ended the image
// without any content line found ends it where the earlier blocks did.
void CScanPipeline::ContentLengthSearch(const uint8_t *block, uint64_t got, uint32_t pitch, bool imageEnded, Side &side,
					bool back)
{
	const uint32_t width = m_window.BytesPerLine();
	const uint32_t last = LastContentLine(std::span<const uint8_t>(block, static_cast<size_t>(got)), pitch, width,
					      m_window.U8(wr::kImageMode), BackgroundOf(back));
	if (last)
		side.endLine = side.lines + last;
	if (imageEnded && side.endLine == 0)
		side.endLine = side.lines;
}

// The bytes of the block that remain after the lines beyond the side's end
// are removed. The side's line count stays as counted, so later blocks of
// the image carry nothing.
uint64_t CScanPipeline::ContentLengthCut(uint64_t got, uint32_t pitch, bool eoi, Side &side, uint32_t sideLines)
{
	uint64_t end;
	if (!(m_window.U8(wr::kLengthDetection) & 1)) {
		if (!eoi || side.endLine >= side.lines)
			return got;
		end = side.endLine;
	} else {
		end = TargetLines(sideLines);
		if (side.lines < end)
			return got;
		side.endLine = end;
	}
	const uint64_t beyond = (side.lines - end) * pitch;
	return beyond >= got ? 0 : got - beyond;
}

SideBackground CScanPipeline::BackgroundOf(bool back)
{
	const auto &raster = m_job.background;
	const bool useBack = back && Duplex();
	return BackgroundAverages(BackgroundLine(raster, m_bgLineBytes, useBack), m_window.U8(wr::kImageMode));
}

void CScanPipeline::FillBackground(uint8_t *buffer, size_t n)
{
	const auto &raster = m_job.background;
	const bool useBack = m_back && Duplex();
	const uint8_t level =
		BackgroundFillLevel(BackgroundLine(raster, m_bgLineBytes, useBack), m_window.U8(wr::kImageMode));
	std::memset(buffer, level, n);
}

size_t CScanPipeline::WriteJpegHeader(uint8_t *buffer, size_t capacity)
{
	JpegHeaderParams p;
	const uint8_t comp = m_window.U8(wr::kImageMode);
	p.xResolution = m_window.U16(wr::kXResolution);
	p.yResolution = m_window.U16(wr::kYResolution);
	p.color = IsColor(comp);
	p.width = p.color ? m_bytesPerLine / 3 : m_bytesPerLine;
	p.height = SideLines();
	p.subsampling = m_window.U8(wr::kJpegSubsampling);
	p.restartInterval = m_duplex.oneStream;
	MakerAndModel(m_config.friendlyName, p.maker, p.model);
	p.luminance = m_luminance;
	p.chrominance = m_chrominance;
	return BuildJpegHeader(p, buffer, capacity);
}

bool CScanPipeline::Meta(std::u16string &meta, uint32_t lines, uint64_t bytes, bool eoi, bool blank, const Side &side,
			 uint64_t linesBefore, uint64_t bytesBefore)
{
	if (m_template.empty())
		settings::GetXMLfromResources(settings::IDR_XML_METADATA, m_template);
	if (!m_haveCurrent) {
		if (!m_calls.currentSettings(m_currentSettings))
			return false;
		m_haveCurrent = true;
		m_settingsVersion++;
	}
	MetadataInputs in;
	in.window = &m_window;
	in.lines = lines;
	in.bytes = bytes;
	in.endOfImage = eoi;
	in.back = &side == &m_side[1];
	in.otherSideText = m_sheetsDone == 0 && (m_flagA || m_flagB) && !Duplex();
	in.interleaved = Duplex() && m_duplex.lineGroupInterleave && !m_jpeg;
	in.documentSource = Feeder() ? u"ADF" : u"Flatbed";
	in.pixelWidth = side.pixelWidth;
	in.scannerLines = side.scannerLines;
	in.blank = blank;
	in.sideLinesBefore = linesBefore;
	in.sideBytesBefore = bytesBefore;
	in.sideLines = side.lines;
	in.sideBytes = side.bytes;
	in.endLine = side.endLine;
	in.contentLength = m_contentLength;
	in.bytesPerLine = m_bytesPerLine;
	in.pageCounter = m_job.pageCounter;
	in.imageFromStream =
		m_job.pageCounter2 > m_dfSheets && Feeder() ? m_job.pageCounter2 - m_dfSheets : m_job.pageCounter2;
	in.overScan = m_abilities.truncationLength && m_params.TruncationLength(true) != 0 && Feeder();
	in.doubleFeedRecord = m_job.doubleFeedRecord;
	if (in.doubleFeedRecord)
		in.doubleFeedText = m_calls.errorText(in.doubleFeedRecord);
	in.currentSettings = m_currentSettings;
	in.cache = &m_settingsCache;
	in.settingsVersion = m_settingsVersion;
	in.templateText = m_template;
	if (!GenerateMetaData(in, meta, m_log))
		return false;
	m_job.backgroundMeta = meta;
	return true;
}

// The end of a job: the scanner object is idle again, and the unit goes
// back to other clients unless the paper is to stay in the feeder.
uint32_t CScanPipeline::ReleaseJob()
{
	m_status = kStatusLocked;
	if (!m_config.newCommandSet || KeepPaper())
		return kRcOk;
	uint32_t rc = kRcOk;
	if (!DropJobReservation(rc)) {
		LogReleaseFailed(1, rc);
		return rc;
	}
	return kRcOk;
}

// A failure met after the sheet's last block arrived: the block is
// delivered, and the next call reports the failure.
void CScanPipeline::Defer(uint32_t code, const char *message)
{
	m_log.Error("%s", message);
	if (m_deferred == kRcOk)
		m_deferred = code != kRcOk ? code : kRcInternal;
}

// The end of a sheet: eject it, look at the feeder and prepare the next.
// Whatever fails here concerns the sheets to come: the block in hand is
// whole and goes out first.
Boundary CScanPipeline::EndOfSheet()
{
	auto &v = m_velant;
	m_side[0].done = m_side[1].done = false;
	if (m_flagA || m_flagB)
		m_dfSheets++;
	const bool continueOnDoubleFeed = m_window.U8(wr::kDoubleFeedFlags) & 0x08;
	if (!m_releasedThisCall) {
		v.SetCommandTimeout(m_config.timeouts.longCommand);
		if (!v.ReleaseUnit(0)) {
			const uint32_t rc = static_cast<uint32_t>(v.LastError());
			if (rc == kErrDoubleFeed && continueOnDoubleFeed) {
				m_job.doubleFeedRecord = kRcDoubleFeedRecord;
				uint32_t ignored = kRcOk;
				DropJobReservation(ignored);
				m_dfdResetPending = true;
			} else {
				Defer(rc, "Read failed because ReleaseUnit() failed");
			}
		}
		m_releasedThisCall = true;
	}
	m_sheetsDone++;
	m_job.sheetCount++;
	if (m_deferred)
		return Boundary::Sheet;
	uint8_t s = 1;
	bool paper = true;
	if (!m_job.doubleFeedRecord && Feeder()) {
		v.SetCommandTimeout(m_config.timeouts.command);
		if (!v.MediaCheck(0, s)) {
			const uint32_t rc = static_cast<uint32_t>(v.LastError());
			if (rc == kErrMediaCheckNoPaper)
				s = 0;
			else
				Defer(rc, "PrepareScan failed because MediaCheck() failed");
		}
		paper = s & 1;
		if (!paper)
			m_job.sheetCount = 0;
	}
	if (m_window.U8(wr::kOperatingMode))
		return Boundary::Job;
	if (m_job.doubleFeedRecord || m_deferred)
		return Boundary::Sheet;
	if (!paper)
		return Boundary::Job;
	// The next sheet is prepared now, once; the next Read only reads it.
	const uint32_t rc = PrepareScan(s, Boundary::Sheet);
	if (rc == kRcNoPaperAtStart)
		return Boundary::Job;
	if (rc != kRcOk)
		Defer(rc, "Read failed because PrepareScan() failed");
	return Boundary::Sheet;
}

// Keeps the whole lines of a transfer in the block. The bytes of a line the
// scanner delivered only in part stay with the side and go in front of its
// next transfer. A page that ends inside a line lost bytes on the way and
// cannot be made whole; unless the scanner cut the page short on purpose
// (a blank page, an accepted double feed), that fails the job.
uint64_t CScanPipeline::KeepWholeLines(uint8_t *buffer, uint64_t bytes, uint32_t pitch, bool imageEnded, bool cutShort)
{
	auto &partial = m_partialLine[m_back ? 1 : 0];
	const uint64_t whole = bytes / pitch * pitch;
	partial.clear();
	if (whole == bytes)
		return whole;
	if (imageEnded) {
		if (!cutShort)
			Fail(kErrCommunication,
			     "Read failed because the page ended inside a line: image data were lost");
		return whole;
	}
	partial.assign(buffer + whole, buffer + bytes);
	return whole;
}

// ---------------------------------------------------------------- one block
//
// A Read at its steps: begin the job and the sheet, start the image, size
// the block, then either pad a short image or transfer from the scanner,
// account the lines, end the image and advance the side.

bool CScanPipeline::ReadBlock(uint8_t *buffer, size_t &size, std::u16string &meta, uint32_t &boundary, uint32_t &rc)
{
	BlockCall c;
	c.buffer = buffer;
	c.capacity = size;
	c.last = LastBoundary();
	c.newJob = c.last == Boundary::Job;
	c.newSheet = c.last == Boundary::Sheet || c.newJob;
	if (c.newJob)
		BeginJob();
	if (!buffer)
		Fail(kRcBadArgument, "Read failed because pbyBufferOut is NULL");

	c.comp = m_window.U8(wr::kImageMode);
	c.duplex = Duplex();
	c.sideLines = SideLines();
	if (c.newSheet && !BeginSheet(c, size, boundary, rc))
		return true;
	c.lineBytes = m_bytesPerLine;
	if (c.lineBytes == 0 ||
	    (!m_jpeg && c.comp != kCompLineArt && c.comp != kCompHalftone && c.comp != kCompGray && !IsColor(c.comp)))
		Fail(kRcInternal, "Read failed because the line width is 0");

	if (StartImage(c, size, meta, boundary)) {
		rc = kRcOk;
		return true;
	}
	c.interleaved = c.duplex && m_duplex.lineGroupInterleave && !m_jpeg;
	if (!SizeBlock(c)) {
		size = 0;
		boundary = static_cast<uint32_t>(c.last);
		rc = kRcOfferLarger;
		return true;
	}
	if (m_padPending && !m_jpeg) {
		rc = PadBlock(c, size, meta, boundary);
		return true;
	}
	return TransferBlock(c, size, meta, boundary, rc);
}

void CScanPipeline::BeginJob()
{
	// Settings do not change within a job; they are read once.
	m_haveCurrent = false;
	if (m_calls.scanParameters(m_params) && m_params.count >= 1)
		m_window = m_params.sources[0].record;
	m_abilities = lld::DecodeAbilities(m_calls.inquiry());
	ResetJob();
	m_job.sheetCount = 1;
	m_job.pageCounter2 = 1;
	const uint32_t rc = PrepareScan(1, Boundary::Job);
	if (rc != kRcOk)
		Fail(rc, "Read failed because PrepareScan() failed");
}

bool CScanPipeline::BeginSheet(const BlockCall &c, size_t &size, uint32_t &boundary, uint32_t &rc)
{
	if (m_deferred) {
		const uint32_t deferred = m_deferred;
		m_deferred = 0;
		Fail(deferred, nullptr);
	}
	m_bytesPerLine = m_window.BytesPerLine();
	if (m_window.U8(wr::kRotation) & 1) {
		uint32_t b = m_window.NumberOfLines();
		if (c.duplex)
			b /= 2;
		m_bytesPerLine = IsColor(c.comp) ? b * 3 : c.comp == kCompLineArt ? (b + 7) / 8 : b;
	}
	if (!c.newJob && m_job.doubleFeedRecord && !StartSheetAfterDoubleFeed(size, boundary, rc))
		return false;
	if (KeepPaper())
		m_job.reserved = true;
	return true;
}

bool CScanPipeline::StartImage(const BlockCall &c, size_t &size, std::u16string &meta, uint32_t &boundary)
{
	const bool newImage = (c.last != Boundary::Image && c.last != Boundary::Side) ||
			      (c.last == Boundary::Side && !m_duplex.sidesAlternate);
	if (!newImage)
		return false;
	if (c.newSheet)
		ResetSheet();
	if (!m_jpeg)
		return false;
	m_side[0].lines = m_side[1].lines = 0;
	if (m_abilities.jpegFiles)
		return false;
	// The driver frames the scanner's JPEG stream: the header is a block of
	// its own.
	const size_t n = WriteJpegHeader(c.buffer, c.capacity);
	if (n == 0)
		Fail(kRcInternal, "Read failed because Actual size is less then header size.");
	Side &side = Cur();
	const uint64_t before = side.bytes;
	side.bytes += n;
	if (!Meta(meta, 0, n, false, false, side, 0, before))
		Fail(kRcInternal, "Read failed because GenerateMetaData() failed");
	if (c.duplex && m_duplex.sidesAlternate)
		m_back = !m_back;
	m_status = kStatusScanning;
	size = n;
	boundary = kBoundaryImage;
	Enter(Boundary::Image);
	return true;
}

bool CScanPipeline::SizeBlock(BlockCall &c)
{
	const uint32_t B = c.lineBytes;
	uint64_t n = std::min<uint64_t>(c.capacity, BlockLimit(c.comp));
	const Side &side = Cur();
	if (!m_jpeg) {
		const bool pairs = c.duplex;
		if (n < uint64_t(B) * (pairs ? 2 : 1)) {
			m_log.Error("Read failed because buffer size(%d) is less then 1 line",
				    static_cast<int>(c.capacity));
			throw Failure { kRcBadArgument };
		}
		if (side.lastBlock && n < side.lastBlock)
			return false;
		n = WholeLines(n, B, pairs);
		const uint64_t total = c.interleaved ? 2ull * c.sideLines : c.sideLines;
		if (total > side.lines) {
			const uint64_t missing = (total - side.lines) * B;
			if (missing < n)
				n = std::max<uint64_t>(missing, B);
		}
	} else {
		if (n < 64 + kMarkerReserve) {
			m_log.Error("Read failed because buffer size(%d) is less then 1 line",
				    static_cast<int>(c.capacity));
			throw Failure { kRcBadArgument };
		}
		// Room for the marker appended after the transfer is kept free
		// so that the block never overruns the caller's buffer.
		n = (n - kMarkerReserve) / 64 * 64;
	}
	c.n = n;
	return true;
}

// A padding block after a short image: background up to the target length,
// then the boundary the image's end was held back for.
uint32_t CScanPipeline::PadBlock(const BlockCall &c, size_t &size, std::u16string &meta, uint32_t &boundary)
{
	const uint32_t B = c.lineBytes;
	uint64_t n = c.n;
	Side &side = Cur();
	const uint64_t target = TargetLines(c.sideLines);
	if (c.interleaved && n > 2ull * m_duplex.groupLines * B)
		n = n / (2ull * m_duplex.groupLines * B) * (2ull * m_duplex.groupLines * B);
	const uint64_t missingLines = target > side.lines ? target - side.lines : 0;
	n = std::min<uint64_t>(n, missingLines * B);
	FillBackground(c.buffer, n);
	const uint64_t linesBefore = side.lines, bytesBefore = side.bytes;
	side.bytes += n;
	side.lines += n / B;
	side.blocks++;
	Boundary b = Boundary::Image;
	const bool ended = side.lines >= target;
	if (ended)
		b = m_padBoundary;
	if (!Meta(meta, static_cast<uint32_t>(n / B), n, ended, false, side, linesBefore, bytesBefore))
		Fail(kRcInternal, "Read failed because GenerateMetaData() failed");
	if (ended) {
		if (c.duplex)
			m_back = !m_back;
		if (b == Boundary::Sheet || b == Boundary::Job) {
			m_side[0].done = m_side[1].done = false;
			m_back = StartBack();
			m_job.pageCounter++;
			m_job.pageCounter2++;
		} else if (c.duplex) {
			Other().done = true;
		}
	}
	return Deliver(n, b, !ended, size, boundary);
}

uint32_t CScanPipeline::Deliver(uint64_t bytes, Boundary b, bool padding, size_t &size, uint32_t &boundary)
{
	size = bytes;
	boundary = static_cast<uint32_t>(b);
	Enter(b, padding);
	if (b == Boundary::Job)
		return ReleaseJob();
	return kRcOk;
}

bool CScanPipeline::TransferBlock(BlockCall &c, size_t &size, std::u16string &meta, uint32_t &boundary, uint32_t &rc)
{
	Side &side = Cur();
	Transfer x;
	if (!TransferImageData(c, side, x)) {
		size = 0;
		boundary = static_cast<uint32_t>(c.last);
		rc = kRcOfferLarger;
		return true;
	}
	// The line width the transfer settled on (a cropping scanner reports
	// its own).
	const uint32_t B = m_bytesPerLine;
	const uint64_t linesBefore = side.lines, bytesBefore = side.bytes;
	AccountLines(c, side, x, B);
	Boundary b = EndImage(c, side, x);

	// A short image is padded to its length; its end, and the boundary it
	// brings, wait for the last padding block.
	bool padding = false;
	const bool lengthDetect = m_window.U8(wr::kLengthDetection) & 1;
	if (x.eoi && !m_jpeg && lengthDetect && side.lines < TargetLines(c.sideLines)) {
		m_padBoundary = b;
		b = Boundary::Image;
		padding = true;
		if (x.got == 0) {
			if (c.duplex)
				side.done = true;
			Enter(Boundary::Image, true);
			return false;
		}
	}

	if (!Meta(meta, static_cast<uint32_t>(x.got / B), x.got, x.eoi && !padding, x.blank, side, linesBefore,
		  bytesBefore))
		Fail(kRcInternal, "Read failed because GenerateMetaData() failed");
	if (x.eoi && (b == Boundary::Sheet || b == Boundary::Job)) {
		m_job.pageCounter++;
		m_job.pageCounter2++;
	}
	if (c.duplex)
		AdvanceSide(side, x.eoi, b, padding);
	rc = Deliver(x.got, b, padding, size, boundary);
	return true;
}

bool CScanPipeline::TransferImageData(const BlockCall &c, Side &side, Transfer &x)
{
	auto &v = m_velant;
	const PipelineTimeouts &t = m_config.timeouts;
	const uint32_t B = c.lineBytes;
	m_status = kStatusScanning;
	v.SetCommandTimeout(t.read);
	uint64_t request = c.n;
	if (!m_jpeg && c.comp <= kCompHalftone && m_window.U8(wr::kCropDeskew) == 0)
		request = SixteenLineRequest(request, B);
	// The first block of a scanner-made JPEG file carries its Exif segment,
	// whose maker and model texts are rewritten: the request leaves room
	// for the texts to grow.
	const bool exifPatch = m_jpeg && m_abilities.jpegFiles && side.bytes == 0;
	std::string maker, model;
	if (exifPatch) {
		if (c.n < 1536)
			return false;
		MakerAndModel(m_config.friendlyName, maker, model);
		const size_t growth = ExifPatchGrowth(maker, model);
		request = growth < 1512 - 64 ? (1512 - growth) / 64 * 64 : 64;
	}
	// A line the side's last transfer delivered in part goes first.
	auto &partial = m_partialLine[m_back ? 1 : 0];
	const size_t carried = m_jpeg ? 0 : partial.size();
	if (carried)
		std::memcpy(c.buffer, partial.data(), carried);
	const uint64_t want = request - carried;
	const bool crop = m_window.U8(wr::kCropDeskew) != 0;
	// A scanner that crops knows the line width only after the first line;
	// it is probed with a one-line transfer, except where the scanner
	// switches sides with every transfer (the probe would split the block
	// between the two sides).
	const bool alternatesByTransfer = c.duplex && m_duplex.sidesAlternate && !m_duplex.oneStream;
	bool ok;
	if (m_config.newCommandSet && !m_jpeg && crop && !alternatesByTransfer && side.bytes == 0 && side.lines == 0 &&
	    carried == 0) {
		ok = CropProbeRead(c, x);
	} else {
		ok = v.ReadImageData(c.buffer + carried, static_cast<uint32_t>(want), x.eoi, x.res);
		x.got = x.res.validBytes;
	}
	m_calls.signalTransaction();
	v.SetCommandTimeout(t.command);
	if (!ok)
		TransferFailed(x);
	x.got = std::min<uint64_t>(x.got, want);
	if (exifPatch && x.got)
		x.got = PatchExifMakerModel(c.buffer, static_cast<size_t>(x.got), c.capacity, maker, model);
	if (m_jpeg) {
		side.pixelWidth = x.res.extension1;
		side.scannerLines = x.res.extension2;
	}

	// One-stream duplex: the scanner's restart point between the sides
	// ends the front image (for JPEG when the scanner sends each side as a
	// file of its own; a driver-framed stream continues with a marker).
	if (c.duplex && m_duplex.oneStream && x.res.continuation && !x.eoi && (!m_jpeg || m_abilities.jpegFiles))
		x.eoi = true;
	if (!m_jpeg && c.duplex && m_duplex.sidesAlternate && !m_duplex.oneStream && !x.eoi && Other().done)
		x.eoi = true;
	if (!m_jpeg)
		x.got = KeepWholeLines(c.buffer, carried + x.got, m_bytesPerLine, x.eoi,
				       x.blank || x.acceptedDoubleFeed);
	return true;
}

// The first transfer of a cropped side: one line, then the scanner's line
// width from its sense data, then the rest of the block in lines of that
// width.
bool CScanPipeline::CropProbeRead(const BlockCall &c, Transfer &x)
{
	auto &v = m_velant;
	const bool ok = v.ReadImageData(c.buffer, c.lineBytes, x.eoi, x.res);
	x.got = ok ? x.res.validBytes : 0;
	if (!ok || x.eoi)
		return ok;
	SenseRecord sense;
	if (v.RequestSense(sense)) {
		uint32_t width = 0;
		std::memcpy(&width, sense.raw.data() + 18, 4);
		// The scanner's width is only taken when a line of it fits the
		// block; never 0.
		if (width > 0 && width <= c.n)
			m_bytesPerLine = width;
	}
	const uint64_t rest = WholeLines(c.n - x.got, m_bytesPerLine, false);
	if (!rest)
		return true;
	bool eoi = false;
	ImageReadResult r2;
	const bool restOk = v.ReadImageData(c.buffer + x.got, static_cast<uint32_t>(rest), eoi, r2);
	// What a failed transfer moved (the lines before an accepted double
	// feed) follows the probe's line.
	x.res.transferred = static_cast<uint32_t>(x.got) + r2.transferred;
	x.got += r2.validBytes;
	x.eoi = eoi;
	x.res.continuation = r2.continuation;
	x.res.extension1 = r2.extension1;
	x.res.extension2 = r2.extension2;
	return restOk;
}

// A transfer the scanner failed: a blank page and an accepted double feed
// end the image; anything else fails the job.
void CScanPipeline::TransferFailed(Transfer &x)
{
	auto &v = m_velant;
	const uint32_t err = static_cast<uint32_t>(v.LastError());
	if (err == kErrBlankPage) {
		x.eoi = true;
		x.blank = true;
	} else if (err == kErrDoubleFeed && (m_window.U8(wr::kDoubleFeedFlags) & 0x08)) {
		// The lines that arrived before the scanner stopped are real
		// image data the operator accepted: deliver them.
		if (!m_jpeg)
			x.got = x.res.transferred;
		x.acceptedDoubleFeed = true;
		m_job.doubleFeedRecord = kRcDoubleFeedRecord;
		v.SetCommandTimeout(m_config.timeouts.longCommand);
		v.ReleaseUnit(0);
		uint32_t ignored = kRcOk;
		DropJobReservation(ignored);
		m_releasedThisCall = true;
		x.eoi = true;
		m_side[0].done = m_side[1].done = true;
	} else {
		Fail(err, "Read failed because ReadImageData() failed");
	}
}

void CScanPipeline::AccountLines(const BlockCall &c, Side &side, Transfer &x, uint32_t lineBytes)
{
	const bool contentLength = m_contentLength && !m_jpeg && !c.interleaved;
	if (contentLength)
		ContentLengthSearch(c.buffer, x.got, lineBytes, x.eoi, side, m_back);
	if (!m_jpeg) {
		side.lines += x.got / lineBytes;
		const uint64_t total = c.interleaved ? 2ull * c.sideLines : c.sideLines;
		if (side.lines >= total && total) {
			x.eoi = true;
			side.endLine = total;
		}
	}
	if (contentLength)
		x.got = ContentLengthCut(x.got, lineBytes, x.eoi, side, c.sideLines);
	side.blocks++;
	side.lastBlock = c.n;
	side.bytes += x.got;
}

// The boundary the block reports: the image, the side, or (when both sides
// are in) the sheet or the job; plus the JPEG markers the driver frames the
// stream with.
Boundary CScanPipeline::EndImage(const BlockCall &c, Side &side, Transfer &x)
{
	if (!x.eoi) {
		if (m_jpeg && x.res.continuation && !m_abilities.jpegFiles) {
			// Complete files from the scanner carry their own markers.
			const auto marker = RestartMarker(side.restart++);
			std::memcpy(c.buffer + x.got, marker.data(), 2);
			x.got += 2;
			side.bytes += 2;
		}
		return Boundary::Image;
	}
	if (m_jpeg && !m_abilities.jpegFiles) {
		std::memcpy(c.buffer + x.got, kEndOfImage.data(), 2);
		x.got += 2;
		side.bytes += 2;
	}
	const bool sheetDone = !c.duplex || c.interleaved || Other().done || m_releasedThisCall ||
			       (!m_config.newCommandSet && !m_jpeg && m_back);
	return sheetDone ? EndOfSheet() : Boundary::Side;
}

void CScanPipeline::AdvanceSide(Side &side, bool eoi, Boundary b, bool padding)
{
	if (eoi && (b == Boundary::Image || b == Boundary::Side))
		side.done = true;
	if (b == Boundary::Sheet || b == Boundary::Job) {
		m_back = StartBack();
	} else if (m_duplex.sidesAlternate && !m_duplex.oneStream && !padding) {
		if (!m_jpeg || !Other().done)
			m_back = !m_back;
	} else if (m_duplex.oneStream && eoi && !padding) {
		m_back = !m_back;
	} else if (eoi && !m_duplex.sidesAlternate && !padding) {
		m_back = !m_back;
	}
}

// ---------------------------------------------------------------- cancel

uint32_t CScanPipeline::CancelOperation()
{
	auto &v = m_velant;
	const int32_t status = m_status.load();
	if (status != kStatusScanning) {
		m_log.Info("Cancel operation no work to do, m_ulStatus is %d", status);
		return kRcOk;
	}
	m_status = kStatusLocked;
	Enter(Boundary::Job);
	if (m_job.doubleFeedRecord) {
		if (m_dfdResetPending) {
			m_dfdResetPending = false;
			if (!v.SendResetDFDSelectionNew()) {
				m_log.Error("PrepareScan failed because SendResetDFDSelection() failed");
				return static_cast<uint32_t>(v.LastError());
			}
		}
		return kRcOk;
	}
	v.SetCommandTimeout(m_config.timeouts.longCommand);
	bool ok = v.ReleaseUnit(1);
	if (ok && m_config.newCommandSet)
		ok = v.ReleaseUnit(2);
	if (!ok) {
		const uint32_t rc = static_cast<uint32_t>(v.LastError());
		if (rc != 0 && rc != kErrCanceled)
			m_log.Error("CancelOperation failed because m_VelantScanner.ReleaseUnit(1) failed with %d", rc);
		return rc;
	}
	if (m_config.newCommandSet && m_job.reserved) {
		uint32_t rc = kRcOk;
		if (!DropJobReservation(rc)) {
			LogReleaseFailed(2, rc);
			return rc;
		}
	}
	return kRcOk;
}

} // namespace m71k::pipeline
