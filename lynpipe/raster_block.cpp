/*
 * Manages the regions of one shared VBuffer that raster reads fill, and the per-region records the
 * reads leave. Make and Allocate build a block only over regions that pass CheckRegions, or that
 * Allocate lays out itself. Begin starts a walk and opens the first record, and Next opens one
 * record for each further region. The accessors and MapRegion act on the current record and
 * region; before Begin they do nothing or return zero or empty. SetResults installs records a
 * service returned, after checking them against this block's regions.
 */
#include "lynpipe/raster_block.h"

namespace m71k::lynpipe {

HRESULT CheckRegions(std::span<const Region> regions, uint64_t bufferSize, size_t maxRegions)
{
	if (regions.empty() || regions.size() > maxRegions)
		return E_INVALIDARG;
	// nextFree is where the previous region ended, so requiring offset >= nextFree keeps the
	// regions ascending and disjoint. Example: in 256 bytes, {0,64} then {64,128} pass, but {0,64}
	// then {32,64} fail because 32 < 64.
	uint64_t nextFree = 0;
	for (const Region &r : regions) {
		// offset is compared with bufferSize before bufferSize - offset is computed, so the
		// subtraction cannot wrap.
		if (r.capacity < kMinRegionBytes || r.offset < nextFree || r.offset > bufferSize ||
		    r.capacity > bufferSize - r.offset)
			return E_INVALIDARG;
		// This cannot overflow, because capacity is at most bufferSize - offset.
		nextFree = r.offset + r.capacity;
	}
	return S_OK;
}

RasterBlock::RasterBlock(std::shared_ptr<VBuffer> buffer, std::vector<Region> regions, size_t maxDescriptors)
    : m_buffer(std::move(buffer)), m_regions(std::move(regions)), m_maxDescriptors(maxDescriptors)
{
}

HRESULT RasterBlock::Make(std::shared_ptr<VBuffer> buffer, std::vector<Region> regions, size_t maxRegions,
			  size_t maxDescriptors, std::unique_ptr<RasterBlock> &out)
{
	if (!buffer)
		return E_INVALIDARG;
	if (const HRESULT hr = CheckRegions(regions, buffer->Size(), maxRegions); FAILED(hr))
		return hr;
	out.reset(new RasterBlock(std::move(buffer), std::move(regions), maxDescriptors));
	return S_OK;
}

HRESULT RasterBlock::Allocate(std::string_view label, uint64_t memSize, uint64_t blockSize, uint64_t maxBytes,
			      size_t maxRegions, size_t maxDescriptors, std::unique_ptr<RasterBlock> &out)
{
	// blockSize is known to be at least 64 before the division, so it never divides by zero.
	// Example: memSize 1000 and blockSize 300 give 3 regions of 300 in a 900-byte buffer; the
	// other 100 bytes are dropped.
	if (blockSize < kMinRegionBytes || blockSize > memSize || memSize > maxBytes ||
	    memSize / blockSize > maxRegions)
		return E_INVALIDARG;
	const uint64_t count = memSize / blockSize;
	std::shared_ptr<VBuffer> buffer;
	if (const HRESULT hr = VBuffer::Create(label, count * blockSize, buffer); FAILED(hr))
		return hr;
	std::vector<Region> regions(count);
	for (uint64_t i = 0; i < count; ++i)
		regions[i] = { i * blockSize, blockSize };
	out.reset(new RasterBlock(std::move(buffer), std::move(regions), maxDescriptors));
	return S_OK;
}

HRESULT RasterBlock::Begin()
{
	// The descriptor count restarts too, so maxDescriptors bounds one walk.
	m_results.clear();
	m_descriptors = 0;
	m_current = 0;
	if (m_regions.empty())
		return S_FALSE;
	m_results.emplace_back();
	return S_OK;
}

HRESULT RasterBlock::Next()
{
	// Before Begin, or at the last region, Next returns S_FALSE without moving, so m_current
	// always indexes a valid region.
	if (m_results.empty() || m_current + 1 >= m_regions.size())
		return S_FALSE;
	++m_current;
	m_results.emplace_back();
	return S_OK;
}

uint64_t RasterBlock::Capacity() const
{
	return m_results.empty() ? 0 : m_regions[m_current].capacity;
}

uint32_t RasterBlock::Length() const
{
	return m_results.empty() ? 0 : m_results[m_current].length;
}

void RasterBlock::SetLength(uint32_t length)
{
	if (!m_results.empty())
		m_results[m_current].length = length;
}

uint32_t RasterBlock::Boundary() const
{
	return m_results.empty() ? 0 : m_results[m_current].boundary;
}

void RasterBlock::SetBoundary(uint32_t boundary)
{
	if (!m_results.empty())
		m_results[m_current].boundary = boundary;
}

void RasterBlock::SetErrorCode(uint32_t code)
{
	if (!m_results.empty())
		m_results[m_current].errorCode = code;
}

HRESULT RasterBlock::AddDescriptor(const Descriptor &d)
{
	if (m_results.empty())
		return E_UNEXPECTED;
	// The bound counts descriptors over all regions of the walk, not per region.
	if (m_descriptors >= m_maxDescriptors)
		return E_OUTOFMEMORY;
	m_results[m_current].descriptors.push_back(d);
	++m_descriptors;
	return S_OK;
}

std::span<uint8_t> RasterBlock::MapRegion(uint64_t offset, uint64_t count) const
{
	if (m_results.empty())
		return {};
	const Region &r = m_regions[m_current];
	// offset is tested before capacity - offset is computed. Example: with a capacity of 128,
	// offset 100 and count 28 map bytes 100 to 127, while count 29 returns empty.
	if (offset > r.capacity || count > r.capacity - offset)
		return {};
	// The region lies inside the buffer, because of CheckRegions or Allocate's layout, so this
	// subspan stays in range.
	return m_buffer->Bytes().subspan(static_cast<size_t>(r.offset + offset), static_cast<size_t>(count));
}

HRESULT RasterBlock::SetResults(std::vector<BlockResult> results)
{
	// Everything is checked before anything is assigned, so a refusal keeps the old records;
	// results[i] is measured against regions[i].
	if (results.size() > m_regions.size())
		return E_INVALIDARG;
	for (size_t i = 0; i < results.size(); ++i)
		if (results[i].length > m_regions[i].capacity)
			return E_INVALIDARG;
	m_results = std::move(results);
	// The current record becomes the last one taken over; with no records, m_current is 0 and the
	// accessors see an empty m_results.
	m_current = m_results.empty() ? 0 : m_results.size() - 1;
	return S_OK;
}

} // namespace m71k::lynpipe
