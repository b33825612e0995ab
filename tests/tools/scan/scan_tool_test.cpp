// m71k-scan's own parts: the options and the pairs they refuse, the page
// name pattern, the settings it writes into the scanner's document, the
// JPEG resolution it writes, the page writer's conversions and the page
// queue that runs it on a thread of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <png.h>
#include <string>
#include <sys/resource.h>
#include <tiffio.h>
#include <vector>

#include "common/platform/utf.h"
#include "common/xmlstore/xmlstore.h"
#include "lld/settings/resources.h"
#include "tests/support/testenv.h"
#include "tools/scan/call_runner.h"
#include "tools/scan/flat_xml.h"
#include "tools/scan/hal_link.h"
#include "tools/scan/jpeg_header.h"
#include "tools/scan/options.h"
#include "tools/scan/outcomes.h"
#include "tools/scan/output_files.h"
#include "tools/scan/page_queue.h"
#include "tools/scan/page_sink.h"
#include "tools/scan/page_writer.h"
#include "tools/scan/scan_job.h"
#include "tools/scan/scan_settings.h"

namespace m71k::scan {
namespace {

ParseResult Parse(std::vector<std::string> args, Options &o, std::string &message)
{
	args.insert(args.begin(), "m71k-scan");
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	return ParseOptions(static_cast<int>(argv.size()), argv.data(), o, message);
}

TEST(Options, TheFormatAndTheNamesFollowFromTheOptions)
{
	const struct {
		std::vector<std::string> args;
		Format format;
		const char *output, *batch;
		bool jpeg;
	} rows[] = {
		{ {}, Format::Tiff, "scan.tiff", "", false },
		{ { "--output", "page.png" }, Format::Png, "page.png", "page-%03d-%s.png", false },
		{ { "--output", "a/b.PDF" }, Format::Pdf, "a/b.PDF", "", true },
		{ { "--format", "pdf", "--mode", "lineart" }, Format::Pdf, "scan.pdf", "", false },
		{ { "--format", "pdf", "--compression", "none" }, Format::Pdf, "scan.pdf", "", false },
		{ { "--format", "pnm", "--mode", "lineart" }, Format::Pnm, "", "scan-%03d-%s.pbm", false },
		{ { "--batch", "x-%d.jpg", "--mode", "gray" }, Format::Jpeg, "", "x-%d.jpg", true },
		{ { "--output", "50%.png" }, Format::Png, "50%.png", "50%%-%03d-%s.png", false },
	};
	for (const auto &row : rows) {
		Options o;
		std::string message;
		ASSERT_EQ(Parse(row.args, o, message), ParseResult::Run) << message;
		EXPECT_EQ(*o.format, row.format);
		EXPECT_EQ(o.output, row.output);
		EXPECT_EQ(o.batch, row.batch);
		EXPECT_EQ(o.settings.jpeg, row.jpeg);
	}
}

TEST(Options, RefusedPairsAndValuesAreUsageErrors)
{
	const std::vector<std::vector<std::string>> rows = {
		{ "--mode", "sepia" },
		{ "--resolution", "abc" },
		{ "--source" },
		{ "--bogus" },
		{ "--device", "x", "--emulator" },
		{ "--sheets", "-1", "--emulator" },
		{ "--format", "jpeg", "--mode", "lineart" },
		{ "--compression", "jpeg", "--mode", "lineart", "--format", "pdf" },
		{ "--compression", "none" },
		{ "--output", "x.tiff", "--batch", "y-%d.png" },
		{ "--output", "x.unknown" },
		{ "--output", "x.png", "--format", "tiff" },
		{ "--output", "folder/" },
		{ "--width", "0", "--height", "10" },
		{ "--width", "1e3", "--height", "10" },
		{ "--double-feed", "maybe" },
		{ "--jpeg-quality", "101", "--format", "jpeg" },
		{ "--hal", "--direct" },
	};
	for (const auto &args : rows) {
		Options o;
		std::string message;
		EXPECT_EQ(Parse(args, o, message), ParseResult::UsageError) << args[0];
		EXPECT_FALSE(message.empty()) << args[0];
	}
}

// What the service answers becomes the exit code the driver's own answer
// gives on the direct path.
TEST(HalLink, ServiceResultsMeanWhatTheDriversDo)
{
	const std::u16string jam = u"<Result><ErrorCode>8</ErrorCode><Description>Paper jam</Description></Result>";
	const struct {
		HRESULT hr;
		const std::u16string *document;
		int exit;
	} rows[] = {
		{ RPC_E_DISCONNECTED, nullptr, kExitIo },
		{ 170, nullptr, kExitBusy },
		{ E_ABORT, nullptr, kExitCancelled },
		{ E_FAIL, &jam, kExitJam },
		{ 12, nullptr, kExitScanner },
	};
	for (const auto &row : rows) {
		const auto r = HalLink::FromHal(row.hr, row.document);
		EXPECT_FALSE(r.ok) << row.hr;
		EXPECT_EQ(Explain(r).exit, row.exit) << row.hr;
	}
	EXPECT_TRUE(HalLink::FromHal(S_OK).ok);
	// The driver's "offer a larger buffer", which the job retries.
	EXPECT_EQ(HalLink::FromHal(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)).code, 77u);
}

TEST(NamePattern, FormatsMatchesAndRefuses)
{
	std::string error;
	const auto p = NamePattern::Parse("out/scan-%03d-%s.png", true, error);
	ASSERT_TRUE(p) << error;
	EXPECT_EQ(p->Format(7, 1), "out/scan-007-back.png");
	EXPECT_EQ(p->Folder(), "out");
	for (const char *yes : { "scan-007-back.png", "scan-1234-front.png", "scan-1-front.png" })
		EXPECT_TRUE(p->Matches(yes)) << yes;
	for (const char *no : { "scan-007-side.png", "scan--front.png", "scan-007-back.png.bak", "xscan-1-front.png" })
		EXPECT_FALSE(p->Matches(no)) << no;
	const auto percent = NamePattern::Parse("100%%-%d.pnm", false, error);
	ASSERT_TRUE(percent) << error;
	EXPECT_EQ(percent->Format(2, 0), "100%-2.pnm");
	EXPECT_TRUE(percent->Matches("100%-2.pnm"));
	for (const char *bad : { "a-%d-%d.png", "a.png", "%n-%d.png", "%s-%d-%s.png", "dir%d/x-%d.png", "a-%-5d.png" })
		EXPECT_FALSE(NamePattern::Parse(bad, false, error)) << bad;
	EXPECT_FALSE(NamePattern::Parse("a-%d.png", true, error)) << "duplex without %s";
}

TEST(OutputFiles, APartFileIsInvisibleUntilCommittedAndNeverReplacesUnasked)
{
	const std::string dir = test::MakeTempDir("part");
	std::string error;
	{
		auto part = PartFile::Create(dir + "/a.txt", false, error);
		ASSERT_TRUE(part) << error;
		std::fputs("page", part->Stream());
		EXPECT_TRUE(ExistingTargets(dir + "/a.txt").empty());
		ASSERT_TRUE(part->Commit(error)) << error;
	}
	EXPECT_EQ(test::ReadFile(dir + "/a.txt"), "page");
	auto again = PartFile::Create(dir + "/a.txt", false, error);
	ASSERT_TRUE(again);
	EXPECT_FALSE(again->Commit(error));
	again.reset();
	EXPECT_EQ(test::ReadFile(dir + "/a.txt"), "page");
	{
		auto dropped = PartFile::Create(dir + "/b.txt", false, error);
		ASSERT_TRUE(dropped);
	}
	ASSERT_TRUE(PrepareFolder(dir, error)) << error;
	EXPECT_EQ(ExistingTargets(dir + "/b.txt").size(), 0u);
}

TEST(JpegHeader, TheResolutionGoesIntoTheJfifSegment)
{
	// SOI, JFIF 1.01 without density, then the rest.
	const uint8_t withJfif[] = { 0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F',	 0,
				     1,	   1,	 0,    0,    1, 0,  1,	 0,   0,   0xFF, 0xDB };
	size_t consumed = 0;
	auto h = JfifHeaderWithDensity(withJfif, sizeof(withJfif), 300, 600, consumed);
	ASSERT_TRUE(h);
	EXPECT_EQ(consumed, 18u);
	EXPECT_EQ(*h, std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x01\x01\x2C\x02\x58", 18));
	// Without one, a segment is inserted after SOI.
	const uint8_t bare[] = { 0xFF, 0xD8, 0xFF, 0xE1, 0, 4, 0, 0 };
	h = JfifHeaderWithDensity(bare, sizeof(bare), 200, 200, consumed);
	ASSERT_TRUE(h);
	EXPECT_EQ(consumed, 2u);
	EXPECT_EQ(h->size(), 20u);
	EXPECT_EQ(h->substr(6, 5), std::string("JFIF\0", 5));
	EXPECT_FALSE(JfifHeaderWithDensity(bare + 1, sizeof(bare) - 1, 200, 200, consumed));

	const uint8_t frame[] = { 0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0x01, 0x00, 0x02, 0x00, 3 };
	const auto f = FindJpegFrame(frame, sizeof(frame));
	ASSERT_TRUE(f);
	EXPECT_EQ(f->width, 512u);
	EXPECT_EQ(f->height, 256u);
	EXPECT_EQ(f->components, 3u);
}

std::u16string Supported()
{
	std::u16string t;
	settings::GetXMLfromResources(settings::IDR_XML_SUPPORTED_SETTINGS, t);
	return t;
}

std::u16string Value(const std::u16string &doc, const char16_t *xpath)
{
	MSXML6StoreSTL s;
	std::u16string v;
	if (s.ParseXML(doc) && s.SeekRootNode())
		s.GetString(xpath, v);
	return v;
}

TEST(ScanSettings, TheChoicesLandOnTheSelectedSidesAndStreams)
{
	std::u16string doc = Supported();
	SettingChoices c;
	c.source = Source::Back;
	c.mode = ColorMode::LineArt;
	c.resolution = 300;
	c.pageSize = PageSize::A4;
	c.doubleFeed = DoubleFeed::Stop;
	c.threshold = 90;
	c.skipBlank = true;
	c.blankThreshold = 5;
	std::string error;
	ASSERT_TRUE(ApplyScanOptions(doc, c, error)) << error;
	const std::u16string back = u"//Item[@Name=\"ImageSource\"][@Type=\"Back\"]";
	const std::u16string mono = back + u"//Item[@Name=\"Stream\"][@Type=\"Mono\"]";
	const struct {
		std::u16string path, value;
	} rows[] = {
		{ back + u"/@IsSet", u"true" },
		{ u"//Item[@Name=\"ImageSource\"][@Type=\"Front\"]/@IsSet", u"" },
		{ mono + u"/@IsSet", u"true" },
		{ mono + u"/Resolutions/Enum/Value[@IsCurrent=\"true\"]", u"300" },
		{ mono + u"/Frame/Width", u"8268" },
		{ mono + u"/Frame/Length", u"11693" },
		{ mono + u"/Frame/Length/@OverScan", u"Off" },
		{ mono + u"/ImageQuality/Threshold/Range/Value", u"90" },
		{ back + u"/AutoCrop/Enum/Value[@IsCurrent=\"true\"]", u"Off" },
		{ back + u"/DiscardBlankPages/Enum/Value[@IsCurrent=\"true\"]", u"On" },
		{ back + u"/BlankPageThreshold/Range/Value", u"5" },
		{ u"//Item[@ID=\"Ultrasonic\"]/IsEnabled/Enum/Value[@IsCurrent=\"true\"]", u"On" },
		{ u"//Item[@ID=\"Ultrasonic\"]/Action/Enum/Value[@IsCurrent=\"true\"]", u"Stop" },
	};
	for (const auto &row : rows)
		EXPECT_EQ(Value(doc, row.path.c_str()), row.value) << ToUtf8Lossy(row.path);
}

TEST(ScanSettings, WhatTheScannerDoesNotOfferIsNamed)
{
	const struct {
		void (*set)(SettingChoices &);
		const char *says;
	} rows[] = {
		{ [](SettingChoices &c) { c.resolution = 123; }, "it offers: 100 150 200 300 400 500 600" },
		{ [](SettingChoices &c) { c.brightness = 0; },
		  "--brightness 0 is outside this scanner's range 1 to 255" },
		{ [](SettingChoices &c) { c.deskew = false; }, "--deskew on only" },
		{ [](SettingChoices &c) {
			 c.pageSize = PageSize::Custom;
			 c.widthMm = 300;
			 c.heightMm = 200;
		 },
		  "50.8 to 215.9 mm" },
		{ [](SettingChoices &c) {
			 c.skipBlank = true;
			 c.resolution = 600;
		 },
		  "up to 300 dpi" },
	};
	for (const auto &row : rows) {
		std::u16string doc = Supported();
		SettingChoices c;
		row.set(c);
		std::string error;
		EXPECT_FALSE(ApplyScanOptions(doc, c, error));
		EXPECT_NE(error.find(row.says), std::string::npos) << error;
	}
	std::u16string broken = u"<Scanner><Broken";
	std::string error;
	EXPECT_FALSE(ApplyScanOptions(broken, SettingChoices {}, error));
}

// A page writer into per-page PNM files in a folder of its own.
struct PnmPages {
	explicit PnmPages(const char *name) : dir(test::MakeTempDir(name))
	{
		std::string error;
		sink = MakePerPageSink(Format::Pnm, *NamePattern::Parse(dir + "/out-%03d-%s.pnm", true, error), false);
		writer = std::make_unique<PageWriter>(*sink, dir);
	}
	std::string File(uint32_t sheet, int side) const
	{
		char name[40];
		std::snprintf(name, sizeof(name), "/out-%03u-%s.pnm", sheet, side ? "back" : "front");
		return test::ReadFile(dir + name);
	}
	std::string dir;
	std::unique_ptr<PageSink> sink;
	std::unique_ptr<PageWriter> writer;
};

// Each block's metadata is read without a full parse where the document
// has the driver's plain form; any other form goes to the full parse, and
// both readings agree.
TEST(BlockMetadata, TheQuickReadingAgreesWithTheFullParseOrLeavesItToIt)
{
	const std::u16string plain = u"<?xml version=\"1.0\"?>\n<Result>\n <Address>\n  <Side>Back</Side>\n"
				     u"  <LineOffset>0</LineOffset>\n </Address>\n <Format>\n  <Pixels>RGB</Pixels>\n"
				     u"  <Interleave>Plane</Interleave>\n  <PixelGender>BlackIsZero</PixelGender>\n"
				     u"  <Compression>None</Compression>\n  <BytesPerLine>7650</BytesPerLine>\n"
				     u"  <BitsPerPixel>24</BitsPerPixel>\n </Format>\n <Resolutions>\n  <X>300</X>\n"
				     u"  <Y>300</Y>\n </Resolutions>\n <EstimateLength> 3300 </EstimateLength>\n"
				     u" <ErrorCode>70</ErrorCode>\n</Result>\n";
	const auto with = [&](std::u16string_view from, std::u16string_view to) {
		std::u16string doc = plain;
		doc.replace(doc.find(from), from.size(), to);
		return doc;
	};
	std::u16string crlf;
	for (char16_t c : plain)
		crlf += c == u'\n' ? std::u16string(u"\r\n") : std::u16string(1, c);
	const struct {
		const char *what;
		std::u16string doc;
		bool quick;
	} rows[] = {
		{ "the driver's form", plain, true },
		{ "no declaration", plain.substr(plain.find(u"<Result>")), true },
		{ "a value left out", with(u"<ErrorCode>70</ErrorCode>", u""), true },
		{ "an attribute", with(u"<Side>", u"<Side n=\"1\">"), false },
		{ "a comment", with(u"<Side>", u"<!-- x --><Side>"), false },
		{ "a character reference", with(u"<Side>Back", u"<Side>B&#97;ck"), false },
		{ "carriage returns", crlf, false },
		{ "a value given twice", with(u"<LineOffset>", u"<Side>Front</Side><LineOffset>"), false },
		{ "a value holding elements", with(u"<Side>Back</Side>", u"<Side><B>Back</B></Side>"), false },
		{ "text beside elements", with(u"<Address>", u"<Address>x"), false },
		{ "other characters", with(u"<Pixels>RGB", u"<Pixels>RGB\u00e9"), false },
		{ "another declaration", with(u"?>", u" encoding=\"UTF-16\"?>"), false },
		{ "a second root", plain + u"<Result></Result>", false },
		{ "not closed", plain.substr(0, plain.find(u"</Result>")), false },
		{ "closed wrongly", with(u"</Side>", u"</Sides>"), false },
	};
	const std::u16string_view side[] = { u"/Result/Address/Side" };
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		EXPECT_EQ(ReadFlatXml(row.doc, side).has_value(), row.quick);
		const ScanJob::BlockInfo quick = ScanJob::ParseMeta(row.doc),
					 full = ScanJob::ParseMetaDocument(row.doc);
		EXPECT_EQ(quick.side, full.side);
		EXPECT_EQ(quick.linesPerSide, full.linesPerSide);
		EXPECT_EQ(quick.doubleFeed, full.doubleFeed);
		EXPECT_EQ(quick.layout.bytesPerLine, full.layout.bytesPerLine);
		EXPECT_EQ(quick.layout.bitsPerPixel, full.layout.bitsPerPixel);
		EXPECT_EQ(quick.layout.xResolution, full.layout.xResolution);
		EXPECT_EQ(quick.layout.planar, full.layout.planar);
		EXPECT_EQ(quick.layout.bgr, full.layout.bgr);
	}
	const ScanJob::BlockInfo b = ScanJob::ParseMeta(plain);
	EXPECT_EQ(b.side, 1);
	EXPECT_EQ(b.layout.bytesPerLine, 7650u);
	EXPECT_EQ(b.layout.bitsPerPixel, 24u);
	EXPECT_EQ(b.layout.yResolution, 300u);
	EXPECT_TRUE(b.layout.planar);
	EXPECT_FALSE(b.layout.bgr);
	EXPECT_EQ(b.linesPerSide, 3300u);
	EXPECT_TRUE(b.doubleFeed);
}

TEST(PageWriter, PnmPagesHaveTheSinksLayoutWhateverTheScannersIs)
{
	// Colour as R, G, B per pixel; gray with 0 black; line art with 1
	// black, as PBM has it.
	struct Case {
		const char *what;
		uint32_t bits;
		bool planar, bgr, whiteIsZero;
		std::string line, file;
	};
	const std::string rgb("\x01\x02\x03\x04\x05\x06", 6);
	const Case cases[] = {
		{ "planar RGB", 24, true, false, false, std::string("\x01\x04\x02\x05\x03\x06", 6),
		  "P6\n2 1\n255\n" + rgb },
		{ "planar BGR", 24, true, true, false, std::string("\x03\x06\x02\x05\x01\x04", 6),
		  "P6\n2 1\n255\n" + rgb },
		{ "interleaved BGR", 24, false, true, false, std::string("\x03\x02\x01\x06\x05\x04", 6),
		  "P6\n2 1\n255\n" + rgb },
		{ "interleaved RGB", 24, false, false, false, rgb, "P6\n2 1\n255\n" + rgb },
		{ "gray", 8, false, false, false, "\x10\xF0", "P5\n2 1\n255\n\x10\xF0" },
		{ "gray, white is zero", 8, false, false, true, "\x10\xF0", "P5\n2 1\n255\n\xEF\x0F" },
		{ "line art", 1, false, false, false, "\xF0", "P4\n8 1\n\x0F" },
		{ "line art, white is zero", 1, false, false, true, "\xF0", "P4\n8 1\n\xF0" },
	};
	PnmPages pages("pnm");
	PageWriter &w = *pages.writer;
	std::string error;
	uint32_t sheet = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		PageLayout layout;
		layout.bytesPerLine = static_cast<uint32_t>(c.line.size());
		layout.bitsPerPixel = c.bits;
		layout.planar = c.planar;
		layout.bgr = c.bgr;
		layout.whiteIsZero = c.whiteIsZero;
		ASSERT_TRUE(w.Begin(++sheet, 1, layout, error)) << error;
		ASSERT_TRUE(w.Append(1, reinterpret_cast<const uint8_t *>(c.line.data()), c.line.size(), error));
		ASSERT_TRUE(w.End(1, error)) << error;
		EXPECT_EQ(pages.File(sheet, 1), c.file);
	}
}

// Colour lines are converted many pixels at a time where the processor
// can: lines of every length around those steps, and every pixel distinct,
// so a pixel moved to the wrong place or a tail left out shows.
TEST(PageWriter, ColourLinesOfAnyWidthComeOutAsRgb)
{
	struct Layout {
		const char *what;
		bool planar, bgr;
	};
	const Layout layouts[] = { { "planar RGB", true, false },
				   { "planar BGR", true, true },
				   { "interleaved BGR", false, true } };
	PnmPages pages("wide");
	PageWriter &w = *pages.writer;
	std::string error;
	uint32_t sheet = 0;
	for (const uint32_t width : { 5u, 15u, 16u, 17u, 21u, 32u, 37u, 85u }) {
		std::string rgb;
		for (uint32_t i = 0; i < width * 3; i++)
			rgb += static_cast<char>(i * 7 + 1);
		for (const Layout &lay : layouts) {
			SCOPED_TRACE(std::string(lay.what) + ", " + std::to_string(width) + " pixels");
			std::string line(rgb.size(), '\0');
			for (uint32_t px = 0; px < width; px++)
				for (uint32_t c = 0; c < 3; c++) {
					const uint32_t from = lay.bgr ? 2 - c : c;
					line[lay.planar ? from * width + px : px * 3 + from] = rgb[px * 3 + c];
				}
			PageLayout layout;
			layout.bytesPerLine = width * 3;
			layout.bitsPerPixel = 24;
			layout.planar = lay.planar;
			layout.bgr = lay.bgr;
			ASSERT_TRUE(w.Begin(++sheet, 0, layout, error)) << error;
			// Two lines, the second split between blocks.
			const std::string twoLines = line + line;
			const auto *bytes = reinterpret_cast<const uint8_t *>(twoLines.data());
			ASSERT_TRUE(w.Append(0, bytes, line.size() + 4, error)) << error;
			ASSERT_TRUE(w.Append(0, bytes + line.size() + 4, line.size() - 4, error)) << error;
			ASSERT_TRUE(w.End(0, error)) << error;
			EXPECT_EQ(pages.File(sheet, 0), "P6\n" + std::to_string(width) + " 2\n255\n" + rgb + rgb);
		}
	}
}

TEST(PageWriter, AnAbandonedOrEmptySideLeavesNoFile)
{
	const std::string dir = test::MakeTempDir("abandon");
	std::string error;
	auto pattern = NamePattern::Parse(dir + "/x-%03d-%s.png", true, error);
	auto sink = MakePerPageSink(Format::Png, *pattern, false);
	{
		PageWriter w(*sink, dir);
		PageLayout gray;
		gray.bytesPerLine = 4;
		ASSERT_TRUE(w.Begin(1, 0, gray, error));
		const uint8_t data[4] = {};
		ASSERT_TRUE(w.Append(0, data, 4, error));
		w.Abandon();
		ASSERT_TRUE(w.Begin(1, 1, gray, error));
		bool written = true;
		ASSERT_TRUE(w.End(1, error, &written));
		EXPECT_FALSE(written);
		PageLayout bad;
		EXPECT_FALSE(w.Begin(1, 0, bad, error));
	}
	EXPECT_TRUE(test::ReadFile(dir + "/x-001-front.png").empty());
	EXPECT_EQ(sink->Pages(), 0u);
}

// Gray lines whose every byte is the line number plus 16 times the side.
std::vector<uint8_t> StampedLines(int side, uint32_t from, uint32_t count, uint32_t width)
{
	std::vector<uint8_t> out;
	for (uint32_t l = from; l < from + count; l++)
		out.insert(out.end(), width, static_cast<uint8_t>(l + 16 * side));
	return out;
}

bool HoldsStampedLines(const std::vector<uint8_t> &pixels, int side, uint32_t lines, uint32_t width)
{
	return pixels == StampedLines(side, 0, lines, width);
}

bool ReadPngGray(const std::string &file, uint32_t &width, uint32_t &height, std::vector<uint8_t> &pixels)
{
	png_image img {};
	img.version = PNG_IMAGE_VERSION;
	if (!png_image_begin_read_from_file(&img, file.c_str()))
		return false;
	img.format = PNG_FORMAT_GRAY;
	pixels.resize(PNG_IMAGE_SIZE(img));
	width = img.width;
	height = img.height;
	return png_image_finish_read(&img, nullptr, pixels.data(), 0, nullptr) != 0;
}

// The scanner's line count is an estimate: whatever it says, the file has
// the height of the lines that came, with every line in its place, whether
// the height fits where the estimate stood or the pixels must move.
TEST(PageWriter, PerPageFilesHaveTheHeightOfTheLinesThatCame)
{
	for (const uint32_t estimate : { 0u, 3u, 5u, 12u, 1000u }) {
		for (const Format format : { Format::Pnm, Format::Png }) {
			const std::string dir = test::MakeTempDir("height");
			std::string error;
			auto pattern = NamePattern::Parse(dir + "/p-%d-%s.x", true, error);
			ASSERT_TRUE(pattern) << error;
			auto sink = MakePerPageSink(format, *pattern, false);
			PageWriter w(*sink, dir);
			PageLayout gray;
			gray.bytesPerLine = 4;
			gray.whiteIsZero = true; // the scanner's 0 is white: lines arrive inverted
			gray.expectedLines = estimate;
			ASSERT_TRUE(w.Begin(1, 0, gray, error)) << error;
			auto lines = StampedLines(0, 0, 3, 4);
			for (auto &b : lines)
				b = static_cast<uint8_t>(~b);
			// Split mid-line, as blocks may be.
			ASSERT_TRUE(w.Append(0, lines.data(), 5, error)) << error;
			ASSERT_TRUE(w.Append(0, lines.data() + 5, lines.size() - 5, error)) << error;
			ASSERT_TRUE(w.End(0, error)) << error;
			const std::string file = dir + "/p-1-front.x";
			const std::string tag = "estimate " + std::to_string(estimate);
			if (format == Format::Pnm) {
				EXPECT_EQ(test::ReadFile(file),
					  "P5\n4 3\n255\n" + std::string(reinterpret_cast<const char *>(
										 StampedLines(0, 0, 3, 4).data()),
									 12))
					<< tag;
			} else {
				uint32_t width = 0, height = 0;
				std::vector<uint8_t> px;
				ASSERT_TRUE(ReadPngGray(file, width, height, px)) << tag;
				EXPECT_EQ(width, 4u) << tag;
				EXPECT_EQ(height, 3u) << tag;
				EXPECT_TRUE(HoldsStampedLines(px, 0, 3, 4)) << tag;
			}
			EXPECT_EQ(sink->Pages(), 1u);
		}
	}
}

std::vector<std::vector<uint8_t>> ReadTiffGray(const std::string &file)
{
	std::vector<std::vector<uint8_t>> pages;
	TIFF *t = TIFFOpen(file.c_str(), "r");
	if (!t)
		return pages;
	do {
		uint32_t w = 0, h = 0;
		TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
		TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
		std::vector<uint8_t> px(size_t(w) * h);
		for (uint32_t row = 0; row < h; row++)
			if (TIFFReadScanline(t, px.data() + size_t(row) * w, row, 0) < 0)
				px.clear();
		pages.push_back(px);
	} while (TIFFReadDirectory(t));
	TIFFClose(t);
	return pages;
}

// A multi-page file takes one page at a time: when the scanner alternates
// the sides of a sheet by block, the front goes in as it comes and the back
// is compressed aside and follows it, even when it ends first; a sheet
// dropped half-way leaves the pages before it whole and nothing of its own.
TEST(PageWriter, ATiffTakesAlternatingSidesInOrderAndDropsAnAbandonedSheet)
{
	const std::string dir = test::MakeTempDir("tiff");
	const std::string file = dir + "/scan.tiff";
	std::string error;
	auto sink = MakeTiffSink(file, false);
	{
		PageWriter w(*sink, dir);
		for (const uint32_t width : { 8u, 3000u }) { // one strip a page, and several
			PageLayout gray;
			gray.bytesPerLine = width;
			const uint32_t sheet = width == 8 ? 1 : 2;
			for (int side = 0; side < 2; side++)
				ASSERT_TRUE(w.Begin(sheet, side, gray, error)) << error;
			for (uint32_t block = 0; block < 4; block++)
				for (int side = 0; side < 2; side++) {
					const auto lines = StampedLines(side, block * 3, 3, width);
					ASSERT_TRUE(w.Append(side, lines.data(), lines.size(), error)) << error;
				}
			const int first = width == 8 ? 1 : 0; // the back may end first
			ASSERT_TRUE(w.End(first, error)) << error;
			ASSERT_TRUE(w.End(first ^ 1, error)) << error;
		}
		PageLayout gray;
		gray.bytesPerLine = 8;
		ASSERT_TRUE(w.Begin(3, 0, gray, error)) << error;
		const auto part = StampedLines(0, 0, 5, 8);
		ASSERT_TRUE(w.Append(0, part.data(), part.size(), error)) << error;
		w.Abandon();
	}
	ASSERT_TRUE(sink->Finish(error)) << error;
	const auto pages = ReadTiffGray(file);
	ASSERT_EQ(pages.size(), 4u);
	EXPECT_TRUE(HoldsStampedLines(pages[0], 0, 12, 8));
	EXPECT_TRUE(HoldsStampedLines(pages[1], 1, 12, 8));
	EXPECT_TRUE(HoldsStampedLines(pages[2], 0, 12, 3000));
	EXPECT_TRUE(HoldsStampedLines(pages[3], 1, 12, 3000));
	size_t files = 0;
	for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir))
		files++;
	EXPECT_EQ(files, 1u) << "no spool or temporary left";
}

TEST(PageWriter, ATiffThatCannotBeWrittenFailsItsPageAndLeavesNoFile)
{
	// The TIFF's bytes go out in large pieces, some only when a page ends:
	// a write refused in the middle of a large page or at the end of a
	// small one still fails the page, and the file never appears. The
	// size limit stands in for a full disk.
	const rlim_t kLimit = 64 * 1024;
	const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
	rlimit old {};
	ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
	for (const uint32_t lines : { 150u, 30u }) { // 450 KB and 90 KB of noise
		SCOPED_TRACE(lines);
		const std::string dir = test::MakeTempDir("tiff-full");
		const std::string file = dir + "/scan.tiff";
		PageLayout gray;
		gray.bytesPerLine = 3000;
		std::vector<uint8_t> noise(size_t(gray.bytesPerLine) * lines);
		uint32_t x = 12345;
		for (uint8_t &b : noise)
			b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
		auto sink = MakeTiffSink(file, false);
		std::string error;
		bool written = false;
		{
			PageWriter w(*sink, dir);
			ASSERT_TRUE(w.Begin(1, 0, gray, error)) << error;
			rlimit small = old;
			small.rlim_cur = kLimit;
			ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
			written = w.Append(0, noise.data(), noise.size(), error) && w.End(0, error);
			ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
		}
		EXPECT_FALSE(written);
		EXPECT_NE(error.find("cannot write page 1"), std::string::npos) << error;
		std::string finishError;
		sink->Finish(finishError);
		EXPECT_FALSE(std::filesystem::exists(file));
	}
	std::signal(SIGXFSZ, oldSignal);
}

// Records what reaches it; fails the line it is told to.
class RecordingSink final : public PageSink
{
public:
	explicit RecordingSink(uint32_t failAtLine = UINT32_MAX) : m_failAt(failAtLine) {}
	bool BeginPage(const PageInfo &p, std::string &) override
	{
		log.push_back("begin " + std::to_string(p.sheet) + "/" + std::to_string(p.side));
		return true;
	}
	bool WriteLine(int, const uint8_t *, std::string &error) override
	{
		if (++m_lines == m_failAt)
			return error = "disk full", false;
		return true;
	}
	bool EndPage(int side, std::string &) override
	{
		log.push_back("end " + std::to_string(side));
		m_pages++;
		return true;
	}
	void AbortPage(int side) override { log.push_back("abort " + std::to_string(side)); }
	bool WriteJpegPage(const PageInfo &, std::FILE *, uint64_t, std::string &) override { return false; }
	bool Finish(std::string &) override { return true; }
	std::vector<std::string> log;

private:
	uint32_t m_failAt;
	uint32_t m_lines = 0;
};

TEST(PageQueue, AbandonWritesTheSidesThatEndedAndDropsThoseInProgress)
{
	RecordingSink sink;
	const std::string dir = test::MakeTempDir("queue");
	PageWriter w(sink, dir);
	PageQueue q(w);
	PageLayout gray;
	gray.bytesPerLine = 4;
	const auto lines = StampedLines(0, 0, 2, 4);
	std::string error;
	ASSERT_TRUE(q.Begin(1, 0, gray, error));
	ASSERT_TRUE(q.Begin(1, 1, gray, error));
	ASSERT_TRUE(q.Append(0, lines.data(), lines.size(), error));
	ASSERT_TRUE(q.Append(1, lines.data(), lines.size(), error));
	ASSERT_TRUE(q.End(0, error));
	EXPECT_TRUE(q.Active(1));
	EXPECT_FALSE(q.Active(0));
	q.Abandon();
	EXPECT_FALSE(q.Active(1));
	EXPECT_EQ(sink.log, (std::vector<std::string> { "begin 1/0", "begin 1/1", "end 0", "abort 1" }));
	EXPECT_EQ(q.FailedSheet(), 0u);
}

// A write that fails on the queue's thread reaches the reading side, which
// must stop the scan; blocks after it are not written.
TEST(PageQueue, AFailedWriteStopsTheProducerWithItsError)
{
	RecordingSink sink(3);
	const std::string dir = test::MakeTempDir("queue");
	PageWriter w(sink, dir);
	PageQueue q(w);
	PageLayout gray;
	gray.bytesPerLine = 4;
	std::string error;
	ASSERT_TRUE(q.Begin(7, 0, gray, error));
	const auto lines = StampedLines(0, 0, 4, 4);
	q.Append(0, lines.data(), lines.size(), error); // may or may not see it yet
	q.End(0, error);
	EXPECT_FALSE(q.Close(error));
	EXPECT_EQ(error, "disk full");
	EXPECT_EQ(q.FailedSheet(), 7u);
	EXPECT_FALSE(q.Begin(8, 0, gray, error)) << "nothing more goes in after a failure";
	EXPECT_EQ(sink.Pages(), 0u);
}

// After the wait for a call was given up (Ctrl-C while the scanner does
// not answer), the caller moves on and its function object goes away; the
// call still running must not depend on it.
TEST(CallRunner, AGivenUpCallRunsOnAfterItsCallerMovedOn)
{
	// Its worker may be inside a call when the test ends: the process
	// ends it, as m71k-scan does.
	static CallRunner *runner = new CallRunner;
	test::Pipe release, finished;
	std::atomic<size_t> seen { 0 };
	{
		const std::string text(100, 'x'); // captured by value: the closure lives on the heap
		const std::function<void()> call = [text, &release, &finished, &seen] {
			release.WaitSignal();
			seen = text.size();
			finished.Signal();
		};
		EXPECT_FALSE(runner->Run(
			call, [](std::chrono::milliseconds) { return false; }, std::chrono::milliseconds(1)));
	}
	release.Signal();
	ASSERT_TRUE(finished.WaitSignal());
	EXPECT_EQ(seen.load(), 100u);
}

// m71k-scan cancels a read it gave up on through the same runner: the end
// of the read must not pass for the end of the cancel, and the cancel must
// still run once the read returns.
TEST(CallRunner, ACallPostedWhileAGivenUpOneRunsRunsAfterIt)
{
	static CallRunner *runner = new CallRunner;
	test::Pipe release;
	const std::function<void()> read = [&release] { release.WaitSignal(); };
	ASSERT_FALSE(runner->Run(
		read, [](std::chrono::milliseconds) { return false; }, std::chrono::milliseconds(1)));
	bool cancelled = false;
	const std::function<void()> cancel = [&cancelled] { cancelled = true; };
	bool released = false;
	EXPECT_TRUE(runner->Run(
		cancel,
		[&](std::chrono::milliseconds) {
			if (!released)
				release.Signal(); // the read returns while the cancel waits
			released = true;
			return true;
		},
		std::chrono::milliseconds(1)));
	EXPECT_TRUE(cancelled);
}

} // namespace
} // namespace m71k::scan
