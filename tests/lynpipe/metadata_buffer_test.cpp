/*
 * Tests the metadata buffer writer and reader against a header of five 64-bit fields at byte
 * offsets 0 to 32: text offset, text length in bytes including its NUL, side-data offset,
 * side-data length and side kind. A round trip covers each side kind with and without side data. A
 * parameterized suite damages one header field or text byte of a correctly written buffer at a
 * time, and expects the reader to refuse it with E_FAIL without touching its output.
 */
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lynpipe/metadata_buffer.h"

using namespace m71k;
using namespace m71k::lynpipe;

namespace {

uint64_t U64At(const std::vector<uint8_t> &b, size_t at)
{
	uint64_t v = 0;
	// memcpy reads the eight bytes at any offset with no alignment requirement, in host byte
	// order.
	std::memcpy(&v, b.data() + at, 8);
	return v;
}

void PutU64At(std::vector<uint8_t> &b, size_t at, uint64_t v)
{
	std::memcpy(b.data() + at, &v, 8);
}

} // namespace

// A document of 100 characters: the header says where everything is, and
// the text's NUL sits right before the side data.
TEST(MetadataBuffer, HeaderOfAHundredCharacterDocument)
{
	const std::u16string xml(100, u'x');
	const std::vector<uint8_t> side = { 1, 2, 3, 4, 5, 6 };
	std::vector<uint8_t> buffer(4096, 0xee);
	uint64_t written = 0;
	ASSERT_EQ(WriteMetadata(buffer, xml, side, SideKind::Back, &written), S_OK);
	// 100 UTF-16 characters take 200 bytes plus a 2-byte NUL, so the text fills 40 to 242 and the
	// six side bytes end the metadata at 248.
	EXPECT_EQ(written, 248u);
	EXPECT_EQ(U64At(buffer, 0), 40u);
	EXPECT_EQ(U64At(buffer, 8), 202u);
	EXPECT_EQ(U64At(buffer, 16), 242u);
	EXPECT_EQ(U64At(buffer, 24), 6u);
	EXPECT_EQ(U64At(buffer, 32), 1u);
	EXPECT_EQ(buffer[240], 0);
	EXPECT_EQ(buffer[241], 0);
	EXPECT_EQ(buffer[242], 1);
	EXPECT_EQ(buffer[248], 0xee) << "nothing written past the metadata";
}

TEST(MetadataBuffer, RoundTripsEverySideKind)
{
	const std::u16string xml = u"<Operation><Result>\u00e9\u4e2d\U0001F600</Result></Operation>";
	for (const SideKind kind : { SideKind::Front, SideKind::Back, SideKind::Both }) {
		for (const std::vector<uint8_t> &side : { std::vector<uint8_t> {}, std::vector<uint8_t>(10, 0x42) }) {
			std::vector<uint8_t> buffer(MetadataBytes(xml.size(), side.size()));
			ASSERT_EQ(WriteMetadata(buffer, xml, side, kind), S_OK);
			Metadata meta;
			ASSERT_EQ(ReadMetadata(buffer, meta), S_OK);
			EXPECT_EQ(meta.xml, xml);
			EXPECT_EQ(meta.side, side);
			EXPECT_EQ(meta.kind, kind);
		}
	}
}

TEST(MetadataBuffer, TooSmallBufferIsRefusedAndLeftAlone)
{
	const std::u16string xml(100, u'x');
	// This is one byte short of what MetadataBytes reports for 100 characters and 6 side bytes, so
	// the write must fail before changing any byte.
	std::vector<uint8_t> buffer(MetadataBytes(xml.size(), 6) - 1, 0xee);
	EXPECT_EQ(WriteMetadata(buffer, xml, std::vector<uint8_t>(6), SideKind::Front),
		  HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
	EXPECT_EQ(buffer, std::vector<uint8_t>(buffer.size(), 0xee));
}

// Whatever the reader takes from a buffer someone else wrote must be what a
// correct writer would have written; anything else is refused whole.
struct MalformedCase {
	const char *name;
	std::function<void(std::vector<uint8_t> &)> damage;
};

class MetadataReaderRefuses : public testing::TestWithParam<MalformedCase>
{
};

TEST_P(MetadataReaderRefuses, DamagedHeaderOrText)
{
	const std::u16string xml = u"<Operation/>";
	// "<Operation/>" is 12 characters, so the text fills bytes 40 to 66 with its NUL at 64, and
	// the four side bytes fill 66 to 70; the damage offsets below rely on this layout.
	std::vector<uint8_t> buffer(256, 0);
	ASSERT_EQ(WriteMetadata(buffer, xml, std::vector<uint8_t> { 9, 8, 7, 6 }, SideKind::Both), S_OK);
	GetParam().damage(buffer);
	Metadata meta;
	// The sentinel text shows that a refused buffer leaves meta as it was, with nothing partly
	// filled.
	meta.xml = u"unchanged";
	EXPECT_EQ(ReadMetadata(buffer, meta), E_FAIL);
	EXPECT_EQ(meta.xml, u"unchanged");
}

// UINT64_MAX - 1 is an even length, so only an overflow check on 40 plus the length catches it;
// likewise a side length of UINT64_MAX added to offset 66 wraps to 65. A side length of 3 is
// refused for Both, while the written length 4 is accepted.
const MalformedCase kMalformed[] = {
	{ "Cleared", [](auto &b) { ClearMetadataHeader(b); } },
	{ "ShorterThanTheHeader", [](auto &b) { b.resize(39); } },
	{ "TextNotAtForty", [](auto &b) { PutU64At(b, 0, 48); } },
	{ "OddTextLength", [](auto &b) { PutU64At(b, 8, 25); } },
	{ "NoTextAtAll", [](auto &b) { PutU64At(b, 8, 0); } },
	{ "TextPastTheBuffer", [](auto &b) { PutU64At(b, 8, 1u << 20); } },
	{ "TextLengthWrapsAround", [](auto &b) { PutU64At(b, 8, UINT64_MAX - 1); } },
	{ "SideDataNotAfterTheText", [](auto &b) { PutU64At(b, 16, 40); } },
	{ "SideDataPastTheBuffer", [](auto &b) { PutU64At(b, 24, 256); } },
	{ "SideDataLengthWrapsAround", [](auto &b) { PutU64At(b, 24, UINT64_MAX); } },
	{ "UnknownSideKind", [](auto &b) { PutU64At(b, 32, 3); } },
	{ "BothSidesOfAnOddLength", [](auto &b) { PutU64At(b, 24, 3); } },
	{ "TextWithoutItsNul", [](auto &b) { b[40 + 24] = 'x'; } },
	{ "NulInsideTheText", [](auto &b) { b[42] = 0; } },
};

// The empty prefix and the name generator turn each case name into the test name, so names must
// stay unique and valid as identifiers.
INSTANTIATE_TEST_SUITE_P(, MetadataReaderRefuses, testing::ValuesIn(kMalformed),
			 [](const auto &info) { return std::string(info.param.name); });
