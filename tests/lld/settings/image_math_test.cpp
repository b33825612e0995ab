// Gamma and matrix texts, the tone curve and the JPEG quality mapping.
#include "lld/settings/image_math.h"

#include <gtest/gtest.h>

#include <string>

namespace m71k::settings {
namespace {

// Builds the text of a 256-entry identity table, "0x00" to "0xFF". Tokens are separated by sep,
// except that every sixteenth token follows a CRLF, so one text mixes two kinds of separator.
std::u16string IdentityGammaText(const char16_t *sep = u" ")
{
	std::u16string s;
	static const char16_t kHex[] = u"0123456789ABCDEF";
	for (int i = 0; i < 256; i++) {
		if (i)
			s += (i % 16 == 0) ? std::u16string(u"\r\n") : std::u16string(sep);
		s += u"0x";
		s += kHex[i >> 4];
		s += kHex[i & 15];
	}
	return s;
}

TEST(ParseGamma, IdentityTableWithMixedSeparators)
{
	GammaTable t {};
	// A tab as sep combined with the CRLF line breaks must still parse to t[i] == i.
	ASSERT_EQ(ParseGamma(IdentityGammaText(u"\t"), t.data()), ParseStatus::Ok);
	for (int i = 0; i < 256; i++)
		EXPECT_EQ(t[i], i);
}

struct GammaRow {
	const char *name;
	std::u16string text;
	ParseStatus expected;
};

class ParseGammaErrors : public ::testing::TestWithParam<GammaRow>
{
};

TEST_P(ParseGammaErrors, LeavesOutputUntouched)
{
	GammaTable t;
	// The 0xAA fill shows whether a failing parse wrote any entry; none may change.
	t.fill(0xAA);
	EXPECT_EQ(ParseGamma(GetParam().text, t.data()), GetParam().expected);
	for (auto v : t)
		ASSERT_EQ(v, 0xAA);
}

// Cuts off the last token "0xFF" and appends tok. The count stays at 256 and only the last value
// is bad, so the expected error is BadValue rather than WrongLength.
std::u16string Replace255(const std::u16string &tok)
{
	std::u16string s = IdentityGammaText();
	return s.substr(0, s.rfind(u"0xFF")) + tok;
}

// TooFew keeps the first 100 characters, which hold 20 whole tokens. TooMany appends a 257th
// token. Both must fail on the count, not on a value.
INSTANTIATE_TEST_SUITE_P(
	Rows, ParseGammaErrors,
	::testing::Values(GammaRow { "Empty", u"", ParseStatus::WrongLength },
			  GammaRow { "TooFew", IdentityGammaText().substr(0, 100), ParseStatus::WrongLength },
			  GammaRow { "TooMany", IdentityGammaText() + u" 0x00", ParseStatus::WrongLength },
			  GammaRow { "ThreeDigits", Replace255(u"0x100"), ParseStatus::BadValue },
			  GammaRow { "NotHex", Replace255(u"0xZZ"), ParseStatus::BadValue },
			  GammaRow { "BarePrefix", Replace255(u"0x"), ParseStatus::BadValue }),
	[](const auto &info) { return std::string(info.param.name); });

TEST(ParseGamma, NoBuffer)
{
	EXPECT_EQ(ParseGamma(IdentityGammaText(), nullptr), ParseStatus::NoBuffer);
}

TEST(ParseMatrix, TwelveBitCoefficients)
{
	ColorMatrix m {};
	// The matrix takes nine coefficients of up to 12 bits. 0xFFF is the largest accepted, 0x1000
	// needs 13 bits and is a BadValue, and eight values give WrongLength.
	ASSERT_EQ(ParseMatrix(u"0x12B 0x24B 0x072\n0x12B 0x24B 0x072 0x12B 0x24B 0xFFF", m.data()), ParseStatus::Ok);
	EXPECT_EQ(m[0], 0x12B);
	EXPECT_EQ(m[1], 0x24B);
	EXPECT_EQ(m[8], 0xFFF);
	EXPECT_EQ(ParseMatrix(u"0x1000 0 0 0 0 0 0 0 0", m.data()), ParseStatus::BadValue);
	EXPECT_EQ(ParseMatrix(u"0x400 0 0 0 0x400 0 0 0", m.data()), ParseStatus::WrongLength);
}

TEST(ToneCurve, NeutralCurveIsIdentity)
{
	// A value-initialised ToneCurve must map every byte to itself.
	for (int v = 0; v < 256; v++)
		ASSERT_EQ(ApplyToneCurve(static_cast<uint8_t>(v), ToneCurve {}), v) << v;
}

struct CurveRow {
	const char *name;
	ToneCurve curve;
	uint8_t in;
	uint8_t out;
};

class ToneCurveRows : public ::testing::TestWithParam<CurveRow>
{
};

TEST_P(ToneCurveRows, Value)
{
	EXPECT_EQ(ApplyToneCurve(GetParam().in, GetParam().curve), GetParam().out);
}

// Judged by the rows, 128 in the first two fields changes nothing, the third field is the gamma
// and the last two are the black and white levels. The outputs round down: 177.5 gives 177 and
// 127.75 gives 127.
INSTANTIATE_TEST_SUITE_P(Rows, ToneCurveRows,
			 ::testing::Values(
				 // Darkening scales towards 0: 200 * (1 - 0.5) = 100.
				 CurveRow { "HalfBrightness", { 64, 128, 1.0, 0, 255 }, 200, 100 },
				 // Brightening moves towards 255: 100 + 155 * 0.5 = 177.5.
				 CurveRow { "BrightenHalfway", { 192, 128, 1.0, 0, 255 }, 100, 177 },
				 // Gamma 2: 255 * sqrt(64/255) = 127.75.
				 CurveRow { "GammaTwo", { 128, 128, 2.0, 0, 255 }, 64, 127 },
				 // Maximum contrast makes a step at the middle.
				 CurveRow { "FullContrastLow", { 128, 256, 1.0, 0, 255 }, 100, 0 },
				 CurveRow { "FullContrastHigh", { 128, 256, 1.0, 0, 255 }, 160, 255 },
				 CurveRow { "BelowBlackLevel", { 128, 128, 1.0, 20, 255 }, 19, 0 },
				 CurveRow { "AboveWhiteLevel", { 128, 128, 1.0, 0, 245 }, 246, 255 },
				 // A broken document's gamma of 0 must not divide by zero.
				 CurveRow { "ZeroGamma", { 128, 128, 0.0, 0, 255 }, 255, 255 }),
			 [](const auto &info) { return std::string(info.param.name); });

// The rows fit two lines that meet at 50. Below it, quality is 24 + 26 * ratio / 50, so 25 gives
// 37. Above it, quality is 50 + 37 * (ratio - 50) / 50, so 80 gives 72.2, stored as 72. Ratios
// outside 0 to 100 stay at 24 and 87.
TEST(JpegQuality, MapsRatioAroundFifty)
{
	struct {
		int ratio, q;
	} rows[] = { { 80, 72 }, { 50, 50 }, { 0, 24 }, { 100, 87 }, { 25, 37 }, { -5, 24 }, { 250, 87 } };
	for (auto r : rows)
		EXPECT_EQ(JpegQualityFromRatio(r.ratio, 24, 87), r.q) << r.ratio;
}

} // namespace
} // namespace m71k::settings
