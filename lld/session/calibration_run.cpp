// CalibrationRun: the calibration thread, its steps and its status codes.
#include "lld/session/calibration_run.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "common/platform/utf.h"
#include "lld/session/result_codes.h"

namespace m71k::lld {

namespace {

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

CalibrationRun::CalibrationRun(IVelantCommands &commands, std::mutex &deviceLock, const DriverLog &log)
    : m_commands(commands), m_deviceLock(deviceLock), m_log(log)
{
}

CalibrationRun::~CalibrationRun()
{
	Reap(true);
}

std::u16string CalibrationRun::Document(uint32_t code, const std::function<std::u16string(uint32_t)> &errorText) const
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
	if (code == kError) {
		const uint32_t err = m_error.load();
		doc += u"<ErrorCode>" + ToUtf16Decimal(err) + u"</ErrorCode>\n<ErrorDescription>" + errorText(err) +
		       u"</ErrorDescription>\n";
	}
	if (code == kInProgress)
		doc += u"<Progress>" + ToUtf16Decimal(m_progress.load()) + u"</Progress>\n";
	doc += u"<StatusText>";
	doc += statusText;
	doc += u"</StatusText>\n</LYNMaintenanceStatus>";
	return doc;
}

uint32_t CalibrationRun::Start(uint32_t startWaitMs, uint32_t stepPauseMs)
{
	m_code = kStarted;
	m_error = 0;
	m_progress = 0;
	// Each calibration runs its steps afresh; a finished earlier one must
	// not make this one fail at once.
	m_complete = false;
	{
		MutexLocker lock(m_lock);
		m_started = false;
		m_stop = false;
		m_done = false;
	}
	try {
		m_thread = std::thread([this, stepPauseMs] { Run(stepPauseMs); });
	} catch (const std::system_error &) {
		m_log.Error("StartCalibration failed because could not create the calibration thread");
		return kLldNoMemory;
	}
	MutexLocker lock(m_lock);
	if (!m_cond.wait_for(lock.Native(), std::chrono::milliseconds(startWaitMs),
			     [&]() REQUIRES(m_lock) { return m_started; })) {
		lock.Unlock();
		Reap(true);
		return kLldNoMemory;
	}
	return 0;
}

void CalibrationRun::Finish(uint32_t code)
{
	m_code = code;
	MutexLocker lock(m_lock);
	m_done = true;
	m_cond.notify_all();
}

bool CalibrationRun::Stopping()
{
	MutexLocker lock(m_lock);
	return m_stop;
}

// A failure's reason is taken before anyone else may command. While
// another operation has the device, a stop still ends the wait for it, so
// whoever stops the calibration never waits on a thread that waits on the
// device.
bool CalibrationRun::Command(const std::function<bool()> &run)
{
	std::unique_lock<std::mutex> device(m_deviceLock, std::defer_lock);
	while (!device.try_lock()) {
		MutexLocker lock(m_lock);
		if (m_cond.wait_for(lock.Native(), kDeviceWaitSlice, [&]() REQUIRES(m_lock) { return m_stop; })) {
			lock.Unlock();
			Finish(kCanceled);
			return false;
		}
	}
	if (run())
		return true;
	m_error = m_commands.LastError();
	device.unlock();
	m_log.Error("SetIndicator failed because SendLEDNum failed");
	Finish(kError);
	return false;
}

bool CalibrationRun::Pause(uint32_t ms)
{
	MutexLocker lock(m_lock);
	return !m_cond.wait_for(lock.Native(), std::chrono::milliseconds(ms),
				[&]() REQUIRES(m_lock) { return m_stop; });
}

void CalibrationRun::Run(uint32_t stepPauseMs)
{
	{
		MutexLocker lock(m_lock);
		m_started = true;
		m_cond.notify_all();
	}

	uint32_t steps = 0;
	if (Stopping())
		return Finish(kCanceled);
	if (!Command([&] { return m_commands.ReadCalibrationSteps(steps); }))
		return;
	m_progress = 0;
	m_code = kInProgress;
	// A scanner that asks for no step has nothing to calibrate.
	if (steps == 0) {
		m_progress = 100;
		return Finish(kComplete);
	}
	// The scanner says when it has finished; it asked for `steps` steps,
	// and one that has not finished after them has not calibrated. The
	// first step starts the scanner's calibration afresh, whatever an
	// earlier, interrupted run left in the command object.
	for (uint32_t i = 0; i < steps; ++i) {
		if (Stopping())
			return Finish(kCanceled);
		bool finished = false;
		if (!Command([&] { return m_commands.CalibrationStep(i == 0, finished); }))
			return;
		m_calibrated = true;
		if (finished) {
			m_complete = true;
			m_progress = 99;
		} else {
			m_progress = std::min<uint32_t>(100 * (i + 1) / steps, 99);
		}
		if (!Pause(stepPauseMs))
			return Finish(kCanceled);
		if (m_complete.load()) {
			m_progress = 100;
			return Finish(kComplete);
		}
	}
	m_log.Error("StartCalibration failed because the scanner did not finish within %u steps", steps);
	m_error = kLldTimeout;
	Finish(kError);
}

void CalibrationRun::Reap(bool stop)
{
	if (!m_thread.joinable())
		return;
	if (stop) {
		MutexLocker lock(m_lock);
		m_stop = true;
		m_cond.notify_all();
	}
	m_thread.join();
}

bool CalibrationRun::Done()
{
	MutexLocker lock(m_lock);
	return m_done;
}

void CalibrationRun::ForgetReport()
{
	m_progress = 0;
	m_error = 0;
}

} // namespace m71k::lld
