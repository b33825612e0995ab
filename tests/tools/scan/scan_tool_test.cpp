// m71k-scan's own parts: the settings it asks for, the page files it
// writes from spooled side data (pixel order, bit sense, names), and the
// driver's result documents.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <tiffio.h>
#include <vector>

#include "common/platform/utf.h"
#include "common/xmlstore/xmlstore.h"
#include "lld/settings/resources.h"
#include "tests/support/testenv.h"
#include "tools/scan/driver.h"
#include "tools/scan/page_writer.h"
#include "tools/scan/scan_settings.h"

namespace m71k::scan {
namespace {

std::u16string Supported()
{
	std::u16string t;
	settings::GetXMLfromResources(settings::IDR_XML_SUPPORTED_SETTINGS, t);
	return t;
}

int Count(const std::u16string &doc, const char16_t *xpath)
{
	MSXML6StoreSTL s;
	if (!s.ParseXML(doc) || !s.SeekRootNode() || !s.SetContext(xpath))
		return 0;
	int n = 1;
	while (s.SeekNextMatch())
		n++;
	return n;
}

TEST(ScanSettings, SelectsSidesModeAndResolution)
{
	std::u16string doc = Supported();
	ScanOptions o;
	o.source = Source::Back;
	o.mode = ColorMode::Gray;
	o.resolution = 300;
	std::string error;
	ASSERT_TRUE(ApplyScanOptions(doc, o, error)) << error;
	const std::u16string adf = u"//Item[@Name=\"DocumentSource\"][@ID=\"ADF\"]";
	EXPECT_EQ(Count(doc, (adf + u"//Item[@Name=\"ImageSource\"][@IsSet=\"true\"]").c_str()), 1);
	EXPECT_EQ(Count(doc, (adf + u"//Item[@Name=\"ImageSource\"][@Type=\"Back\"][@IsSet=\"true\"]").c_str()), 1);
	EXPECT_EQ(Count(doc, (adf + u"//Item[@Type=\"Back\"]//Item[@Name=\"Stream\"][@IsSet=\"true\"][@Type=\"Gray\"]")
				     .c_str()),
		  1);
	EXPECT_EQ(Count(doc, (adf + u"//Item[@Type=\"Back\"]//Item[@Name=\"Stream\"][@Type=\"Gray\"]/Resolutions/Enum/"
				    u"Value[@IsCurrent=\"true\"][.=\"300\"]")
				     .c_str()),
		  1);
}

TEST(ScanSettings, AnOfferedResolutionIsNamedWhenTheAskedOneIsNot)
{
	std::u16string doc = Supported();
	const std::u16string before = doc;
	ScanOptions o;
	o.resolution = 123;
	std::string error;
	EXPECT_FALSE(ApplyScanOptions(doc, o, error));
	EXPECT_NE(error.find("300"), std::string::npos) << error;
	std::u16string broken = u"<Scanner><Broken";
	EXPECT_FALSE(ApplyScanOptions(broken, o, error));
}

std::string Slurp(const std::string &f)
{
	return test::ReadFile(f);
}

TEST(PageWriter, PnmPagesConvertPlanarColourAndNameEachSide)
{
	const std::string dir = test::MakeTempDir("pnm");
	PageWriter w(Format::Pnm, dir + "/out.pnm");
	PageLayout color;
	color.bytesPerLine = 6; // two pixels, planes R R G G B B
	color.bitsPerPixel = 24;
	color.planar = true;
	std::string error;
	ASSERT_TRUE(w.Begin(1, 1, color, error)) << error;
	const uint8_t line[] = { 1, 2, 3, 4, 5, 6 };
	ASSERT_TRUE(w.Append(1, line, sizeof(line), error));
	ASSERT_TRUE(w.End(1, error)) << error;
	const std::string ppm = Slurp(dir + "/out-001-back.ppm");
	EXPECT_EQ(ppm, std::string("P6\n2 1\n255\n") + std::string("\x01\x03\x05\x02\x04\x06", 6));

	PageLayout mono;
	mono.bytesPerLine = 1;
	mono.bitsPerPixel = 1; // black is zero: PBM wants 1 for black
	ASSERT_TRUE(w.Begin(2, 0, mono, error));
	const uint8_t bits[] = { 0xF0 };
	ASSERT_TRUE(w.Append(0, bits, 1, error));
	ASSERT_TRUE(w.End(0, error));
	EXPECT_EQ(Slurp(dir + "/out-002-front.pbm"), std::string("P4\n8 1\n\x0F", 8));
}

TEST(PageWriter, TiffPagesFollowTheOrderTheSidesEnd)
{
	const std::string dir = test::MakeTempDir("tiff");
	const std::string file = dir + "/scan.tiff";
	{
		PageWriter w(Format::Tiff, file);
		PageLayout gray;
		gray.bytesPerLine = 5;
		std::string error;
		// Both sides in progress at once, blocks alternating.
		ASSERT_TRUE(w.Begin(1, 0, gray, error));
		ASSERT_TRUE(w.Begin(1, 1, gray, error));
		std::vector<uint8_t> a(10, 7), b(15, 9);
		ASSERT_TRUE(w.Append(0, a.data(), a.size(), error));
		ASSERT_TRUE(w.Append(1, b.data(), b.size(), error));
		ASSERT_TRUE(w.End(0, error)) << error;
		ASSERT_TRUE(w.End(1, error)) << error;
		ASSERT_TRUE(w.Finish(error));
		EXPECT_EQ(w.PagesWritten(), 2u);
	}
	TIFF *t = TIFFOpen(file.c_str(), "r");
	ASSERT_NE(t, nullptr);
	std::vector<uint32_t> lengths;
	do {
		uint32_t len = 0;
		TIFFGetField(t, TIFFTAG_IMAGELENGTH, &len);
		lengths.push_back(len);
	} while (TIFFReadDirectory(t));
	TIFFClose(t);
	EXPECT_EQ(lengths, (std::vector<uint32_t> { 2, 3 }));
}

TEST(PageWriter, AnAbandonedSideLeavesNoFile)
{
	const std::string dir = test::MakeTempDir("abandon");
	{
		PageWriter w(Format::Png, dir + "/x.png");
		PageLayout gray;
		gray.bytesPerLine = 4;
		std::string error;
		ASSERT_TRUE(w.Begin(1, 0, gray, error));
		const uint8_t line[4] = {};
		ASSERT_TRUE(w.Append(0, line, 4, error));
		w.Abandon();
	}
	struct stat st;
	EXPECT_NE(::stat((dir + "/x-001-front.png").c_str(), &st), 0);
}

TEST(PageWriter, RefusesLayoutsItCannotWrite)
{
	const std::string dir = test::MakeTempDir("layout");
	PageWriter w(Format::Png, dir + "/x.png");
	PageLayout bad;
	bad.bytesPerLine = 0;
	std::string error;
	EXPECT_FALSE(w.Begin(1, 0, bad, error));
	bad.bytesPerLine = 4;
	bad.bitsPerPixel = 16;
	EXPECT_FALSE(w.Begin(1, 0, bad, error));
}

TEST(DriverResults, ParseCodeAndDescription)
{
	const DriverResult r = ParseResultDocument(
		u"<Result><ErrorCode>10</ErrorCode><Description>Double feed</Description></Result>");
	EXPECT_EQ(r.code, 10u);
	EXPECT_EQ(r.text, "Double feed");
	EXPECT_EQ(ParseResultDocument(u"garbage").code, 0u);
}

} // namespace
} // namespace m71k::scan
