// Decoding of the NVRAM record and device texts, the process-wide copies,
// the embedded resources and the window record layout.
#include "lld/settings/hardware_data.h"
#include "lld/settings/resources.h"
#include "lld/settings/window_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace m71k::settings {
namespace {

// Each row gives a raw field, the byte count DeviceText may read and the text it must return.
// Reading stops at the first NUL, so row one keeps "0BE12" of 9 bytes. It never reads past the
// size, so row two keeps 4 of 8 bytes. Control and non-ASCII bytes (0x01, 0xFF) become '?', while
// markup characters stay as they are.
TEST(DeviceText, CutStopAndMadePrintable)
{
	struct {
		const char *name;
		std::string field;
		size_t size;
		std::string expected;
	} rows[] = {
		{ "StopsAtNul", std::string("0BE12\0XYZ", 9), 9, "0BE12" },
		{ "CutAtFieldSize", "ABCDEFGH", 4, "ABCD" },
		{ "ControlAndMarkup", "A<\x01\xFF\"&", 6, "A<??\"&" },
	};
	for (const auto &r : rows) {
		EXPECT_EQ(DeviceText(reinterpret_cast<const uint8_t *>(r.field.data()), r.size), r.expected) << r.name;
	}
}

TEST(Nvram, CountersAreUnsignedAndSerialIsBounded)
{
	NvramRecord nv {};
	const uint32_t big = 0xFFFFFFF0u;
	// The counter is copied in host order; 0xFFFFFFF0 must come back as that unsigned value, not
	// as a negative or shortened one.
	std::memcpy(nv.data() + nv::kAdfSimplexCount, &big, 4);
	// A serial without terminator running into the next field.
	std::memset(nv.data() + nv::kSerial, 'S', nv::kSerialSize);
	nv[nv::kPowerSavingTime] = 0x7F;
	const NvramFields f = DecodeNvram(nv);
	EXPECT_EQ(f.adfSingleCount, big);
	// The serial field is filled to its end with no NUL, so the decoder must stop at the field's
	// size; the 24 characters expected are the whole field.
	EXPECT_EQ(f.serial, std::string(24, 'S'));
}

TEST(HardwareCache, CopiesAreKeptAndPatched)
{
	hwcache::Clear();
	InquiryBlock inq {};
	NvramRecord nv {};
	// After Clear nothing is stored, so Load reports failure.
	EXPECT_FALSE(hwcache::Load(inq, nv));
	inq[0] = 6;
	nv[nv::kBornDay] = 7;
	hwcache::Store(inq, nv);
	// The patches go into the stored copies. Inquiry byte 164 becomes 0x08, and the three
	// time-outs are written as little-endian 16-bit values. Bytes that are not patched, such as
	// inq[0] and the born day, keep what Store wrote.
	hwcache::SetInquiryBits(164, 0x08);
	hwcache::SetPowerTimeouts(30, 240, 15);
	InquiryBlock inq2 {};
	NvramRecord nv2 {};
	ASSERT_TRUE(hwcache::Load(inq2, nv2));
	EXPECT_EQ(inq2[0], 6);
	EXPECT_EQ(inq2[164], 0x08);
	EXPECT_EQ(bytes::LoadLe16(nv2, nv::kPowerSavingTime), 30);
	EXPECT_EQ(bytes::LoadLe16(nv2, nv::kPowerOffTime), 240);
	EXPECT_EQ(bytes::LoadLe16(nv2, nv::kErpTime), 15);
	EXPECT_EQ(nv2[nv::kBornDay], 7);
}

TEST(Resources, BeginWithByteOrderMark)
{
	for (uint32_t id : { IDR_XML_SUPPORTED_SETTINGS, IDR_XML_METADATA }) {
		std::u16string_view raw = GetRawXmlResource(id);
		ASSERT_GT(raw.size(), 1u);
		// The raw resource starts with the UTF-16 byte-order mark. GetXMLfromResources returns the
		// text without it, so the text is one unit shorter and starts at "<?xml".
		EXPECT_EQ(raw.front(), u'\xFEFF');
		std::u16string text;
		ASSERT_TRUE(GetXMLfromResources(id, text));
		EXPECT_EQ(text.size(), raw.size() - 1);
		EXPECT_EQ(text.compare(0, 5, u"<?xml"), 0);
	}
	std::u16string untouched = u"x";
	// An unknown resource ID fails and leaves the output string as it was.
	EXPECT_FALSE(GetXMLfromResources(111, untouched));
	EXPECT_EQ(untouched, u"x");
}

TEST(WindowRecord, SplitFieldsKeepTwentyFourBits)
{
	WindowRecord r;
	r.SetBytesPerLine(0x012345);
	r.SetNumberOfLines(0x0ABCDE);
	// The 24-bit value is split: low byte 0x45 and middle byte 0x23 at kBytesPerLine, high byte
	// 0x01 at kBytesPerLineHigh. The getters join the parts back together.
	EXPECT_EQ(r.U8(wr::kBytesPerLine), 0x45);
	EXPECT_EQ(r.U8(wr::kBytesPerLine + 1), 0x23);
	EXPECT_EQ(r.U8(wr::kBytesPerLineHigh), 0x01);
	EXPECT_EQ(r.BytesPerLine(), 0x012345u);
	EXPECT_EQ(r.NumberOfLines(), 0x0ABCDEu);
	// The page length is the record's last field and is four bytes wide.
	EXPECT_EQ(wr::kPageLengthLines + 4, kWindowRecordSize);
}

} // namespace
} // namespace m71k::settings

namespace m71k::settings {
namespace {

// Readers never see half of one block and half of another.
TEST(HardwareCache, ConcurrentStoreAndLoadSeeWholeBlocks)
{
	hwcache::Clear();
	InquiryBlock a {}, b {};
	a.fill(0x11);
	b.fill(0x22);
	NvramRecord nv {};
	hwcache::Store(a, nv);
	std::thread writer([&] {
		for (int i = 0; i < 2000; i++)
			hwcache::Store(i % 2 ? a : b, nv);
	});
	for (int i = 0; i < 2000; i++) {
		InquiryBlock got {};
		NvramRecord n {};
		ASSERT_TRUE(hwcache::Load(got, n));
		// The writer alternates blocks filled with 0x11 and 0x22, so a block that mixes both fill
		// bytes would fail this check.
		ASSERT_TRUE(got == a || got == b);
	}
	writer.join();
}

} // namespace
} // namespace m71k::settings
