// The scanner object behind a device handle: CLYNBaseLLD -> CVUVOVovezeLLD
// -> CScannerLLD.
//
// One object per open device handle. The entry point's registry of open
// scanners owns it and lets one exclusive caller at a time in, plus
// callers of the shared session-event code; so every operation except
// SessionStateChanged runs on one thread at a time, and SessionStateChanged
// touches only the device's cancel, atomics and module state under the
// module lock. The calibration thread (one per object while calibrating)
// belongs to the object's CalibrationRun.
//
// The device connection and the command object have one owner at a time:
// m_deviceLock is held by every device-bound operation for its whole run
// (reconnect included) and by the calibration thread for each of its
// commands, so a reconnect never closes the connection under a calibration
// transfer and no other command runs while one of the calibration's does.
// The calibration thread is stopped and joined before unlock, close and
// destruction go on, always without m_deviceLock held (it may be waiting
// for it, though it gives up waiting when told to stop).
//
// Lock order: registry lock (entry) -> m_deviceLock -> command lock
// (command layer) -> module lock (module_state.h) and the calibration
// run's lock; the last two are leaves.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/bstr.h"
#include "common/platform/xproc.h"
#include "lld/core/driver_log.h"
#include "lld/core/job_state.h"
#include "lld/core/scanner_state.h"
#include "lld/session/backend.h"
#include "lld/session/button_panel.h"
#include "lld/session/calibration_run.h"
#include "lld/session/nvram_counters.h"

namespace m71k {
class XmlView;
}

namespace m71k::lld {

// Waits and time-outs of a scanner object, in ms.
struct SessionTimeouts {
	uint32_t command = 5000;
	uint32_t longCommand = 10000;
	uint32_t inquiryBase = 500;
	uint32_t threadWait = 1000;
	uint32_t calibrationWait = 2000;
	uint32_t open = 0;
	// Pause between calibration steps.
	uint32_t calibrationStep = 1000;
};

// Tests shorten the waits of every scanner object created afterwards.
void SetTimeoutOverrideForTest(const SessionTimeouts *timeouts);
// The override, when a test set one.
bool GetTimeoutOverride(SessionTimeouts &out);

class CLYNBaseLLD
{
public:
	CLYNBaseLLD(DriverBackend &backend, std::u16string devicePath);
	virtual ~CLYNBaseLLD();
	CLYNBaseLLD(const CLYNBaseLLD &) = delete;
	CLYNBaseLLD &operator=(const CLYNBaseLLD &) = delete;

	virtual uint32_t DoControlCode(uint32_t dwControlCode, BSTR strIn, BSTR *pstrOut, const uint8_t *pIn,
				       size_t stSizeIn, uint8_t *pOut, size_t *pstActualSizeOut);
	virtual uint32_t Read(uint8_t *pbyBufferOut, size_t *pstActualSizeOut, BSTR *pstrMetaOut,
			      uint32_t *pdwBoundary);
	// The result document for code.
	virtual std::u16string GetLastError(uint32_t code);
	virtual std::u16string GetLastErrorString(uint32_t code);
	virtual int32_t GetStatus();
	virtual uint32_t OpenScanner() { return 0x800A; }
	virtual uint32_t CloseScanner() { return 0x800A; }

	const std::u16string &DevicePath() const { return m_strDevicePath; }
	const std::u16string &FriendlyNameText() const { return m_strFriendlyName; }
	int32_t CurrentStatus() const { return m_ulStatus.load(); }
	const SessionTimeouts &Timeouts() const { return m_timeouts; }

protected:
	// Base dispatch: firmware version, background data, else 0x800A.
	uint32_t BaseDispatch(uint32_t dwControlCode, BSTR *pstrOut, uint8_t *pOut, size_t &size);
	uint32_t GetBackgroundData(uint8_t *pOut, size_t &size, BSTR *pstrOut);
	void SignalTransaction();
	uint32_t WrongStatus(const char *operation);

	DriverBackend &m_backend;
	DriverLog m_log;
	std::u16string m_strDevicePath;
	std::u16string m_strFriendlyName;
	std::u16string m_strHalModel;
	std::u16string m_strTwainVersion = u"X, X, X, X";
	std::u16string m_strDriverVersion = u"X, X, X, X";
	std::u16string m_strFirmwareVersion;
	std::u16string m_strSerialNumber;
	std::atomic<int32_t> m_ulStatus { kStatusClosed };
	SessionTimeouts m_timeouts;
	uint32_t m_readTimeout = 5000;

	xproc::Semaphore m_hSemaphore;
	xproc::Event m_hTransactionEvent;

	// The job state this object shares with its scan pipeline (lent to
	// it at construction).
	JobState m_job;
};

class CVUVOVovezeLLD : public CLYNBaseLLD, private ISessionState
{
public:
	CVUVOVovezeLLD(DriverBackend &backend, std::u16string devicePath);
	~CVUVOVovezeLLD() override;

	uint32_t DoControlCode(uint32_t dwControlCode, BSTR strIn, BSTR *pstrOut, const uint8_t *pIn, size_t stSizeIn,
			       uint8_t *pOut, size_t *pstActualSizeOut) override;
	uint32_t Read(uint8_t *pbyBufferOut, size_t *pstActualSizeOut, BSTR *pstrMetaOut,
		      uint32_t *pdwBoundary) override;
	std::u16string GetLastErrorString(uint32_t code) override;
	int32_t GetStatus() override;
	uint32_t OpenScanner() override;
	uint32_t CloseScanner() override;

	virtual uint32_t LockScanner(const uint8_t *pIn, size_t stSizeIn);
	virtual uint32_t UnlockScanner();
	virtual uint32_t ResetCurrentSettings(BSTR *pstrOut);
	virtual uint32_t ResetHardware();
	virtual uint32_t CancelOperation();
	virtual uint32_t GetScannerInfoString(BSTR *pstrOut);
	virtual uint32_t GetScannerSupportedString(BSTR *pstrOut);
	virtual uint32_t GetScannerCurrentString(BSTR *pstrOut);
	virtual uint32_t SetScannerCurrentString(BSTR strIn);
	virtual uint32_t PollSensor(uint32_t *pulState, BSTR strSensor);
	virtual uint32_t PollButton(uint32_t *pulState, BSTR strButton);
	virtual uint32_t PollButtons(BSTR *pstrOut);
	virtual uint32_t SetTrayHeight(uint16_t height);
	virtual uint32_t SendLCDString(uint16_t number, uint64_t text);
	virtual uint32_t StartCalibration(BSTR *pstrOut);
	virtual uint32_t GetCalibrationStatus(const uint8_t *pIn, uint32_t *pULOut, size_t stOutBuffSize,
					      BSTR *pstrOut);
	virtual uint32_t WriteFirmware(const uint8_t *pIn, size_t stSizeIn, BSTR strFirmware);
	virtual uint32_t WriteDefaultFirmware();
	virtual uint32_t GetIndicator(uint8_t *pOut, size_t *pstActualSizeOut, BSTR strIndicator);
	virtual uint32_t SetIndicator(const uint8_t *pIn, size_t stSizeIn, BSTR strIndicator);
	virtual uint32_t ResetScannerCounter(const uint8_t *pIn, size_t stSizeIn, BSTR strCounter);
	virtual uint32_t ExecControl(const uint8_t *pIn, size_t stSizeIn, BSTR strControl);
	virtual uint32_t SessionStateChanged(const uint8_t *pIn, size_t stSizeIn);
	virtual uint32_t SetLCDLanguage(BSTR strIn, uint32_t language);
	virtual uint32_t SendLCDText(const uint8_t *pIn, size_t stSizeIn, BSTR strIn);
	virtual uint32_t GetFirmwareVersion(BSTR *pstrOut);
	virtual uint32_t WriteLCDRecord(const uint8_t *pIn, size_t stSizeIn, BSTR strIn);

	bool LoadOldLLDSyncObject();
	bool UnLoadOldLLDSyncObject();

	// Test access.
	uint32_t SessionPageCounter() const { return m_job.pageCounter; }
	uint16_t RequestedTrayHeight() const { return m_requestedTrayHeight; }

protected:
	virtual uint32_t GetScannerCfg(bool exclusive);
	// Geometry values handed to the settings object.
	virtual void Geometry(uint32_t (&values)[4]) const;

	// Semaphore and old-driver object.
	bool EnsureSemaphore();
	uint32_t AcquireSemaphore(uint32_t timeoutMs, const char *operation);
	void ReleaseSemaphore();
	bool AcquireOldLLDSyncObject(uint32_t timeoutMs);
	void ReleaseOldLLDSyncObject();
	void OpenTransactionEvent();

	uint32_t StartButtonThreadIfOwner();
	// Stops the process's button thread; false when it had to be left.
	bool StopButtonThread();

	uint32_t WriteTimeouts(const NvramRecord &saved, const NvramRecord &now, const std::u16string &savedCurrent);

	// Stops a running calibration and joins its thread; the scanner is
	// locked and idle afterwards. Called without m_deviceLock.
	void StopCalibration();

	// Supported document, parsed for a query; false logs the reason.
	bool LoadSupported(XmlView &query, const char *operation);

	// ISessionState: what the backend reads to build the scan pipeline.
	int32_t Status() const override { return m_ulStatus.load(); }
	std::atomic<int32_t> &StatusWord() override { return m_ulStatus; }
	IVelantCommands &Commands() override { return *m_VelantScanner; }
	ISettings &Settings() override { return *m_pSettings; }
	bool NewCommandSet() const override { return m_bNewCommandSet; }
	InquiryBlock CachedInquiry() const override;
	uint32_t CommandTimeout() const override { return m_timeouts.command; }
	uint32_t LongCommandTimeout() const override { return m_timeouts.longCommand; }
	uint32_t ReadTimeout() const override { return m_readTimeout; }
	void SignalTransaction() override { CLYNBaseLLD::SignalTransaction(); }
	void ClearButtonSlots() override;
	std::u16string FriendlyName() const override { return m_strFriendlyName; }
	std::u16string ErrorText(uint32_t code) override;
	JobState &Job() override { return m_job; }

	// Made at the first read; nullptr when the build has no pipeline.
	std::unique_ptr<IScanPipeline> m_pipeline;
	bool m_pipelineMade = false;

	std::unique_ptr<IScannerDevice> m_ScannerDevice;
	std::unique_ptr<IVelantCommands> m_VelantScanner;
	std::unique_ptr<ISettings> m_pSettings;

	// Name of the object shared with the older driver generation while
	// loaded; the holds themselves are module-wide (module_state.h).
	std::string m_oldDriverName;

	bool m_bNewCommandSet = false;
	bool m_bReconnect = true;
	bool m_bgParamsValid = false;
	uint16_t m_requestedTrayHeight = 0;
	uint64_t m_lcdStringPayload = 0;
	bool m_runsButtonThread = false;
	// Set by a device event from another thread: the next device-bound
	// call reconnects before it talks to the scanner.
	std::atomic<bool> m_deviceLost { false };

	// See the header comment: the device connection and the command
	// object belong to whoever holds it.
	std::mutex m_deviceLock;

	// The calibration run; its thread takes m_deviceLock for each command.
	CalibrationRun m_calibration { *m_VelantScanner, m_deviceLock, m_log };
	// Counter resets and power time-outs of the NVRAM record.
	NvramCounters m_nvram { *m_VelantScanner, m_log };
	// Button slots, double-feed decisions and the LCD tables.
	ButtonPanel m_panel { *m_VelantScanner, m_log, m_bNewCommandSet };
};

class CScannerLLD : public CVUVOVovezeLLD
{
public:
	CScannerLLD(DriverBackend &backend, std::u16string devicePath);

	uint32_t OpenScanner() override;
	uint32_t Read(uint8_t *pbyBufferOut, size_t *pstActualSizeOut, BSTR *pstrMetaOut,
		      uint32_t *pdwBoundary) override;

protected:
	void Geometry(uint32_t (&values)[4]) const override;
};

} // namespace m71k::lld
