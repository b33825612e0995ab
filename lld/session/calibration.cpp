// CVUVOVovezeLLD: the calibration operations, over its CalibrationRun.
#include "lld/session/model.h"
#include "lld/session/result_codes.h"
#include "lld/session/scanner_lld.h"

namespace m71k::lld {

uint32_t CVUVOVovezeLLD::StartCalibration(BSTR *pstrOut)
{
	// Only a locked scanner with no calibration thread may start one.
	if (m_ulStatus.load() != kStatusLocked || m_calibration.HasThread())
		return WrongStatus("StartCalibration");
	if (const uint32_t rc = m_calibration.Start(m_timeouts.calibrationWait, m_timeouts.calibrationStep))
		return rc;
	// The status becomes calibrating only after Start has confirmed the thread runs. The returned
	// document always carries code 2.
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

void CVUVOVovezeLLD::StopCalibration()
{
	if (!m_calibration.HasThread())
		return;
	// Stops and joins the thread. The status returns to locked only if it was still calibrating.
	m_calibration.Reap(true);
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

	uint32_t code = m_calibration.Code();
	// While calibrating, a final code (complete, error or canceled) joins the thread and returns
	// the status to locked, and that code is still reported this once. When locked, the code is 1
	// or 0 from Calibrated(), and the progress and error are cleared.
	if (status == kStatusCalibrating) {
		if (code == CalibrationRun::kComplete || code == CalibrationRun::kError ||
		    code == CalibrationRun::kCanceled) {
			m_calibration.Reap(false);
			m_ulStatus = kStatusLocked;
		}
	} else {
		// A finished thread is joined before the calibrated state is read.
		if (m_calibration.Done())
			m_calibration.Reap(false);
		code = m_calibration.Calibrated() ? CalibrationRun::kCalibrated : CalibrationRun::kNotCalibrated;
		m_calibration.ForgetReport();
	}
	// Supplies the error text that the document uses only for the error code.
	const auto errorText = [this](uint32_t err) { return GetLastErrorString(err); };
	*pstrOut = Bstr(m_calibration.Document(code, errorText)).Detach();
	*pULOut = code;
	return 0;
}

} // namespace m71k::lld
