/*
 * Checks the platform string and variant layer. It covers BSTR memory layout and ownership through
 * the Bstr wrapper, strict UTF-8 and UTF-16 conversion that leaves the output unchanged on
 * failure, and lossy conversion that marks bad units. It also checks decimal formatting that keeps
 * the sign of the argument type, and the raw byte layout of LynVariant.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <limits>

#include "common/platform/bstr.h"
#include "common/platform/utf.h"
#include "common/platform/variant.h"

using namespace m71k;

TEST(Bstr, LayoutIsLengthPrefixedAndTerminated)
{
	BSTR s = SysAllocString(u"abc");
	ASSERT_NE(s, nullptr);
	uint32_t prefix;
	// The four bytes just before the returned pointer hold the length in bytes rather than in
	// units: 6 for three UTF-16 units.
	std::memcpy(&prefix, reinterpret_cast<char *>(s) - 4, 4);
	EXPECT_EQ(prefix, 6u);
	EXPECT_EQ(SysStringLen(s), 3u);
	EXPECT_EQ(SysStringByteLen(s), 6u);
	EXPECT_EQ(s[3], 0);
	// The block must be the one malloc returned, so that any module can free it.
	void *block = reinterpret_cast<char *>(s) - 4;
	// Freeing with std::free at pointer minus 4 shows the prefix and text come from a single
	// malloc block.
	std::free(block);
}

TEST(Bstr, EmbeddedNulAndOddByteLength)
{
	const char16_t data[] = { u'a', 0, u'b' };
	BSTR s = SysAllocStringLen(data, 3);
	EXPECT_EQ(SysStringLen(s), 3u);
	EXPECT_EQ(s[1], 0);
	EXPECT_EQ(s[2], u'b');
	SysFreeString(s);

	// A byte length of 3 gives SysStringLen 1 (3 divided by 2, rounded down), and two zero bytes
	// follow the last data byte.
	BSTR odd = SysAllocStringByteLen("abc", 3);
	EXPECT_EQ(SysStringByteLen(odd), 3u);
	EXPECT_EQ(SysStringLen(odd), 1u);
	EXPECT_EQ(reinterpret_cast<const char *>(odd)[3], 0);
	EXPECT_EQ(reinterpret_cast<const char *>(odd)[4], 0);
	SysFreeString(odd);
}

TEST(Bstr, NullIsEmpty)
{
	EXPECT_EQ(SysAllocString(nullptr), nullptr);
	EXPECT_EQ(SysStringLen(nullptr), 0u);
	// Freeing null must be accepted without effect.
	SysFreeString(nullptr);
	Bstr b;
	EXPECT_TRUE(b.View().empty());
}

TEST(Bstr, OwnershipMovesAndReceiveFreesOld)
{
	Bstr a(u"first");
	Bstr b = std::move(a);
	EXPECT_TRUE(a.IsNull());
	EXPECT_EQ(b.View(), u"first");
	*b.Receive() = SysAllocString(u"second");
	EXPECT_EQ(b.View(), u"second");
	BSTR raw = b.Detach();
	EXPECT_TRUE(b.IsNull());
	// Attach takes ownership of a raw BSTR, so raw must not be freed separately.
	Bstr c = Bstr::Attach(raw);
	EXPECT_EQ(c.Utf8(), "second");
}

struct Utf8Case {
	const char *name;
	std::string utf8;
	bool valid;
};

void PrintTo(const Utf8Case &c, std::ostream *os)
{
	*os << c.name;
}

class Utf8Decode : public testing::TestWithParam<Utf8Case>
{
};

TEST_P(Utf8Decode, StrictAndRoundTrip)
{
	const auto &c = GetParam();
	std::u16string wide = u"unchanged";
	// On failure the output keeps its earlier value, which is checked next.
	EXPECT_EQ(Utf8ToUtf16(c.utf8, wide), c.valid);
	if (!c.valid) {
		EXPECT_EQ(wide, u"unchanged");
		return;
	}
	std::string back;
	// Every valid case must convert back to the exact input bytes.
	ASSERT_TRUE(Utf16ToUtf8(wide, back));
	EXPECT_EQ(back, c.utf8);
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8Decode,
			 testing::Values(Utf8Case { "ascii", "Kovan M71k", true }, Utf8Case { "empty", "", true },
					 Utf8Case { "latin",
						    "Gr\xC3\xBC\xC3\x9F"
						    "e",
						    true },
					 Utf8Case { "cjk", "\xE6\x96\x87\xE6\x9B\xB8", true },
					 Utf8Case { "astral", "\xF0\x9F\x93\x84", true },
					 Utf8Case { "overlong", "\xC0\xAF", false },
					 Utf8Case { "truncated", "ab\xE6\x96", false },
					 Utf8Case { "encoded_surrogate", "\xED\xA0\x80", false },
					 Utf8Case { "above_max", "\xF4\x90\x80\x80", false },
					 Utf8Case { "bare_continuation", "\x80", false }),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(Utf16, LoneSurrogatesAreRejected)
{
	// Unpaired surrogates: a lone high unit, a lone low unit, a high unit followed by a
	// non-surrogate, and a low unit placed before a high unit.
	const std::u16string cases[] = {
		std::u16string(1, char16_t(0xD800)),
		std::u16string(1, char16_t(0xDC00)),
		std::u16string({ char16_t(0xD800), u'a' }),
		std::u16string({ u'a', char16_t(0xDFFF), char16_t(0xD800) }),
	};
	for (const auto &c : cases) {
		std::string out = "unchanged";
		EXPECT_FALSE(Utf16ToUtf8(c, out));
		EXPECT_EQ(out, "unchanged");
		// The lossy conversion does not fail; it puts the three-byte marker in place of the bad
		// unit.
		EXPECT_NE(ToUtf8Lossy(c).find("\xEF\xBF\xBD"), std::string::npos);
	}
	std::string pair;
	ASSERT_TRUE(Utf16ToUtf8(std::u16string({ char16_t(0xD83D), char16_t(0xDCC4) }), pair));
	EXPECT_EQ(pair, "\xF0\x9F\x93\x84");
}

// ASCII goes over in blocks of units: whatever follows a run of it, at
// any place within or after a block, must convert as it would alone.
TEST(Utf16, TextAfterAnAsciiRunConvertsAtEveryOffset)
{
	const struct {
		std::u16string tail;
		const char *utf8; // null: rejected
	} tails[] = {
		{ u"\u00FC", "\xC3\xBC" },
		{ u"\u6587x", "\xE6\x96\x87x" },
		{ std::u16string({ char16_t(0xD83D), char16_t(0xDCC4) }), "\xF0\x9F\x93\x84" },
		{ std::u16string(1, char16_t(0xDC00)), nullptr },
		{ std::u16string(1, char16_t(0x7F)), "\x7F" },
	};
	// Runs of 0 to 17 ASCII units put each tail at every position within and after a block
	// boundary.
	for (size_t run = 0; run <= 17; ++run) {
		for (const auto &t : tails) {
			const std::string ascii(run, 'a');
			const std::u16string in = std::u16string(run, u'a') + t.tail + u"bc";
			std::string out = "unchanged";
			ASSERT_EQ(Utf16ToUtf8(in, out), t.utf8 != nullptr) << run;
			EXPECT_EQ(out, t.utf8 ? ascii + t.utf8 + "bc" : "unchanged") << run;
			// In the lossy result a rejected tail becomes the marker, while the ASCII run and the
			// trailing "bc" stay unchanged.
			EXPECT_EQ(ToUtf8Lossy(in), ascii + (t.utf8 ? t.utf8 : "\xEF\xBF\xBD") + "bc") << run;
		}
	}
}

// Counters are unsigned 64-bit and offsets signed: each must print with the
// sign of its own type, to the last digit.
TEST(Utf16Decimal, KeepsTheSignOfTheArgumentsType)
{
	const struct {
		std::u16string got;
		std::u16string_view want;
	} cases[] = {
		{ ToUtf16Decimal(0), u"0" },
		{ ToUtf16Decimal(-12), u"-12" },
		{ ToUtf16Decimal(std::numeric_limits<int64_t>::min()), u"-9223372036854775808" },
		{ ToUtf16Decimal(uint64_t(std::numeric_limits<int64_t>::max()) + 1), u"9223372036854775808" },
		{ ToUtf16Decimal(std::numeric_limits<uint64_t>::max()), u"18446744073709551615" },
		{ ToUtf16Decimal(std::numeric_limits<uint32_t>::max()), u"4294967295" },
		{ ToUtf16Decimal(uint8_t(200)), u"200" },
		{ ToUtf16Decimal(int16_t(-300)), u"-300" },
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.got, c.want);
}

TEST(Bstr, FromUtf8RejectsMalformed)
{
	EXPECT_TRUE(Bstr::FromUtf8("\xC0\xAF").IsNull());
	EXPECT_EQ(Bstr::FromUtf8("\xC3\xA9").View(), u"\u00e9");
}

TEST(LynVariant, RawBytesCarryValueAtByteEight)
{
	LynVariant v = LynVariant::UI4(0x11223344);
	unsigned char raw[24];
	std::memcpy(raw, &v, sizeof raw);
	// The type tag sits at byte 0, and the value starts at byte 8 in little-endian order, so 0x44
	// is at byte 8 and 0x11 at byte 11.
	EXPECT_EQ(raw[0], VT_UI4);
	EXPECT_EQ(raw[8], 0x44);
	EXPECT_EQ(raw[11], 0x11);

	LynVariant a;
	ASSERT_TRUE(VariantMakeByteArray(a, 16));
	EXPECT_EQ(a.vt, VT_ARRAY | VT_UI1);
	EXPECT_EQ(a.parray->count, 16u);
	// Clearing frees the array and sets the type back to empty.
	VariantClear(a);
	EXPECT_EQ(a.vt, VT_EMPTY);
}
