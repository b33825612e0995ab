// RasterBlock: a list of regions of one VBuffer that raster reads fill.
//
// A region is a slice of the buffer (offset, capacity). A reader walks the
// regions with Begin/Next, writes bytes into the current region through
// MapRegion, and records per region the bytes written (length), the
// boundary value, an error code and the descriptors of what it wrote. The
// HAL service does this during a READ and returns the records in its
// reply (Results()); the client's RasterBlock over the same buffer takes
// them over (SetResults()) and the pipeline reads them there, together
// with the side data and the metadata text the client adds.
//
// A block made by Allocate() (a service-side buffer of BlockSize × count
// bytes) has one region per block, in order.
//
// One thread at a time. The buffer is shared (see vbuffer.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/errors.h"
#include "lynpipe/descriptor.h"
#include "lynpipe/vbuffer.h"

namespace m71k::lynpipe {

struct Region {
	uint64_t offset = 0;
	uint64_t capacity = 0;
	bool operator==(const Region &) const = default;
};

// What a reader recorded for one region.
struct BlockResult {
	uint32_t length = 0;
	uint32_t boundary = 0;
	uint32_t errorCode = 0;
	std::vector<Descriptor> descriptors;
	bool operator==(const BlockResult &) const = default;
};

// Regions smaller than this cannot hold a line of any scan.
inline constexpr uint64_t kMinRegionBytes = 64;

// S_OK when regions may be written in a buffer of bufferSize bytes: 1 to
// maxRegions regions, each of at least kMinRegionBytes, inside the buffer,
// ascending and not overlapping. Otherwise E_INVALIDARG.
HRESULT CheckRegions(std::span<const Region> regions, uint64_t bufferSize, size_t maxRegions);

class RasterBlock
{
public:
	// Over regions of buffer (checked with CheckRegions). maxDescriptors
	// bounds the descriptors of all regions together.
	static HRESULT Make(std::shared_ptr<VBuffer> buffer, std::vector<Region> regions, size_t maxRegions,
			    size_t maxDescriptors, std::unique_ptr<RasterBlock> &out);
	// A new buffer of memSize / blockSize whole blocks (the rest is
	// dropped), one region per block. E_INVALIDARG unless
	// kMinRegionBytes <= blockSize <= memSize <= maxBytes and the blocks
	// are at most maxRegions.
	static HRESULT Allocate(std::string_view label, uint64_t memSize, uint64_t blockSize, uint64_t maxBytes,
				size_t maxRegions, size_t maxDescriptors, std::unique_ptr<RasterBlock> &out);

	VBuffer &Buffer() const { return *m_buffer; }
	const std::shared_ptr<VBuffer> &SharedBuffer() const { return m_buffer; }
	const std::vector<Region> &Regions() const { return m_regions; }

	// Starts at the first region and forgets what earlier reads recorded.
	// S_OK, or S_FALSE when there is no region.
	HRESULT Begin();
	// S_OK at the next region, S_FALSE when the last one is done.
	HRESULT Next();
	// The current region (Begin first).
	uint64_t Capacity() const;
	uint32_t Length() const;
	void SetLength(uint32_t length);
	uint32_t Boundary() const;
	void SetBoundary(uint32_t boundary);
	void SetErrorCode(uint32_t code);
	// E_OUTOFMEMORY when the block holds maxDescriptors already.
	HRESULT AddDescriptor(const Descriptor &d);
	// count bytes at offset inside the current region; empty when that
	// is not wholly inside it.
	std::span<uint8_t> MapRegion(uint64_t offset, uint64_t count) const;

	// The records of every region up to the current one (what a READ
	// reply carries, and what a client took over).
	const std::vector<BlockResult> &Results() const { return m_results; }
	// Client side: take over the records of a READ reply (E_INVALIDARG
	// when they are more than the regions or a length exceeds its
	// region; nothing changes then).
	HRESULT SetResults(std::vector<BlockResult> results);

	// Client side: what the pipeline receives beside the image bytes.
	void SetFrontSideData(std::vector<uint8_t> bytes) { m_front = std::move(bytes); }
	void SetBackSideData(std::vector<uint8_t> bytes) { m_back = std::move(bytes); }
	const std::vector<uint8_t> &FrontSideData() const { return m_front; }
	const std::vector<uint8_t> &BackSideData() const { return m_back; }
	void SetMetadataText(std::u16string text) { m_metadata = std::move(text); }
	const std::u16string &MetadataText() const { return m_metadata; }
	void SetStatus(uint32_t status) { m_status = status; }
	uint32_t Status() const { return m_status; }

private:
	RasterBlock(std::shared_ptr<VBuffer> buffer, std::vector<Region> regions, size_t maxDescriptors);

	std::shared_ptr<VBuffer> m_buffer;
	std::vector<Region> m_regions;
	size_t m_maxDescriptors;
	size_t m_descriptors = 0;
	// One record per region reached since Begin; m_current indexes the last.
	std::vector<BlockResult> m_results;
	size_t m_current = 0;
	std::vector<uint8_t> m_front, m_back;
	std::u16string m_metadata;
	uint32_t m_status = 0;
};

} // namespace m71k::lynpipe
