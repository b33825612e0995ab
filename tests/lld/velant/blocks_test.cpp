// Data-block codecs: window block, identification to inquiry, NVRAM and
// sense layouts, and random replies of random lengths through every decoder.
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "lld/velant/velant_blocks.h"

using namespace m71k;

namespace {

// Fields in the built window block are checked in big-endian order. The record fields here are
// written in host order with memcpy, or byte by byte with the low byte first.
uint32_t Be32(const uint8_t *p)
{
	return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint16_t Be16(const uint8_t *p)
{
	// The bytes are promoted to int before shifting, so p[0] << 8 is not lost.
	return uint16_t((p[0] << 8) | p[1]);
}

struct WindowCase {
	const char *name;
	uint8_t mode;
	uint32_t bytesPerLine;
	uint16_t pattern;
	uint32_t pixels;
	uint32_t composition;
};

class WindowComposition : public ::testing::TestWithParam<WindowCase>
{
};

TEST_P(WindowComposition, PixelsAndCompositionFollowTheMode)
{
	const WindowCase &c = GetParam();
	std::vector<uint8_t> rec(kWindowRecordSize, 0);
	rec[wr::kImageMode] = c.mode;
	// Bytes per line is split across the record: the low 16 bits at kBytesPerLine and the third
	// byte at kBytesPerLineHigh.
	rec[wr::kBytesPerLine] = uint8_t(c.bytesPerLine);
	rec[wr::kBytesPerLine + 1] = uint8_t(c.bytesPerLine >> 8);
	rec[wr::kBytesPerLineHigh] = uint8_t(c.bytesPerLine >> 16);
	rec[wr::kHalftonePattern] = uint8_t(c.pattern);
	const WindowBlock w = BuildWindowBlock(rec.data(), WindowAbilities {}).block;
	// The rows expect pixels to follow the mode. Line art gives 319 × 8 = 2552 and halftone gives
	// 100 × 8 = 800. Gray equals the byte count, and color is the byte count divided by 3, so
	// 0x12345 × 3 gives 0x12345.
	EXPECT_EQ(Be32(&w[27]), c.pixels);
	EXPECT_EQ(Be32(&w[35]), c.bytesPerLine);
	// The expected composition values are 1, 2, 4, 16 and 128. The two halftone rows differ only
	// in pattern: pattern 1 expects 2 and pattern 0 expects 4.
	EXPECT_EQ(Be32(&w[39]), c.composition);
}

INSTANTIATE_TEST_SUITE_P(Velant, WindowComposition,
			 ::testing::Values(WindowCase { "LineArt", 0, 319, 0, 2552, 1 },
					   WindowCase { "HalftonePattern", 1, 100, 1, 800, 2 },
					   WindowCase { "Diffusion", 1, 100, 0, 800, 4 },
					   WindowCase { "Gray", 2, 2550, 0, 2550, 16 },
					   WindowCase { "Color", 5, 0x12345 * 3, 0, 0x12345, 128 }),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(WindowBlock, HeaderPositionsAndDefaults)
{
	std::vector<uint8_t> rec(kWindowRecordSize, 0);
	// Left is 0x01020304, whose four bytes all differ, so any byte-order slip changes the
	// big-endian value read back.
	const uint32_t left = 0x01020304, top = 1200, width = 10200, length = 0x00ABCDEF;
	std::memcpy(&rec[wr::kLeft], &left, 4);
	std::memcpy(&rec[wr::kTop], &top, 4);
	std::memcpy(&rec[wr::kWidth], &width, 4);
	std::memcpy(&rec[wr::kLength], &length, 4);
	const uint16_t res = 300;
	std::memcpy(&rec[wr::kXResolution], &res, 2);
	std::memcpy(&rec[wr::kYResolution], &res, 2);
	// The number of lines is split as the low bytes 0x34 and 0x12 followed by the high byte 0x01,
	// and is expected as 0x011234 at offset 31.
	rec[wr::kNumberOfLines] = 0x34;
	rec[wr::kNumberOfLines + 1] = 0x12;
	rec[wr::kNumberOfLinesHigh] = 0x01;
	rec[wr::kCompression] = 3;
	const WindowBlock w = BuildWindowBlock(rec.data(), WindowAbilities {}).block;
	EXPECT_EQ(w[2], 0x02);
	EXPECT_EQ(Be16(&w[3]), 96);
	EXPECT_EQ(Be16(&w[5]), 1200);
	EXPECT_EQ(Be32(&w[7]), left);
	EXPECT_EQ(Be32(&w[11]), top);
	EXPECT_EQ(Be32(&w[15]), width);
	EXPECT_EQ(Be32(&w[19]), length);
	EXPECT_EQ(Be16(&w[23]), 300);
	EXPECT_EQ(Be16(&w[25]), 300);
	EXPECT_EQ(Be32(&w[31]), 0x011234u);
	EXPECT_EQ(w[45], 4) << "compression 3 is sent as 4";
	EXPECT_EQ(w[50], 0x80) << "contrast 0 is sent as 0x80";
	EXPECT_EQ(w[51], 0x80) << "brightness 0 is sent as 0x80";
	EXPECT_EQ(w[63] & 1, 1) << "operating mode 0 is continuous";
}

struct SourceCase {
	uint8_t filter;
	uint8_t sourceFlags;
	uint16_t selection;
};

class WindowSource : public ::testing::TestWithParam<SourceCase>
{
};

// The rows expect filter 0xC0 with source flag 0x10 to give 4, the same filter with 0x08 to give
// 5, filter 0xE0 with no flags to give 1, and filter 0x40 to give 0.
TEST_P(WindowSource, SelectionOnlyForFeederSources)
{
	std::vector<uint8_t> rec(kWindowRecordSize, 0);
	rec[wr::kFilter] = GetParam().filter;
	rec[wr::kSourceFlags] = GetParam().sourceFlags;
	const WindowBuildResult r = BuildWindowBlock(rec.data(), WindowAbilities {});
	EXPECT_EQ(Be16(&r.block[43]), GetParam().selection);
	// sourceSelectionZero must agree with whether the selection word came out zero.
	EXPECT_EQ(r.sourceSelectionZero, GetParam().selection == 0);
}

INSTANTIATE_TEST_SUITE_P(Velant, WindowSource,
			 ::testing::Values(SourceCase { 0xC0, 0x10, 4 }, SourceCase { 0xC0, 0x08, 5 },
					   SourceCase { 0xE0, 0x00, 1 }, SourceCase { 0x40, 0x10, 0 }));

TEST(WindowBlock, FilterWithBothChannelBitsIsCleared)
{
	std::vector<uint8_t> rec(kWindowRecordSize, 0);
	rec[wr::kFilter] = 0x30 | 0x08;
	rec[wr::kInvert] = 0x83;
	rec[wr::kFragile] = 0x40;
	const WindowBlock w = BuildWindowBlock(rec.data(), WindowAbilities {}).block;
	// Filter 0x38, invert 0x83 and fragile 0x40 are expected to produce exactly 0x23 in byte 55.
	EXPECT_EQ(w[55], 0x20 | 0x02 | 0x01);
}

TEST(WindowBlock, DoubleFeedBits)
{
	std::vector<uint8_t> rec(kWindowRecordSize, 0);
	rec[wr::kDoubleFeedFlags] = 0x10 | 0x08;
	WindowAbilities ab;
	ab.option2 = true;
	// With option2 set, double-feed flags 0x18 are expected to give 0x1C in byte 62 and 0x80 in
	// byte 66.
	WindowBlock w = BuildWindowBlock(rec.data(), ab).block;
	EXPECT_EQ(w[62], 0x10 | 0x08 | 0x04);
	EXPECT_EQ(w[66], 0x80);
	rec[wr::kSourceFlags] = 0x40; // action "None": no stop
	w = BuildWindowBlock(rec.data(), ab).block;
	// Source flag 0x40 is expected to drop only the 0x08 bit, giving 0x14.
	EXPECT_EQ(w[62], 0x10 | 0x04);
}

// An identification block with the fields the translation reads.
std::vector<uint8_t> Identification()
{
	// Lengths and offsets are big-endian byte pairs: a total of 200 in bytes 3-4, then text
	// offsets 150, 160 and 180 and the halftone-list offset 190. The list holds a count of 3
	// followed by its entries.
	std::vector<uint8_t> b(200, 0);
	b[3] = 0;
	b[4] = 200;
	b[5] = 6;
	b[8] = 0;
	b[9] = 150; // vendor text
	b[10] = 0;
	b[11] = 160; // product text
	b[12] = 0;
	b[13] = 180; // revision
	std::memcpy(&b[150], "KOVAN   ", 8);
	std::memcpy(&b[160], "M71k Scanner    ", 16);
	std::memcpy(&b[180], "1.07", 4);
	b[25] = 0x0A; // ADF max width 0x0A8C
	b[26] = 0x8C;
	b[54] = 0x00; // S
	b[55] = 0x01;
	b[56] = 0x01; // A: bit 8
	b[57] = 0x80; // and bit 7
	b[58] = 0x02; // optical 600
	b[59] = 0x58;
	b[60] = 0x02; // max res 600 (S & 0x3F != 0)
	b[61] = 0x58;
	b[66] = 0;
	b[67] = 190; // halftone list
	b[190] = 3;
	b[191] = 7;
	b[192] = 8;
	b[193] = 9;
	b[88] = 0xFF;
	b[76] = 2;
	return b;
}

TEST(Identification, TranslatesFieldsAndAbilities)
{
	const auto b = Identification();
	InquiryBlock q;
	WindowAbilities ab;
	IdentificationToInquiry(b.data(), b.size(), q, &ab);
	EXPECT_EQ(q[inquiry::kDeviceType], 6);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(&q[8]), 8), "KOVAN   ");
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(&q[16]), 16), "M71k Scanner    ");
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(&q[32]), 4), "1.07");
	EXPECT_EQ(InquiryGet16(q, inquiry::kAdfMaxWidth), 0x0A8C);
	// The 600 dpi values appear as 6 in the byte-sized and extended resolution fields but stay 600
	// in kMaxColorYRes.
	EXPECT_EQ(q[inquiry::kOpticalResolution], 6);
	EXPECT_EQ(InquiryGet16(q, inquiry::kOpticalResEx), 6);
	EXPECT_EQ(q[inquiry::kMaximumResolution], 6);
	EXPECT_EQ(InquiryGet16(q, inquiry::kMaxColorYRes), 600);
	EXPECT_EQ(q[inquiry::kScannerType], 1);
	EXPECT_EQ(q[inquiry::kHalftoneNum], 3);
	// Index +2 is the third list entry, 9, the one stored after the count.
	EXPECT_EQ(q[inquiry::kHalftoneIndex + 2], 9);
	EXPECT_EQ(q[inquiry::kButtonNumber], 2);
	EXPECT_EQ(q[inquiry::kExtendedAbility], 0x50);
	EXPECT_EQ(q[inquiry::kAbilityEx1], 0x87);
	EXPECT_EQ(q[inquiry::kAbilityEx2], 0x25);
	EXPECT_EQ(q[inquiry::kAbilityEx3], 0x10);
	EXPECT_EQ(q[inquiry::kAbilityEx5], 0x08);
	EXPECT_EQ(q[inquiry::kAbilityEx6], 0x07);
	EXPECT_EQ(q[148], 0x80);
	EXPECT_EQ(q[155], 0x03);
	EXPECT_EQ(q[154], 0x11) << "dark background levels (0) set both bits";
}

TEST(Identification, OffsetsBeyondTheReceivedBytesLeaveFieldsEmpty)
{
	auto b = Identification();
	InquiryBlock q;
	// Only 100 bytes arrived: the text and halftone offsets point past them.
	IdentificationToInquiry(b.data(), 100, q, nullptr);
	EXPECT_EQ(q[8], 0);
	EXPECT_EQ(q[16], 0);
	EXPECT_EQ(q[inquiry::kHalftoneNum], 0);
	// A stated total shorter than the text cuts the copy there.
	b[4] = 165;
	// The same q is reused, so fields the second call leaves empty must come out zero rather than
	// keep earlier content. Product text at 160 with a total of 165 gets 5 bytes, and the revision
	// at 180 lies past the total.
	IdentificationToInquiry(b.data(), b.size(), q, nullptr);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(&q[16]), 5), "M71k ");
	EXPECT_EQ(q[21], 0);
	EXPECT_EQ(q[32], 0);
}

TEST(Nvram, ByteOrderRoundTripAndReplyLayouts)
{
	NvramRecord host {};
	NvramPut32(host, nvram::kAdfDuplexCount, 0x11223344);
	NvramPut16(host, nvram::kPowerSavingTime, 0x5566);
	NvramPut32(host, nvram::kJamCount, 0xA1B2C3D4);
	std::memcpy(&host[nvram::kSerial], "SN0001", 6);

	std::vector<uint8_t> reply(5 + kNvramSize, 0);
	// Byte 2 is 2 here with a 16-bit length in bytes 3-4, which the test expects to put the record
	// at offset 5. The short header below has 1 with an 8-bit length in byte 3 and expects offset
	// 4.
	reply[2] = 2;
	reply[3] = 0;
	reply[4] = uint8_t(reply.size());
	std::memcpy(&reply[5], host.data(), kNvramSize);
	// Swapping turns the host-order record into the big-endian order a reply carries, as the Be32
	// reads confirm.
	SwapNvramByteOrder(&reply[5]);
	EXPECT_EQ(Be32(&reply[5 + nvram::kAdfDuplexCount]), 0x11223344u);
	EXPECT_EQ(Be32(&reply[5 + nvram::kJamCount]), 0xA1B2C3D4u);

	const NvramReplyLayout layout = ParseNvramReplyHeader(reply.data());
	EXPECT_EQ(layout.totalLength, reply.size());
	EXPECT_EQ(layout.recordOffset, 5u);
	NvramRecord back;
	ASSERT_TRUE(DecodeNvramReply(reply.data(), reply.size(), layout.recordOffset, back));
	// Decoding is expected to undo the swap exactly, reproducing the host record.
	EXPECT_EQ(back, host);

	const uint8_t shortHeader[5] = { 0, 0, 1, 171, 0 };
	const NvramReplyLayout s = ParseNvramReplyHeader(shortHeader);
	EXPECT_EQ(s.totalLength, 171u);
	EXPECT_EQ(s.recordOffset, 4u);

	// A reply cut short leaves the rest of the record zero.
	ASSERT_TRUE(DecodeNvramReply(reply.data(), 5 + 12, 5, back));
	EXPECT_EQ(NvramGet32(back, nvram::kAdfDuplexCount), 0x11223344u);
	EXPECT_EQ(NvramGet32(back, nvram::kJamCount), 0u);
	// A reply with no bytes after the record offset is expected to be rejected.
	EXPECT_FALSE(DecodeNvramReply(reply.data(), 5, 5, back));
}

TEST(Sense, ReplyBytesLandInTheRecord)
{
	uint8_t r[44] = {};
	r[4] = 0x70;
	r[5] = 0x23;
	r[7] = 0x80;
	r[8] = 0x04;
	r[9] = 0x00;
	r[10] = 0x00;
	r[11] = 0x10;
	r[12] = 0x00;
	r[19] = 0x00;
	r[20] = 0x12;
	r[21] = 0x34;
	r[22] = 0x56;
	r[26] = 0x07;
	r[27] = 0xCA;
	r[28] = 0xFE;
	r[29] = 0xBA;
	r[30] = 0xBE;
	r[33] = 0xDE;
	SenseRecord s;
	// The rows expect r[4] in raw[0], the low nibble of r[5] as the sense key with its 0x20 bit
	// kept in raw[2], and Information read big-endian from r[9..12] as 0x1000. The extensions are
	// expected from r[20..22], r[26] and r[27..30], and r[33] lands in raw[18].
	DecodeSenseReply(r, sizeof(r), s);
	EXPECT_EQ(s.raw[0], 0x70);
	EXPECT_EQ(s.SenseKey(), 3);
	EXPECT_EQ(s.raw[2] & 0x20, 0x20);
	EXPECT_EQ(s.Asc(), 0x80);
	EXPECT_EQ(s.Ascq(), 0x04);
	EXPECT_EQ(s.Information(), 0x1000u);
	EXPECT_EQ(s.Extension1(), 0x123456u);
	EXPECT_EQ(s.Extension2(), 0x07u);
	EXPECT_EQ(s.Extension32(), 0xCAFEBABEu);
	EXPECT_EQ(s.raw[18], 0xDE);

	uint8_t be[32];
	// The record is encoded into the 32-byte big-endian legacy form, and decoding that form must
	// give back the same raw bytes.
	EncodeSenseBigEndian(s, be);
	SenseRecord legacy;
	DecodeLegacySense(be, sizeof(be), legacy);
	EXPECT_EQ(legacy.raw, s.raw);
}

TEST(ByteDumpText, ShowsAtMostTenBytes)
{
	const uint8_t b[12] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
	EXPECT_EQ(ByteDump(b, 2), "0x01,0x02");
	// Bytes print as uppercase two-digit hex joined by commas, up to ten of them.
	EXPECT_EQ(ByteDump(b, 10), "0x01,0x02,0x03,0x04,0x05,0x06,0x07,0x08,0x09,0x0A");
	// Anything past ten bytes is replaced by " (...)"; zero bytes give an empty string.
	EXPECT_EQ(ByteDump(b, 12), "0x01,0x02,0x03,0x04,0x05,0x06,0x07,0x08,0x09,0x0A (...)");
	EXPECT_EQ(ByteDump(b, 0), "");
}

// 20,000 random replies of random lengths through every reply decoder,
// each in a buffer exactly as long as what arrived.
TEST(RandomReplies, DecodersStayInsideTheReceivedBytes)
{
	// A fixed seed makes every run see the same replies, so a failure can be reproduced.
	std::mt19937 rng(20000);
	for (int i = 0; i < 20000; i++) {
		// Lengths run from 0 to 299, and an empty reply passes a null pointer with a length of 0.
		const size_t n = rng() % 300;
		// Each buffer is exactly n bytes, so any read past what arrived falls outside the
		// allocation.
		std::vector<uint8_t> reply(n);
		for (auto &b : reply)
			b = uint8_t(rng());
		const uint8_t *p = reply.empty() ? nullptr : reply.data();
		InquiryBlock q;
		WindowAbilities ab;
		IdentificationToInquiry(p, n, q, &ab);
		SenseRecord s;
		DecodeSenseReply(p, n, s);
		DecodeLegacySense(p, n, s);
		ButtonStatus bs;
		DecodeButtonStatus(p, n, bs);
		CalibrationFormat cf;
		DecodeCalibrationFormat(p, n, cf);
		NvramRecord rec;
		// The header is parsed only when at least five bytes arrived, the size of the header
		// passed to ParseNvramReplyHeader in the test above.
		if (n >= 5) {
			const NvramReplyLayout l = ParseNvramReplyHeader(p);
			DecodeNvramReply(p, n, l.recordOffset, rec);
		}
		(void)FormatInquiryBlock(q);
		(void)FormatSenseRecord(s);
		(void)FormatButtonStatus(bs);
	}
}

} // namespace
