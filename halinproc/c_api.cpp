// The C API: the C++ object behind an opaque pointer, strings converted
// between UTF-8 and the HAL's UTF-16 at this edge.
#include "halinproc/m71k_hal_inproc.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/platform/utf.h"
#include "halinproc/hal_inproc.h"

// The C API hands M71kVariant pointers straight to the C++ object as LynVariant pointers, so the
// two layouts must match in size and in where the value sits.
static_assert(sizeof(M71kVariant) == sizeof(m71k::LynVariant), "M71kVariant is a VARIANT");
static_assert(offsetof(M71kVariant, value) == offsetof(m71k::LynVariant, ulVal), "the value is at byte 8");

// The opaque handle owns the object, so deleting the handle in M71kHalRelease ends the object and
// its connection.
struct M71kHal {
	std::unique_ptr<m71k::hal::IHalInProc> object;
};

namespace {

using namespace m71k;

// Valid only because of the layout checks above: no conversion or copy takes place.
m71k::LynVariant *AsVariant(M71kVariant *v)
{
	return reinterpret_cast<m71k::LynVariant *>(v);
}

// A string the caller frees with M71kHalFreeString; null when text is
// null or cannot be allocated.
char *Give(std::u16string_view text)
{
	// The UTF-16 text is converted lossily, so this step never fails.
	const std::string utf8 = ToUtf8Lossy(text);
	// One extra byte holds the NUL. The memory comes from malloc because M71kHalFreeString
	// releases it with free.
	char *s = static_cast<char *>(std::malloc(utf8.size() + 1));
	if (s)
		std::memcpy(s, utf8.c_str(), utf8.size() + 1);
	return s;
}

// A borrowed UTF-8 input as a BSTR (null stays null); false when it is
// not valid UTF-8.
bool Take(const char *in, Bstr &out)
{
	// A NULL input leaves out as a null BSTR and counts as success; only text that is not valid
	// UTF-8 fails.
	if (!in)
		return true;
	std::u16string text;
	if (!Utf8ToUtf16(in, text))
		return false;
	out = Bstr(text);
	return true;
}

} // namespace

extern "C" {

M71kHResult M71kHalCreate(M71kHal **out)
{
	if (!out)
		return E_POINTER;
	*out = nullptr;
	// A bad_alloc thrown by either the allocation or CreateInProc becomes E_OUTOFMEMORY, and *out
	// stays NULL.
	try {
		*out = new M71kHal { hal::CreateInProc() };
	} catch (const std::bad_alloc &) {
		return E_OUTOFMEMORY;
	}
	return S_OK;
}

void M71kHalRelease(M71kHal *hal)
{
	delete hal;
}

M71kHResult M71kHalLockScanner(M71kHal *hal, int32_t pid, uint32_t timeoutMs, uint32_t *status)
{
	// The C argument order (pid, timeout, status) differs from the C++ order (pid, status,
	// timeout).
	return hal ? hal->object->LockScanner(pid, status, timeoutMs) : E_POINTER;
}

M71kHResult M71kHalUnlockScanner(M71kHal *hal, uint32_t *status)
{
	return hal ? hal->object->UnlockScanner(status) : E_POINTER;
}

M71kHResult M71kHalControl(M71kHal *hal, int32_t code, const char *xmlIn, char **xmlOut, M71kVariant *bufIn,
			   M71kVariant *bufOut)
{
	if (!hal)
		return E_POINTER;
	// *xmlOut is cleared first, so it is NULL on every early return as well.
	if (xmlOut)
		*xmlOut = nullptr;
	Bstr in;
	if (!Take(xmlIn, in))
		return E_INVALIDARG;
	Bstr out;
	// A NULL xmlOut passes a null strXMLOut, which Control answers with E_FAIL.
	const HRESULT hr = hal->object->Control(code, in.Get(), xmlOut ? out.Receive() : nullptr, AsVariant(bufIn),
						AsVariant(bufOut));
	// The UTF-16 answer reaches the caller as a malloc'd UTF-8 copy, even when Control failed.
	if (xmlOut && !out.IsNull())
		*xmlOut = Give(out.View());
	return hr;
}

M71kHResult M71kHalCreateBuffer(M71kHal *hal, const char *name, uint32_t size, uint8_t **bytes, uint64_t *actualSize)
{
	if (!hal)
		return E_POINTER;
	Bstr bname;
	// Unlike Take, this call rejects a NULL name. The size must fit the int32 that CreateMMFile
	// takes, so 0x80000000 is refused.
	if (!name || !Take(name, bname) || size > static_cast<uint32_t>(INT32_MAX))
		return E_INVALIDARG;
	const HRESULT hr = hal->object->CreateMMFile(bname.Get(), static_cast<int32_t>(size));
	// The buffer is looked up only after S_OK. *bytes points into the object's own mapping, not
	// into a copy.
	const auto buffer = hr == S_OK ? hal->object->Buffer(bname.View()) : nullptr;
	if (bytes)
		*bytes = buffer ? buffer->Bytes().data() : nullptr;
	if (actualSize)
		*actualSize = buffer ? buffer->Size() : 0;
	return hr;
}

M71kHResult M71kHalReleaseBuffer(M71kHal *hal, const char *name)
{
	if (!hal)
		return E_POINTER;
	Bstr bname;
	if (!Take(name, bname))
		return E_INVALIDARG;
	return hal->object->ReleaseMMFile(bname.Get());
}

M71kHResult M71kHalRead(M71kHal *hal, const char *rasterName, const char *metaName, int32_t level, uint32_t regionBytes,
			M71kHalBlock *blocks, uint32_t maxBlocks, uint32_t *blockCount, char **metadataXml)
{
	if (!hal)
		return E_POINTER;
	if (blockCount)
		*blockCount = 0;
	if (metadataXml)
		*metadataXml = nullptr;
	std::u16string raster, meta;
	if (!rasterName || !Utf8ToUtf16(rasterName, raster) || (metaName && !Utf8ToUtf16(metaName, meta)) ||
	    (maxBlocks > 0 && !blocks))
		return E_INVALIDARG;
	std::vector<lynpipe::Region> regions;
	if (regionBytes > 0) {
		const auto buffer = hal->object->Buffer(raster);
		const uint64_t size = buffer ? buffer->Size() : 0;
		// Only whole regions are cut, and at most maxBlocks of them. For a 600000-byte buffer with
		// regionBytes 262144, regions start at 0 and 262144, and the 75712-byte tail is left out.
		for (uint64_t at = 0; at + regionBytes <= size && regions.size() < maxBlocks; at += regionBytes)
			regions.push_back({ at, regionBytes });
		// With regionBytes > 0 and no region made (a buffer too small, an unknown name or
		// maxBlocks 0), nothing is read.
		if (regions.empty())
			return E_INVALIDARG;
	}
	hal::ReadResult result;
	const HRESULT hr = hal->object->ReadBlocks(raster, meta.empty() ? hal::kNoMetadata : std::u16string_view(meta),
						   level, regions, result);
	// The service may report more blocks than the caller has room for; the count is capped at
	// maxBlocks.
	const size_t n = std::min<size_t>(result.blocks.size(), maxBlocks);
	for (size_t i = 0; i < n; ++i) {
		const auto &b = result.blocks[i];
		// With regionBytes 0 the whole buffer is read as one region, so each offset is reported as
		// 0.
		blocks[i] = { regions.empty() ? 0 : regions[i].offset, b.length, b.boundary, b.errorCode };
	}
	if (blockCount)
		*blockCount = static_cast<uint32_t>(n);
	if (metadataXml && result.hasMetadata)
		*metadataXml = Give(result.metadata.xml);
	return hr;
}

M71kHResult M71kHalAbortRead(M71kHal *hal)
{
	return hal ? hal->object->AbortRead() : E_POINTER;
}

void M71kHalFreeString(char *s)
{
	// NULL goes straight to free.
	std::free(s);
}

void M71kHalVariantClear(M71kVariant *v)
{
	// The LynVariant form is cleared so that its string or array is freed.
	if (v)
		VariantClear(*AsVariant(v));
}

} // extern "C"
