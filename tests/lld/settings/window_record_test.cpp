// The window records, gamma tables and matrices that the conversion of the
// current settings produces, decoded by byte offset.
#include "lld/settings/m71k_scanner_settings.h"

#include <functional>
#include <vector>

#include "settings_test_util.h"

namespace m71k::settings {
namespace {

using test::EditDoc;
using test::kAdf;
using test::kBack;
using test::kColor1;
using test::kFront;
using test::kMono1;

// Turns overscan off on all four frame edges of one stream. The defaults row counts 6840 lines,
// which is (11000 + 200 + 200) thousandths at 300 dpi for two sides, against 6600 once overscan is
// off.
void NoOverscan(EditDoc &d, const std::u16string &stream)
{
	for (const char16_t *p : { u"/Frame/Top", u"/Frame/Left", u"/Frame/Width", u"/Frame/Length" })
		d.SetAttr(stream + p, u"OverScan", u"Off");
}

class WindowTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The hardware cache is cleared before Reset, so inquiry and NVRAM data put there with
		// hwcache::Store by another test do not shape this test's defaults.
		hwcache::Clear();
		ASSERT_TRUE(m_settings.Reset());
	}
	// Applies an edit of the supported document; the settings must be
	// accepted, possibly after adjustment.
	void Apply(const std::function<void(EditDoc &)> &edit)
	{
		// Edits start from the supported document, so every option is present to select.
		// SetCurrent must return kSettingsOk or kSettingsAdjusted; any other code fails the test
		// and is printed in hex.
		std::u16string sup;
		ASSERT_TRUE(m_settings.GetSupported(sup));
		EditDoc d(sup);
		edit(d);
		const uint32_t rc = m_settings.SetCurrent(d.Xml());
		ASSERT_TRUE(rc == kSettingsOk || rc == kSettingsAdjusted) << std::hex << rc;
	}
	// The index is not checked against count; callers check it first, as WindowRows does with
	// ASSERT_GT.
	const SourceParameters &Source(int i) { return m_settings.GetScanParameters().sources[i]; }

	CM71kScannerSettings m_settings;
};

// offset is a byte offset into the window record, except that kBpl and kLines select the split
// 24-bit accessors instead.
struct Field {
	size_t offset;
	int width; // bytes; 0 for the 24-bit split values below
	uint32_t value;
};
constexpr size_t kBpl = 1000, kLines = 1001; // pseudo offsets for the split fields

// edit may be null, in which case the row checks the defaults left by Reset. source indexes
// GetScanParameters().sources.
struct WindowRow {
	const char *name;
	std::function<void(EditDoc &)> edit;
	int source;
	std::vector<Field> fields;
};

// gtest finds this overload by argument-dependent lookup and prints the row's name instead of
// dumping its bytes, which include the std::function.
void PrintTo(const WindowRow &row, std::ostream *os)
{
	*os << row.name;
}

// The pseudo offsets are tested first, so their width is ignored. Otherwise width 1 reads U8,
// width 2 reads U16, and any other width, including 4, reads U32.
uint32_t Read(const WindowRecord &r, const Field &f)
{
	if (f.offset == kBpl)
		return r.BytesPerLine();
	if (f.offset == kLines)
		return r.NumberOfLines();
	return f.width == 1 ? r.U8(f.offset) : f.width == 2 ? r.U16(f.offset) : r.U32(f.offset);
}

// Worked numbers: 2550 pixels is 8.5 inches at 300 dpi, which is 7650 bytes at 3 bytes per pixel.
// kWidth 10200 is four times 2550, and 3300 page-length lines is 11 inches at 300 dpi.
const WindowRow kWindowRows[] = {
	{ "LetterColorDuplexDefaults",
	  nullptr,
	  0,
	  { { wr::kXResolution, 2, 300 },
	    { wr::kYResolution, 2, 300 },
	    { kBpl, 0, 7650 }, // 2550 pixels of 3 bytes
	    { wr::kImageMode, 1, kModeColor },
	    { wr::kBitsPerSample, 1, 8 },
	    { wr::kHalftonePattern, 2, 127 },
	    { wr::kThreshold, 1, 128 },
	    { wr::kInvert, 1, 3 },
	    { wr::kCompression, 1, 2 },
	    { wr::kJpegSubsampling, 1, 2 },
	    { wr::kJpegQuality, 1, 72 }, // compression ratio 80
	    { wr::kFilter, 1, 0xE0 },
	    { wr::kSourceFlags, 1, kSourceContinuous | kSourceDuplex },
	    { wr::kOperatingMode, 1, 0 },
	    { wr::kDoubleFeedFlags, 1, kDfdStopAndContinue },
	    { wr::kCropDeskew, 1, 3 },
	    { wr::kHighlight, 1, 255 },
	    { wr::kExposureBlue, 2, 100 },
	    // Overscan: 11000 + 200 + 200 thousandths at 300 dpi, both sides.
	    { kLines, 0, 6840 },
	    { wr::kPageLengthLines, 4, 0 } } },
	{ "NoOverscanUsesLengthDetection",
	  [](EditDoc &d) { NoOverscan(d, kColor1); },
	  0,
	  { { kBpl, 0, 7650 },
	    { wr::kWidth, 4, 10200 },
	    { wr::kLeft, 4, 0 },
	    { wr::kCompression, 1, 3 },
	    { wr::kPageLengthLines, 4, 3300 } } },
	{ "NoJpegSetsLengthDetectionFlag",
	  [](EditDoc &d) {
		  // Overscan is turned off first, so the expected 6600 lines is 11000 thousandths at 300
		  // dpi for the two sides with no margins.
		  NoOverscan(d, kColor1);
		  // With JPEG off, the rows expect compression 0 and the length-detection byte set, where
		  // the JPEG row expects compression 3 and a page length of 3300 lines.
		  d.Select(kColor1 + u"/Format/JPEGTransfer", u"Off");
	  },
	  0,
	  { { wr::kCompression, 1, 0 }, { wr::kLengthDetection, 1, 1 }, { kLines, 0, 6600 } } },
	{ "GrayBackBesideColorFront",
	  [](EditDoc &d) { d.SelectItem(kBack + u"/Streams/List", u"Gray2"); },
	  1,
	  { { wr::kImageMode, 1, kModeGray },
	    { kBpl, 0, 2550 },
	    { wr::kFilter, 1, 0xC0 + 48 },
	    { wr::kJpegSubsampling, 1, 4 },
	    { wr::kSourceFlags, 1, kSourceContinuous | kSourceDuplex } } },
	{ "ColorFrontBesideGrayBack",
	  [](EditDoc &d) { d.SelectItem(kBack + u"/Streams/List", u"Gray2"); },
	  0,
	  { { wr::kImageMode, 1, kModeColor }, { kBpl, 0, 7650 } } },
	{ "BackSideAlone",
	  [](EditDoc &d) { d.RemoveAttr(kFront, u"IsSet"); },
	  0,
	  // 3420 lines rounded up to the JPEG multiple of 8.
	  { { wr::kSourceFlags, 1, kSourceContinuous | kSourceBackOnly }, { kLines, 0, 3424 } } },
	{ "FragileKeptAt300",
	  [](EditDoc &d) { d.Select(kAdf + u"/PaperHandling", u"Fragile"); },
	  0,
	  { { wr::kFragile, 1, 0x40 }, { wr::kSourceFlags, 1, kSourceContinuous | kSourceDuplex } } },
	{ "FragileAndContinuousDroppedAbove300",
	  [](EditDoc &d) {
		  // At 300 dpi the Fragile row keeps byte 0x40 and the continuous flag.
		  d.Select(kAdf + u"/PaperHandling", u"Fragile");
		  // Moving to 600 dpi, the rows expect the fragile byte, the continuous source flag and
		  // the crop/deskew byte all cleared.
		  d.Select(kColor1 + u"/Resolutions", u"600");
	  },
	  0,
	  { { wr::kFragile, 1, 0 }, { wr::kSourceFlags, 1, kSourceDuplex }, { wr::kCropDeskew, 1, 0 } } },
	{ "SingleOperatingMode",
	  [](EditDoc &d) { d.Select(kAdf + u"/OperatingModes", u"Single"); },
	  0,
	  { { wr::kOperatingMode, 1, 1 }, { wr::kSourceFlags, 1, kSourceDuplex } } },
	{ "RotationAndBlankPages",
	  [](EditDoc &d) {
		  // The rows expect rotation 90 to appear as 1 in the rotation byte.
		  d.Select(kFront + u"/Rotations", u"90");
		  // Turning blank-page discarding on is expected to set the threshold byte to 51.
		  d.Select(kFront + u"/DiscardBlankPages", u"On");
	  },
	  0,
	  { { wr::kRotation, 1, 1 }, { wr::kBlankPageThreshold, 1, 51 } } },
	{ "SharpenMask",
	  [](EditDoc &d) {
		  // Selecting Sharpen routes the mask value to the sharpen byte.
		  d.Select(kColor1 + u"/ImageQuality/ImageFilters", u"Sharpen");
		  // The rows expect the mask value of 5 in the sharpen byte and the blur byte left at 0.
		  d.SetText(kColor1 + u"/ImageQuality/FilterMask/Range/Value", u"5");
	  },
	  0,
	  { { wr::kSharpenMask, 1, 5 }, { wr::kBlurMask, 1, 0 } } },
	{ "UltrasonicStop",
	  [](EditDoc &d) {
		  // With the ultrasonic sensor on, the rows expect the double-feed byte to carry
		  // kDfdUltrasonicOn.
		  d.Select(kAdf + u"/Sensors/List/Item[@ID=\"Ultrasonic\"]/IsEnabled", u"On");
		  // Action Stop is expected to leave kDfdUltrasonicOn alone in that byte, where the
		  // defaults row expects kDfdStopAndContinue.
		  d.Select(kAdf + u"/Sensors/List/Item[@ID=\"Ultrasonic\"]/Action", u"Stop");
	  },
	  0,
	  { { wr::kDoubleFeedFlags, 1, kDfdUltrasonicOn } } },
	{ "UltrasonicActionNone",
	  [](EditDoc &d) { d.Select(kAdf + u"/Sensors/List/Item[@ID=\"Ultrasonic\"]/Action", u"None"); },
	  0,
	  { { wr::kDoubleFeedFlags, 1, 0 },
	    { wr::kSourceFlags, 1, kSourceContinuous | kSourceDuplex | kSourceDfdActionNone } } },
	{ "LongLengthDisablesUltrasonic",
	  [](EditDoc &d) {
		  // Ultrasonic detection is turned on here as in the Stop row.
		  d.Select(kAdf + u"/Sensors/List/Item[@ID=\"Ultrasonic\"]/IsEnabled", u"On");
		  // With long length also on, the rows expect the double-feed byte to stay at the default
		  // kDfdStopAndContinue and the paper flags to carry kPaperLongLength.
		  d.Select(kAdf + u"/LongLengthEnabled", u"On");
	  },
	  0,
	  { { wr::kPaperFlags, 4, kPaperLongLength }, { wr::kDoubleFeedFlags, 1, kDfdStopAndContinue } } },
	{ "LongPageCutToScannerMaximum",
	  [](EditDoc &d) { d.SetText(kColor1 + u"/Frame/Length", u"236000"); },
	  0,
	  // 70920 lines per side exceed the 65400 the scanner takes at 300 dpi.
	  { { kLines, 0, 2 * 65400 }, { wr::kLength, 4, 65400 * 4 } } },
	{ "LineArtStream",
	  [](EditDoc &d) {
		  // With overscan off, 2550 pixels at 1 bit is 318.75 bytes, which rounds up to the
		  // expected 319 bytes per line.
		  NoOverscan(d, kMono1);
		  // Mono1 becomes the front's one selected stream in place of Color1.
		  d.SelectItem(kFront + u"/Streams/List", u"Mono1");
	  },
	  0,
	  { { wr::kImageMode, 1, kModeLineArt },
	    { wr::kBitsPerSample, 1, 1 },
	    { kBpl, 0, 319 },
	    { wr::kHalftonePattern, 2, 0 },
	    { wr::kFilter, 1, 0xC0 + 48 },
	    { wr::kCompression, 1, 0 },
	    { wr::kLengthDetection, 1, 1 } } },
};

class WindowRows : public WindowTest, public ::testing::WithParamInterface<WindowRow>
{
};

TEST_P(WindowRows, Fields)
{
	const WindowRow &row = GetParam();
	// Rows without an edit check the record exactly as Reset produced it.
	if (row.edit)
		Apply(row.edit);
	// Stops the test before Source would index a source past count.
	ASSERT_GT(m_settings.GetScanParameters().count, row.source);
	const WindowRecord &r = Source(row.source).record;
	for (const Field &f : row.fields)
		EXPECT_EQ(Read(r, f), f.value) << "offset " << f.offset;

	// A geometry change converts the current settings again from the
	// parsed document the object keeps: the records must be the ones its
	// text gives.
	const Geometry g { 16, 32, 16, 8 };
	m_settings.SetGeometry(g);
	std::u16string cur;
	ASSERT_TRUE(m_settings.GetCurrent(cur));
	// The second object is given the same geometry before converting, so the only difference
	// between the two is where the document came from: the parsed copy the first object keeps, or
	// the text GetCurrent returned.
	CM71kScannerSettings fromText;
	ASSERT_TRUE(fromText.Reset());
	fromText.SetGeometry(g);
	ASSERT_TRUE(fromText.ConvertXmlToSettings(cur));
	const ScanParameters &kept = m_settings.GetScanParameters(), &text = fromText.GetScanParameters();
	ASSERT_EQ(kept.count, text.count);
	// Records are compared byte for byte, source by source.
	for (int i = 0; i < kept.count; i++)
		EXPECT_EQ(kept.sources[i].record.bytes, text.sources[i].record.bytes) << "source " << i;
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowRows, ::testing::ValuesIn(kWindowRows),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(WindowTest, LongPageKeepsOverscanOutputsSmall)
{
	// A length of 236000 thousandths with the default overscan makes 70920 lines per side, which
	// the window record cuts to 65400. The overscan outputs are still expected to be 20 on each
	// side.
	Apply([](EditDoc &d) { d.SetText(kColor1 + u"/Frame/Length", u"236000"); });
	EXPECT_EQ(Source(0).overscanTop, 20);
	EXPECT_EQ(Source(0).overscanBottom, 20);
}

// What the scan pipeline takes from the parameters besides the records:
// the truncation lengths (the overscan asked for), whether a double-feed
// reset is wanted, and the individual ultrasonic sensors of three-sensor
// models.
TEST_F(WindowTest, PipelineSettingsFollowTheCurrentSettings)
{
	const std::u16string dfd = kAdf + u"/Sensors/List/Item[@ID=\"Ultrasonic\"]";
	struct Row {
		const char *name;
		bool overscan;
		const char16_t *dfdEnabled;
		const char *sensors; // "" none in the document, else three of 0/1
		uint16_t wantTrunc;
		bool wantReset;
	};
	// Only the top edge has overscan turned on, yet both truncation lengths are expected to be
	// 200. A reset is expected whenever detection is on, whether or not sensors are given.
	const Row rows[] = {
		{ "defaults off", false, u"Off", "", 0, false },
		{ "overscan", true, u"Off", "", 200, false },
		{ "detection on", false, u"On", "", 0, true },
		{ "three sensors", false, u"On", "101", 0, true },
		{ "three sensors off", false, u"On", "000", 0, true },
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		// The lambda captures row by reference, which holds because Apply runs it before
		// returning.
		Apply([&](EditDoc &d) {
			NoOverscan(d, kColor1);
			if (row.overscan)
				d.SetAttr(kColor1 + u"/Frame/Top", u"OverScan", u"On");
			d.Select(dfd + u"/IsEnabled", row.dfdEnabled);
		});
		std::u16string cur;
		ASSERT_TRUE(m_settings.GetCurrent(cur));
		// The sensor elements are spliced into the current text just after the Ultrasonic item's
		// opening tag. The search needs that tag's attributes spelled and ordered exactly as
		// GetCurrent writes them.
		if (*row.sensors) {
			const std::u16string item = u"ID=\"Ultrasonic\" Type=\"DFD\" Usage=\"Setup\">";
			const size_t at = cur.find(item);
			ASSERT_NE(at, std::u16string::npos);
			std::u16string add;
			const char16_t *names[] = { u"DFDSensorLeft", u"DFDSensorCenter", u"DFDSensorRight" };
			// For example, "101" gives DFDSensorLeft On, DFDSensorCenter Off and DFDSensorRight
			// On.
			for (int i = 0; i < 3; i++)
				add += u"<" + std::u16string(names[i]) + u"><Enum><Value IsCurrent=\"true\">" +
				       (row.sensors[i] == '1' ? u"On" : u"Off") + u"</Value></Enum></" + names[i] +
				       u">";
			cur.insert(at + item.size(), add);
		}
		// The spliced text goes straight to ConvertXmlToSettings, not through SetCurrent.
		ASSERT_TRUE(m_settings.ConvertXmlToSettings(cur));
		const ScanParameters &p = m_settings.GetScanParameters();
		EXPECT_EQ(p.TruncationLength(false), row.wantTrunc);
		EXPECT_EQ(p.TruncationLength(true), row.wantTrunc);
		EXPECT_EQ(p.DoubleFeedResetWanted(), row.wantReset);
		// individualSensors is expected for any non-empty sensor string, including "000", where
		// all three sensor values are 0.
		EXPECT_EQ(p.sources[0].individualSensors, *row.sensors != 0);
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(p.sources[0].ultrasonicSensors[i], *row.sensors && row.sensors[i] == '1' ? 1 : 0);
	}
}

TEST_F(WindowTest, NeutralToneCurveLeavesGammaTablesIdentity)
{
	// A white level of 255 is the setting under which this test expects identity tables.
	Apply([](EditDoc &d) { d.SetText(kColor1 + u"/ImageQuality/WhiteLevel/Range/Value", u"255"); });
	uint8_t r[256], g[256], b[256];
	ASSERT_TRUE(m_settings.GetGammaTable(r, g, b, 256, 0));
	for (int i = 0; i < 256; i++) {
		ASSERT_EQ(r[i], i);
		ASSERT_EQ(g[i], i);
		ASSERT_EQ(b[i], i);
	}
	uint16_t m[9];
	// The expected matrix has 0x400 on the diagonal entries checked (m[0] and m[4]) and 0 in the
	// off-diagonal entry checked (m[1]).
	ASSERT_TRUE(m_settings.GetMartix(m, 0));
	EXPECT_EQ(m[0], 0x400);
	EXPECT_EQ(m[4], 0x400);
	EXPECT_EQ(m[1], 0);
}

TEST_F(WindowTest, ChannelBrightnessAddsToMain)
{
	Apply([](EditDoc &d) {
		// White level 255 again, so that the expected table values depend on the brightness
		// settings alone.
		d.SetText(kColor1 + u"/ImageQuality/WhiteLevel/Range/Value", u"255");
		d.SetText(kColor1 + u"/ImageQuality/Brightness[@DependsOnValue=\"Main\"]/Range/Value", u"64");
		d.SetText(kColor1 + u"/ImageQuality/Brightness[@DependsOnValue=\"Red\"]/Range/Value", u"192");
	});
	uint8_t r[256], g[256], b[256];
	ASSERT_TRUE(m_settings.GetGammaTable(r, g, b, 256, 0));
	EXPECT_EQ(r[200], 200); // 64 - 128 + 192 = 128: neutral
	EXPECT_EQ(g[200], 100); // main 64 halves the level
}

TEST_F(WindowTest, LineArtThresholdTradesBrightness)
{
	Apply([](EditDoc &d) {
		d.SelectItem(kFront + u"/Streams/List", u"Mono1");
		// White level 255, so that the expected value depends on the threshold alone.
		d.SetText(kMono1 + u"/ImageQuality/WhiteLevel/Range/Value", u"255");
		// The threshold of 192 is expected both unchanged in the record's threshold byte and as
		// the brightness-64 curve in the gamma table.
		d.SetText(kMono1 + u"/ImageQuality/Threshold/Range/Value", u"192");
	});
	uint8_t r[256], g[256], b[256];
	ASSERT_TRUE(m_settings.GetGammaTable(r, g, b, 256, 0));
	// Converted with brightness 64: 200 -> 100.
	EXPECT_EQ(r[200], 100);
	EXPECT_EQ(Source(0).record.U8(wr::kThreshold), 192);
}

struct ReductionRow {
	const char16_t *value;
	bool ok;
	uint8_t mode;
	uint16_t pattern;
};

TEST_F(WindowTest, BitDepthReductions)
{
	// Every mode except Dither is expected to convert. Threshold is expected to give line art; the
	// others give halftone with patterns 0, 1 and 2.
	const ReductionRow rows[] = {
		{ u"Threshold", true, kModeLineArt, 0 },
		{ u"ErrorDiffusion", true, kModeHalftone, 0 },
		{ u"Halftone", true, kModeHalftone, 1 },
		{ u"Bayer", true, kModeHalftone, 2 },
		{ u"Dither", false, 0, 0 },
	};
	Apply([](EditDoc &d) { d.SelectItem(kFront + u"/Streams/List", u"Mono1"); });
	std::u16string cur;
	ASSERT_TRUE(m_settings.GetCurrent(cur));
	for (const auto &row : rows) {
		// The snapshot is taken on every pass, so a rejected conversion is compared against the
		// record left by the previous row.
		const ScanParameters before = m_settings.GetScanParameters();
		EditDoc d(cur);
		// Each row edits a fresh copy of the same current text, so edits do not build on one
		// another.
		d.SetText(kMono1 + u"/ImageQuality/BitDepthReductions/Enum/Value", row.value);
		ASSERT_EQ(m_settings.ConvertXmlToSettings(d.Xml()), row.ok) << ToUtf8Lossy(row.value);
		const WindowRecord &r = Source(0).record;
		if (!row.ok) {
			// A rejected value must leave the record exactly as it was.
			EXPECT_TRUE(r == before.sources[0].record);
			continue;
		}
		EXPECT_EQ(r.U8(wr::kImageMode), row.mode);
		EXPECT_EQ(r.U16(wr::kHalftonePattern), row.pattern);
	}
}

TEST_F(WindowTest, FeederCentresOnTheScannerWidth)
{
	// Both blocks start zeroed, and only the model's maximum width is stored.
	InquiryBlock inq {};
	NvramRecord nv {};
	bytes::StoreLe16(inq, inq::kModelMaxWidth, 2650); // 8.83 inch
	hwcache::Store(inq, nv);
	// Reset runs again after the cache is filled, so that the settings pick up the stored width.
	ASSERT_TRUE(m_settings.Reset());
	Apply([](EditDoc &d) { NoOverscan(d, kColor1); });
	EXPECT_EQ(Source(0).record.U32(wr::kWidth), 10200u);
	// With a width of 10200 and 2650 × 4 = 10600, the page is centred at a left of (10600 − 10200)
	// / 2 = 200.
	EXPECT_EQ(Source(0).record.U32(wr::kLeft), (2650u * 4 - 10200) / 2);
}

} // namespace
} // namespace m71k::settings
