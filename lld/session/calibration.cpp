// CVUVOVovezeLLD: calibration on a worker thread and its status documents.
#include <algorithm>
#include <chrono>

#include "common/platform/utf.h"
#include "lld/session/model.h"
#include "lld/session/result_codes.h"
#include "lld/session/scanner_lld.h"

namespace m71k::lld {

namespace {

enum : uint32_t {
	kCalibNotCalibrated = 0,
	kCalibCalibrated = 1,
	kCalibStarted = 2,
	kCalibInProgress = 4,
	kCalibComplete = 5,
	kCalibError = 6,
	kCalibCanceled = 7,
};

struct CalibrationText {
	uint32_t code;
	std::u16string_view status;
	std::u16string_view statusText;
};

constexpr CalibrationText kCalibrationTexts[] = {
	{ 0, u"Not Calibrated", u"Not Calibrated" },
	{ 1, u"Calibrated", u"Calibrated" },
	{ 2, u"Calibration Started", u"Initializing calibration ..." },
	{ 3, u"Waiting For Calibration Target", u"Waiting for calibration target ..." },
	{ 4, u"Calibration In Progress", u"Waiting for scanner calibration to complete ..." },
	{ 5, u"Calibration Complete", u"Calibration completed successfully" },
	{ 6, u"Calibration Complete With Error",
	  u"An error occurred during the calibration.\nPlease run the calibration again." },
	{ 7, u"Calibration Canceled", u"Calibration Canceled" },
};

// How long the calibration thread waits for the device before it tries
// again (a stop ends the wait at once).
constexpr std::chrono::milliseconds kDeviceWaitSlice { 50 };

} // namespace

std::u16string CVUVOVovezeLLD::CalibrationDocument(uint32_t code)
{
	std::u16string_view status = u"Undefined", statusText = u"Undefined Calibration Status";
	for (const auto &t : kCalibrationTexts)
		if (t.code == code) {
			status = t.status;
			statusText = t.statusText;
		}
	std::u16string doc = u"<LYNMaintenanceStatus Code=\"" + ToUtf16Decimal(code) + u"\">\n<Status>";
	doc += status;
	doc += u"</Status>\n";
	if (code == kCalibError) {
		const uint32_t err = m_calibError.load();
		doc += u"<ErrorCode>" + ToUtf16Decimal(err) + u"</ErrorCode>\n<ErrorDescription>" +
		       GetLastErrorString(err) + u"</ErrorDescription>\n";
	}
	if (code == kCalibInProgress)
		doc += u"<Progress>" + ToUtf16Decimal(m_calibProgress.load()) + u"</Progress>\n";
	doc += u"<StatusText>";
	doc += statusText;
	doc += u"</StatusText>\n</LYNMaintenanceStatus>";
	return doc;
}

uint32_t CVUVOVovezeLLD::StartCalibration(BSTR *pstrOut)
{
	if (m_ulStatus.load() != kStatusLocked || m_calibThread.joinable())
		return WrongStatus("StartCalibration");
	m_calibCode = kCalibStarted;
	m_calibError = 0;
	m_calibProgress = 0;
	// Each calibration runs its steps afresh; a finished earlier one must
	// not make this one fail at once.
	m_calibComplete = false;
	{
		MutexLocker lock(m_calibLock);
		m_calibStarted = false;
		m_calibStop = false;
		m_calibDone = false;
	}
	try {
		m_calibThread = std::thread([this] { CalibrationThread(); });
	} catch (const std::system_error &) {
		m_log.Error("StartCalibration failed because could not create the calibration thread");
		return kLldNoMemory;
	}
	{
		MutexLocker lock(m_calibLock);
		if (!m_calibCond.wait_for(lock.Native(), std::chrono::milliseconds(m_timeouts.calibrationWait),
					  [&]() REQUIRES(m_calibLock) { return m_calibStarted; })) {
			lock.Unlock();
			ReapCalibrationThread(true);
			return kLldNoMemory;
		}
	}
	m_ulStatus = kStatusCalibrating;
	std::u16string doc = u"<LYNMaintenanceStatus Code=\"2\"><CancelAbility>Off</CancelAbility>\n<ScannerName>";
	doc += kProductName;
	doc += u"</ScannerName>\n<OperationText>Scanner Calibration</OperationText>\n<MaintenanceText>The scanner "
	       u"needs to be calibrated.\nThe calibration process has started automatically.\nCalibration is "
	       u"finished when the status light is blue.</MaintenanceText>\n<StatusText>Waiting for scanner "
	       u"initialization to complete ...</StatusText>\n</LYNMaintenanceStatus>";
	*pstrOut = Bstr(doc).Detach();
	return 0;
}

void CVUVOVovezeLLD::CalibrationThread()
{
	auto finish = [&](uint32_t code) {
		m_calibCode = code;
		MutexLocker lock(m_calibLock);
		m_calibDone = true;
		m_calibCond.notify_all();
	};
	auto fail = [&] {
		m_log.Error("SetIndicator failed because SendLEDNum failed");
		finish(kCalibError);
	};
	auto stopping = [&] {
		MutexLocker lock(m_calibLock);
		return m_calibStop;
	};
	// One command with the device to the calibration alone; false when the
	// calibration ended instead (the command failed, or a stop came). A
	// failure's reason is taken before anyone else may command. While
	// another operation has the device, a stop still ends the wait for it,
	// so whoever stops the calibration never waits on a thread that waits
	// on the device.
	auto command = [&](auto &&run) {
		std::unique_lock<std::mutex> device(m_deviceLock, std::defer_lock);
		while (!device.try_lock()) {
			MutexLocker lock(m_calibLock);
			if (m_calibCond.wait_for(lock.Native(), kDeviceWaitSlice,
						 [&]() REQUIRES(m_calibLock) { return m_calibStop; })) {
				lock.Unlock();
				finish(kCalibCanceled);
				return false;
			}
		}
		if (run())
			return true;
		m_calibError = m_VelantScanner->LastError();
		device.unlock();
		fail();
		return false;
	};
	// Waits between steps; false when asked to stop.
	auto pause = [&](uint32_t ms) {
		MutexLocker lock(m_calibLock);
		return !m_calibCond.wait_for(lock.Native(), std::chrono::milliseconds(ms),
					     [&]() REQUIRES(m_calibLock) { return m_calibStop; });
	};
	{
		MutexLocker lock(m_calibLock);
		m_calibStarted = true;
		m_calibCond.notify_all();
	}

	uint32_t steps = 0;
	if (stopping())
		return finish(kCalibCanceled);
	if (!command([&] { return m_VelantScanner->ReadCalibrationSteps(steps); }))
		return;
	m_calibProgress = 0;
	m_calibCode = kCalibInProgress;
	// A scanner that asks for no step has nothing to calibrate.
	if (steps == 0) {
		m_calibProgress = 100;
		return finish(kCalibComplete);
	}
	// The scanner says when it has finished; it asked for `steps` steps,
	// and one that has not finished after them has not calibrated. The
	// first step starts the scanner's calibration afresh, whatever an
	// earlier, interrupted run left in the command object.
	for (uint32_t i = 0; i < steps; ++i) {
		if (stopping())
			return finish(kCalibCanceled);
		bool finished = false;
		if (!command([&] { return m_VelantScanner->CalibrationStep(i == 0, finished); }))
			return;
		m_calibrated = true;
		if (finished) {
			m_calibComplete = true;
			m_calibProgress = 99;
		} else {
			m_calibProgress = std::min<uint32_t>(100 * (i + 1) / steps, 99);
		}
		if (!pause(m_timeouts.calibrationStep))
			return finish(kCalibCanceled);
		if (m_calibComplete.load()) {
			m_calibProgress = 100;
			return finish(kCalibComplete);
		}
	}
	m_log.Error("StartCalibration failed because the scanner did not finish within %u steps", steps);
	m_calibError = kLldTimeout;
	finish(kCalibError);
}

void CVUVOVovezeLLD::ReapCalibrationThread(bool stop)
{
	if (!m_calibThread.joinable())
		return;
	if (stop) {
		MutexLocker lock(m_calibLock);
		m_calibStop = true;
		m_calibCond.notify_all();
	}
	// The thread checks the stop flag between steps, so the wait is at
	// most one command long.
	m_calibThread.join();
}

void CVUVOVovezeLLD::StopCalibration()
{
	if (!m_calibThread.joinable())
		return;
	ReapCalibrationThread(true);
	if (m_ulStatus.load() == kStatusCalibrating)
		m_ulStatus = kStatusLocked;
}

uint32_t CVUVOVovezeLLD::GetCalibrationStatus(const uint8_t *, uint32_t *pULOut, size_t stOutBuffSize, BSTR *pstrOut)
{
	if (!pULOut) {
		m_log.Error("IsCalibrated failed because pULOut is NULL ");
		return kLldBadParameter;
	}
	*pULOut = 0;
	const int32_t status = m_ulStatus.load();
	if (status != kStatusCalibrating && status != kStatusLocked)
		return WrongStatus("GetCalibrationStatus");
	if (stOutBuffSize < 4) {
		m_log.Error("GetCalibrationStatus failed because stOutBuffSize = %zu", stOutBuffSize);
		return kLldBadParameter;
	}
	if (!pstrOut) {
		m_log.Error("GetCalibrationStatus failed because pstrOut is NULL ");
		return kLldBadParameter;
	}
	*pstrOut = nullptr;

	uint32_t code = m_calibCode.load();
	if (status == kStatusCalibrating) {
		if (code == kCalibComplete || code == kCalibError || code == kCalibCanceled) {
			ReapCalibrationThread(false);
			m_ulStatus = kStatusLocked;
		}
	} else {
		bool done;
		{
			MutexLocker lock(m_calibLock);
			done = m_calibDone;
		}
		if (done)
			ReapCalibrationThread(false);
		code = m_calibrated.load() ? kCalibCalibrated : kCalibNotCalibrated;
		m_calibProgress = 0;
		m_calibError = 0;
	}
	*pstrOut = Bstr(CalibrationDocument(code)).Detach();
	*pULOut = code;
	return 0;
}

} // namespace m71k::lld
