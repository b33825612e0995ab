// The metadata document of a block, checked with XPath for a middle block,
// the block that ends a side, a JPEG block, a double-feed block and an
// interleaved duplex block, plus one whole golden document.
#include <gtest/gtest.h>

#include <string>

#include "common/platform/utf.h"
#include "common/xmlstore/xmlstore.h"
#include "lld/core/driver_log.h"
#include "lld/pipeline/metadata.h"
#include "tests/lld/pipeline/emu_host.h"

namespace m71k::pipeline::test {
namespace {

class Metadata : public ::testing::Test
{
protected:
	// The template is loaded once per test. Window and current settings are rebuilt by Inputs from
	// job, so a test changes job before it calls Inputs.
	void SetUp() override
	{
		settings::GetXMLfromResources(settings::IDR_XML_METADATA, templ);
		job.mode = Mode::Gray;
		job.pixels = 800;
		job.lines = 1100;
	}
	MetadataInputs Inputs()
	{
		// window is a member and in.window points at it, so a test can still change the window
		// after Inputs and the change reaches GenerateMetaData.
		window = MakeWindow(job);
		current = CurrentDocument(job.mode);
		MetadataInputs in;
		in.window = &window;
		in.templateText = templ;
		in.currentSettings = current;
		in.bytesPerLine = BytesPerLine(job);
		in.pageCounter = 4;
		return in;
	}
	// An XPath that does not resolve gives "<missing>", which keeps an absent element apart from
	// an empty one.
	std::string Get(const std::u16string &doc, const char16_t *xpath)
	{
		MSXML6StoreSTL s;
		EXPECT_TRUE(s.ParseXML(doc) && s.SeekRootNode());
		std::u16string v;
		if (!s.GetString(xpath, v))
			return "<missing>";
		return ToUtf8Lossy(v);
	}
	std::u16string Generate(const MetadataInputs &in)
	{
		std::u16string out;
		EXPECT_TRUE(GenerateMetaData(in, out, log));
		return out;
	}

	JobSpec job;
	settings::WindowRecord window;
	std::u16string templ, current;
	lld::DriverLog log { u"CScannerLLD" };
};

TEST_F(Metadata, AMiddleBlockHasNoFinalLength)
{
	MetadataInputs in = Inputs();
	in.lines = 100;
	in.bytes = 80000;
	in.sideLinesBefore = 200;
	in.sideLines = 300;
	const auto doc = Generate(in);
	EXPECT_EQ(Get(doc, u"/Result/Address/Page"), "4");
	EXPECT_EQ(Get(doc, u"/Result/Address/Side"), "Front");
	EXPECT_EQ(Get(doc, u"/Result/Address/LineOffset"), "200");
	EXPECT_EQ(Get(doc, u"/Result/Address/NumberOfLines"), "100");
	// ByteOffset is the lines of this side before the block times bytes per line: 200 × 800 =
	// 160000. Length and ImageSize stay 0 because the block does not end the image.
	EXPECT_EQ(Get(doc, u"/Result/Address/ByteOffset"), "160000");
	EXPECT_EQ(Get(doc, u"/Result/Address/NumberOfBytes"), "80000");
	EXPECT_EQ(Get(doc, u"/Result/Address/Stream"), "Gray1");
	EXPECT_EQ(Get(doc, u"/Result/Format/BitsPerPixel"), "8");
	EXPECT_EQ(Get(doc, u"/Result/Format/BytesPerLine"), "800");
	EXPECT_EQ(Get(doc, u"/Result/ImageDimensions/Width"), "800");
	EXPECT_EQ(Get(doc, u"/Result/ImageDimensions/Length"), "0");
	EXPECT_EQ(Get(doc, u"/Result/ImageSize"), "0");
	EXPECT_EQ(Get(doc, u"/Result/EstimateLength"), "1100");
}

TEST_F(Metadata, TheBlockThatEndsASideCarriesTheImagesLengthAndSize)
{
	job.duplex = true;
	MetadataInputs in = Inputs();
	in.back = true;
	in.endOfImage = true;
	in.lines = 100;
	in.bytes = 80000;
	in.sideLinesBefore = 1000;
	in.sideLines = 1100;
	in.sideBytes = 880000;
	const auto doc = Generate(in);
	EXPECT_EQ(Get(doc, u"/Result/Address/Side"), "Back");
	EXPECT_EQ(Get(doc, u"/Result/Address/ImageSource"), "Back1");
	EXPECT_EQ(Get(doc, u"/Result/Address/Stream"), "Gray2");
	EXPECT_EQ(Get(doc, u"/Result/Address/ScanMode"), "Duplex");
	EXPECT_EQ(Get(doc, u"/Result/ImageDimensions/Length"), "1100");
	EXPECT_EQ(Get(doc, u"/Result/ImageSize"), "880000");
	// The duplex window asks for 2200 lines, 1100 per side, and the estimate is one side's share.
	EXPECT_EQ(Get(doc, u"/Result/EstimateLength"), "1100") << "half the window's lines of both sides";
}

TEST_F(Metadata, AJpegBlockHasByteOffsetsAndNoLineElements)
{
	job.mode = Mode::Color;
	MetadataInputs in = Inputs();
	// Set after Inputs, so it changes the window that in.window points at.
	window.SetU8(settings::wr::kCompression, 2);
	in.bytes = 4096;
	in.sideBytesBefore = 623;
	in.sideBytes = 4719;
	in.endOfImage = true;
	in.pixelWidth = 800;
	in.scannerLines = 1000;
	in.mcu = 16;
	const auto doc = Generate(in);
	EXPECT_EQ(Get(doc, u"/Result/Address/NumberOfLines"), "<missing>");
	EXPECT_EQ(Get(doc, u"/Result/Format/BytesPerLine"), "<missing>");
	// For JPEG both offsets are the side's bytes before the block, 623. Width and Length come from
	// pixelWidth and scannerLines, not from the window.
	EXPECT_EQ(Get(doc, u"/Result/Address/LineOffset"), "623");
	EXPECT_EQ(Get(doc, u"/Result/Address/ByteOffset"), "623");
	EXPECT_EQ(Get(doc, u"/Result/Address/NumberOfBytes"), "4096");
	EXPECT_EQ(Get(doc, u"/Result/Format/Compression"), "JPG");
	EXPECT_EQ(Get(doc, u"/Result/Format/JPG_MCU"), "16");
	EXPECT_EQ(Get(doc, u"/Result/ImageDimensions/Width"), "800");
	EXPECT_EQ(Get(doc, u"/Result/ImageDimensions/Length"), "1000");
}

TEST_F(Metadata, ADoubleFeedRecordAndABlankPageEndTheDocument)
{
	MetadataInputs in = Inputs();
	in.doubleFeedRecord = 70;
	in.doubleFeedText = u"Double feed detected";
	in.blank = true;
	in.endOfImage = true;
	const auto doc = Generate(in);
	EXPECT_EQ(Get(doc, u"/Result/ErrorCode"), "70");
	EXPECT_EQ(Get(doc, u"/Result/Description"), "Double feed detected");
	// GetString does not give a value for count(), so the presence of PageWasBlank is checked with
	// SetContext below. ErrorCode must follow GammaApplied.
	EXPECT_EQ(Get(doc, u"count(/Result/PageWasBlank)"), "<missing>");
	MSXML6StoreSTL s;
	ASSERT_TRUE(s.ParseXML(doc) && s.SeekRootNode());
	EXPECT_TRUE(s.SetContext(u"/Result/PageWasBlank"));
	EXPECT_TRUE(s.SetContext(u"/Result/GammaApplied/following-sibling::ErrorCode"));
}

TEST_F(Metadata, InterleavedDuplexReportsBothSides)
{
	job.duplex = true;
	MetadataInputs in = Inputs();
	in.interleaved = true;
	in.lines = 32;
	in.sideLines = 96;
	const auto doc = Generate(in);
	EXPECT_EQ(Get(doc, u"/Result/Address/Side"), "Both");
	EXPECT_EQ(Get(doc, u"/Result/Address/ImageSource"), "");
	EXPECT_EQ(Get(doc, u"/Result/Address/Stream"), "");
	EXPECT_EQ(Get(doc, u"/Result/Address/ImageSourceFrontSide"), "Front1");
	EXPECT_EQ(Get(doc, u"/Result/Address/ImageSourceBackSide"), "Back1");
	EXPECT_EQ(Get(doc, u"/Result/Address/StreamFrontSide"), "Gray1");
	EXPECT_EQ(Get(doc, u"/Result/Address/StreamBackSide"), "Gray2");
	// The expected 64 matches sideLines 96 minus this block's 32 lines.
	EXPECT_EQ(Get(doc, u"/Result/Address/LineOffset"), "64");
}

TEST_F(Metadata, BrokenInputsFailInsteadOfGuessing)
{
	MetadataInputs in = Inputs();
	std::u16string out;
	in.templateText = u"";
	EXPECT_FALSE(GenerateMetaData(in, out, log));
	in = Inputs();
	in.currentSettings = u"<Scanner/>";
	EXPECT_FALSE(GenerateMetaData(in, out, log));
	in = Inputs();
	// A quote ends an XPath string literal, and the rest adds a union; generation must fail rather
	// than run it as a query.
	in.documentSource = u"Flatbed\"]|//*[\"";
	EXPECT_FALSE(GenerateMetaData(in, out, log));
}

TEST_F(Metadata, TheSettingsCacheGivesTheSameDocumentsAndFollowsAChange)
{
	// The document without a cache is the reference. The cache must reproduce it on a first and a
	// second use, and it must follow a change of the settings text when no version is set.
	MetadataInputs in = Inputs();
	const std::u16string plain = Generate(in);
	SettingsCache cache;
	in.cache = &cache;
	EXPECT_EQ(Generate(in), plain);
	EXPECT_EQ(Generate(in), plain) << "a second use of the parsed settings";
	const std::u16string color = CurrentDocument(Mode::Color);
	in.currentSettings = color;
	EXPECT_EQ(Get(Generate(in), u"/Result/Address/Stream"), "Color1");
}

// The cut layout kept per shape must give the store's document for every
// block of the shape, not only the one it was cut from.
TEST_F(Metadata, KeptLayoutsGiveTheStoresDocumentsForLaterBlocks)
{
	struct Case {
		const char *name;
		Mode mode;
		bool duplex, back, interleaved, jpeg, crop, eoi;
	};
	const Case cases[] = {
		{ "gray middle", Mode::Gray, false, false, false, false, false, false },
		{ "gray end", Mode::Gray, false, false, false, false, false, true },
		{ "color back end", Mode::Color, true, true, false, false, false, true },
		{ "line art", Mode::LineArt, false, false, false, false, false, false },
		{ "interleaved", Mode::Gray, true, false, true, false, false, false },
		{ "interleaved end", Mode::Gray, true, false, true, false, false, true },
		{ "jpeg end", Mode::Color, false, false, false, true, false, true },
		{ "crop end", Mode::Gray, false, false, false, false, true, true },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		job.mode = c.mode;
		job.duplex = c.duplex;
		job.crop = c.crop;
		job.jpeg = c.jpeg;
		SettingsCache cache;
		// Every numeric input changes from block to block, so a layout kept from block 0 that
		// froze any of these values would give a different document for blocks 1 and 2.
		for (uint32_t block = 0; block < 3; block++) {
			MetadataInputs in = Inputs();
			in.back = c.back;
			in.interleaved = c.interleaved;
			in.endOfImage = c.eoi;
			in.lines = 10 + block;
			in.bytes = (10 + block) * in.bytesPerLine;
			in.sideLinesBefore = 100 * block;
			in.sideBytesBefore = 7777 * block;
			in.sideLines = in.sideLinesBefore + in.lines;
			in.sideBytes = 123456 + block;
			in.pixelWidth = 500 + block;
			in.scannerLines = 900 + block;
			in.mcu = 8 + block;
			in.pageCounter = 3 + block;
			in.imageFromStream = 1 + block * 1000;
			in.bytesPerLine += block; // a cropping scanner's width
			// The same inputs are generated without the cache first, as the reference for the
			// cached result.
			const std::u16string plain = Generate(in);
			in.cache = &cache;
			in.settingsVersion = 1;
			EXPECT_EQ(ToUtf8Lossy(Generate(in)), ToUtf8Lossy(plain)) << "block " << block;
		}
	}
}

TEST_F(Metadata, AVersionedCacheFollowsANewVersion)
{
	MetadataInputs in = Inputs();
	SettingsCache cache;
	in.cache = &cache;
	in.settingsVersion = 1;
	EXPECT_EQ(Get(Generate(in), u"/Result/Address/Stream"), "Gray1");
	const std::u16string color = CurrentDocument(Mode::Color);
	in.currentSettings = color;
	// A new version with new settings must give the Color stream rather than the Gray one kept
	// under version 1.
	in.settingsVersion = 2;
	EXPECT_EQ(Get(Generate(in), u"/Result/Address/Stream"), "Color1");
}

TEST_F(Metadata, GoldenDocument)
{
	MetadataInputs in = Inputs();
	in.lines = 100;
	in.bytes = 80000;
	in.endOfImage = true;
	in.sideLinesBefore = 1000;
	in.sideLines = 1100;
	in.sideBytes = 880000;
	// ByteOffset 1000 × 800 = 800000; Length is the side's 1100 lines; ImageSize and
	// EstimateImageSize are 1100 × 800 = 880000.
	const std::string golden = R"(<Result>
  <Address>
    <Page>4</Page>
    <Image>1</Image>
    <Side>Front</Side>
    <ScanMode>Simplex</ScanMode>
    <OverScan>Off</OverScan>
    <Crop>Off</Crop>
    <LineOffset>1000</LineOffset>
    <NumberOfLines>100</NumberOfLines>
    <ByteOffset>800000</ByteOffset>
    <NumberOfBytes>80000</NumberOfBytes>
    <DocumentSource>ADF</DocumentSource>
    <ImageSource>Front1</ImageSource>
    <ImageSourceFrontSide/>
    <ImageSourceBackSide/>
    <Stream>Gray1</Stream>
    <StreamFrontSide/>
    <StreamBackSide/>
    <LinesPerSide>16</LinesPerSide>
    <SideOrder>0</SideOrder>
    <ImageFromTheStream>1</ImageFromTheStream>
    <ScannerInterface>USB</ScannerInterface>
    <USB_VID>2F71</USB_VID>
    <USB_PID>7100</USB_PID>
    <USB_MI>00</USB_MI>
  </Address>
  <Format>
    <Pixels>SingleChannel</Pixels>
    <Interleave>Pixel</Interleave>
    <Alignment>1</Alignment>
    <Compression>None</Compression>
    <LineOrder>TopDown</LineOrder>
    <PixelOrder>LeftRight</PixelOrder>
    <PixelGender>BlackIsZero</PixelGender>
    <BitOrder>MSBFirst</BitOrder>
    <BytesPerLine>800</BytesPerLine>
    <BitsPerPixel>8</BitsPerPixel>
    <JPG_MCU>0</JPG_MCU>
  </Format>
  <ImageDimensions>
    <Top>0</Top>
    <Left>0</Left>
    <Width>800</Width>
    <Length>1100</Length>
    <AddLines>0</AddLines>
  </ImageDimensions>
  <Resolutions>
    <X>200</X>
    <Y>200</Y>
  </Resolutions>
  <EstimateLength>1100</EstimateLength>
  <EstimateImageSize>880000</EstimateImageSize>
  <ImageSize>880000</ImageSize>
  <GammaApplied>0</GammaApplied>
</Result>)";
	// Compared as whole UTF-8 text, so element order, indentation and empty elements all count.
	EXPECT_EQ(ToUtf8Lossy(Generate(in)), golden);
}

} // namespace
} // namespace m71k::pipeline::test
