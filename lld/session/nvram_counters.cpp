// NvramCounters: counter resets and the power time-outs of the NVRAM record.
#include "lld/session/nvram_counters.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/platform/byte_order.h"
#include "common/platform/registry.h"
#include "common/platform/utf.h"
#include "common/xmlstore/xml_view.h"
#include "lld/core/abilities.h"
#include "lld/session/model.h"
#include "lld/session/module_state.h"
#include "lld/session/power_region.h"
#include "lld/session/result_codes.h"

namespace m71k::lld {

namespace {

struct CounterField {
	std::u16string_view name;
	size_t offset;
};

// PadScanCount and SeparationRollerScanCount both map to offset 0, so resetting either writes the
// same four bytes. Each field is written as a four-byte little-endian count at its offset.
constexpr CounterField kCounters[] = {
	{ u"PadScanCount", 0 },		 { u"SeparationRollerScanCount", 0 },
	{ u"RollerScanCount", 73 },	 { u"ADFSimplexCount", 4 },
	{ u"ADFDuplexCount", 8 },	 { u"ADFMultifeedCount", 77 },
	{ u"ADFJamCount", 81 },		 { u"FlatbedScanCount", 12 },
	{ u"ReverseRollerCount", 128 },	 { u"PickupRollerCount", 132 },
	{ u"FrictionRollerCount", 154 }, { u"CleanCounter", 163 },
};

// Returns def when the attribute is missing, has no leading digits, or falls outside 0 to 65535.
// strtol stops at the first non-digit, so "42x" gives 42, while "abc", "-1" and "70000" give def.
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

NvramCounters::NvramCounters(IVelantCommands &commands, const DriverLog &log) : m_commands(commands), m_log(log)
{
}

bool NvramCounters::PowerOffSupported(const InquiryBlock &inq)
{
	return DecodeAbilities(inq).powerOffTimeout;
}

bool NvramCounters::ErpSupported(const InquiryBlock &inq)
{
	return DecodeAbilities(inq).erpTimeout;
}

// Returns a copy, so callers can work on the record without holding the module lock.
NvramRecord NvramCounters::Cached()
{
	auto &module = ModuleState::Get();
	std::lock_guard<std::mutex> lock(module.lock);
	return module.nvm;
}

InquiryBlock NvramCounters::CachedInquiry()
{
	auto &module = ModuleState::Get();
	std::lock_guard<std::mutex> lock(module.lock);
	return module.inquiry;
}

void NvramCounters::Store(const NvramRecord &nvm)
{
	auto &module = ModuleState::Get();
	std::lock_guard<std::mutex> lock(module.lock);
	module.nvm = nvm;
}

bool NvramCounters::Read(uint32_t timeoutMs, bool &replaced)
{
	replaced = false;
	NvramRecord nvm {};
	m_commands.SetCommandTimeout(timeoutMs);
	// A successful read replaces the shared cached record and marks it present.
	if (m_commands.ReadNVRAM(nvm)) {
		auto &module = ModuleState::Get();
		std::lock_guard<std::mutex> lock(module.lock);
		module.nvm = nvm;
		module.haveNvm = true;
		replaced = true;
		return true;
	}
	// After a failed read, the local record decides the result. A zero BornDay logs and returns
	// false. Anything else returns true, with the cache untouched and replaced left false.
	if (bytes::LoadLe16(nvm, nvram::kBornDay) == 0) {
		m_log.Error("GetScannerCfg failed because VelantNVMData.BornDay=%d",
			    bytes::LoadLe16(nvm, nvram::kBornDay));
		return false;
	}
	return true;
}

uint32_t NvramCounters::ResetCounter(std::u16string_view name, std::string_view nameForLog, uint32_t value,
				     uint32_t timeoutMs)
{
	const CounterField *field = nullptr;
	for (const auto &c : kCounters)
		if (c.name == name)
			field = &c;
	// An unknown name is refused before any command is sent.
	if (!field) {
		const std::string counter(nameForLog);
		m_log.Error("ResetScannerCounter failed because of unsupported counter - %s", counter.c_str());
		return kLldBadXmlValue;
	}

	// Patch what the scanner holds now, not what was cached at open: the
	// scanner counts pages on its own, and a stale block would set every
	// other counter back.
	NvramRecord nvm {};
	m_commands.SetCommandTimeout(timeoutMs);
	if (!m_commands.ReadNVRAM(nvm)) {
		m_log.Error("ResetScannerCounter failed because ReadNVRAM failed");
		return m_commands.LastError();
	}
	// The cache is updated only after the scanner accepts the patched record, so a failed send
	// leaves the cache as it was.
	bytes::StoreLe32(nvm, field->offset, value);
	if (!m_commands.SendNVRAM(nvm)) {
		m_log.Error("ResetScannerCounter failed because SendNVRAM failed");
		return m_commands.LastError();
	}
	Store(nvm);
	return 0;
}

uint32_t NvramCounters::LoadPowerRanges(DriverBackend &backend, const std::u16string &halModel)
{
	PowerRanges r;
	// Bit 1 marks an OffTimeout range found in the resource, bit 2 a SleepTimeout range and bit 4
	// an ERPTimeout range. ClampPowerTimeouts clamps a time-out to its range only when its bit is
	// set.
	uint32_t flags = 0;
	const bool na = IsNorthAmerica(SystemGeoId());
	std::u16string text;
	// The settings model reads the same resource next at this open: it
	// takes over the tree parsed here.
	auto read = [&](XmlView &q) {
		const XmlView::Node root = q.Root();
		if (const auto v = q.Select(root, u"//HardwareSettings/OffTimeout/Range/Value")) {
			// In North America the minimum and default become 0; elsewhere they are 15 and 240.
			// The maximum comes from the resource, or 4320 when the attribute is unusable.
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
	};
	if (backend.LoadXmlResource(kIdrXmlSupportedSettings, text))
		XmlView::ReadKept(std::move(text), read);
	const std::u16string key = u"Software\\Orvendale\\" + halModel + u"\\SleepTime";
	auto max = RegReadDword(Hive::LocalMachine, key, u"Max");
	auto min = RegReadDword(Hive::LocalMachine, key, u"Min");
	// The registry pair replaces the sleep range only when both values exist, Max is at least Min
	// and Max fits in 16 bits. That last condition also keeps Min in range.
	if (max && min && *max >= *min && *max <= 0xFFFF) {
		r.sleepMax = static_cast<uint16_t>(*max);
		r.sleepMin = static_cast<uint16_t>(*min);
	}
	// The default is pulled into the final range: a registry range of 30 to 60 moves a default of
	// 15 up to 30.
	r.sleepDefault = std::clamp(r.sleepDefault, r.sleepMin, r.sleepMax);

	auto &module = ModuleState::Get();
	std::lock_guard<std::mutex> lock(module.lock);
	module.powerRanges = r;
	return flags;
}

void NvramCounters::ClampPowerTimeouts(NvramRecord &nvm, uint32_t flags)
{
	// The ranges and the inquiry block are copied first, so the commands below run without the
	// module lock.
	PowerRanges r;
	InquiryBlock inq;
	{
		auto &module = ModuleState::Get();
		std::lock_guard<std::mutex> lock(module.lock);
		r = module.powerRanges;
		inq = module.inquiry;
	}
	const auto disable = RegReadDword(Hive::LocalMachine, u"software\\orvendale", u"DisablePowerOff");
	// A non-zero DisablePowerOff value forces the off and ERP time-outs to 0 whatever their flag
	// bits. A command is sent only when the value is not already 0.
	const bool powerOffDisabled = disable && *disable != 0;

	if (flags & 2) {
		const uint16_t sleep = bytes::LoadLe16(nvm, nvram::kPowerSavingTime);
		const uint16_t target = std::clamp(sleep, r.sleepMin, r.sleepMax);
		// The record changes only when the scanner takes the new value, so a refused command
		// leaves the old value in the record.
		if (target != sleep && m_commands.SendPowerSavingTime(target))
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
			// Take a range of 15 to 4320 and a sleep time of 30. A stored 10 becomes 15 and is
			// then raised to 30, using the sleep value already clamped above. A stored 0 with a
			// minimum of 0 stays 0 and is not raised.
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
			 [&](uint16_t t) { return m_commands.SendPowerOffTime(t); });
	if (ErpSupported(inq))
		clampOff(nvram::kErpTime, flags & 4, r.erpMin, r.erpMax,
			 [&](uint16_t t) { return m_commands.SendERPTime(t); });
}

NvramCounters::TimeoutChanges NvramCounters::Changes(const NvramRecord &saved, const NvramRecord &now,
						     bool newCommandSet)
{
	// The off change counts only when the cached inquiry block says the scanner has a power-off
	// time-out. The ERP change depends only on the new command set.
	const bool offSupported = PowerOffSupported(CachedInquiry());
	TimeoutChanges c;
	c.sleep = bytes::LoadLe16(now, nvram::kPowerSavingTime) != bytes::LoadLe16(saved, nvram::kPowerSavingTime);
	c.off = offSupported &&
		bytes::LoadLe16(now, nvram::kPowerOffTime) != bytes::LoadLe16(saved, nvram::kPowerOffTime);
	c.erp = newCommandSet && bytes::LoadLe16(now, nvram::kErpTime) != bytes::LoadLe16(saved, nvram::kErpTime);
	return c;
}

uint32_t NvramCounters::SendTimeouts(const TimeoutChanges &changes, const NvramRecord &now, uint32_t timeoutMs)
{
	uint32_t rc = 0;
	m_commands.SetCommandTimeout(timeoutMs);
	// The sends run in the order sleep, off, ERP, and the first failure stops the rest. Its last
	// error becomes the result, and the later changes are not sent.
	if (changes.sleep && !m_commands.SendPowerSavingTime(bytes::LoadLe16(now, nvram::kPowerSavingTime))) {
		rc = m_commands.LastError();
		m_log.Error("SetScannerCurrentString failed because SendPowerSavingTime failed with %d", rc);
	} else if (changes.off && !m_commands.SendPowerOffTime(bytes::LoadLe16(now, nvram::kPowerOffTime))) {
		rc = m_commands.LastError();
		m_log.Error("SetScannerCurrentString failed because SendPowerOffTime failed with %d", rc);
	} else if (changes.erp && !m_commands.SendERPTime(bytes::LoadLe16(now, nvram::kErpTime))) {
		rc = m_commands.LastError();
		m_log.Error("SetScannerCurrentString failed because SendERPTime failed with %d", rc);
	}
	return rc;
}

} // namespace m71k::lld
