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
#include "lld/session/power_region.h"
#include "lld/session/result_codes.h"
#include "lld/session/scanner_lld.h"

namespace m71k::lld {

namespace {

struct CounterField {
	std::u16string_view name;
	size_t offset;
};

constexpr CounterField kCounters[] = {
	{ u"PadScanCount", 0 },		 { u"SeparationRollerScanCount", 0 },
	{ u"RollerScanCount", 73 },	 { u"ADFSimplexCount", 4 },
	{ u"ADFDuplexCount", 8 },	 { u"ADFMultifeedCount", 77 },
	{ u"ADFJamCount", 81 },		 { u"FlatbedScanCount", 12 },
	{ u"ReverseRollerCount", 128 },	 { u"PickupRollerCount", 132 },
	{ u"FrictionRollerCount", 154 }, { u"CleanCounter", 163 },
};

std::u16string U16(const std::string &s)
{
	return ToUtf16Lossy(s);
}

uint16_t AttrOr(XmlView &q, const XmlView::Node &node, std::u16string_view name, uint16_t def)
{
	const auto v = q.Attr(node, name);
	if (!v)
		return def;
	std::string s = ToUtf8Lossy(*v);
	char *end = nullptr;
	const long n = std::strtol(s.c_str(), &end, 10);
	if (end == s.c_str() || n < 0 || n > 0xFFFF)
		return def;
	return static_cast<uint16_t>(n);
}

} // namespace

bool CVUVOVovezeLLD::PowerOffSupported(const InquiryBlock &inq) const
{
	return DecodeAbilities(inq).powerOffTimeout;
}

bool CVUVOVovezeLLD::ErpSupported(const InquiryBlock &inq) const
{
	return DecodeAbilities(inq).erpTimeout;
}

// ---- power time-outs ---------------------------------------------------

uint32_t CVUVOVovezeLLD::ParsePowerRanges()
{
	PowerRanges r;
	uint32_t flags = 0;
	const bool na = IsNorthAmerica(SystemGeoId());
	std::u16string text;
	XmlView q;
	if (m_backend.LoadXmlResource(kIdrXmlSupportedSettings, text) && q.Parse(text)) {
		const XmlView::Node root = q.Root();
		if (const auto v = q.Select(root, u"//HardwareSettings/OffTimeout/Range/Value")) {
			r.offMin = na ? 0 : 15;
			r.offDefault = na ? 0 : 240;
			r.offMax = AttrOr(q, v, u"Maximum", 4320);
			flags |= 1;
		}
		if (const auto v = q.Select(root, u"//HardwareSettings/ERPTimeout/Range/Value")) {
			r.erpMin = na ? 0 : 15;
			r.erpDefault = na ? 0 : 240;
			r.erpMax = AttrOr(q, v, u"Maximum", 4320);
			flags |= 4;
		}
		if (const auto v = q.Select(root, u"//HardwareSettings/SleepTimeout/Range/Value")) {
			r.sleepMin = AttrOr(q, v, u"Minimum", 0);
			r.sleepMax = AttrOr(q, v, u"Maximum", 240);
			r.sleepDefault = AttrOr(q, v, u"Default", 15);
			flags |= 2;
		}
	}
	const std::u16string key = u"Software\\Orvendale\\" + m_strHalModel + u"\\SleepTime";
	auto max = RegReadDword(Hive::LocalMachine, key, u"Max");
	auto min = RegReadDword(Hive::LocalMachine, key, u"Min");
	if (max && min && *max >= *min && *max <= 0xFFFF) {
		r.sleepMax = static_cast<uint16_t>(*max);
		r.sleepMin = static_cast<uint16_t>(*min);
	}
	r.sleepDefault = std::clamp(r.sleepDefault, r.sleepMin, r.sleepMax);

	auto &module = ModuleState::Get();
	std::lock_guard<std::mutex> lock(module.lock);
	module.powerRanges = r;
	return flags;
}

void CVUVOVovezeLLD::ClampPowerTimeouts(NvramRecord &nvm, uint32_t flags)
{
	PowerRanges r;
	InquiryBlock inq;
	{
		auto &module = ModuleState::Get();
		std::lock_guard<std::mutex> lock(module.lock);
		r = module.powerRanges;
		inq = module.inquiry;
	}
	const auto disable = RegReadDword(Hive::LocalMachine, u"software\\orvendale", u"DisablePowerOff");
	const bool powerOffDisabled = disable && *disable != 0;

	if (flags & 2) {
		const uint16_t sleep = bytes::LoadLe16(nvm, nvram::kPowerSavingTime);
		const uint16_t target = std::clamp(sleep, r.sleepMin, r.sleepMax);
		if (target != sleep && m_VelantScanner->SendPowerSavingTime(target))
			bytes::StoreLe16(nvm, nvram::kPowerSavingTime, target);
	}
	auto clampOff = [&](size_t offset, bool flag, uint16_t min, uint16_t max, auto send) {
		const uint16_t value = bytes::LoadLe16(nvm, offset);
		uint16_t target;
		if (powerOffDisabled) {
			if (value == 0)
				return;
			target = 0;
		} else if (flag) {
			target = value > max ? max : std::max(value, min);
			if (target != 0 && (flags & 2))
				target = std::max(target, bytes::LoadLe16(nvm, nvram::kPowerSavingTime));
			if (target == value)
				return;
		} else {
			return;
		}
		if (send(target))
			bytes::StoreLe16(nvm, offset, target);
	};
	if (PowerOffSupported(inq))
		clampOff(nvram::kPowerOffTime, flags & 1, r.offMin, r.offMax,
			 [&](uint16_t t) { return m_VelantScanner->SendPowerOffTime(t); });
	if (ErpSupported(inq))
		clampOff(nvram::kErpTime, flags & 4, r.erpMin, r.erpMax,
			 [&](uint16_t t) { return m_VelantScanner->SendERPTime(t); });
}

uint32_t CVUVOVovezeLLD::SetScannerCurrentString(BSTR strIn)
{
	const int32_t status = m_ulStatus.load();
	if (status != kStatusOpen && status != kStatusLocked)
		return WrongStatus("SetScannerCurrentString");
	const std::u16string_view doc = U16View(strIn);
	const bool namesTimeout = doc.find(u"SleepTimeout") != std::u16string_view::npos ||
				  doc.find(u"OffTimeout") != std::u16string_view::npos ||
				  doc.find(u"ERPTimeout") != std::u16string_view::npos;

	auto &module = ModuleState::Get();
	NvramRecord saved;
	{
		std::lock_guard<std::mutex> lock(module.lock);
		saved = module.nvm;
	}
	std::u16string savedCurrent;
	m_pSettings->GetCurrent(savedCurrent);

	NvramRecord work = saved;
	uint32_t rc = m_pSettings->SetCurrent(doc, work);
	if (rc != 0 && rc != kLldAdjusted) {
		m_log.Error("SetScannerCurrentString failed because m_pSettings->SetCurrent failed with %d", rc);
		return rc;
	}
	{
		std::lock_guard<std::mutex> lock(module.lock);
		module.nvm = work;
	}
	if (!namesTimeout)
		return rc;
	return WriteTimeouts(saved, work, savedCurrent) ?: rc;
}

uint32_t CVUVOVovezeLLD::WriteTimeouts(const NvramRecord &saved, const NvramRecord &now,
				       const std::u16string &savedCurrent)
{
	InquiryBlock inq;
	auto &module = ModuleState::Get();
	{
		std::lock_guard<std::mutex> lock(module.lock);
		inq = module.inquiry;
	}
	const bool offSupported = PowerOffSupported(inq);
	const bool sleepChanged =
		bytes::LoadLe16(now, nvram::kPowerSavingTime) != bytes::LoadLe16(saved, nvram::kPowerSavingTime);
	const bool offChanged = offSupported && bytes::LoadLe16(now, nvram::kPowerOffTime) !=
							bytes::LoadLe16(saved, nvram::kPowerOffTime);
	const bool erpChanged =
		m_bNewCommandSet && bytes::LoadLe16(now, nvram::kErpTime) != bytes::LoadLe16(saved, nvram::kErpTime);
	if (!sleepChanged && !offChanged && !erpChanged) {
		SignalTransaction();
		return 0;
	}

	// Undo the settings change, so the settings never claim a time-out
	// the scanner did not take.
	auto restore = [&] {
		NvramRecord scratch = saved;
		if (!savedCurrent.empty())
			m_pSettings->SetCurrent(savedCurrent, scratch);
		std::lock_guard<std::mutex> lock(module.lock);
		module.nvm = saved;
	};

	bool locked = false;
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

	uint32_t rc = 0;
	m_VelantScanner->SetCommandTimeout(m_timeouts.command);
	if (sleepChanged && !m_VelantScanner->SendPowerSavingTime(bytes::LoadLe16(now, nvram::kPowerSavingTime))) {
		rc = m_VelantScanner->LastError();
		m_log.Error("SetScannerCurrentString failed because SendPowerSavingTime failed with %d", rc);
	} else if (offChanged && !m_VelantScanner->SendPowerOffTime(bytes::LoadLe16(now, nvram::kPowerOffTime))) {
		rc = m_VelantScanner->LastError();
		m_log.Error("SetScannerCurrentString failed because SendPowerOffTime failed with %d", rc);
	} else if (erpChanged && !m_VelantScanner->SendERPTime(bytes::LoadLe16(now, nvram::kErpTime))) {
		rc = m_VelantScanner->LastError();
		m_log.Error("SetScannerCurrentString failed because SendERPTime failed with %d", rc);
	}
	if (rc != 0)
		restore();
	if (locked)
		UnlockScanner();
	SignalTransaction();
	return rc;
}

// ---- information document -------------------------------------------------

bool CVUVOVovezeLLD::ReadNvmInto(bool &replaced)
{
	replaced = false;
	NvramRecord nvm {};
	m_VelantScanner->SetCommandTimeout(m_timeouts.command);
	if (m_VelantScanner->ReadNVRAM(nvm)) {
		auto &module = ModuleState::Get();
		std::lock_guard<std::mutex> lock(module.lock);
		module.nvm = nvm;
		module.haveNvm = true;
		replaced = true;
		return true;
	}
	if (bytes::LoadLe16(nvm, nvram::kBornDay) == 0) {
		m_log.Error("GetScannerCfg failed because VelantNVMData.BornDay=%d",
			    bytes::LoadLe16(nvm, nvram::kBornDay));
		return false;
	}
	return true;
}

uint32_t CVUVOVovezeLLD::GetScannerInfoString(BSTR *pstrOut)
{
	*pstrOut = nullptr;
	if (m_ulStatus.load() == kStatusClosed)
		return WrongStatus("GetScannerInfoString");
	bool lockedHere = false;
	if (m_ulStatus.load() == kStatusOpen) {
		const uint8_t zero[4] = {};
		lockedHere = LockScanner(zero, sizeof(zero)) == 0;
	}
	if (m_ulStatus.load() == kStatusLocked) {
		bool replaced;
		if (!ReadNvmInto(replaced)) {
			const uint32_t rc = m_VelantScanner->LastError();
			if (lockedHere)
				UnlockScanner();
			return rc;
		}
	}

	uint16_t trayHeight = 0;
	const bool trayHeightSupported = m_VelantScanner->SupportsTrayHeight();
	if (trayHeightSupported && m_bNewCommandSet && m_ulStatus.load() == kStatusLocked)
		m_VelantScanner->ReadInputTrayAbility(trayHeight);
	if (lockedHere)
		UnlockScanner();

	NvramRecord nvm;
	InquiryBlock inq;
	{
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
	auto hex4 = [](uint16_t v) {
		char buf[8];
		std::snprintf(buf, sizeof(buf), "%.4X", v);
		return U16(buf);
	};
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
	if (PowerOffSupported(inq))
		plain(u"PowerOffTimeout", bytes::LoadLe16(nvm, nvram::kPowerOffTime));
	if (ErpSupported(inq))
		plain(u"ERPTimeout", bytes::LoadLe16(nvm, nvram::kErpTime));
	if (trayHeightSupported)
		plain(u"TrayHeight", trayHeight);
	plain(u"PadScanCount", bytes::LoadLe32(nvm, 0));
	plain(u"RollerScanCount", bytes::LoadLe32(nvm, 73));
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
	if (!pIn || stSizeIn < 4) {
		m_log.Error("ResetScannerCounter failed because stSizeIn = %zu", stSizeIn);
		return kLldBadParameter;
	}
	Bstr info;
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
	const std::string counter = ToUtf8Lossy(U16View(strCounter));
	const XmlView::Node selected = q.Select(q.Root(), U16View(strCounter));
	if (!selected) {
		m_log.Error("ResetScannerCounter failed because SetContext failed - %s", counter.c_str());
		return kLldBadXmlValue;
	}
	const std::u16string name = q.Name(selected);
	const CounterField *field = nullptr;
	for (const auto &c : kCounters)
		if (c.name == name)
			field = &c;
	if (!field) {
		m_log.Error("ResetScannerCounter failed because of unsupported counter - %s", counter.c_str());
		return kLldBadXmlValue;
	}

	// Patch what the scanner holds now, not what was cached at open: the
	// scanner counts pages on its own, and a stale block would set every
	// other counter back.
	NvramRecord nvm {};
	m_VelantScanner->SetCommandTimeout(m_timeouts.command);
	if (!m_VelantScanner->ReadNVRAM(nvm)) {
		m_log.Error("ResetScannerCounter failed because ReadNVRAM failed");
		return m_VelantScanner->LastError();
	}
	uint32_t value;
	std::memcpy(&value, pIn, sizeof(value));
	bytes::StoreLe32(nvm, field->offset, value);
	if (!m_VelantScanner->SendNVRAM(nvm)) {
		m_log.Error("ResetScannerCounter failed because SendNVRAM failed");
		return m_VelantScanner->LastError();
	}
	auto &module = ModuleState::Get();
	std::lock_guard<std::mutex> lock(module.lock);
	module.nvm = nvm;
	return 0;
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
