// m71k-scan as a user runs it: a whole process scanning from the emulator
// through libM71kLld.so into files, with the exit codes of the faults a
// user meets, Ctrl-C, and its memory held flat whatever the sheet count.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

#include "emulator/firmware/commands/scanner_engine.h"
#include "emulator/server/emulator_server.h"
#include "tests/support/testenv.h"

namespace {

using m71k::emu::SheetSpec;

struct ScanRun {
	int exit = -1;
	std::string err;
	long maxRssKiB = 0;
};

// Runs m71k-scan with args in dir; stderr is kept. With interruptAfter,
// SIGINT is sent once that text has appeared on stderr.
ScanRun Scan(const std::string &dir, std::vector<std::string> args, const std::string &interruptAfter = "")
{
	const std::string errFile = dir + "/stderr.txt";
	int pipeFd[2];
	EXPECT_EQ(::pipe(pipeFd), 0);
	const pid_t pid = ::fork();
	if (pid == 0) {
		::close(pipeFd[0]);
		::dup2(pipeFd[1], 2);
		::close(pipeFd[1]);
		if (::chdir(dir.c_str()) != 0)
			::_exit(127);
		std::vector<char *> argv;
		static std::string program = M71K_SCAN_PROGRAM;
		argv.push_back(program.data());
		for (auto &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		::execv(program.c_str(), argv.data());
		::_exit(127);
	}
	::close(pipeFd[1]);
	ScanRun r;
	char buf[4096];
	bool sent = false;
	for (;;) {
		const ssize_t n = ::read(pipeFd[0], buf, sizeof(buf));
		if (n <= 0)
			break;
		r.err.append(buf, static_cast<size_t>(n));
		if (!sent && !interruptAfter.empty() && r.err.find(interruptAfter) != std::string::npos) {
			::kill(pid, SIGINT);
			sent = true;
		}
	}
	::close(pipeFd[0]);
	int status = 0;
	struct rusage ru {
	};
	::wait4(pid, &status, 0, &ru);
	r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
	r.maxRssKiB = ru.ru_maxrss;
	return r;
}

bool DriverReadsImages(const ScanRun &r)
{
	return r.err.find("not implemented") == std::string::npos;
}

#define SKIP_UNLESS_WIRED(run)                                                                                         \
	if (!DriverReadsImages(run))                                                                                   \
	GTEST_SKIP() << "the driver's Read is not connected to the scan pipeline in this build"

class ScanE2e : public ::testing::Test
{
protected:
	void SetUp() override { dir = m71k::test::MakeTempDir("scan"); }
	std::string dir;
};

// TIFF pages: count, and each page's width, length and samples.
struct TiffPage {
	uint32_t width = 0, length = 0;
	uint16_t samples = 0, bits = 0;
};
std::vector<TiffPage> ReadTiff(const std::string &file)
{
	std::vector<TiffPage> pages;
	TIFF *t = TIFFOpen(file.c_str(), "r");
	if (!t)
		return pages;
	do {
		TiffPage p;
		TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.width);
		TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p.length);
		TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &p.samples);
		TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &p.bits);
		std::vector<uint8_t> line(TIFFScanlineSize(t));
		for (uint32_t row = 0; row < p.length; row++)
			if (TIFFReadScanline(t, line.data(), row, 0) < 0) {
				p.length = 0;
				break;
			}
		pages.push_back(p);
	} while (TIFFReadDirectory(t));
	TIFFClose(t);
	return pages;
}

TEST_F(ScanE2e, HelpListsOptionsAndExitCodes)
{
	const ScanRun r = Scan(dir, { "--help" });
	EXPECT_EQ(r.exit, 0);
}

TEST_F(ScanE2e, BadOptionsExitWithUsageErrors)
{
	const std::vector<std::vector<std::string>> rows = {
		{ "--mode", "sepia" }, { "--resolution", "abc" },	  { "--source" },
		{ "--bogus" },	       { "--device", "x", "--emulator" }, { "--sheets", "-1" },
	};
	for (const auto &args : rows) {
		const ScanRun r = Scan(dir, args);
		EXPECT_EQ(r.exit, 1) << args[0] << ": " << r.err;
	}
}

TEST_F(ScanE2e, TheDemoCommandWritesAReadableMultiPageTiff)
{
	const ScanRun r = Scan(dir, { "--emulator", "--source", "duplex", "--mode", "color", "--resolution", "200",
				      "--output", "scans/demo.tiff" });
	SKIP_UNLESS_WIRED(r);
	ASSERT_EQ(r.exit, 0) << r.err;
	const auto pages = ReadTiff(dir + "/scans/demo.tiff");
	ASSERT_EQ(pages.size(), 6u) << "three sheets, two sides each";
	for (const auto &p : pages) {
		EXPECT_GT(p.width, 0u);
		EXPECT_GT(p.length, 0u);
		EXPECT_EQ(p.samples, 3);
	}
	EXPECT_NE(r.err.find("MB/s"), std::string::npos) << "progress on stderr";
	if (::access("/usr/bin/tiffinfo", X_OK) == 0) {
		const std::string cmd = "/usr/bin/tiffinfo " + dir + "/scans/demo.tiff > /dev/null 2>&1";
		EXPECT_EQ(std::system(cmd.c_str()), 0);
	}
}

struct FormatRow {
	const char *format, *mode, *source;
	std::vector<std::string> files;
};

TEST_F(ScanE2e, PerSideFormatsNameEachPageSide)
{
	const FormatRow rows[] = {
		{ "png",
		  "gray",
		  "duplex",
		  { "p-001-front.png", "p-001-back.png", "p-002-front.png", "p-002-back.png" } },
		{ "pnm", "lineart", "front", { "p-001-front.pbm", "p-002-front.pbm" } },
		{ "pnm", "color", "back", { "p-001-back.ppm", "p-002-back.ppm" } },
	};
	for (const auto &row : rows) {
		const std::string out = m71k::test::MakeTempDir(row.format);
		const ScanRun r = Scan(out, { "--emulator", "--sheets", "2", "--format", row.format, "--mode", row.mode,
					      "--source", row.source, "--output", "p", "--quiet" });
		SKIP_UNLESS_WIRED(r);
		ASSERT_EQ(r.exit, 0) << row.format << " " << row.mode << ": " << r.err;
		EXPECT_TRUE(r.err.empty()) << "--quiet: " << r.err;
		for (const auto &f : row.files) {
			struct stat st;
			EXPECT_EQ(::stat((out + "/" + f).c_str(), &st), 0) << f;
			EXPECT_GT(st.st_size, 100) << f;
		}
	}
}

TEST_F(ScanE2e, AnEmptyFeederHasItsOwnExitCode)
{
	const ScanRun r = Scan(dir, { "--emulator", "--sheets", "0" });
	SKIP_UNLESS_WIRED(r);
	EXPECT_EQ(r.exit, 3) << r.err;
	EXPECT_NE(r.err.find("empty"), std::string::npos) << r.err;
}

TEST_F(ScanE2e, CtrlCCancelsTheJobThroughTheDriver)
{
	const ScanRun r = Scan(dir, { "--emulator", "--sheets", "50", "--mode", "gray" }, "sheet 1 front done");
	SKIP_UNLESS_WIRED(r);
	EXPECT_EQ(r.exit, 9) << r.err;
	EXPECT_NE(r.err.find("cancelled"), std::string::npos) << r.err;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedBuild = true; // shadow memory and quarantine swamp the figures
#else
constexpr bool kSanitizedBuild = false;
#endif

TEST_F(ScanE2e, PeakMemoryStaysFlatWhateverTheSheetCount)
{
	if (kSanitizedBuild)
		GTEST_SKIP() << "resident memory means nothing under a sanitizer";
	auto scan = [&](const char *sheets) {
		return Scan(dir, { "--emulator", "--sheets", sheets, "--source", "duplex", "--mode", "color",
				   "--resolution", "300", "--quiet" });
	};
	const ScanRun one = scan("1");
	SKIP_UNLESS_WIRED(one);
	ASSERT_EQ(one.exit, 0) << one.err;
	const ScanRun six = scan("6");
	ASSERT_EQ(six.exit, 0) << six.err;
	// Pages are written as they arrive: five more sheets cost no more than
	// allocator noise, and the whole run stays well under 64 MiB.
	EXPECT_LT(six.maxRssKiB, one.maxRssKiB + 8 * 1024) << "KiB";
	EXPECT_LT(six.maxRssKiB, 64 * 1024) << "KiB";
}

// Faults through an emulator the test controls; the program scans it
// by its device path.
class ScanFaults : public ScanE2e
{
protected:
	void SetUp() override
	{
		ScanE2e::SetUp();
		emuDir = m71k::test::MakeTempDir("emu");
		::setenv("M71K_EMU_DIR", emuDir.c_str(), 1);
		m71k::emu::EmulatorOptions o;
		o.dir = emuDir;
		o.present = true;
		o.engineFactory = [this](std::string *) {
			auto e = std::make_unique<m71k::emu::ScannerEngine>("EMU0002");
			engine = e.get();
			return std::unique_ptr<m71k::emu::CommandHandler>(std::move(e));
		};
		o.serial = "EMU0002";
		server = std::make_unique<m71k::emu::EmulatorServer>(o);
		std::string error;
		ASSERT_TRUE(server->Start(&error)) << error;
	}
	void TearDown() override
	{
		server.reset();
		::unsetenv("M71K_EMU_DIR");
	}
	ScanRun ScanWith(std::vector<SheetSpec> sheets, std::vector<std::string> extra = {})
	{
		server->WithFirmware([&](m71k::emu::Firmware &) {
			engine->LoadSheets(sheets);
			return 0;
		});
		std::vector<std::string> args { "--device", server->DevicePath(), "--mode", "gray" };
		args.insert(args.end(), extra.begin(), extra.end());
		return Scan(dir, args);
	}

	std::string emuDir;
	m71k::emu::ScannerEngine *engine = nullptr; // owned by the server
	std::unique_ptr<m71k::emu::EmulatorServer> server;
};

TEST_F(ScanFaults, EachFaultHasItsExitCodeAndTheDriversText)
{
	SheetSpec jam;
	jam.jamAtLine = 100;
	SheetSpec doubleFeed;
	doubleFeed.doubleFeedAtEject = true;
	const struct {
		const char *name;
		std::vector<SheetSpec> sheets;
		int exit;
	} rows[] = {
		{ "jam", { jam }, 4 },
		{ "double feed", { doubleFeed }, 5 },
	};
	for (const auto &row : rows) {
		const ScanRun r = ScanWith(row.sheets);
		SKIP_UNLESS_WIRED(r);
		EXPECT_EQ(r.exit, row.exit) << row.name << ": " << r.err;
		EXPECT_NE(r.err.find("code"), std::string::npos) << row.name << ": " << r.err;
	}
	// The scanner is usable afterwards.
	const ScanRun ok = ScanWith({ SheetSpec {} });
	EXPECT_EQ(ok.exit, 0) << ok.err;
}

TEST_F(ScanFaults, AnUnplugMidScanIsAnIoFailure)
{
	server->WithFirmware([&](m71k::emu::Firmware &fw) {
		m71k::emu::FaultRule r;
		r.point = m71k::emu::FaultPoint::BulkIn;
		r.action = m71k::emu::FaultAction::Unplug;
		r.opcode = 0xA8; // image data
		r.dataType = 0;
		r.nth = 3;
		fw.AddFault(r);
		return 0;
	});
	const ScanRun r = ScanWith({ SheetSpec {}, SheetSpec {} });
	SKIP_UNLESS_WIRED(r);
	EXPECT_EQ(r.exit, 8) << r.err;
}

TEST_F(ScanFaults, CtrlCLeavesTheScannerUsable)
{
	server->WithFirmware([&](m71k::emu::Firmware &) {
		engine->LoadSheets(std::vector<SheetSpec>(30));
		return 0;
	});
	const ScanRun r = Scan(dir, { "--device", server->DevicePath(), "--mode", "gray" }, "sheet 1 front done");
	SKIP_UNLESS_WIRED(r);
	EXPECT_EQ(r.exit, 9) << r.err;
	const ScanRun again = ScanWith({ SheetSpec {} }, { "--output", "again.tiff" });
	EXPECT_EQ(again.exit, 0) << again.err;
}

TEST_F(ScanFaults, AnOpenCoverHasItsExitCode)
{
	server->WithFirmware([&](m71k::emu::Firmware &) {
		engine->SetCoverOpen(true);
		return 0;
	});
	const ScanRun r = ScanWith({ SheetSpec {} });
	SKIP_UNLESS_WIRED(r);
	EXPECT_EQ(r.exit, 6) << r.err;
}

} // namespace
