// The driver's own windows against the emulator's checks: m71k-scan builds
// them from the driver's settings for each mode, resolution and side, and
// the emulator must take every one (a driver that computes a geometry the
// scanner refuses fails here) and deliver every line of every page as it
// drew it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "emulator/firmware/commands/scanner_engine.h"
#include "emulator/server/emulator_server.h"
#include "tests/support/testenv.h"

namespace m71k::emu::test {
namespace {

constexpr uint32_t kSheetLines = 24;

struct DriverRow {
	const char *mode;
	const char *resolution;
	const char *source;
	const char *format;
};

void PrintTo(const DriverRow &r, std::ostream *os)
{
	*os << r.mode << " " << r.resolution << " " << r.source << " " << r.format;
}

// A page as m71k-scan wrote it, with its lines turned back into the bytes
// the scanner delivered (planar colour, white as 1 for one bit).
struct Page {
	uint32_t width = 0, height = 0;
	std::vector<std::vector<uint8_t>> lines;
};

std::optional<Page> ReadPnm(const std::string &file)
{
	std::ifstream in(file, std::ios::binary);
	std::string magic;
	Page page;
	in >> magic >> page.width >> page.height;
	if (magic != "P4" && magic != "P5" && magic != "P6")
		return std::nullopt;
	if (magic != "P4") {
		unsigned maxval = 0;
		in >> maxval;
	}
	in.get(); // the one blank before the data
	const size_t rowBytes = magic == "P4" ? (page.width + 7) / 8 : magic == "P5" ? page.width : page.width * 3;
	for (uint32_t y = 0; y < page.height; y++) {
		std::vector<uint8_t> row(rowBytes);
		if (!in.read(reinterpret_cast<char *>(row.data()), std::streamsize(rowBytes)))
			return std::nullopt;
		if (magic == "P4") {
			for (auto &b : row)
				b = uint8_t(~b); // PBM's 1 is black
		} else if (magic == "P6") {
			std::vector<uint8_t> planar(rowBytes);
			for (uint32_t x = 0; x < page.width; x++)
				for (uint32_t c = 0; c < 3; c++)
					planar[c * page.width + x] = row[x * 3 + c];
			row.swap(planar);
		}
		page.lines.push_back(std::move(row));
	}
	return page;
}

class DriverWindows : public ::testing::TestWithParam<DriverRow>
{
protected:
	void SetUp() override
	{
		dir = m71k::test::MakeTempDir("scan");
		emuDir = m71k::test::MakeTempDir("emu");
		::setenv("M71K_EMU_DIR", emuDir.c_str(), 1);
		EmulatorOptions o;
		o.dir = emuDir;
		o.serial = "DRV0001";
		o.present = true;
		o.engineFactory = [this](std::string *) {
			auto e = std::make_unique<ScannerEngine>("DRV0001");
			engine = e.get();
			return std::unique_ptr<CommandHandler>(std::move(e));
		};
		server = std::make_unique<EmulatorServer>(o);
		std::string error;
		ASSERT_TRUE(server->Start(&error)) << error;
	}
	void TearDown() override
	{
		server.reset();
		::unsetenv("M71K_EMU_DIR");
	}

	// Runs m71k-scan in dir; answers its exit status.
	int Scan(std::vector<std::string> args)
	{
		const pid_t pid = m71k::test::ForkChild([&] {
			if (::chdir(dir.c_str()) != 0)
				return 127;
			std::vector<char *> argv;
			std::string program = M71K_SCAN_PROGRAM;
			argv.push_back(program.data());
			for (auto &a : args)
				argv.push_back(a.data());
			argv.push_back(nullptr);
			::execv(program.c_str(), argv.data());
			return 127;
		});
		return m71k::test::WaitChild(pid);
	}

	std::string dir, emuDir;
	ScannerEngine *engine = nullptr; // owned by the server, lives while it does
	std::unique_ptr<EmulatorServer> server;
};

TEST_P(DriverWindows, AreTakenAndDeliverEveryLine)
{
	const DriverRow &row = GetParam();
	server->WithFirmware([&](Firmware &) {
		SheetSpec sheet;
		sheet.lines = kSheetLines;
		engine->LoadSheets(std::vector<SheetSpec>(1, sheet));
		return 0;
	});
	const std::string format = row.format;
	EXPECT_EQ(Scan({ "--device", server->DevicePath(), "--mode", row.mode, "--resolution", row.resolution,
			 "--source", row.source, "--format", format, "--output", "p", "--quiet" }),
		  0);
	server->WithFirmware([&](Firmware &) {
		EXPECT_EQ(engine->WindowRefusalReason(), "") << "the driver's window was refused";
		return 0;
	});

	const std::string source = row.source;
	std::vector<uint8_t> sides;
	if (source != "back")
		sides.push_back(0);
	if (source != "front")
		sides.push_back(1);
	const std::string mode = row.mode;
	const std::string ext = format == "jpeg" ? "jpg" : mode == "color" ? "ppm" : mode == "gray" ? "pgm" : "pbm";
	for (uint8_t side : sides) {
		const std::string file = dir + "/p-001-" + (side ? "back." : "front.") + ext;
		if (format == "jpeg") {
			std::ifstream in(file, std::ios::binary);
			const std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
			ASSERT_GT(jpeg.size(), 100u) << file;
			EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8") << file;
			continue;
		}
		const auto page = ReadPnm(file);
		ASSERT_TRUE(page) << file;
		ASSERT_GE(page->height, kSheetLines) << file;
		for (uint32_t y = 0; y < kSheetLines; y++) {
			const auto &line = page->lines[y];
			ASSERT_TRUE(ScannerEngine::VerifyLine(line.data(), line.size(), 1, side, y))
				<< file << " line " << y;
		}
		// The rest is the driver's fill up to the page's length: flat.
		for (uint32_t y = kSheetLines; y < page->height; y++) {
			const auto &line = page->lines[y];
			ASSERT_EQ(std::count(line.begin(), line.end(), line[0]), ptrdiff_t(line.size())) << file << y;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(
	Emulator, DriverWindows,
	::testing::Values(DriverRow { "color", "200", "duplex", "pnm" }, DriverRow { "color", "600", "front", "pnm" },
			  DriverRow { "color", "150", "back", "pnm" }, DriverRow { "gray", "100", "duplex", "pnm" },
			  DriverRow { "gray", "500", "front", "pnm" }, DriverRow { "gray", "300", "duplex", "jpeg" },
			  DriverRow { "lineart", "300", "duplex", "pnm" },
			  DriverRow { "lineart", "400", "back", "pnm" },
			  DriverRow { "color", "400", "duplex", "jpeg" }),
	[](const auto &info) {
		return std::string(info.param.mode) + info.param.resolution + info.param.source + info.param.format;
	});

} // namespace
} // namespace m71k::emu::test
