// m71k-scan as a user runs it with --emulator (the tool starts its own
// m71k-scanner-emu): every format, the pages' content line by line against
// the emulator's stamps, PDF as readers see it, Ctrl-C, and memory held
// flat whatever the sheet count.
#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/scan_e2e_support.h"
#include "tests/support/testenv.h"

namespace m71k::e2e {
namespace {

// Each test gets its own fresh temporary directory, so the default output names (scan.tiff and the
// like) never collide between tests.
class ScanE2e : public ::testing::Test
{
protected:
	void SetUp() override { dir = test::MakeTempDir("scan"); }
	std::string dir;
};

TEST_F(ScanE2e, HelpVersionAndTheOptionsThisScannerOffers)
{
	const ScanRun help = Scan(dir, { "--help" });
	EXPECT_EQ(help.exit, 0);
	const ScanRun version = Scan(dir, { "--version" });
	EXPECT_EQ(version.exit, 0);
	// rfind with position 0 only matches at the start, so this checks that the version output
	// begins with the program name.
	EXPECT_EQ(version.out.rfind("m71k-scan ", 0), 0u) << version.out;

	const ScanRun list = Scan(dir, { "--emulator", "--list-options" });
	ASSERT_EQ(list.exit, 0) << list.err;
	// Every option the tool takes, with what this scanner offers for it.
	const struct {
		const char *option, *range;
	} rows[] = {
		{ "--source", "front|back|duplex" },
		{ "--mode", "color|gray|lineart" },
		{ "--resolution", "100|150|200|300" },
		{ "--page-size", "a4|letter|legal|auto" },
		{ "--width", "50.8 to 215.9" },
		{ "--height", "50.8 to 355.6" },
		{ "--skip-blank", "" },
		{ "--blank-threshold", "0 to 100" },
		{ "--double-feed", "off|stop|continue" },
		{ "--brightness", "1 to 255" },
		{ "--contrast", "1 to 255" },
		{ "--threshold", "0 to 255" },
		{ "--deskew", "on" },
		{ "--jpeg-quality", "0 to 100" },
	};
	for (const auto &row : rows) {
		// The two leading spaces and the trailing space anchor the option as a whole word at a
		// line's indent: "  --threshold " does not match inside "  --blank-threshold ", and
		// "--width" does not match a longer option name.
		const auto at = list.out.find(std::string("  ") + row.option + " ");
		ASSERT_NE(at, std::string::npos) << row.option << "\n" << list.out;
		// If the last line has no newline, find returns npos and the huge length is clamped by
		// substr, so the line runs to the end of the output.
		const std::string line = list.out.substr(at, list.out.find('\n', at) - at);
		EXPECT_NE(line.find(row.range), std::string::npos) << line;
		EXPECT_EQ(line.find("not offered"), std::string::npos) << line;
		// Every option listed by --list-options must also appear somewhere in --help.
		EXPECT_NE(help.out.find(row.option), std::string::npos) << row.option << " missing from --help";
	}
}

// firstSide is read only when sides is 1; with duplex the side alternates 0, 1 by page index.
struct FormatRow {
	std::vector<std::string> args;
	std::vector<std::string> files; // in page order
	uint8_t firstSide, sides;	// stamps: side of the first page, sides per sheet
	bool lossy;
};

// stderr without the lines that say the tool is still waiting for the
// scanner: those depend on the machine's speed, not on the tool.
std::string WithoutWaitingNotes(const std::string &err)
{
	std::string kept;
	size_t start = 0;
	while (start < err.size()) {
		size_t end = err.find('\n', start);
		// Each kept line includes its newline, and a final line without one still runs to the end
		// of err.
		end = end == std::string::npos ? err.size() : end + 1;
		const std::string line = err.substr(start, end - start);
		// Any line with this progress-note text is dropped; every other line is kept unchanged.
		if (line.find("s so far; Ctrl-C stops)") == std::string::npos)
			kept += line;
		start = end;
	}
	return kept;
}

// Reads any page file the tool writes.
std::vector<Page> ReadPages(const std::string &file)
{
	// With no dot, rfind gives npos and npos + 1 wraps to 0, so ext is the whole name and the file
	// is read as PNM.
	const std::string ext = file.substr(file.rfind('.') + 1);
	if (ext == "tiff" || ext == "tif")
		return ReadTiff(file);
	Page p;
	// Anything that is not tiff, tif, png or jpg (pbm, pgm, ppm) goes to the PNM reader.
	const bool ok = ext == "png" ? ReadPng(file, p) : ext == "jpg" ? ReadJpeg(file, p) : ReadPnm(file, p);
	return ok ? std::vector<Page> { p } : std::vector<Page> {};
}

TEST_F(ScanE2e, EveryFormatHoldsEveryLineInItsPlaceAndItsResolution)
{
	const FormatRow rows[] = {
		{ { "--source", "duplex", "--mode", "color", "--output", "c.tiff" }, { "c.tiff" }, 0, 2, false },
		{ { "--mode", "lineart", "--resolution", "300", "--output", "l.tif" }, { "l.tif" }, 0, 1, false },
		{ { "--source", "duplex", "--mode", "gray", "--output", "g.png" },
		  { "g-001-front.png", "g-001-back.png", "g-002-front.png", "g-002-back.png" },
		  0,
		  2,
		  false },
		{ { "--mode", "lineart", "--format", "png", "--output", "b" },
		  { "b-001-front.png", "b-002-front.png" },
		  0,
		  1,
		  false },
		{ { "--mode", "lineart", "--format", "pnm", "--output", "p" },
		  { "p-001-front.pbm", "p-002-front.pbm" },
		  0,
		  1,
		  false },
		{ { "--source", "back", "--mode", "color", "--output", "p.ppm" },
		  { "p-001-back.ppm", "p-002-back.ppm" },
		  1,
		  1,
		  false },
		{ { "--mode", "gray", "--output", "p.pgm", "--resolution", "150" },
		  { "p-001-front.pgm", "p-002-front.pgm" },
		  0,
		  1,
		  false },
		{ { "--source", "duplex", "--mode", "gray", "--format", "jpeg", "--resolution", "300" },
		  { "scan-001-front.jpg", "scan-001-back.jpg", "scan-002-front.jpg", "scan-002-back.jpg" },
		  0,
		  2,
		  true },
	};
	for (const auto &row : rows) {
		const std::string out = test::MakeTempDir("fmt");
		// The shared arguments come first and each row's arguments are appended after them.
		std::vector<std::string> args { "--emulator", "--sheets", "2", "--quiet" };
		args.insert(args.end(), row.args.begin(), row.args.end());
		const ScanRun r = Scan(out, args);
		// The last argument serves only as a label in failure messages; for the JPEG row it is
		// "300".
		const std::string name = row.args.back();
		ASSERT_EQ(r.exit, 0) << name << ": " << r.err;
		// --quiet leaves only the note that says the tool is waiting, which
		// a slow (for example sanitised and loaded) machine may show.
		EXPECT_TRUE(WithoutWaitingNotes(r.err).empty()) << "--quiet: " << r.err;
		std::vector<Page> pages;
		for (const auto &f : row.files) {
			auto got = ReadPages(out + "/" + f);
			EXPECT_FALSE(got.empty()) << f;
			pages.insert(pages.end(), got.begin(), got.end());
		}
		// Counting every file in the output directory catches leftover temporaries or extra pages.
		EXPECT_EQ(FilesIn(out).size(), row.files.size()) << name << ": no other file (no temporaries)";
		// Two sheets are fed, so a duplex row expects 4 pages and a simplex row 2.
		ASSERT_EQ(pages.size(), 2u * row.sides) << name;
		unsigned dpi = 200;
		// The bound i + 1 < size guarantees a value follows "--resolution"; without that option
		// the default of 200 dpi applies.
		for (size_t i = 0; i + 1 < row.args.size(); i++)
			if (row.args[i] == "--resolution")
				dpi = static_cast<unsigned>(std::stoul(row.args[i + 1]));
		for (size_t i = 0; i < pages.size(); i++) {
			// Pages run front, back per sheet in duplex: page index 3 with sides 2 gives sheet 3 /
			// 2 + 1 = 2, side 3 % 2 = 1.
			const uint32_t sheet = static_cast<uint32_t>(i / row.sides + 1);
			const uint8_t side = static_cast<uint8_t>(row.sides == 2 ? i % 2 : row.firstSide);
			EXPECT_EQ(FirstBadLine(pages[i], sheet, side, row.lossy), -1)
				<< name << " page " << i + 1 << " (" << pages[i].width << "x" << pages[i].height << ")";
			// The format is judged from the row's first file, since every file in a row shares one
			// extension.
			const std::string &f = row.files.front();
			const bool pnm = f.find(".pbm") != std::string::npos || f.find(".pgm") != std::string::npos ||
					 f.find(".ppm") != std::string::npos;
			if (!pnm) { // PNM carries no resolution
				EXPECT_NEAR(pages[i].xdpi, dpi, 0.5) << name << " page " << i + 1;
			}
		}
	}
}

// A4 is 297 × 210 mm, so at 300 dpi the height is 297 / 25.4 × 300 ≈ 3507.9 lines, and the width
// must lie between 2480 and about 2496 pixels.
TEST_F(ScanE2e, APageSizeGivesPagesOfThatSizeAtTheResolution)
{
	const ScanRun r = Scan(dir, { "--emulator", "--sheets", "1", "--mode", "gray", "--page-size", "a4",
				      "--resolution", "300", "--quiet" });
	ASSERT_EQ(r.exit, 0) << r.err;
	const auto pages = ReadTiff(dir + "/scan.tiff");
	ASSERT_EQ(pages.size(), 1u);
	// 297 mm at 300 dpi is 3507.9 lines; the width may grow to the
	// scanner's pixel alignment (16).
	EXPECT_NEAR(pages[0].height, 297 / 25.4 * 300, 1.0);
	EXPECT_GE(pages[0].width, static_cast<uint32_t>(210 / 25.4 * 300));
	EXPECT_LT(pages[0].width, 210 / 25.4 * 300 + 16);
	EXPECT_EQ(FirstBadLine(pages[0], 1, 0), -1);
}

// Keeps the names that end with suffix; a name shorter than the suffix is skipped before compare
// is reached.
std::vector<std::string> WithSuffix(const std::vector<std::string> &names, const std::string &suffix)
{
	std::vector<std::string> out;
	for (const auto &n : names)
		if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
			out.push_back(n);
	return out;
}

// At 200 dpi, 1776 × 2280 pixels is 8.88 × 11.4 inches, which gives 639.36 × 820.8 points at 72
// points per inch.
TEST_F(ScanE2e, ADuplexPdfHasEveryPageAtItsSizeAndKeepsTheScannersJpeg)
{
	const ScanRun r = Scan(dir, { "--emulator", "--format", "pdf", "--sheets", "3", "--source", "duplex" });
	ASSERT_EQ(r.exit, 0) << r.err;
	// With -f and -l, pdfinfo prints one size line per page, which the loop below looks for.
	const ScanRun info = RunProgram("/usr/bin/pdfinfo", { "-f", "1", "-l", "6", dir + "/scan.pdf" });
	ASSERT_EQ(info.exit, 0) << info.err;
	EXPECT_NE(info.out.find("Pages:           6"), std::string::npos) << info.out;
	// Letter with the scanner's margin at 200 dpi: 1776 x 2280 pixels.
	for (int page = 1; page <= 6; page++)
		EXPECT_NE(info.out.find("Page    " + std::to_string(page) + " size:  639.36 x 820.8 pts"),
			  std::string::npos)
			<< info.out;
	const ScanRun render =
		RunProgram("/usr/bin/pdftoppm", { "-r", "20", "-png", dir + "/scan.pdf", dir + "/view" });
	ASSERT_EQ(render.exit, 0) << render.err;
	// Rendering at 20 dpi is only a check that a PDF reader can draw all six pages; the check
	// expects exactly six PNG files in dir.
	EXPECT_EQ(WithSuffix(FilesIn(dir), ".png").size(), 6u);

	// The images are the scanner's JPEG data as --format jpeg writes it.
	const std::string images = test::MakeTempDir("images");
	// pdfimages -all writes each image in its stored encoding, so DCT-coded images come out as
	// .jpg files.
	ASSERT_EQ(RunProgram("/usr/bin/pdfimages", { "-all", dir + "/scan.pdf", images + "/im" }).exit, 0);
	const auto jpegs = FilesIn(images);
	ASSERT_EQ(jpegs.size(), 6u);
	const std::string files = test::MakeTempDir("jpeg");
	ASSERT_EQ(Scan(files, { "--emulator", "--format", "jpeg", "--sheets", "3", "--source", "duplex", "--quiet" })
			  .exit,
		  0);
	const auto direct = FilesIn(files);
	ASSERT_EQ(direct.size(), 6u);
	const char *order[] = { "scan-001-front.jpg", "scan-001-back.jpg",  "scan-002-front.jpg",
				"scan-002-back.jpg",  "scan-003-front.jpg", "scan-003-back.jpg" };
	for (size_t i = 0; i < 6; i++) {
		EXPECT_EQ(WithSuffix({ jpegs[i] }, ".jpg").size(), 1u) << jpegs[i] << ": DCTDecode kept";
		// The extracted image must be byte-identical to the file that --format jpeg writes for the
		// same sheet and side.
		EXPECT_TRUE(test::ReadFile(images + "/" + jpegs[i]) == test::ReadFile(files + "/" + order[i]))
			<< "page " << i + 1 << " is not " << order[i];
		Page p;
		ASSERT_TRUE(ReadJpeg(images + "/" + jpegs[i], p));
		// Page i belongs to sheet i / 2 + 1, on side i % 2, and is compared loosely because it is
		// JPEG.
		EXPECT_EQ(FirstBadLine(p, static_cast<uint32_t>(i / 2 + 1), static_cast<uint8_t>(i % 2), true), -1)
			<< "page " << i + 1;
	}
}

// Without JPEG, pdfimages -all writes each page image as PNG, and its bit depth must match the
// mode: 1 for lineart, 8 for gray, 24 for color.
TEST_F(ScanE2e, LosslessPdfPagesHoldEveryLine)
{
	const struct {
		std::vector<std::string> args;
		uint32_t bits;
	} rows[] = {
		{ { "--mode", "lineart" }, 1 },
		{ { "--mode", "gray", "--compression", "none" }, 8 },
		{ { "--mode", "color", "--compression", "none", "--resolution", "100" }, 24 },
	};
	for (const auto &row : rows) {
		const std::string out = test::MakeTempDir("pdf");
		std::vector<std::string> args { "--emulator", "--sheets", "2", "--quiet", "--output", "x.pdf" };
		args.insert(args.end(), row.args.begin(), row.args.end());
		const ScanRun r = Scan(out, args);
		// row.args[1] is the mode name, used as the label.
		ASSERT_EQ(r.exit, 0) << row.args[1] << ": " << r.err;
		ASSERT_EQ(RunProgram("/usr/bin/pdfimages", { "-all", out + "/x.pdf", out + "/im" }).exit, 0);
		const auto pngs = WithSuffix(FilesIn(out), ".png");
		ASSERT_EQ(pngs.size(), 2u) << row.args[1];
		for (size_t i = 0; i < pngs.size(); i++) {
			Page p;
			ASSERT_TRUE(ReadPng(out + "/" + pngs[i], p));
			EXPECT_EQ(p.bits, row.bits);
			// These rows scan front sides only, so PNG i is sheet i + 1, side 0.
			EXPECT_EQ(FirstBadLine(p, static_cast<uint32_t>(i + 1), 0), -1) << row.args[1] << " page " << i;
		}
	}
}

// With no --format, the extension of --output or of the --batch pattern picks the format; "%02d"
// takes the sheet number and "%s" takes the side name.
TEST_F(ScanE2e, TheFormatComesFromTheNameAndABatchPatternNamesThePages)
{
	const struct {
		std::vector<std::string> args;
		std::vector<std::string> files;
		const char *magic;
	} rows[] = {
		{ { "--output", "page.png" }, { "page-001-front.png" }, "\x89PNG" },
		{ { "--output", "doc.PDF" }, { "doc.PDF" }, "%PDF" },
		{ { "--output", "img.tif" }, { "img.tif" }, "II*" },
		{ { "--batch", "b/s-%02d-%s.pnm", "--source", "duplex" },
		  { "b/s-01-back.pnm", "b/s-01-front.pnm" },
		  "P5" },
		{ { "--batch", "n%d.jpg", "--mode", "gray" }, { "n1.jpg" }, "\xFF\xD8" },
	};
	for (const auto &row : rows) {
		const std::string out = test::MakeTempDir("name");
		// Every row scans in gray, which is why the batch .pnm is a P5 (gray) file.
		std::vector<std::string> args { "--emulator", "--sheets", "1", "--quiet", "--mode", "gray" };
		args.insert(args.end(), row.args.begin(), row.args.end());
		const ScanRun r = Scan(out, args);
		ASSERT_EQ(r.exit, 0) << row.args[1] << ": " << r.err;
		for (const auto &f : row.files)
			EXPECT_EQ(test::ReadFile(out + "/" + f).rfind(row.magic, 0), 0u) << f;
	}
}

TEST_F(ScanE2e, CtrlCStopsTheJobAndKeepsTheSheetsDone)
{
	// SIGINT is sent once sheet 2's front has been reported saved, so at least two pages must
	// already be in the file.
	const ScanRun r = Scan(dir, { "--emulator", "--sheets", "50", "--mode", "gray" }, "sheet 2 front saved");
	// An exit of 9 means the run was stopped by Ctrl-C, and the last check requires scan.tiff to
	// be the only file left.
	EXPECT_EQ(r.exit, 9) << r.err;
	EXPECT_NE(r.err.find("stopped (Ctrl-C)"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("saved in scan.tiff"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("and the sheets after it again"), std::string::npos) << r.err;
	const auto pages = ReadTiff(dir + "/scan.tiff");
	ASSERT_GE(pages.size(), 2u);
	for (size_t i = 0; i < pages.size(); i++)
		EXPECT_EQ(FirstBadLine(pages[i], static_cast<uint32_t>(i + 1), 0), -1) << i;
	EXPECT_EQ(FilesIn(dir), std::vector<std::string> { "scan.tiff" });
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under ASan or TSan the resident-memory figures are dominated by the sanitizer itself, so the
// memory test is skipped.
constexpr bool kSanitizedBuild = true; // shadow memory and quarantine swamp the figures
#else
constexpr bool kSanitizedBuild = false;
#endif

TEST_F(ScanE2e, PeakMemoryStaysFlatWhateverTheSheetCount)
{
	if (kSanitizedBuild)
		GTEST_SKIP() << "resident memory means nothing under a sanitizer";
	// --overwrite is needed because both runs and both formats write into the same dir.
	for (const char *format : { "tiff", "pdf" }) {
		auto scan = [&](const char *sheets) {
			return Scan(dir, { "--emulator", "--sheets", sheets, "--source", "duplex", "--mode", "color",
					   "--resolution", "300", "--quiet", "--format", format, "--overwrite" });
		};
		const ScanRun one = scan("1");
		ASSERT_EQ(one.exit, 0) << one.err;
		const ScanRun six = scan("6");
		ASSERT_EQ(six.exit, 0) << six.err;
		// Pages are written as they arrive: five more sheets cost no more
		// than allocator noise, and the whole run stays well under 64 MiB.
		EXPECT_LT(six.maxRssKiB, one.maxRssKiB + 8 * 1024) << format << " KiB";
		// As well, the six-sheet run stays under 64 MiB.
		EXPECT_LT(six.maxRssKiB, 64 * 1024) << format << " KiB";
	}
}

} // namespace
} // namespace m71k::e2e
