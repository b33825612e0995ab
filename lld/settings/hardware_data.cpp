#include "lld/settings/hardware_data.h"

#include <mutex>

namespace m71k::settings {

NvramFields DecodeNvram(const NvramRecord &nv)
{
	const uint8_t *p = nv.data();
	NvramFields f;
	f.padScanCount = GetLe32(p + nv::kPadScanCount);
	f.adfSingleCount = GetLe32(p + nv::kAdfSingleCount);
	f.adfDuplexCount = GetLe32(p + nv::kAdfDuplexCount);
	f.flatbedCount = GetLe32(p + nv::kFlatbedCount);
	f.rollerCount = GetLe32(p + nv::kRollerCount);
	f.multifeedCount = GetLe32(p + nv::kMultifeedCount);
	f.jamCount = GetLe32(p + nv::kJamCount);
	f.bornMonth = GetLe16(p + nv::kBornMonth);
	f.bornDay = GetLe16(p + nv::kBornDay);
	f.bornYear = GetLe16(p + nv::kBornYear);
	f.firstScanMonth = GetLe16(p + nv::kFirstScanMonth);
	f.firstScanDay = GetLe16(p + nv::kFirstScanDay);
	f.firstScanYear = GetLe16(p + nv::kFirstScanYear);
	f.powerSavingTime = GetLe16(p + nv::kPowerSavingTime);
	f.powerOffTime = GetLe16(p + nv::kPowerOffTime);
	f.erpTime = GetLe16(p + nv::kErpTime);
	f.serial = DeviceText(p + nv::kSerial, nv::kSerialSize);
	return f;
}

std::string DeviceText(const uint8_t *p, size_t size)
{
	std::string out;
	for (size_t i = 0; i < size && p[i] != 0; i++)
		out.push_back(p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '?');
	return out;
}

uint32_t InquiryMaxWidth300(const InquiryBlock &inq)
{
	uint32_t w = GetLe16(inq.data() + inq::kModelMaxWidth);
	if (w == 0)
		w = GetLe16(inq.data() + inq::kAdfMaxWidth);
	return w;
}

namespace hwcache {

namespace {

struct Cache {
	// Guards every field below. A leaf lock: nothing else is taken while
	// it is held.
	std::mutex lock;
	bool stored = false;
	bool initialized = false;
	InquiryBlock inq {};
	NvramRecord nv {};
};

Cache &Instance()
{
	static Cache cache;
	return cache;
}

} // namespace

void Store(const InquiryBlock &inq, const NvramRecord &nv)
{
	Cache &c = Instance();
	std::lock_guard<std::mutex> guard(c.lock);
	c.inq = inq;
	c.nv = nv;
	c.stored = true;
}

bool Load(InquiryBlock &inq, NvramRecord &nv)
{
	Cache &c = Instance();
	std::lock_guard<std::mutex> guard(c.lock);
	if (!c.stored)
		return false;
	inq = c.inq;
	nv = c.nv;
	return true;
}

void SetInquiryBits(size_t offset, uint8_t mask)
{
	Cache &c = Instance();
	std::lock_guard<std::mutex> guard(c.lock);
	if (c.stored && offset < c.inq.size())
		c.inq[offset] |= mask;
}

void SetPowerTimeouts(uint16_t sleep, uint16_t off, uint16_t erp)
{
	Cache &c = Instance();
	std::lock_guard<std::mutex> guard(c.lock);
	if (!c.stored)
		return;
	PutLe16(c.nv.data() + nv::kPowerSavingTime, sleep);
	PutLe16(c.nv.data() + nv::kPowerOffTime, off);
	PutLe16(c.nv.data() + nv::kErpTime, erp);
}

void SetInitialized(bool on)
{
	Cache &c = Instance();
	std::lock_guard<std::mutex> guard(c.lock);
	c.initialized = on;
}

bool IsInitialized()
{
	Cache &c = Instance();
	std::lock_guard<std::mutex> guard(c.lock);
	return c.initialized;
}

void Clear()
{
	Cache &c = Instance();
	std::lock_guard<std::mutex> guard(c.lock);
	c.stored = false;
	c.initialized = false;
	c.inq.fill(0);
	c.nv.fill(0);
}

} // namespace hwcache

} // namespace m71k::settings
