// m71k-scan through libM71kLld.so against scanner faults met mid-stack, on a
// three-sheet duplex stack: the program either fails with a clear message
// or writes every page whole, each line in its place (the emulator stamps
// every line with its sheet, side and number), and never ends as success
// with a damaged or missing page. Pages written before a failure are whole
// too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "emulator/firmware/commands/scanner_engine.h"
#include "emulator/server/emulator_server.h"
#include "tests/e2e/scan_e2e_support.h"
#include "tests/support/testenv.h"

namespace {

using m71k::e2e::FirstBadLine;
using m71k::e2e::Page;
using m71k::e2e::ReadPnm;
using m71k::e2e::Scan;
using m71k::e2e::ScanRun;
using m71k::emu::ScannerEngine;
using m71k::emu::SheetSpec;

struct FaultRow {
	const char *name;
	const char *rule;	   // a control line of the emulator
	const char *happened;	   // what the command log shows when the fault fired ("" for bus faults)
	std::vector<int> failures; // the exit codes a failure may have
	int pagesBeforeFailure;	   // pages the scanner delivered whole before it
};

void PrintTo(const FaultRow &row, std::ostream *os)
{
	*os << row.name;
}

class ScanFaultsMidStack : public ::testing::TestWithParam<FaultRow>
{
protected:
	void SetUp() override
	{
		dir = m71k::test::MakeTempDir("scan");
		const std::string emuDir = m71k::test::MakeTempDir("emu");
		::setenv("M71K_EMU_DIR", emuDir.c_str(), 1);
		m71k::emu::EmulatorOptions o;
		o.dir = emuDir;
		o.present = true;
		o.serial = "EMU0003";
		o.engineFactory = [this](std::string *) {
			auto e = std::make_unique<ScannerEngine>("EMU0003");
			engine = e.get();
			return std::unique_ptr<m71k::emu::CommandHandler>(std::move(e));
		};
		server = std::make_unique<m71k::emu::EmulatorServer>(o);
		std::string error;
		ASSERT_TRUE(server->Start(&error)) << error;
	}
	void TearDown() override
	{
		server.reset();
		::unsetenv("M71K_EMU_DIR");
	}

	std::string dir;
	ScannerEngine *engine = nullptr; // owned by the server
	std::unique_ptr<m71k::emu::EmulatorServer> server;
};

TEST_P(ScanFaultsMidStack, FailClearlyOrWriteEveryPageWhole)
{
	const FaultRow &row = GetParam();
	server->WithFirmware([&](m71k::emu::Firmware &) {
		engine->LoadSheets(std::vector<SheetSpec>(3));
		return 0;
	});
	ASSERT_EQ(server->Control(row.rule).rfind("OK", 0), 0u) << row.rule;
	const ScanRun r = Scan(dir, { "--device", server->DevicePath(), "--source", "duplex", "--mode", "gray",
				      "--format", "pnm", "--output", "p", "--quiet" });

	if (*row.happened) {
		EXPECT_NE(server->Control("log").find(row.happened), std::string::npos) << "the fault did not fire";
	} else {
		EXPECT_GE(server->WithFirmware([](m71k::emu::Firmware &fw) { return fw.Stats().faultsFired; }), 1u)
			<< "the fault did not fire";
	}

	if (r.exit != 0) {
		EXPECT_NE(std::find(row.failures.begin(), row.failures.end(), r.exit), row.failures.end())
			<< "exit " << r.exit << ": " << r.err;
		EXPECT_FALSE(r.err.empty()) << "a failure without a message";
	}
	// Every page written is whole, each line in its place (the sheets are
	// all of one length); a successful scan wrote all six.
	int pages = 0;
	uint32_t height = 0;
	for (uint32_t sheet = 1; sheet <= 3; sheet++) {
		for (uint8_t side = 0; side < 2; side++) {
			char name[64];
			std::snprintf(name, sizeof(name), "/p-%03u-%s.pgm", sheet, side ? "back" : "front");
			if (::access((dir + name).c_str(), F_OK) != 0)
				continue;
			pages++;
			Page page;
			ASSERT_TRUE(ReadPnm(dir + name, page)) << name;
			if (!height)
				height = page.height;
			EXPECT_EQ(page.height, height) << name << ": a short page";
			EXPECT_EQ(FirstBadLine(page, sheet, side), -1) << name << " of " << page.height << " lines";
		}
	}
	EXPECT_EQ(pages, r.exit == 0 ? 6 : row.pagesBeforeFailure) << r.err;
}

// The rules a tester gives the emulator program with m71k-emuctl.
INSTANTIATE_TEST_SUITE_P(
	Faults, ScanFaultsMidStack,
	::testing::Values(
		// A unit attention (the scanner reports a reset) on an image read:
		// the page in progress is lost and the job fails with the reset's error.
		FaultRow { "UnitAttention",
			   "cmdfault check key=6 asc=0x28 ascq=0 opcode=0xA8 type=0 nth=3",
			   "sense=06/28/00",
			   { 10 },
			   0 },
		// The scanner answers BUSY to an image read: no data, not success.
		FaultRow { "Busy", "cmdfault status status=8 opcode=0xA8 type=0 nth=32 count=1", "status=8", { 7 }, 0 },
		// An image read loses bytes on the bus but ends with good status.
		FaultRow { "LostBytes", "fault bulkin short arg=100 opcode=0xA8 type=0 nth=65 count=1", "", { 8 }, 0 },
		// The cover is opened when the next sheet is started.
		FaultRow { "CoverOpenedBeforeTheNextSheet",
			   "cmdfault check key=2 asc=0x80 ascq=0x02 opcode=0xE6 nth=3 count=1",
			   "sense=02/80/02",
			   { 6 },
			   2 }),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
