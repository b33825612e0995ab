// CVUVOVovezeLLD: open, close, lock, unlock, status, device events, the
// settings documents and the map from control codes to operations.
#include <cstring>

#include "common/diag/functrace.h"
#include "common/platform/byte_order.h"
#include "common/platform/errors.h"
#include "lld/core/abilities.h"
#include "lld/session/button_thread.h"
#include "lld/session/model.h"
#include "lld/session/module_state.h"
#include "lld/session/named_objects.h"
#include "lld/session/result_codes.h"
#include "lld/session/scanner_lld.h"

namespace m71k::lld {

namespace {

// Codes after which the transaction event is signalled, whatever the result.
bool SignalsTransaction(uint32_t code)
{
	// Each listed code is also dispatched in DoControlCode, and the signal follows dispatch
	// whether the operation succeeded or not.
	switch (code) {
	case 0x80000010:
	case 0x8000001E:
	case 0xA0000009:
	case 0xC800000A:
	case 0xC8000014:
	case 0xD0000012:
	case 0xD0000015:
	case 0xD0000016:
	case 0xD0000017:
		return true;
	default:
		return false;
	}
}

// Codes that read only state the scanner object keeps, never the scanner:
// the status (which asks the scanner only when locked and idle), the
// calibration status, the settings documents, the firmware version, the
// session page counter and the button slots.
bool KeepsToTheObject(uint32_t code, int32_t status)
{
	switch (code) {
	case 0x88000008:
		// When locked, GetStatus sends TestUnitReady, so the status query then needs the device
		// lock like any other command.
		return status != kStatusLocked;
	case 0xB8000019:
	case 0xA000000B:
	case 0xA000000C:
	case 0xA0000011:
	case 0x90000026:
	case 0xA000001B:
		return true;
	default:
		return false;
	}
}

} // namespace

// Members initialise in declaration order, so m_VelantScanner is made here before m_calibration,
// m_nvram and m_panel take a reference to the command object it holds.
CVUVOVovezeLLD::CVUVOVovezeLLD(DriverBackend &backend, std::u16string devicePath)
    : CLYNBaseLLD(backend, std::move(devicePath)), m_ScannerDevice(m_backend.CreateDevice()),
      m_VelantScanner(m_backend.CreateCommands()), m_pSettings(m_backend.CreateSettings())
{
	m_log.SetLogName(u"LYN Velant LLD");
	// The serial taken from the path stands until GetScannerCfg reads a non-empty one from the
	// NVRAM record.
	m_strSerialNumber = SerialPartOfPath(m_strDevicePath);
}

CVUVOVovezeLLD::~CVUVOVovezeLLD()
{
	// The calibration run is reaped first, without m_deviceLock, as the header requires; the close
	// that follows runs only for an object still open.
	m_calibration.Reap(true);
	if (m_ulStatus.load() != kStatusClosed)
		CloseScanner();
}

// ---- control-code map -------------------------------------------------

uint32_t CVUVOVovezeLLD::DoControlCode(uint32_t code, BSTR strIn, BSTR *pstrOut, const uint8_t *pIn, size_t stSizeIn,
				       uint8_t *pOut, size_t *pstActualSizeOut)
{
	uint32_t rc = 0;
	diag::CFuncTraceHolder trace;
	if (trace.Open("DoControlCode", m_log.State()))
		trace->BindResult(rc, "dwControlCode = %d", static_cast<int>(code));
	// The caller's output capacity; with no size pointer it is 0, so every case that needs 4
	// output bytes answers kLldBadParameter.
	size_t size = pstActualSizeOut ? *pstActualSizeOut : 0;

	// Every code that may talk to the scanner owns the device connection
	// for its whole run. The session event runs beside the holder of the
	// handle and touches only what another thread may touch; the codes
	// that only read what the object keeps answer at once, also while a
	// calibration has the device (their reconnect waits for the next code
	// that needs the device).
	const bool usesDevice = code != 0x94000018 && !KeepsToTheObject(code, m_ulStatus.load());
	std::unique_lock<std::mutex> device(m_deviceLock, std::defer_lock);
	if (usesDevice) {
		// An unlock ends a running calibration first, without the device:
		// the calibration thread may be waiting for it.
		if (code == 0x80000002)
			StopCalibration();
		device.lock();
	}

	// Reconnect after a device event closed or cancelled the connection.
	if (usesDevice && m_bReconnect && m_ulStatus.load() != kStatusClosed &&
	    (m_deviceLost.exchange(false) || !m_ScannerDevice->IsOpen())) {
		m_ScannerDevice->Close();
		// Reopens with true as the exclusive flag whatever the original open used; the result is
		// not checked here.
		m_ScannerDevice->OpenAndFlush(true);
	}

	switch (code) {
	case 0x80000002:
		rc = UnlockScanner();
		break;
	case 0x80000010:
		rc = CancelOperation();
		break;
	case 0x8000001E:
		rc = WriteDefaultFirmware();
		break;
	case 0x80000027:
		// The language is the first four little-endian bytes of pIn; a missing or shorter input
		// passes 0.
		rc = SetLCDLanguage(strIn, (pIn && stSizeIn >= 4) ? bytes::LoadLe32({ pIn, 4 }) : 0);
		break;
	case 0x88000008:
		// The status word is stored little-endian into the first 4 output bytes, so a status of 3
		// becomes 03 00 00 00.
		if (size < 4) {
			rc = kLldBadParameter;
			break;
		}
		bytes::StoreLe32({ pOut, 4 }, 0, static_cast<uint32_t>(GetStatus()));
		*pstActualSizeOut = 4;
		rc = 0;
		break;
	case 0x90000001:
		rc = LockScanner(pIn, stSizeIn);
		break;
	case 0x90000023:
		rc = WriteLCDRecord(pIn, stSizeIn, strIn);
		break;
	case 0x90000026:
		if (stSizeIn < 4) {
			rc = kLldBadParameter;
			break;
		}
		// Only the object's page counter changes and the scanner is not asked, which is why
		// KeepsToTheObject lists this code.
		m_job.pageCounter = bytes::LoadLe32({ pIn, 4 });
		rc = 0;
		break;
	case 0x90000029:
		// The value field of the VARIANT the HAL passes.
		if (stSizeIn < 10) {
			rc = kLldBadParameter;
			break;
		}
		// Bytes 8 and 9 of the input are copied in host byte order; the requested height is kept
		// even when SetTrayHeight then fails.
		std::memcpy(&m_requestedTrayHeight, pIn + 8, sizeof(m_requestedTrayHeight));
		rc = SetTrayHeight(m_requestedTrayHeight);
		break;
	case 0x9000002A:
		if (stSizeIn < 16) {
			rc = kLldBadParameter;
			break;
		}
		// Bytes 8 to 15 are copied in host order; the low 16 bits become the number and all 64
		// bits go on as the text argument.
		std::memcpy(&m_lcdStringPayload, pIn + 8, sizeof(m_lcdStringPayload));
		rc = SendLCDString(static_cast<uint16_t>(m_lcdStringPayload & 0xFFFF), m_lcdStringPayload);
		break;
	case 0x94000018:
		rc = SessionStateChanged(pIn, stSizeIn);
		break;
	case 0xA0000009:
		rc = GetScannerInfoString(pstrOut);
		break;
	case 0xA000000B:
		rc = GetScannerSupportedString(pstrOut);
		break;
	case 0xA000000C:
		rc = GetScannerCurrentString(pstrOut);
		break;
	case 0xA000000E:
		rc = ResetCurrentSettings(pstrOut);
		break;
	case 0xA000001A:
		rc = StartCalibration(pstrOut);
		break;
	case 0xA000001B:
		rc = PollButtons(pstrOut);
		break;
	case 0xB8000019: {
		uint32_t value = 0;
		// The value slot is passed only when an output buffer exists, and is written back only
		// with at least 4 bytes of capacity; the reported size is 4 on success and 0 otherwise.
		rc = GetCalibrationStatus(pIn, pOut ? &value : nullptr, size, pstrOut);
		if (pOut && size >= 4)
			bytes::StoreLe32({ pOut, 4 }, 0, value);
		if (pstActualSizeOut)
			*pstActualSizeOut = rc == 0 ? 4 : 0;
		break;
	}
	case 0xC000000D:
		rc = SetScannerCurrentString(strIn);
		break;
	case 0xC800000A:
	case 0xC8000013: {
		if (size < 4) {
			rc = kLldBadParameter;
			break;
		}
		uint32_t state = 0;
		// The state is written even on failure, but the reported size says 4 only when rc is 0.
		rc = code == 0xC800000A ? PollSensor(&state, strIn) : PollButton(&state, strIn);
		bytes::StoreLe32({ pOut, 4 }, 0, state);
		*pstActualSizeOut = rc == 0 ? 4 : 0;
		break;
	}
	case 0xC8000014:
		rc = GetIndicator(pOut, pstActualSizeOut, strIn);
		break;
	case 0xD0000012:
		rc = WriteFirmware(pIn, stSizeIn, strIn);
		break;
	case 0xD0000015:
		rc = SetIndicator(pIn, stSizeIn, strIn);
		break;
	case 0xD0000016:
		rc = ExecControl(pIn, stSizeIn, strIn);
		break;
	case 0xD0000017:
		rc = ResetScannerCounter(pIn, stSizeIn, strIn);
		break;
	case 0xD0000025:
		rc = SendLCDText(pIn, stSizeIn, strIn);
		break;
	default:
		// Unlisted codes go to the base dispatch working on the local size copy; only 0xA000001D
		// copies the resulting size back to the caller.
		rc = BaseDispatch(code, pstrOut, pOut, size);
		if (code == 0xA000001D && pstActualSizeOut)
			*pstActualSizeOut = size;
		break;
	}
	if (SignalsTransaction(code))
		SignalTransaction();
	return rc;
}

std::u16string CVUVOVovezeLLD::GetLastErrorString(uint32_t code)
{
	return m_backend.ScannerErrorText(code);
}

// ---- the scan pipeline ---------------------------------------------------------

uint32_t CVUVOVovezeLLD::Read(uint8_t *pbyBufferOut, size_t *pstActualSizeOut, BSTR *pstrMetaOut, uint32_t *pdwBoundary)
{
	// A read holds the device for its whole run, so no control code and no calibration command can
	// interleave with a transfer.
	std::lock_guard<std::mutex> device(m_deviceLock);
	// Every call starts without a double-feed decision: one a job left
	// unpolled must not hide the decisions of later ones.
	m_panel.ForgetDoubleFeedDecision();
	// The backend is asked only once: m_pipelineMade stays true even when it returned nullptr, so
	// later reads answer kLldNotImplemented at once with a job boundary.
	if (!m_pipelineMade) {
		m_pipeline = m_backend.CreatePipeline(*this);
		m_pipelineMade = true;
	}
	if (!m_pipeline) {
		*pstActualSizeOut = 0;
		*pdwBoundary = kBoundaryJob;
		m_job.lastBoundary = kBoundaryJob;
		return kLldNotImplemented;
	}
	std::u16string meta;
	const uint32_t rc = m_pipeline->Read(pbyBufferOut, *pstActualSizeOut, meta, *pdwBoundary);
	// The metadata is handed out only on success; on failure *pstrMetaOut keeps whatever the
	// caller had there.
	if (rc == 0)
		*pstrMetaOut = Bstr(meta).Detach();
	return rc;
}

InquiryBlock CVUVOVovezeLLD::CachedInquiry() const
{
	auto &module = ModuleState::Get();
	std::lock_guard<std::mutex> lock(module.lock);
	// Returns a copy taken under the module lock, so the caller never reads the shared block while
	// an open rewrites it.
	return module.inquiry;
}

void CVUVOVovezeLLD::ClearButtonSlots()
{
	ButtonPanel::ClearSlots();
}

std::u16string CVUVOVovezeLLD::ErrorText(uint32_t code)
{
	if (auto text = DriverResultText(code))
		return std::u16string(*text);
	return GetLastErrorString(code);
}

// With a pipeline, its cancel decides alone; the steps below run only for an object without one.
uint32_t CVUVOVovezeLLD::CancelOperation()
{
	if (m_pipeline)
		return m_pipeline->CancelOperation();
	// Only a scanning object has work to cancel; anything else returns 0 after logging.
	if (m_ulStatus.load() != kStatusScanning) {
		m_log.Info("Cancel operation no work to do, m_ulStatus is %d", m_ulStatus.load());
		return 0;
	}
	// The object drops back to locked and the job ends on a job boundary before the scanner is
	// told.
	m_ulStatus = kStatusLocked;
	m_job.lastBoundary = kBoundaryJob;
	// While a double-feed record is pending, only the DFD selection is reset and no unit is
	// released.
	if (m_job.doubleFeedRecord) {
		if (!m_VelantScanner->SendResetDFDSelection()) {
			m_log.Error("PrepareScan failed because SendResetDFDSelection() failed");
			return m_VelantScanner->LastError();
		}
		return 0;
	}
	// Releasing units can take longer, so the long time-out is set; with the new command set, unit
	// 2 is released after unit 1 succeeds.
	m_VelantScanner->SetCommandTimeout(m_timeouts.longCommand);
	bool ok = m_VelantScanner->ReleaseUnit(1);
	if (ok && m_bNewCommandSet)
		ok = m_VelantScanner->ReleaseUnit(2);
	if (!ok) {
		const uint32_t rc = m_VelantScanner->LastError();
		// A cancelled result from the scanner is returned without an error log.
		if (rc != 0 && rc != kScannerErrCanceled)
			m_log.Error("CancelOperation failed because m_VelantScanner.ReleaseUnit(1) failed with %d", rc);
		return rc;
	}
	// A reserved unit 2 has its flag cleared before the release is sent, so a failed release no
	// longer marks it reserved.
	if (m_bNewCommandSet && m_job.reserved) {
		m_job.reserved = false;
		if (!m_VelantScanner->ReleaseUnit(2)) {
			m_log.Error("CancelOperation failed because m_VelantScanner.ReleaseUnit(2) failed with %d",
				    m_VelantScanner->LastError());
			return m_VelantScanner->LastError();
		}
	}
	return 0;
}

// ---- shared objects -----------------------------------------------------

bool CVUVOVovezeLLD::EnsureSemaphore()
{
	// The handle is created once and reused by later opens and locks until CloseScanner or a
	// failed wait closes it.
	if (m_hSemaphore.IsValid())
		return true;
	const DWORD err = xproc::Semaphore::Create(ScannerSemaphoreName(m_strDevicePath), m_hSemaphore);
	return err == ERROR_SUCCESS && m_hSemaphore.IsValid();
}

uint32_t CVUVOVovezeLLD::AcquireSemaphore(uint32_t timeoutMs, const char *operation)
{
	// A wait that times out keeps the handle: the semaphore is still the
	// scanner's, and a later lock must be able to wait on it again.
	const DWORD wait = m_hSemaphore.Acquire(timeoutMs);
	if (wait == WAIT_OBJECT_0)
		return 0;
	if (wait == WAIT_TIMEOUT) {
		m_log.Error("%s failed to reserve the semaphore because is in use", operation);
		return kLldInUse;
	}
	// Any other wait result closes the handle, so the next EnsureSemaphore creates it anew; the
	// caller sees kLldNoMemory.
	m_log.Error("%s failed to reserve semaphore. GetLastError()=0x%X", operation, wait);
	m_hSemaphore.Close();
	return kLldNoMemory;
}

void CVUVOVovezeLLD::ReleaseSemaphore()
{
	// Releases only a hold this object actually has, so unlocking after a failed or timed-out lock
	// does nothing.
	if (m_hSemaphore.IsValid() && m_hSemaphore.IsHeld())
		m_hSemaphore.Release();
}

bool CVUVOVovezeLLD::LoadOldLLDSyncObject()
{
	// Only records the name and returns true every time, so the callers' old-driver steps always
	// run.
	m_oldDriverName = OldDriverObjectName(m_strDevicePath);
	return true;
}

bool CVUVOVovezeLLD::UnLoadOldLLDSyncObject()
{
	m_oldDriverName.clear();
	return true;
}

bool CVUVOVovezeLLD::AcquireOldLLDSyncObject(uint32_t timeoutMs)
{
	// Without a loaded name there is nothing to wait on, and the hold counts as not taken.
	if (m_oldDriverName.empty())
		return false;
	// The object is created and waited on outside the module lock, a leaf never held across a
	// wait, and only then parked in the module-wide map under its name.
	xproc::Semaphore hold;
	if (xproc::Semaphore::Create(m_oldDriverName, hold) != ERROR_SUCCESS ||
	    hold.Acquire(timeoutMs) != WAIT_OBJECT_0)
		return false;
	auto &module = ModuleState::Get();
	std::lock_guard<std::mutex> lock(module.lock);
	module.oldDriverHolds[m_oldDriverName] = std::move(hold);
	return true;
}

void CVUVOVovezeLLD::ReleaseOldLLDSyncObject()
{
	if (m_oldDriverName.empty())
		return;
	// The hold is taken out of the map under the module lock and released after the lock is
	// dropped; with no entry there is nothing to release.
	xproc::Semaphore hold;
	{
		auto &module = ModuleState::Get();
		std::lock_guard<std::mutex> lock(module.lock);
		auto it = module.oldDriverHolds.find(m_oldDriverName);
		if (it == module.oldDriverHolds.end())
			return;
		hold = std::move(it->second);
		module.oldDriverHolds.erase(it);
	}
	hold.Release();
}

void CVUVOVovezeLLD::OpenTransactionEvent()
{
	if (m_hTransactionEvent.IsValid())
		return;
	// A creation failure is only logged, and the open goes on without the event.
	const DWORD err =
		xproc::Event::Create(TransactionEventName(m_strFriendlyName), false, false, m_hTransactionEvent);
	if (err != ERROR_SUCCESS)
		m_log.Error("OpenNamedEvent failed to create named event - %s", ErrorName(err) ? ErrorName(err) : "");
}

uint32_t CVUVOVovezeLLD::StartButtonThreadIfOwner()
{
	xproc::Semaphore token;
	// Only the caller that takes the token without waiting starts the button thread; every other
	// open returns 0, so losing this race is not an error.
	if (xproc::Semaphore::Create(ButtonThreadTokenName(m_strDevicePath), token) != ERROR_SUCCESS ||
	    token.Acquire(0) != WAIT_OBJECT_0)
		return 0;
	std::shared_ptr<ButtonThread> thread;
	const uint32_t rc = ButtonThread::Start(m_backend.CreateButtonSource(m_strDevicePath), std::move(token),
						m_timeouts.threadWait, thread);
	if (rc == 0) {
		auto &module = ModuleState::Get();
		std::lock_guard<std::mutex> lock(module.lock);
		// Kept module-wide, because the thread serves the process rather than this object; the
		// last close stops it.
		module.buttonThread = std::move(thread);
	}
	return rc;
}

bool CVUVOVovezeLLD::StopButtonThread()
{
	std::shared_ptr<ButtonThread> thread;
	{
		auto &module = ModuleState::Get();
		std::lock_guard<std::mutex> lock(module.lock);
		// Taken out under the module lock and stopped outside it, so a slow stop never holds the
		// leaf lock; a later caller finds nothing and returns true.
		thread = std::move(module.buttonThread);
	}
	if (!thread)
		return true;
	if (thread->Stop(m_timeouts.threadWait))
		return true;
	m_log.Error("UnlockScanner failed because button thread was terminated after %dmS", m_timeouts.threadWait);
	return false;
}

// ---- open and configuration -------------------------------------------

uint32_t CVUVOVovezeLLD::OpenScanner()
{
	m_readTimeout = m_timeouts.command;
	m_job.reserved = false;
	m_job.doubleFeedRecord = 0;
	// The command object is told the command set before any command is sent.
	m_VelantScanner->SetNewCommandSet(m_bNewCommandSet);
	m_job.pageCounter = 1;
	m_job.pageCounter2 = 1;

	if (m_ulStatus.load() != kStatusClosed) {
		m_log.Error("OpenScanner failed because scanner is already open");
		return kLldWrongSequence;
	}
	if (!EnsureSemaphore()) {
		m_log.Error("OpenScanner failed to create named semaphore - %s",
			    ScannerSemaphoreName(m_strDevicePath).c_str());
		return kLldNoMemory;
	}

	bool initialised;
	{
		auto &module = ModuleState::Get();
		std::lock_guard<std::mutex> lock(module.lock);
		// Whether some object of this module has completed configuration; that decides whether a
		// busy semaphore still lets this open go on.
		initialised = module.initialised;
	}

	bool exclusive = false;
	const uint32_t wait = AcquireSemaphore(m_timeouts.command, "OpenScanner");
	// Holding the semaphore makes this the exclusive open that queries the scanner. On kLldInUse
	// the open goes on only when an earlier open configured the module, and then shares its cached
	// inquiry and NVRAM record; any other failure ends the open.
	if (wait == 0) {
		exclusive = true;
	} else if (wait == kLldInUse) {
		if (!initialised)
			return kLldInUse;
	} else {
		UnLoadOldLLDSyncObject();
		return wait;
	}

	// Any hold this object left is dropped and the old-driver object taken too; failing that, the
	// open falls back to shared mode, or fails when nothing has configured the module yet.
	if (LoadOldLLDSyncObject()) {
		ReleaseOldLLDSyncObject();
		if (exclusive && !AcquireOldLLDSyncObject(m_timeouts.command)) {
			ReleaseSemaphore();
			exclusive = false;
			if (!initialised) {
				m_log.Error("OpenScanner failed to reserve the OldLLDNamedMutex");
				UnLoadOldLLDSyncObject();
				return kLldInUse;
			}
		}
	}

	uint32_t rc = 0;
	m_ScannerDevice->SetUniqueName(m_strDevicePath);
	if (!m_ScannerDevice->OpenAndFlush(exclusive)) {
		m_log.Error("OpenScanner failed because m_ScannerDevice.Open() failed");
		// Another process has the scanner's interface claimed (it holds
		// the scanner open between its operations): the scanner is in
		// use, not out of reach.
		rc = m_ScannerDevice->LastError() == ERROR_BUSY ? kLldInUse : kLldCannotConnect;
	}
	if (rc == 0) {
		InquiryBlock cached {};
		// A shared open hands the command object a copy of the cached inquiry with an open wait of
		// 0; the exclusive one passes nullptr and m_timeouts.open.
		if (!exclusive) {
			auto &module = ModuleState::Get();
			std::lock_guard<std::mutex> lock(module.lock);
			cached = module.inquiry;
		}
		if (!m_VelantScanner->SetDevice(*m_ScannerDevice, exclusive ? nullptr : &cached,
						exclusive ? m_timeouts.open : 0)) {
			m_log.Error("OpenScanner failed because m_VelantScanner.SetDevice() failed");
			rc = kLldCannotConnect;
		}
	}
	if (rc == 0) {
		rc = GetScannerCfg(exclusive);
		if (rc != 0)
			m_log.Error("OpenScanner failed because GetScannerCfg() failed with %d", rc);
	}
	// Both holds go back after configuration whatever the result: they guard only the open itself,
	// and LockScanner takes them again.
	if (exclusive) {
		ReleaseSemaphore();
		ReleaseOldLLDSyncObject();
	}

	// On failure the device is closed and the old-driver name dropped, so the status stays closed
	// and openCount is untouched.
	if (rc != 0) {
		m_ScannerDevice->Close();
		UnLoadOldLLDSyncObject();
		return rc;
	}

	OpenTransactionEvent();
	SignalTransaction();
	{
		auto &module = ModuleState::Get();
		std::lock_guard<std::mutex> lock(module.lock);
		// Only a fully opened object counts in openCount, which CloseScanner decrements to find
		// the last close.
		++module.openCount;
	}
	if (ButtonPanel::HasButtons())
		StartButtonThreadIfOwner();
	m_ulStatus = kStatusOpen;
	return 0;
}

uint32_t CVUVOVovezeLLD::GetScannerCfg(bool exclusive)
{
	auto &module = ModuleState::Get();
	InquiryBlock inquiry {};
	NvramRecord nvm {};

	if (exclusive) {
		const uint32_t saved = m_VelantScanner->CommandTimeout();
		// The inquiry gets five times the base wait, 2500 ms with the default 500, and the
		// previous time-out is restored whatever the result.
		m_VelantScanner->SetCommandTimeout(5 * m_timeouts.inquiryBase);
		const bool ok = m_VelantScanner->Inquiry(inquiry);
		m_VelantScanner->SetCommandTimeout(saved);
		// A failed inquiry is accepted when byte 0 holds 6; any other value ends configuration
		// with the command's error.
		if (!ok && inquiry[0] != 6) {
			m_log.Error("GetScannerCfg failed because VelantInq.ProductQualifier=%d", inquiry[0]);
			return m_VelantScanner->LastError();
		}
		if (m_VelantScanner->SupportsTrayHeight())
			m_pSettings->SetTrayHeightSupported(true);
		{
			// Later steps read capability bits from the cache.
			std::lock_guard<std::mutex> lock(module.lock);
			module.inquiry = inquiry;
			module.haveInquiry = true;
		}
		// The LCD table is loaded only when the inquiry reports LCD strings and the new command
		// set is in use.
		if (DecodeAbilities(inquiry).lcdStrings && m_bNewCommandSet && !m_panel.LoadLcdTable())
			return m_VelantScanner->LastError();

		m_VelantScanner->SetCommandTimeout(m_timeouts.command);
		if (!m_VelantScanner->ReadNVRAM(nvm)) {
			// Bytes 30 and 31 of the record, read in host order: only when they are 0 does a
			// failed read end configuration; otherwise the record read is used.
			uint16_t bornDay;
			std::memcpy(&bornDay, &nvm[30], sizeof(bornDay));
			if (bornDay == 0) {
				m_log.Error("GetScannerCfg failed because VelantNVMData.BornDay=%d", bornDay);
				return m_VelantScanner->LastError();
			}
		}
		// Clamps the time-outs to the limits the flags name and may send changed values to the
		// scanner before the record is cached.
		m_nvram.ClampPowerTimeouts(nvm, NvramCounters::LoadPowerRanges(m_backend, m_strHalModel));
	} else {
		std::lock_guard<std::mutex> lock(module.lock);
		// A shared open takes the exclusive open's results from the module cache without asking
		// the scanner.
		inquiry = module.inquiry;
		nvm = module.nvm;
	}

	m_pSettings->SetCanUpdateFirmware(false);
	// The geometry before the settings: Init converts them with it, and
	// its conversion need not be done again.
	uint32_t geometry[4];
	Geometry(geometry);
	m_pSettings->SetGeometry(geometry[0], geometry[1], geometry[2], geometry[3]);
	if (!m_pSettings->Init(inquiry, nvm, m_strTwainVersion, m_strDriverVersion)) {
		m_log.Error("GetScannerCfg failed because Init() failed");
		return kLldInternal;
	}
	{
		// Only after Init succeeds does the module count as initialised, which lets later shared
		// opens proceed while the semaphore is busy.
		std::lock_guard<std::mutex> lock(module.lock);
		module.inquiry = inquiry;
		module.haveInquiry = true;
		module.nvm = nvm;
		module.haveNvm = true;
		module.initialised = true;
	}

	// Serial (24 bytes of the NVM block from offset 46) and firmware
	// version (inquiry bytes 32-35): single-byte texts ending at a zero,
	// made printable and free of markup so they can go into CDATA.
	auto text = [](const uint8_t *p, size_t n) {
		std::u16string s;
		for (size_t i = 0; i < n && p[i]; ++i)
			s.push_back(p[i] >= 0x20 && p[i] < 0x7F && !std::strchr("<>&]", p[i]) ? p[i] : u'?');
		return s;
	};
	const std::u16string serial = text(&nvm[46], 24);
	// An empty serial in the record keeps the one taken from the device path.
	if (!serial.empty())
		m_strSerialNumber = serial;
	m_strFirmwareVersion = text(&inquiry[32], 4);
	return 0;
}

void CVUVOVovezeLLD::Geometry(uint32_t (&values)[4]) const
{
	// Handed to SetGeometry in this order before Init; CScannerLLD overrides them.
	values[0] = 1;
	values[1] = 1;
	values[2] = 8;
	values[3] = 8;
}

// ---- close, lock, unlock, status ------------------------------------------

uint32_t CVUVOVovezeLLD::CloseScanner()
{
	if (m_ulStatus.load() == kStatusClosed) {
		m_log.Error("CloseScanner failed because scanner is not open");
		return kLldWrongSequence;
	}
	// The calibration is stopped before m_deviceLock is taken, since its thread may be waiting for
	// that lock; UnlockScanner then runs under it.
	StopCalibration();
	std::lock_guard<std::mutex> device(m_deviceLock);
	UnlockScanner();
	int count;
	{
		auto &module = ModuleState::Get();
		std::lock_guard<std::mutex> lock(module.lock);
		// The module-wide open count decides who tears down shared state: only the close that
		// brings it to 0 stops the button thread and calls ButtonPanel::ForgetAll.
		count = --module.openCount;
	}
	if (m_job.reserved) {
		m_job.reserved = false;
		// A still-reserved unit 2 is released with the long time-out, and its result is ignored.
		m_VelantScanner->SetCommandTimeout(m_timeouts.longCommand);
		m_VelantScanner->ReleaseUnit(2);
	}
	if (count == 0) {
		StopButtonThread();
		ButtonPanel::ForgetAll();
	}
	m_ScannerDevice->Close();
	// The semaphore handle is closed, so a later open creates it again through EnsureSemaphore.
	m_hSemaphore.Close();
	UnLoadOldLLDSyncObject();
	m_ulStatus = kStatusClosed;
	return 0;
}

uint32_t CVUVOVovezeLLD::LockScanner(const uint8_t *pIn, size_t stSizeIn)
{
	const int32_t status = m_ulStatus.load();
	// A lock on a locked object returns 0 without waiting again.
	if (status == kStatusLocked)
		return 0;
	if (status != kStatusOpen) {
		m_log.Error("LockScanner failed because m_ulStatus=%d", status);
		return kLldWrongSequence;
	}
	if (!pIn || stSizeIn < 4)
		return kLldBadParameter;
	// The same time-out bounds both waits, so with 3000 the semaphore may take up to 3000 ms and
	// the old-driver object another 3000 ms.
	const uint32_t timeout = bytes::LoadLe32({ pIn, 4 });
	if (!EnsureSemaphore())
		return kLldNoMemory;
	const uint32_t rc = AcquireSemaphore(timeout, "LockScanner");
	if (rc != 0)
		return rc;
	if (LoadOldLLDSyncObject()) {
		ReleaseOldLLDSyncObject();
		if (!AcquireOldLLDSyncObject(timeout)) {
			m_log.Error("LockScanner failed because reserving LockOldLLDSyncObject() failed");
			ReleaseSemaphore();
			return kLldInUse;
		}
	}
	// A new lock starts a fresh job: job boundary, invalid background parameters and a zero sheet
	// count.
	m_job.lastBoundary = kBoundaryJob;
	m_bgParamsValid = false;
	m_job.sheetCount = 0;
	m_ulStatus = kStatusLocked;
	return 0;
}

uint32_t CVUVOVovezeLLD::UnlockScanner()
{
	// Any status at or below kStatusOpen returns 0 after logging, so a second unlock still returns
	// 0.
	if (m_ulStatus.load() <= kStatusOpen) {
		m_log.Error("UnlockScanner failed because is not locked");
		return 0;
	}
	// Whoever unlocks has stopped a running calibration already (before
	// taking the device), so no command follows the calibration's last.
	if (m_bNewCommandSet && m_job.doubleFeedRecord && m_ulStatus.load() == kStatusLocked) {
		// A pending double-feed record on the new command set is cleared by reserving and
		// releasing unit 2; neither result is checked.
		m_VelantScanner->SetCommandTimeout(m_timeouts.longCommand);
		m_job.doubleFeedRecord = 0;
		m_VelantScanner->ReserveUnit(2);
		m_VelantScanner->ReleaseUnit(2);
	}
	// The cancel runs before both holds are released, so the scanner is idle before another
	// process may lock it.
	CancelOperation();
	ReleaseSemaphore();
	ReleaseOldLLDSyncObject();
	m_ulStatus = kStatusOpen;
	return 0;
}

int32_t CVUVOVovezeLLD::GetStatus()
{
	const int32_t status = m_ulStatus.load();
	// Only a locked object asks the scanner: ready or out of paper both read as locked, a warming
	// lamp as warming up, and any other failure as open.
	if (status != kStatusLocked)
		return status;
	m_VelantScanner->SetCommandTimeout(m_timeouts.command);
	if (m_VelantScanner->TestUnitReady())
		return kStatusLocked;
	const uint32_t err = m_VelantScanner->LastError();
	if (err == kScannerErrNoPaper)
		return kStatusLocked;
	if (err == kLldLampWarming)
		return kStatusWarmingUp;
	return kStatusOpen;
}

uint32_t CVUVOVovezeLLD::SessionStateChanged(const uint8_t *pIn, size_t stSizeIn)
{
	if (!pIn || stSizeIn < 4)
		return kLldBadParameter;
	// The event is the first four input bytes, little-endian; unknown events return 0.
	const uint32_t event = bytes::LoadLe32({ pIn, 4 });
	switch (event) {
	case 0x4112:
		// This event only clears the module-wide button slots.
		ButtonPanel::ClearSlots();
		return 0;
	case 0x8000:
	case 0x8004:
		if (m_bReconnect) {
			// Another thread may be inside a transfer: end it
			// here, and let the holder's next call reconnect.
			m_deviceLost = true;
			m_ScannerDevice->Cancel();
		}
		// Only 0x8004 also stops the button thread; when it cannot be stopped within threadWait
		// the event answers kLldInternal.
		if (event == 0x8004 && !StopButtonThread())
			return kLldInternal;
		return 0;
	default:
		return 0;
	}
}

// ---- settings documents ---------------------------------------------------

uint32_t CVUVOVovezeLLD::GetScannerSupportedString(BSTR *pstrOut)
{
	std::u16string doc;
	if (!m_pSettings->GetSupported(doc)) {
		m_log.Error("GetScannerSupportedString failed because m_pSettings->GetSupported failed");
		return kLldInternal;
	}
	*pstrOut = Bstr(doc).Detach();
	return 0;
}

uint32_t CVUVOVovezeLLD::GetScannerCurrentString(BSTR *pstrOut)
{
	std::u16string doc;
	if (!m_pSettings->GetCurrent(doc)) {
		m_log.Error("GetScannerCurrentString failed because m_pSettings->GetCurrent failed");
		return kLldInternal;
	}
	*pstrOut = Bstr(doc).Detach();
	return 0;
}

uint32_t CVUVOVovezeLLD::ResetCurrentSettings(BSTR *pstrOut)
{
	*pstrOut = nullptr;
	const int32_t status = m_ulStatus.load();
	// Open and locked are the only statuses accepted; any other goes to WrongStatus.
	if (status != kStatusOpen && status != kStatusLocked)
		return WrongStatus("ResetCurrentSettings");
	if (!m_pSettings->Reset()) {
		m_log.Error("ResetCurrentSettings failed m_pSettings->Reset() failed");
		return kLldInternal;
	}
	std::u16string doc;
	if (!m_pSettings->GetCurrent(doc)) {
		m_log.Error("ResetCurrentSettings failed m_pSettings->GetCurrent() failed");
		return kLldInternal;
	}
	*pstrOut = Bstr(doc).Detach();
	return 0;
}

uint32_t CVUVOVovezeLLD::ResetHardware()
{
	// The hardware reset needs the lock, so it is sent only by the lock's holder.
	if (m_ulStatus.load() != kStatusLocked)
		return WrongStatus("ResetHardware");
	m_VelantScanner->SetCommandTimeout(m_timeouts.command);
	if (!m_VelantScanner->ResetUnit()) {
		m_log.Error("ResetHardware failed because m_VelantScanner.ResetUnit() failed with %d",
			    m_VelantScanner->LastError());
		return m_VelantScanner->LastError();
	}
	return 0;
}

// ---- CScannerLLD ---------------------------------------------------------

CScannerLLD::CScannerLLD(DriverBackend &backend, std::u16string devicePath)
    : CVUVOVovezeLLD(backend, std::move(devicePath))
{
	m_log.SetLogName(u"LYN M71k LLD");
	m_timeouts.command = 10000;
	m_timeouts.longCommand = 60000;
	m_timeouts.open = 10000;
	m_bNewCommandSet = true;
	// The override comes last, so a test's waits replace these model values as well.
	GetTimeoutOverride(m_timeouts);
}

uint32_t CScannerLLD::OpenScanner()
{
	const uint32_t rc = CVUVOVovezeLLD::OpenScanner();
	if (rc == 0) {
		auto &module = ModuleState::Get();
		std::lock_guard<std::mutex> lock(module.lock);
		// After every successful open, shared ones included, byte 91 and the maximum width of the
		// cached inquiry are overwritten and the settings object is told of the patched block.
		module.inquiry[91] = 0x80;
		bytes::StoreLe16(module.inquiry, inquiry::kModelMaxWidth, 0x0A5A); // 2650: 8.83 inches
		m_pSettings->InquiryPatched(module.inquiry);
	}
	return rc;
}

uint32_t CScannerLLD::Read(uint8_t *pbyBufferOut, size_t *pstActualSizeOut, BSTR *pstrMetaOut, uint32_t *pdwBoundary)
{
	// Every read runs with 60000 ms; OpenScanner resets m_readTimeout to the command time-out, and
	// the next read sets it again.
	m_readTimeout = 60000;
	return CVUVOVovezeLLD::Read(pbyBufferOut, pstActualSizeOut, pstrMetaOut, pdwBoundary);
}

void CScannerLLD::Geometry(uint32_t (&values)[4]) const
{
	values[0] = 16;
	values[1] = 16;
	values[2] = 8;
	values[3] = 8;
}

} // namespace m71k::lld
