#include "common/platform/byte_order.h"

#include <gtest/gtest.h>

#include <array>

namespace m71k::bytes {
namespace {

// Each width in each order, at an offset, against the bytes written out by
// hand: a swapped order or a wrong width shows as a different byte pattern.
TEST(ByteOrder, LoadsAndStoresEachWidthInEachOrder)
{
	struct Case {
		const char *what;
		uint32_t value;
		std::array<uint8_t, 6> bytes; // the value stored at offset 1
		uint32_t (*load)(std::span<const uint8_t>, size_t);
		void (*store)(std::span<uint8_t>, size_t, uint32_t);
	} cases[] = {
		{ "be16",
		  0x1234,
		  { 0, 0x12, 0x34, 0, 0, 0 },
		  [](std::span<const uint8_t> b, size_t at) { return uint32_t(LoadBe16(b, at)); },
		  StoreBe16 },
		{ "be24", 0x123456, { 0, 0x12, 0x34, 0x56, 0, 0 }, LoadBe24, StoreBe24 },
		{ "be32", 0x89ABCDEF, { 0, 0x89, 0xAB, 0xCD, 0xEF, 0 }, LoadBe32, StoreBe32 },
		{ "le16",
		  0x1234,
		  { 0, 0x34, 0x12, 0, 0, 0 },
		  [](std::span<const uint8_t> b, size_t at) { return uint32_t(LoadLe16(b, at)); },
		  StoreLe16 },
		{ "le24", 0x123456, { 0, 0x56, 0x34, 0x12, 0, 0 }, LoadLe24, StoreLe24 },
		{ "le32", 0x89ABCDEF, { 0, 0xEF, 0xCD, 0xAB, 0x89, 0 }, LoadLe32, StoreLe32 },
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.load(c.bytes, 1), c.value) << c.what;
		std::array<uint8_t, 6> out {};
		c.store(out, 1, c.value);
		EXPECT_EQ(out, c.bytes) << c.what;
	}
}

TEST(ByteOrder, StoreKeepsOnlyTheFieldsWidth)
{
	std::array<uint8_t, 4> out { 0xAA, 0xAA, 0xAA, 0xAA };
	StoreBe16(out, 1, 0x123456);
	EXPECT_EQ(out, (std::array<uint8_t, 4> { 0xAA, 0x34, 0x56, 0xAA }));
}

} // namespace
} // namespace m71k::bytes
