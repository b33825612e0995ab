// CVUVOVovezeLLD: scanner information, counters, power time-outs, tray
// height and the firmware requests this model refuses.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/platform/byte_order.h"
#include "common/platform/registry.h"
#include "common/platform/utf.h"
#include "common/xmlstore/xml_view.h"
#include "lld/core/abilities.h"
#include "lld/session/model.h"
#include "lld/session/module_state.h"
#include "lld/session/nvram_counters.h"
#include "lld/session/result_codes.h"
#include "lld/session/scanner_lld.h"

namespace m71k::lld {

namespace {

std::u16string U16(const std::string &s)
{
	return ToUtf16Lossy(s);
}

} // namespace

// ---- power time-outs ---------------------------------------------------

uint32_t CVUVOVovezeLLD::SetScannerCurrentString(BSTR strIn)
{
	const int32_t status = m_ulStatus.load();
	if (status != kStatusOpen && status != kStatusLocked)
		return WrongStatus("SetScannerCurrentString");
	const std::u16string_view doc = U16View(strIn);
	// The time-out names are searched as plain substrings of the whole document. Any mention, even
	// inside a value, therefore makes this call send time-outs to the scanner.
	const bool namesTimeout = doc.find(u"SleepTimeout") != std::u16string_view::npos ||
				  doc.find(u"OffTimeout") != std::u16string_view::npos ||
				  doc.find(u"ERPTimeout") != std::u16string_view::npos;

	// The cached NVRAM record and the current settings document are kept from before the change,
	// so WriteTimeouts can put both back if the scanner refuses.
	const NvramRecord saved = NvramCounters::Cached();
	std::u16string savedCurrent;
	m_pSettings->GetCurrent(savedCurrent);

	NvramRecord work = saved;
	uint32_t rc = m_pSettings->SetCurrent(doc, work);
	// kLldAdjusted counts as success. The adjusted record is cached, and that code is returned
	// unless sending the time-outs fails.
	if (rc != 0 && rc != kLldAdjusted) {
		m_log.Error("SetScannerCurrentString failed because m_pSettings->SetCurrent failed with %d", rc);
		return rc;
	}
	NvramCounters::Store(work);
	if (!namesTimeout)
		return rc;
	// The GNU ?: form returns WriteTimeouts' code when it is non-zero and rc otherwise. So a
	// successful send after an adjusted setting still reports kLldAdjusted.
	return WriteTimeouts(saved, work, savedCurrent) ?: rc;
}

uint32_t CVUVOVovezeLLD::WriteTimeouts(const NvramRecord &saved, const NvramRecord &now,
				       const std::u16string &savedCurrent)
{
	const NvramCounters::TimeoutChanges changes = NvramCounters::Changes(saved, now, m_bNewCommandSet);
	// With nothing changed, no command is sent, but the transaction event is still signalled.
	if (!changes.Any()) {
		SignalTransaction();
		return 0;
	}

	// Undo the settings change, so the settings never claim a time-out
	// the scanner did not take.
	auto restore = [&] {
		// An empty saved settings document is not reapplied, but the cached record is always put
		// back.
		NvramRecord scratch = saved;
		if (!savedCurrent.empty())
			m_pSettings->SetCurrent(savedCurrent, scratch);
		NvramCounters::Store(saved);
	};

	bool locked = false;
	// Only an open scanner is locked here, with a 1500 ms wait passed as four bytes in host order.
	// A scanner that is already locked is used as it stands and is not unlocked afterwards.
	if (m_ulStatus.load() == kStatusOpen) {
		uint8_t timeout[4];
		const uint32_t ms = 1500;
		std::memcpy(timeout, &ms, sizeof(ms));
		const uint32_t rc = LockScanner(timeout, sizeof(timeout));
		if (rc != 0) {
			restore();
			return rc;
		}
		locked = true;
	}

	// On failure the settings and cache are restored before unlocking. The event is signalled
	// whether or not the send worked.
	const uint32_t rc = m_nvram.SendTimeouts(changes, now, m_timeouts.command);
	if (rc != 0)
		restore();
	if (locked)
		UnlockScanner();
	SignalTransaction();
	return rc;
}

// ---- information document -------------------------------------------------

uint32_t CVUVOVovezeLLD::GetScannerInfoString(BSTR *pstrOut)
{
	*pstrOut = nullptr;
	if (m_ulStatus.load() == kStatusClosed)
		return WrongStatus("GetScannerInfoString");
	bool lockedHere = false;
	// The lock is tried with a zero wait. A fresh NVRAM record is read only if the status is
	// locked after that attempt; otherwise the document reports the cached record.
	if (m_ulStatus.load() == kStatusOpen) {
		const uint8_t zero[4] = {};
		lockedHere = LockScanner(zero, sizeof(zero)) == 0;
	}
	if (m_ulStatus.load() == kStatusLocked) {
		bool replaced;
		// A failed read ends the call with the command layer's last error. The lock is released
		// only if this call took it.
		if (!m_nvram.Read(m_timeouts.command, replaced)) {
			const uint32_t rc = m_VelantScanner->LastError();
			if (lockedHere)
				UnlockScanner();
			return rc;
		}
	}

	uint16_t trayHeight = 0;
	const bool trayHeightSupported = m_VelantScanner->SupportsTrayHeight();
	// The tray height is read only on the new command set with the scanner locked. When it is
	// supported but not read, the document shows 0.
	if (trayHeightSupported && m_bNewCommandSet && m_ulStatus.load() == kStatusLocked)
		m_VelantScanner->ReadInputTrayAbility(trayHeight);
	if (lockedHere)
		UnlockScanner();

	NvramRecord nvm;
	InquiryBlock inq;
	{
		// The copies are taken under the module lock, so the document is built without holding it.
		auto &module = ModuleState::Get();
		std::lock_guard<std::mutex> lock(module.lock);
		nvm = module.nvm;
		inq = module.inquiry;
	}

	std::u16string doc = u"<LYNScanner>\r\n";
	auto cdata = [&](std::u16string_view name, std::u16string_view value) {
		doc += u"\t<";
		doc += name;
		doc += u"><![CDATA[";
		doc += value;
		doc += u"]]></";
		doc += name;
		doc += u">\r\n";
	};
	auto plain = [&](std::u16string_view name, uint64_t value) {
		doc += u"\t<";
		doc += name;
		doc += u">";
		doc += ToUtf16Decimal(value);
		doc += u"</";
		doc += name;
		doc += u">\r\n";
	};
	// Gives four upper-case hex digits, zero-padded: 0x4A gives "004A".
	auto hex4 = [](uint16_t v) {
		char buf[8];
		std::snprintf(buf, sizeof(buf), "%.4X", v);
		return U16(buf);
	};
	// Takes the byte offsets of the month, day and year fields but prints the year first. Year
	// 2019, month 3, day 7 gives "2019 03 07".
	auto date = [&](size_t month, size_t day, size_t year) {
		char buf[32];
		std::snprintf(buf, sizeof(buf), "%4.4d %2.2d %2.2d", bytes::LoadLe16(nvm, year),
			      bytes::LoadLe16(nvm, month), bytes::LoadLe16(nvm, day));
		return U16(buf);
	};

	cdata(u"ProductName", kProductName);
	cdata(u"VendorName", kVendorName);
	cdata(u"ModelID", hex4(kModelProductId));
	cdata(u"VendorID", hex4(kModelVendorId));
	cdata(u"ScannerModel", kScannerModel);
	cdata(u"SerialNumber", m_strSerialNumber);
	cdata(u"FirmwareVersion", m_strFirmwareVersion);
	cdata(u"DriverVersion", m_strDriverVersion);
	cdata(u"TWAINDSVersion", m_strTwainVersion);
	cdata(u"DateOfManufacture", date(28, 30, 32));
	cdata(u"DateOfFirstScan", date(34, 36, 38));
	plain(u"PowerSaveTimeout", bytes::LoadLe16(nvm, nvram::kPowerSavingTime));
	// These elements appear only when the cached inquiry block says the scanner has that time-out.
	if (NvramCounters::PowerOffSupported(inq))
		plain(u"PowerOffTimeout", bytes::LoadLe16(nvm, nvram::kPowerOffTime));
	if (NvramCounters::ErpSupported(inq))
		plain(u"ERPTimeout", bytes::LoadLe16(nvm, nvram::kErpTime));
	if (trayHeightSupported)
		plain(u"TrayHeight", trayHeight);
	plain(u"PadScanCount", bytes::LoadLe32(nvm, 0));
	plain(u"RollerScanCount", bytes::LoadLe32(nvm, 73));
	// The two counts are summed in 64 bits so they cannot wrap: 4294967295 + 1 gives 4294967296,
	// not 0.
	plain(u"ADFCount", static_cast<uint64_t>(bytes::LoadLe32(nvm, 4)) + bytes::LoadLe32(nvm, 8));
	plain(u"ADFSimplexCount", bytes::LoadLe32(nvm, 4));
	plain(u"ADFDuplexCount", bytes::LoadLe32(nvm, 8));
	plain(u"ADFMultifeedCount", bytes::LoadLe32(nvm, 77));
	plain(u"ADFJamCount", bytes::LoadLe32(nvm, 81));
	plain(u"CleanCounter", bytes::LoadLe32(nvm, 163));
	plain(u"FlatbedScanCount", bytes::LoadLe32(nvm, 12));
	plain(u"ReverseRollerCount", bytes::LoadLe32(nvm, 128));
	plain(u"PickupRollerCount", bytes::LoadLe32(nvm, 132));
	plain(u"FrictionRollerCount", bytes::LoadLe32(nvm, 154));
	plain(u"CanUpdateFirmware", 0);
	cdata(u"DefaultFirmwareVersion", m_pSettings->DefaultFirmwareVersion());
	doc += u"</LYNScanner>\r\n";

	*pstrOut = Bstr(doc).Detach();
	return 0;
}

// ---- counters ---------------------------------------------------------------

uint32_t CVUVOVovezeLLD::ResetScannerCounter(const uint8_t *pIn, size_t stSizeIn, BSTR strCounter)
{
	if (m_ulStatus.load() != kStatusLocked)
		return WrongStatus("ResetScannerCounter");
	// The reset value is the first four bytes of pIn, taken in host byte order. Any further bytes
	// are ignored.
	if (!pIn || stSizeIn < 4) {
		m_log.Error("ResetScannerCounter failed because stSizeIn = %zu", stSizeIn);
		return kLldBadParameter;
	}
	Bstr info;
	// The status check above means the scanner is locked, so this document is built from a freshly
	// read NVRAM record.
	uint32_t rc = GetScannerInfoString(info.Receive());
	if (rc != 0) {
		m_log.Error("ResetScannerCounter failed because GetScannerInfoString failed");
		return rc;
	}
	XmlView q;
	if (!q.Parse(info.View())) {
		m_log.Error("ResetScannerCounter failed because ParseXML failed");
		return kLldInternal;
	}
	const std::string counter = Utf8(strCounter);
	// strCounter is used as a path into the information document, so only elements the document
	// carries can be selected. The selected node's name then picks the field. A selectable element
	// that is not a counter, such as PowerSaveTimeout, is refused by ResetCounter with
	// kLldBadXmlValue.
	const XmlView::Node selected = q.Select(q.Root(), U16View(strCounter));
	if (!selected) {
		m_log.Error("ResetScannerCounter failed because SetContext failed - %s", counter.c_str());
		return kLldBadXmlValue;
	}
	uint32_t value;
	std::memcpy(&value, pIn, sizeof(value));
	return m_nvram.ResetCounter(q.Name(selected), counter, value, m_timeouts.command);
}

// ---- firmware and tray ------------------------------------------------------

uint32_t CVUVOVovezeLLD::GetFirmwareVersion(BSTR *pstrOut)
{
	*pstrOut = Bstr(m_strFirmwareVersion).Detach();
	return 0;
}

uint32_t CVUVOVovezeLLD::SetTrayHeight(uint16_t height)
{
	// The tray would move under the calibration.
	if (m_ulStatus.load() == kStatusCalibrating)
		return WrongStatus("SetTrayHeight");
	if (!m_bNewCommandSet)
		return m_VelantScanner->LastError();
	m_VelantScanner->SetCommandTimeout(m_timeouts.command);
	if (!m_VelantScanner->SendTrayHeight(height))
		return m_VelantScanner->LastError();
	return 0;
}

uint32_t CVUVOVovezeLLD::WriteFirmware(const uint8_t *, size_t stSizeIn, BSTR strFirmware)
{
	if (m_ulStatus.load() != kStatusLocked)
		return WrongStatus("WriteFirmware");
	XmlView q;
	if (!q.Parse(U16View(strFirmware))) {
		m_log.Error("WriteFirmware failed because ParseXML failed");
		return kLldBadXmlValue;
	}
	const XmlView::Node master = q.Select(q.Root(), u"/Firmware/Master");
	if (!master) {
		m_log.Error("WriteFirmware failed because SetContext(/Firmware/Master)");
		return kLldBadXmlValue;
	}
	// A missing attribute leaves its -1 marker, and non-numeric text parses as 0, so either fails
	// the checks below. Size must exceed 32 and Offset must not be negative.
	long long masterSize = -1, masterOffset = -1;
	if (const auto size = q.Attr(master, u"Size"))
		masterSize = std::atoll(ToUtf8Lossy(*size).c_str());
	if (masterSize <= 32) {
		m_log.Error("WriteFirmware failed because GetAttribute(Master/Size)");
		return kLldBadXmlValue;
	}
	if (const auto offset = q.Attr(master, u"Offset"))
		masterOffset = std::atoll(ToUtf8Lossy(*offset).c_str());
	if (masterOffset < 0) {
		m_log.Error("WriteFirmware failed because GetAttribute(Master/Offset)");
		return kLldBadXmlValue;
	}
	// The declared size must equal the buffer size exactly: Size 4096 with 4095 bytes passed is
	// refused.
	if (static_cast<unsigned long long>(masterSize) != stSizeIn) {
		m_log.Error("WriteFirmware failed because, buffer location check failed");
		return kLldBadXmlValue;
	}
	// The model's image check refuses every image: this scanner's
	// firmware is not field-updatable.
	return kLldBadXmlValue;
}

uint32_t CVUVOVovezeLLD::WriteDefaultFirmware()
{
	return kLldNotImplemented;
}

} // namespace m71k::lld
