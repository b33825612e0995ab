// The abilities record decoded from an inquiry block: each ability reads
// exactly its own byte and bits of the documented layout, so a shifted
// offset or mask shows up as the wrong ability switched on or off.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "lld/core/abilities.h"

namespace m71k::lld {
namespace {

struct FlagCase {
	const char *name;
	bool ScannerAbilities::*field;
	size_t byte;
	uint8_t bits;
};

// Byte and bits as the inquiry layout documents them, written out here
// rather than taken from the decoder's table.
constexpr FlagCase kFlags[] = {
	{ "LampControl", &ScannerAbilities::lampControl, 50, 0x80 },
	{ "WindowHoldsForJob", &ScannerAbilities::windowHoldsForJob, 50, 0x02 },
	{ "Buttons", &ScannerAbilities::buttons, 51, 0x04 },
	{ "ColorMatrix", &ScannerAbilities::colorMatrix, 52, 0x10 },
	{ "TruncationLength", &ScannerAbilities::truncationLength, 94, 0x04 },
	{ "BackgroundRaster", &ScannerAbilities::backgroundRaster, 95, 0x02 },
	{ "PowerOffTimeout", &ScannerAbilities::powerOffTimeout, 149, 0x05 },
	{ "LcdStrings", &ScannerAbilities::lcdStrings, 164, 0x01 },
	{ "JpegFiles", &ScannerAbilities::jpegFiles, 164, 0x02 },
	{ "ErpTimeout", &ScannerAbilities::erpTimeout, 164, 0x08 },
};

// Every flag of the record but `except` is off.
void ExpectOnlyFlag(const ScannerAbilities &a, const FlagCase *except)
{
	for (const FlagCase &f : kFlags)
		EXPECT_EQ(a.*f.field, &f == except) << f.name;
	EXPECT_FALSE(a.imageProcessing);
	EXPECT_EQ(a.adfMaxWidth, 0);
}

class AbilityFlag : public ::testing::TestWithParam<size_t>
{
};

TEST_P(AbilityFlag, ReadsItsOwnBitsAndNoOthers)
{
	const FlagCase &f = kFlags[GetParam()];
	InquiryBlock inq {};
	inq[f.byte] = f.bits;
	ExpectOnlyFlag(DecodeAbilities(inq), &f);

	// Every other bit of the same byte set, and every bit of the bytes
	// around it: the ability stays off.
	inq.fill(0);
	inq[f.byte] = static_cast<uint8_t>(~f.bits);
	inq[f.byte - 1] = 0xFF;
	inq[f.byte + 1] = 0xFF;
	EXPECT_FALSE(DecodeAbilities(inq).*f.field);
}

INSTANTIATE_TEST_SUITE_P(Inquiry, AbilityFlag, ::testing::Range<size_t>(0, std::size(kFlags)),
			 [](const auto &info) { return std::string(kFlags[info.param].name); });

TEST(Abilities, ZeroBlockHasNone)
{
	ExpectOnlyFlag(DecodeAbilities(InquiryBlock {}), nullptr);
}

// The power-off time-out needs both of its bits: one alone is another
// ability of the same byte.
TEST(Abilities, PowerOffTimeoutNeedsBothBits)
{
	for (const uint8_t bits : { 0x01, 0x04 }) {
		InquiryBlock inq {};
		inq[149] = bits;
		EXPECT_FALSE(DecodeAbilities(inq).powerOffTimeout) << int(bits);
	}
}

TEST(Abilities, AnyImageProcessingByteSendsTheOptions)
{
	for (size_t byte = 160; byte < 164; byte++) {
		InquiryBlock inq {};
		inq[byte] = 0x01;
		EXPECT_TRUE(DecodeAbilities(inq).imageProcessing) << byte;
	}
	InquiryBlock outside {};
	outside[159] = outside[164] = 0xFF;
	EXPECT_FALSE(DecodeAbilities(outside).imageProcessing);
}

TEST(Abilities, FeederWidthIsLittleEndianAtBytes85And86)
{
	InquiryBlock inq {};
	inq[84] = inq[87] = 0xFF;
	inq[85] = 0xF6;
	inq[86] = 0x09;
	EXPECT_EQ(DecodeAbilities(inq).adfMaxWidth, 0x09F6);
}

} // namespace
} // namespace m71k::lld
