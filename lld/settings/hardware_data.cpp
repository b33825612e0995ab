/*
 * Decodes the NVRAM record into named fields and reads the inquiry block's maximum width. It also
 * keeps one process-wide copy of both blocks behind a mutex. Store fills the copy and sets the
 * stored flag; Load and the two setters act only once that flag is set. The initialized flag is
 * independent of it, and Clear resets both flags and zeroes the blocks.
 */
#include "lld/settings/hardware_data.h"

#include <mutex>

namespace m71k::settings {

// Each number is read little-endian at its fixed offset. The serial goes through DeviceText, so it
// never runs past its field size.
NvramFields DecodeNvram(const NvramRecord &nv)
{
	NvramFields f;
	f.padScanCount = bytes::LoadLe32(nv, nv::kPadScanCount);
	f.adfSingleCount = bytes::LoadLe32(nv, nv::kAdfSimplexCount);
	f.adfDuplexCount = bytes::LoadLe32(nv, nv::kAdfDuplexCount);
	f.flatbedCount = bytes::LoadLe32(nv, nv::kFlatbedCount);
	f.rollerCount = bytes::LoadLe32(nv, nv::kRollerCount);
	f.multifeedCount = bytes::LoadLe32(nv, nv::kMultifeedCount);
	f.jamCount = bytes::LoadLe32(nv, nv::kJamCount);
	f.bornMonth = bytes::LoadLe16(nv, nv::kBornMonth);
	f.bornDay = bytes::LoadLe16(nv, nv::kBornDay);
	f.bornYear = bytes::LoadLe16(nv, nv::kBornYear);
	f.firstScanMonth = bytes::LoadLe16(nv, nv::kFirstScanMonth);
	f.firstScanDay = bytes::LoadLe16(nv, nv::kFirstScanDay);
	f.firstScanYear = bytes::LoadLe16(nv, nv::kFirstScanYear);
	f.powerSavingTime = bytes::LoadLe16(nv, nv::kPowerSavingTime);
	f.powerOffTime = bytes::LoadLe16(nv, nv::kPowerOffTime);
	f.erpTime = bytes::LoadLe16(nv, nv::kErpTime);
	f.serial = DeviceText(nv.data() + nv::kSerial, nv::kSerialSize);
	return f;
}

std::string DeviceText(const uint8_t *p, size_t size)
{
	std::string out;
	// Example: bytes 'A', 0x07, 'B', 0, 'C' give "A?B". The control byte becomes '?', and the NUL
	// ends the text before 'C'.
	for (size_t i = 0; i < size && p[i] != 0; i++)
		out.push_back(p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '?');
	return out;
}

uint32_t InquiryMaxWidth300(const InquiryBlock &inq)
{
	uint32_t w = bytes::LoadLe16(inq, inq::kModelMaxWidth);
	// Zero means the model width is unset, so the feeder's width is used instead, and that may be
	// zero as well.
	if (w == 0)
		w = bytes::LoadLe16(inq, inq::kAdfMaxWidth);
	return w;
}

namespace hwcache {

namespace {

struct Cache {
	// Guards every field below. A leaf lock: nothing else is taken while
	// it is held.
	std::mutex lock;
	// Set only by Store and cleared only by Clear. Until it is set, Load returns false and the
	// setters change nothing.
	bool stored = false;
	bool initialized = false;
	InquiryBlock inq {};
	NvramRecord nv {};
};

Cache &Instance()
{
	// Built on first use. Function-local static initialization is thread-safe, so concurrent first
	// calls share one instance.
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
	// An offset past the block is ignored rather than written.
	if (c.stored && offset < c.inq.size())
		c.inq[offset] |= mask;
}

void SetPowerTimeouts(uint16_t sleep, uint16_t off, uint16_t erp)
{
	Cache &c = Instance();
	std::lock_guard<std::mutex> guard(c.lock);
	if (!c.stored)
		return;
	bytes::StoreLe16(c.nv, nv::kPowerSavingTime, sleep);
	bytes::StoreLe16(c.nv, nv::kPowerOffTime, off);
	bytes::StoreLe16(c.nv, nv::kErpTime, erp);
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
