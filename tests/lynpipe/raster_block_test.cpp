/*
 * Tests raster blocks, which split a shared buffer into regions for a service to write. It checks
 * region lists through CheckRegions and RasterBlock::Make, and service-side allocation of equal
 * blocks. It also covers a service walking its regions with Begin and Next while recording a
 * length, boundary, error code and descriptors for each, and a client taking those records over
 * with SetResults. A last test checks that descriptor texts map to values only on exact matches.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lynpipe/descriptor.h"
#include "lynpipe/raster_block.h"

using namespace m71k;
using namespace m71k::lynpipe;

namespace {

constexpr uint64_t kBufferBytes = 4096;
constexpr size_t kMaxRegions = 4;

// EXPECT is used instead of ASSERT because ASSERT only works in void functions; on failure a null
// pointer reaches the caller's checks.
std::shared_ptr<VBuffer> NewBuffer(uint64_t size = kBufferBytes)
{
	std::shared_ptr<VBuffer> b;
	EXPECT_EQ(VBuffer::Create("raster", size, b), S_OK);
	return b;
}

} // namespace

// Regions a client names for the service to write: each must lie wholly in
// the buffer, hold at least a line, and never share bytes with another.
struct RegionsCase {
	const char *name;
	std::vector<Region> regions;
	HRESULT expected;
};

class RegionChecks : public testing::TestWithParam<RegionsCase>
{
};

TEST_P(RegionChecks, AcceptOnlyDisjointRegionsInsideTheBuffer)
{
	// CheckRegions and Make must give the same result for every case, and Make must leave block
	// null whenever it refuses.
	EXPECT_EQ(CheckRegions(GetParam().regions, kBufferBytes, kMaxRegions), GetParam().expected);
	std::unique_ptr<RasterBlock> block;
	EXPECT_EQ(RasterBlock::Make(NewBuffer(), GetParam().regions, kMaxRegions, 16, block), GetParam().expected);
	EXPECT_EQ(block != nullptr, SUCCEEDED(GetParam().expected));
}

// The smallest accepted region is 64 bytes, since 63 is refused. Regions must ascend and may
// touch, with one's end equal to the next start. 4032 + 65 = 4097 is one past the buffer, and 64 +
// (UINT64_MAX - 32) wraps to 31, so the end cannot simply be compared after adding. Five regions
// exceed kMaxRegions.
const RegionsCase kRegionCases[] = {
	{ "WholeBuffer", { { 0, kBufferBytes } }, S_OK },
	{ "AdjacentInOrder", { { 0, 64 }, { 64, 64 }, { 1024, 3072 } }, S_OK },
	{ "None", {}, E_INVALIDARG },
	{ "TooMany", { { 0, 64 }, { 64, 64 }, { 128, 64 }, { 192, 64 }, { 256, 64 } }, E_INVALIDARG },
	{ "SmallerThanALine", { { 0, 63 } }, E_INVALIDARG },
	{ "EndsPastTheBuffer", { { 4032, 65 } }, E_INVALIDARG },
	{ "StartsPastTheBuffer", { { kBufferBytes + 1, 64 } }, E_INVALIDARG },
	{ "WrapsAround", { { 64, UINT64_MAX - 32 } }, E_INVALIDARG },
	{ "Overlapping", { { 0, 128 }, { 64, 128 } }, E_INVALIDARG },
	{ "Descending", { { 128, 64 }, { 0, 64 } }, E_INVALIDARG },
	{ "SameRegionTwice", { { 0, 64 }, { 0, 64 } }, E_INVALIDARG },
};

INSTANTIATE_TEST_SUITE_P(, RegionChecks, testing::ValuesIn(kRegionCases),
			 [](const auto &info) { return std::string(info.param.name); });

// A service-side block of BlockSize × (MemSize / BlockSize) bytes.
TEST(RasterBlockAllocate, MakesWholeBlocksWithinTheBounds)
{
	std::unique_ptr<RasterBlock> block;
	// 1048576 / 262144 gives four blocks, and the last starts at 3 × 262144 = 786432.
	ASSERT_EQ(RasterBlock::Allocate("rb", 1048576, 262144, 1 << 30, 1024, 64, block), S_OK);
	EXPECT_EQ(block->Regions().size(), 4u);
	EXPECT_EQ(block->Buffer().Size(), 1048576u);
	EXPECT_EQ(block->Regions()[3], (Region { 786432, 262144 }));

	// 1000 / 300 rounds down to three blocks, so the buffer holds 900 bytes.
	ASSERT_EQ(RasterBlock::Allocate("rb", 1000, 300, 1 << 30, 1024, 64, block), S_OK);
	EXPECT_EQ(block->Regions().size(), 3u) << "the rest of MemSize is dropped";
	EXPECT_EQ(block->Buffer().Size(), 900u);

	struct Refused {
		uint64_t memSize, blockSize;
	};
	// A block size of 0 or 63 is below 64, and 4097 exceeds the 4096-byte MemSize. (1 << 30) + 64
	// exceeds the 1 << 30 passed in, and 1025 × 64 makes 1025 blocks, one more than the 1024
	// passed in.
	for (const Refused r : { Refused { 4096, 0 }, Refused { 4096, 63 }, Refused { 4096, 4097 },
				 Refused { (1ull << 30) + 64, 64 }, Refused { 1025 * 64, 64 } }) {
		SCOPED_TRACE(std::to_string(r.memSize) + "/" + std::to_string(r.blockSize));
		std::unique_ptr<RasterBlock> none;
		EXPECT_EQ(RasterBlock::Allocate("rb", r.memSize, r.blockSize, 1 << 30, 1024, 64, none), E_INVALIDARG);
		EXPECT_FALSE(none);
	}
}

// A reader walks the regions and records per region; the client takes the
// records over and sees them per region.
TEST(RasterBlock, RecordsEachRegionAndHandsTheRecordsOver)
{
	const auto buffer = NewBuffer();
	std::unique_ptr<RasterBlock> service;
	// The limit of two descriptors counts across all regions: one added in the first region and
	// one in the second use it up.
	ASSERT_EQ(RasterBlock::Make(buffer, { { 0, 128 }, { 1024, 256 } }, kMaxRegions, 2, service), S_OK);
	ASSERT_EQ(service->Begin(), S_OK);
	EXPECT_EQ(service->Capacity(), 128u);
	// MapRegion takes an offset and length within the current region. 100 + 28 = 128 exactly fills
	// the first region, and because that region starts at buffer offset 0, the write lands in
	// buffer byte 100.
	auto bytes = service->MapRegion(100, 28);
	ASSERT_EQ(bytes.size(), 28u);
	bytes[0] = 0x7e;
	EXPECT_TRUE(service->MapRegion(100, 29).empty()) << "one byte past the region";
	EXPECT_TRUE(service->MapRegion(129, 0).empty());
	service->SetLength(128);
	service->SetBoundary(1);
	Descriptor d;
	d[Field::Width] = 2550;
	d.boundary = 1;
	EXPECT_EQ(service->AddDescriptor(d), S_OK);
	// Next moves on and returns S_OK while another region remains; after the last region it
	// returns S_FALSE.
	ASSERT_EQ(service->Next(), S_OK);
	EXPECT_EQ(service->Capacity(), 256u);
	service->SetLength(10);
	service->SetBoundary(6);
	service->SetErrorCode(77);
	EXPECT_EQ(service->AddDescriptor(d), S_OK);
	EXPECT_EQ(service->AddDescriptor(d), E_OUTOFMEMORY) << "two descriptors per block at most";
	EXPECT_EQ(service->Next(), S_FALSE);
	EXPECT_EQ(buffer->Bytes()[100], 0x7e);

	// There is one record per region, in region order: length, boundary, error code, then that
	// region's descriptors.
	const std::vector<BlockResult> expected = { { 128, 1, 0, { d } }, { 10, 6, 77, { d } } };
	EXPECT_EQ(service->Results(), expected);

	std::unique_ptr<RasterBlock> client;
	// A second block over the same buffer and regions plays the client; after taking the records,
	// Length reports the last record's 10.
	ASSERT_EQ(RasterBlock::Make(buffer, { { 0, 128 }, { 1024, 256 } }, kMaxRegions, 2, client), S_OK);
	EXPECT_EQ(client->SetResults(service->Results()), S_OK);
	EXPECT_EQ(client->Results(), expected);
	EXPECT_EQ(client->Length(), 10u);

	// A new read starts from the first region with nothing recorded.
	ASSERT_EQ(service->Begin(), S_OK);
	// Begin drops every earlier record and starts over with one empty record for the first region.
	EXPECT_EQ(service->Results(), std::vector<BlockResult>(1));
}

TEST(RasterBlock, ClientRefusesRecordsThatDoNotFitItsRegions)
{
	std::unique_ptr<RasterBlock> client;
	ASSERT_EQ(RasterBlock::Make(NewBuffer(), { { 0, 128 } }, kMaxRegions, 2, client), S_OK);
	// Each record is checked against its region: 129 exceeds the 128-byte region, and two records
	// exceed one region. Refused calls leave Results empty, and a length of exactly 128 is
	// accepted.
	EXPECT_EQ(client->SetResults({ { 129, 1, 0, {} } }), E_INVALIDARG) << "longer than its region";
	EXPECT_EQ(client->SetResults({ {}, {} }), E_INVALIDARG) << "more records than regions";
	EXPECT_TRUE(client->Results().empty());
	EXPECT_EQ(client->SetResults({ { 128, 6, 0, {} } }), S_OK);
}

// Texts become descriptor values by exact, case-sensitive comparison.
TEST(Descriptor, TextsMapExactly)
{
	struct Case {
		Field field;
		std::u16string_view text;
		int64_t value;
	};
	// TextToValue returns -1 when no text matches, so a change of case or a trailing space gives
	// -1.
	for (const Case &c : { Case { Field::Compression, u"JPG", 1 }, Case { Field::Compression, u"jpg", -1 },
			       Case { Field::Interleave, u"Line", 1 }, Case { Field::Interleave, u"Plane", 2 },
			       Case { Field::Side, u"Both", kSideBoth }, Case { Field::Side, u"Front ", -1 } }) {
		const FieldInfo &info = kFields[static_cast<size_t>(c.field)];
		EXPECT_EQ(TextToValue(info, c.text), c.value) << std::string(c.text.begin(), c.text.end());
	}
}
