// Frames waiting for a slow front end go to temporary files once the
// job's memory budget is spent, and read back byte for byte.
#include <gtest/gtest.h>
#include <numeric>
#include <vector>

#include "sane/frame_store.h"
#include "tests/support/testenv.h"

namespace m71k::sanebe {

namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t first)
{
	std::vector<uint8_t> v(n);
	std::iota(v.begin(), v.end(), first);
	return v;
}

std::vector<uint8_t> ReadBack(const FrameStore &s, size_t chunk)
{
	std::vector<uint8_t> out, buf(chunk);
	for (uint64_t at = 0;;) {
		const size_t n = s.ReadAt(at, buf.data(), buf.size());
		if (n == 0)
			return out;
		out.insert(out.end(), buf.data(), buf.data() + n);
		at += n;
	}
}

TEST(FrameStore, FramesBeyondTheMemoryBudgetGoToAnUnnamedFileAndReadBackWhole)
{
	auto budget = std::make_shared<MemoryBudget>(100);
	const auto a = Bytes(60, 0), b1 = Bytes(30, 100), b2 = Bytes(50, 7);
	std::string error;
	{
		FrameStore first(budget), second(budget);
		ASSERT_TRUE(first.Append(a.data(), a.size(), error)) << error;
		ASSERT_TRUE(second.Append(b1.data(), b1.size(), error)) << error;
		EXPECT_FALSE(second.InFile());
		// The budget is spent: what the second frame holds moves out.
		ASSERT_TRUE(second.Append(b2.data(), b2.size(), error)) << error;
		EXPECT_FALSE(first.InFile());
		EXPECT_TRUE(second.InFile());
		EXPECT_EQ(budget->used.load(), a.size());

		EXPECT_EQ(ReadBack(first, 7), a);
		std::vector<uint8_t> both = b1;
		both.insert(both.end(), b2.begin(), b2.end());
		EXPECT_EQ(ReadBack(second, 13), both);
		EXPECT_EQ(second.Size(), both.size());
		uint8_t byte = 0;
		EXPECT_EQ(second.ReadAt(both.size(), &byte, 1), 0u);
	}
	// Read frames give their memory back.
	EXPECT_EQ(budget->used.load(), 0u);
	EXPECT_TRUE(test::LeftInTmp().empty());
}

} // namespace

} // namespace m71k::sanebe
