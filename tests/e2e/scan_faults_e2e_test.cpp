// m71k-scan against an emulator the test controls (the tool scans it by
// its device path): nothing fed on bad options or an output it cannot
// write, the faults a user meets with their exit codes, what was saved and
// what to do, a busy scanner, a scanner that stops answering, a killed
// run, and direct mode without a service announcing the scanner.
#include <gtest/gtest.h>
#include <optional>

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/usb/device_path.h"
#include "common/platform/utf.h"
#include "common/platform/xproc.h"
#include "emulator/firmware/commands/scanner_engine.h"
#include "emulator/server/emulator_server.h"
#include "tests/e2e/scan_e2e_support.h"
#include "tests/support/testenv.h"

namespace m71k::e2e {
namespace {

using emu::SheetSpec;

class ScanFaults : public ::testing::Test
{
protected:
	void SetUp() override { Start(true); }
	void TearDown() override
	{
		server.reset();
		::unsetenv("M71K_EMU_DIR");
	}
	void Start(bool present)
	{
		server.reset();
		dir = test::MakeTempDir("scan");
		emuDir = test::MakeTempDir("emu");
		::setenv("M71K_EMU_DIR", emuDir.c_str(), 1);
		emu::EmulatorOptions o;
		o.dir = emuDir;
		o.present = present;
		o.serial = "EMU0002";
		o.engineFactory = [this](std::string *) {
			auto e = std::make_unique<emu::ScannerEngine>("EMU0002");
			engine = e.get();
			return std::unique_ptr<emu::CommandHandler>(std::move(e));
		};
		server = std::make_unique<emu::EmulatorServer>(o);
		std::string error;
		ASSERT_TRUE(server->Start(&error)) << error;
	}
	void Load(std::vector<SheetSpec> sheets)
	{
		server->WithFirmware([&](emu::Firmware &) {
			engine->LoadSheets(sheets);
			return 0;
		});
	}
	size_t Feeder()
	{
		return server->WithFirmware([&](emu::Firmware &) { return engine->SheetsInFeeder(); });
	}
	uint32_t SheetsScanned()
	{
		return server->WithFirmware([&](emu::Firmware &) { return engine->SheetsScanned(); });
	}
	ScanRun ScanWith(std::vector<std::string> extra, const std::string &signalAfter = "", int signal = SIGINT)
	{
		std::vector<std::string> args { "--device", server->DevicePath(), "--mode", "gray" };
		args.insert(args.end(), extra.begin(), extra.end());
		return Scan(dir, args, signalAfter, signal);
	}
	// The pages of a TIFF hold the given sheets' front sides, in order.
	// count pages of sheets from firstSheet on, front then back when duplex.
	void ExpectSheets(const std::string &file, uint32_t firstSheet, size_t count, bool duplex = false)
	{
		const auto pages = ReadTiff(file);
		ASSERT_EQ(pages.size(), count) << file;
		for (size_t i = 0; i < pages.size(); i++)
			EXPECT_EQ(FirstBadLine(pages[i], firstSheet + static_cast<uint32_t>(duplex ? i / 2 : i),
					       static_cast<uint8_t>(duplex ? i % 2 : 0)),
				  -1)
				<< file << " " << i;
	}

	std::string dir, emuDir;
	emu::ScannerEngine *engine = nullptr; // owned by the server
	std::unique_ptr<emu::EmulatorServer> server;
};

TEST_F(ScanFaults, BadOptionsAndOutputsThatCannotBeWrittenFeedNoPaper)
{
	test::WriteFile(dir + "/plain-file", "x");
	::mkdir((dir + "/folder").c_str(), 0755);
	test::WriteFile(dir + "/old.tiff", "earlier scan");
	test::WriteFile(dir + "/old-002-front.png", "earlier scan, sheet 2");
	const struct {
		std::vector<std::string> args;
		int exit;
		const char *says;
	} rows[] = {
		// Output errors, found before the scanner is touched.
		{ { "--output", "/proc/out.tiff" }, 11, "cannot write files here" },
		{ { "--output", "folder" }, 11, "is a folder" },
		{ { "--output", "plain-file/out.tiff" }, 11, "not a folder" },
		{ { "--output", "old.tiff" }, 11, "--overwrite" },
		{ { "--output", "old.png" }, 11, "old-002-front.png" },
		{ { "--batch", "old-%03d-%s.png" }, 11, "--overwrite" },
		// Options that exclude each other.
		{ { "--format", "jpeg", "--mode", "lineart" }, 1, "color or gray" },
		{ { "--format", "png", "--output", "x.tiff" }, 1, "does not match" },
		{ { "--output", "x.bmp" }, 1, "give --format" },
		{ { "--batch", "s-%d.png", "--source", "duplex" }, 1, "%s" },
		{ { "--batch", "s.png" }, 1, "%d" },
		{ { "--batch", "s-%d-%x.png" }, 1, "only %d" },
		{ { "--format", "tiff", "--batch", "s-%d.tiff" }, 1, "one file" },
		{ { "--threshold", "100" }, 1, "lineart" },
		{ { "--jpeg-quality", "50" }, 1, "JPEG" },
		{ { "--width", "100" }, 1, "--height" },
		{ { "--page-size", "auto", "--width", "100" }, 1, "auto" },
		{ { "--sheets", "3" }, 1, "--emulator" },
		// Choices this scanner does not offer, found in its settings.
		{ { "--resolution", "123" }, 1, "it offers: 100 150 200 300 400 500 600" },
		{ { "--brightness", "300" }, 1, "range 1 to 255" },
		{ { "--page-size", "a4", "--height", "400" }, 1, "50.8 to 355.6 mm" },
		{ { "--width", "20", "--height", "100" }, 1, "page width" },
		{ { "--deskew", "off" }, 1, "--deskew on only" },
		{ { "--skip-blank", "--resolution", "400" }, 1, "up to 300 dpi" },
		{ { "--blank-threshold", "101", "--skip-blank" }, 1, "0 to 100" },
	};
	Load(std::vector<SheetSpec>(3));
	for (const auto &row : rows) {
		const ScanRun r = ScanWith(row.args);
		EXPECT_EQ(r.exit, row.exit) << row.args[0] << " " << row.args[1] << ": " << r.err;
		EXPECT_NE(r.err.find(row.says), std::string::npos) << row.args[1] << ": " << r.err;
		EXPECT_EQ(Feeder(), 3u) << row.args[0] << " " << row.args[1] << " fed paper";
	}
	EXPECT_EQ(test::ReadFile(dir + "/old.tiff"), "earlier scan");
	// With --overwrite the earlier file is replaced.
	const ScanRun r = ScanWith({ "--output", "old.tiff", "--overwrite", "--quiet" });
	EXPECT_EQ(r.exit, 0) << r.err;
	ExpectSheets(dir + "/old.tiff", 1, 3);
}

TEST_F(ScanFaults, EachFaultSaysWhatWasSavedAndWhatToDo)
{
	SheetSpec jam;
	jam.jamAtLine = 100;
	SheetSpec doubleFeed;
	doubleFeed.doubleFeedAtLine = 50;
	SheetSpec misfeed;
	misfeed.misfeed = true;
	const struct {
		const char *name;
		std::vector<SheetSpec> sheets;
		std::vector<std::string> args;
		int exit;
		const char *says;
	} rows[] = {
		// The faulty sheet is the last one loaded: the feeder keeps what a
		// failed job leaves, and a misfed sheet stays in it.
		{ "jam", { {}, jam }, {}, 4, "Open the feeder and take out the jammed paper, then feed sheet 2" },
		{ "double feed",
		  { {}, doubleFeed },
		  { "--double-feed", "stop" },
		  5,
		  "separate them, then feed sheet 2" },
		{ "misfeed", { {}, misfeed }, {}, 4, "Straighten the stack and put it back, then feed sheet 2" },
	};
	for (const auto &row : rows) {
		Load(row.sheets);
		const uint32_t before = SheetsScanned();
		std::vector<std::string> args { "--output", std::string(row.name) + ".tiff" };
		args.insert(args.end(), row.args.begin(), row.args.end());
		const ScanRun r = ScanWith(args);
		EXPECT_EQ(r.exit, row.exit) << row.name << ": " << r.err;
		EXPECT_NE(r.err.find(row.says), std::string::npos) << row.name << ": " << r.err;
		EXPECT_NE(r.err.find("1 page of 1 sheet saved in"), std::string::npos) << row.name << ": " << r.err;
		EXPECT_EQ(r.err.find("(code"), std::string::npos) << "a code without its meaning: " << r.err;
		ExpectSheets(dir + "/" + row.name + ".tiff", before + 1, 1);
	}
	// The scanner is usable afterwards.
	Load({ SheetSpec {} });
	EXPECT_EQ(ScanWith({ "--output", "after.tiff" }).exit, 0);
}

TEST_F(ScanFaults, AStateThatStopsTheFirstSheetHasItsExitCode)
{
	Load({});
	ScanRun r = ScanWith({});
	EXPECT_EQ(r.exit, 3) << r.err;
	EXPECT_NE(r.err.find("load paper into the feeder and run again"), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find("Click"), std::string::npos) << r.err;

	server->WithFirmware([&](emu::Firmware &) {
		engine->SetCoverOpen(true);
		return 0;
	});
	Load({ SheetSpec {} });
	r = ScanWith({});
	EXPECT_EQ(r.exit, 6) << r.err;
	EXPECT_NE(r.err.find("Close the cover and run again"), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find("feed sheet"), std::string::npos) << "no sheet moved: " << r.err;
}

// The kept page holds every line the scanner sent before it stopped the
// sheet, each in its place.
TEST_F(ScanFaults, ADoubleFeedToContinueKeepsThePagesAndSaysWhichSheet)
{
	SheetSpec jam;
	jam.jamAtLine = 100;
	const struct {
		int32_t line;
		std::vector<std::string> args;
		// A job that ends on a later fault still says which kept sheet
		// was double-fed.
		std::optional<SheetSpec> third;
		int exit;
		uint32_t pages;
	} rows[] = {
		{ 50, {}, SheetSpec {}, 0, 3 },
		{ 115, { "--mode", "color", "--resolution", "150" }, SheetSpec {}, 0, 3 },
		{ 70, {}, jam, 4, 2 },
		// The double-fed sheet is the last one: the job ends there.
		{ 90, {}, std::nullopt, 0, 2 },
		// The scanner lets a double-fed sheet out at once: in duplex its
		// back never comes, and the tool says so.
		{ 95, { "--source", "duplex", "--mode", "lineart" }, std::nullopt, 0, 3 },
	};
	for (const auto &row : rows) {
		SheetSpec doubleFeed;
		doubleFeed.doubleFeedAtLine = row.line;
		std::vector<SheetSpec> sheets { {}, doubleFeed };
		if (row.third)
			sheets.push_back(*row.third);
		Load(sheets);
		const uint32_t before = SheetsScanned();
		const std::string name = "df" + std::to_string(row.line) + ".tiff";
		std::vector<std::string> args { "--double-feed", "continue", "--output", name };
		args.insert(args.end(), row.args.begin(), row.args.end());
		const ScanRun r = ScanWith(args);
		SCOPED_TRACE(r.err);
		EXPECT_EQ(r.exit, row.exit);
		EXPECT_NE(r.err.find("sheet 2 went through together with another sheet"), std::string::npos);
		const bool duplex = std::find(row.args.begin(), row.args.end(), "duplex") != row.args.end();
		if (duplex) {
			EXPECT_NE(r.err.find("before its back side came: the front page was kept"), std::string::npos);
		}
		ExpectSheets(dir + "/" + name, before + 1, row.pages, duplex);
		Load({});
	}
}

TEST_F(ScanFaults, AnUnplugMidScanIsAnIoFailure)
{
	server->WithFirmware([&](emu::Firmware &fw) {
		emu::FaultRule rule;
		rule.point = emu::FaultPoint::BulkIn;
		rule.action = emu::FaultAction::Unplug;
		rule.opcode = 0xA8; // image data
		rule.dataType = 0;
		rule.nth = 3;
		fw.AddFault(rule);
		return 0;
	});
	Load({ SheetSpec {}, SheetSpec {} });
	const ScanRun r = ScanWith({});
	EXPECT_EQ(r.exit, 8) << r.err;
	EXPECT_NE(r.err.find("Check the cable and the power, then feed sheet 1"), std::string::npos) << r.err;
}

TEST_F(ScanFaults, AScannerThatStopsAnsweringShowsTheWaitAndCtrlCEndsIt)
{
	Load({ SheetSpec {}, SheetSpec {} });
	// The first block of image data never comes (the driver would wait a
	// minute for it).
	ASSERT_EQ(server->Control("fault bulkin hang opcode=168 type=0").rfind("OK", 0), 0u);
	// The read's first note, not the open's (which a slow machine shows
	// too, and which names another program).
	const ScanRun r = ScanWith({}, "waiting for the scanner (3 s so far");
	EXPECT_EQ(r.exit, 9) << r.err;
	EXPECT_NE(r.err.find("Ctrl-C stops"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("the scanner did not answer"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("Feed sheet 1 and the sheets after it again"), std::string::npos) << r.err;
	for (const auto &f : FilesIn(dir))
		EXPECT_EQ(f.find(".m71k-part-"), std::string::npos) << f << " left behind";
}

TEST_F(ScanFaults, DirectModeWithoutAServiceAnnouncesTheScannerItself)
{
	Start(false);
	Load({ SheetSpec {}, SheetSpec {} });
	const auto event = usb::PresenceEventName(ToUtf16Lossy(server->DevicePath()));
	ASSERT_TRUE(event);
	xproc::Event probe;
	ASSERT_NE(xproc::Event::Open(ToUtf8Lossy(*event), probe), 0u) << "nobody announces the scanner";
	const ScanRun r = ScanWith({ "--quiet" });
	ASSERT_EQ(r.exit, 0) << r.err;
	ExpectSheets(dir + "/scan.tiff", 1, 2);
	EXPECT_NE(xproc::Event::Open(ToUtf8Lossy(*event), probe), 0u) << "the event is closed at exit";
	// By its serial and its short name too.
	Load({ SheetSpec {} });
	EXPECT_EQ(Scan(dir, { "--device", "emu0002", "--output", "b.tiff", "--quiet" }).exit, 0);
	Load({ SheetSpec {} });
	const ScanRun list = Scan(dir, { "--list-devices" });
	EXPECT_NE(list.out.find("m71k-1   EMU0002"), std::string::npos) << list.out;
	EXPECT_EQ(Scan(dir, { "--device", "m71k-1", "--output", "c.tiff", "--quiet" }).exit, 0);
	EXPECT_EQ(Scan(dir, { "--device", "m71k-9", "--output", "z.tiff" }).exit, 2);
}

TEST_F(ScanFaults, AKilledRunLeavesOnlyWholePagesAndTheNextRunTidiesUp)
{
	Load(std::vector<SheetSpec>(30));
	const ScanRun killed = ScanWith({ "--format", "png", "--output", "k.png" }, "sheet 2 front saved", SIGKILL);
	ASSERT_EQ(killed.exit, -SIGKILL) << killed.err;
	// Every file under a final name is a whole page.
	size_t pages = 0;
	for (const auto &f : FilesIn(dir)) {
		if (f[0] == '.')
			continue;
		Page p;
		ASSERT_TRUE(ReadPng(dir + "/" + f, p)) << f;
		EXPECT_EQ(FirstBadLine(p, static_cast<uint32_t>(std::stoul(f.substr(2, 3))), 0), -1) << f;
		pages++;
	}
	EXPECT_GE(pages, 2u);
	// A multi-page file never shows half-written.
	Load(std::vector<SheetSpec>(30));
	const ScanRun tiff = ScanWith({ "--output", "t.tiff" }, "sheet 2 front saved", SIGKILL);
	ASSERT_EQ(tiff.exit, -SIGKILL);
	struct stat st;
	EXPECT_NE(::stat((dir + "/t.tiff").c_str(), &st), 0);
	Load({ SheetSpec {} });
	ASSERT_EQ(ScanWith({ "--output", "next.tiff", "--quiet" }).exit, 0);
	for (const auto &f : FilesIn(dir))
		EXPECT_EQ(f.find(".m71k-part-"), std::string::npos) << f << " left behind";
}

TEST_F(ScanFaults, ABusyScannerIsReportedAsBusyWhileTheToolSaysItWaits)
{
	// m71k-lldctl holds the scanner (locked) while it polls the buttons.
	int out[2];
	ASSERT_EQ(::pipe(out), 0);
	const std::string device = server->DevicePath();
	const pid_t holder = ::fork();
	if (holder == 0) {
		::dup2(out[1], 1);
		::execl(M71K_LLDCTL_PROGRAM, M71K_LLDCTL_PROGRAM, "buttons", "--count", "0", "--interval", "50",
			"--device", device.c_str(), static_cast<char *>(nullptr));
		::_exit(127);
	}
	::close(out[1]);
	char c;
	ASSERT_EQ(::read(out[0], &c, 1), 1) << "m71k-lldctl did not start polling";
	Load({ SheetSpec {} });
	const ScanRun r = ScanWith({ "--wait", "1" });
	::kill(holder, SIGTERM);
	::close(out[0]);
	int status;
	::waitpid(holder, &status, 0);
	EXPECT_EQ(r.exit, 7) << r.err;
	EXPECT_NE(r.err.find("the scanner is in use by another program"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("waiting"), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find("32770"), std::string::npos) << r.err;
	EXPECT_EQ(Feeder(), 1u);
}

} // namespace
} // namespace m71k::e2e
