// m71k-scan through the HAL service (m71k-halsvc over the real driver and
// an emulator in this process) against m71k-scan with the driver loaded:
// the same pages, line for line, the same exit codes and messages for the
// faults a user meets, Ctrl-C through the service with the next job
// working, and a service killed mid-job that ends the scan with a clear
// message instead of a hang.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/platform/registry.h"
#include "common/platform/utf.h"
#include "emulator/firmware/commands/scanner_engine.h"
#include "emulator/server/emulator_server.h"
#include "halrpc/channel.h"
#include "halrpc/client_calls.h"
#include "halrpc/instances.h"
#include "tests/e2e/scan_e2e_support.h"
#include "tests/support/testenv.h"

namespace m71k::e2e {
namespace {

using emu::SheetSpec;

// The serial the emulated scanner reports; both the emulator options and the ScannerEngine built
// by the engine factory are given this same value.
constexpr char kSerial[] = "EMU0003";

// Which way m71k-scan reaches the scanner: straight to the driver, or through the HAL service for
// instance 0.
enum class Route { Direct, Hal };

// Maps a route to the command-line switch that forces it; a run with neither switch leaves the
// choice to the tool's automatic routing.
const char *Flag(Route r)
{
	return r == Route::Hal ? "--hal" : "--direct";
}

// stderr without the notes that say the tool waits (they depend on the
// machine's speed) and without the progress lines (they carry rates).
std::string Messages(const std::string &err)
{
	// Walks err one line at a time and keeps each line's newline, so the lines that pass are
	// joined back exactly as they were printed.
	std::string kept;
	size_t start = 0;
	while (start < err.size()) {
		size_t end = err.find('\n', start);
		// A last line without a newline runs to the end of the string and is still kept or dropped
		// like the others: for "a\nb", the two pieces are "a\n" and "b".
		end = end == std::string::npos ? err.size() : end + 1;
		const std::string line = err.substr(start, end - start);
		// Both texts are matched anywhere in the line, so any line that contains either one is
		// dropped whole.
		if (line.find("s so far; Ctrl-C stops)") == std::string::npos &&
		    line.find(" saved (") == std::string::npos)
			kept += line;
		start = end;
	}
	return kept;
}

// Each test gets its own emulator directory, an emulator with a fresh engine, and a registry entry
// that names instance 0 as the scanner's service. The service is a forked child whose pid and
// stderr pipe are kept here, so that StopService and TearDown can end it.
class ScanThroughService : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Set before the emulator starts; the scan and the service are forked later and inherit
		// this environment.
		emuDir = test::MakeTempDir("emu");
		::setenv("M71K_EMU_DIR", emuDir.c_str(), 1);
		StartEmulator();
		// The device key that names instance 0 as the scanner's service.
		RegistryKey key;
		// Written once per test. Run restarts the emulator many times, but the device path it
		// reports stays the same, so this key stays valid.
		ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, std::u16string(halrpc::kDeviceClassKey) + u"\\0000",
					      key),
			  ERROR_SUCCESS);
		// The device path is stored as UTF-16 with a lossy conversion. HAL_CLSID is the same class
		// id that the busy test sends in its Hello to the service.
		ASSERT_EQ(key.SetString(u"SymbolicName", ToUtf16Lossy(server->DevicePath())), ERROR_SUCCESS);
		ASSERT_EQ(key.SetString(u"HAL_CLSID", halrpc::kInstanceClassIds[0]), ERROR_SUCCESS);
	}
	void TearDown() override
	{
		// The service is stopped and reaped before the emulator is destroyed.
		StopService();
		server.reset();
		::unsetenv("M71K_EMU_DIR");
	}

	// A fresh scanner (its sheet count starts again at 1), same device path.
	void StartEmulator()
	{
		// The old server is destroyed before the new one is built on the same directory. The
		// factory below then points engine at the new engine.
		server.reset();
		emu::EmulatorOptions o;
		o.dir = emuDir;
		o.present = true;
		o.serial = kSerial;
		// The server owns the engine, and the fixture keeps only a raw pointer to it. That pointer
		// is valid only until the next reset of server.
		o.engineFactory = [this](std::string *) {
			auto e = std::make_unique<emu::ScannerEngine>(kSerial);
			engine = e.get();
			return std::unique_ptr<emu::CommandHandler>(std::move(e));
		};
		server = std::make_unique<emu::EmulatorServer>(o);
		std::string error;
		// An ASSERT in a void helper returns only from the helper, so a test that calls it goes on
		// after a failed start; gtest still marks that test as failed.
		ASSERT_TRUE(server->Start(&error)) << error;
	}
	void Load(std::vector<SheetSpec> sheets)
	{
		// Every call on the engine in this file goes through WithFirmware. Whatever the lambda
		// returns is what WithFirmware returns, and the busy test uses that to read the feeder
		// count.
		server->WithFirmware([&](emu::Firmware &) {
			engine->LoadSheets(sheets);
			return 0;
		});
	}
	// Starts m71k-halsvc for instance 0 and waits for its "serving" line.
	void StartService()
	{
		// O_CLOEXEC closes both pipe ends in the child at exec. dup2 does not copy that flag, so
		// only the copy on fd 2 survives into the service.
		int err[2];
		ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
		const std::string device = server->DevicePath();
		service = ::fork();
		ASSERT_GE(service, 0);
		if (service == 0) {
			::dup2(err[1], 2);
			// The instance id "0000_0" belongs with the registry key "0000" written in SetUp. The
			// program and library paths come from build-time macros.
			const char *argv[] = { M71K_HALSVC_PROGRAM, "run",   "--instance",     "0000_0", "--device",
					       device.c_str(),	    "--lld", M71K_LLD_LIBRARY, nullptr };
			::execv(argv[0], const_cast<char **>(argv));
			::_exit(127);
		}
		::close(err[1]);
		// The read end stays open after startup. StopService closes it.
		serviceErr = err[0];
		std::string text;
		char buf[512];
		// Output is collected until "serving" appears anywhere in it, even when the word is split
		// across two reads. If the child could not exec, it exits with 127; the read then returns
		// 0 and the assertion reports what was read so far.
		while (text.find("serving") == std::string::npos) {
			const ssize_t n = ::read(serviceErr, buf, sizeof buf);
			ASSERT_GT(n, 0) << "the service ended: " << text;
			text.append(buf, static_cast<size_t>(n));
		}
	}
	void StopService()
	{
		// -1 means no service is running. The killed-mid-job test reaps the service itself and
		// then sets service to -1, so the service is not killed or waited for a second time.
		if (service > 0) {
			::kill(service, SIGTERM);
			test::WaitChild(service);
			service = -1;
		}
		if (serviceErr >= 0)
			::close(serviceErr);
		serviceErr = -1;
	}
	// A fresh scanner with sheets, the service for --hal, and one run.
	ScanRun Run(Route route, const std::vector<SheetSpec> &sheets, std::vector<std::string> extra,
		    const std::string &out)
	{
		// Every run gets a new emulator, so both routes see sheet numbering that starts at 1 and
		// the same fresh feeder. Their pages can then be compared one by one.
		StopService();
		StartEmulator();
		Load(sheets);
		if (route == Route::Hal)
			StartService();
		// The route switch and the device come first, then --quiet, then the row's own arguments.
		std::vector<std::string> args { Flag(route), "--device", server->DevicePath(), "--quiet" };
		args.insert(args.end(), extra.begin(), extra.end());
		return Scan(out, args);
	}

	std::string emuDir;
	emu::ScannerEngine *engine = nullptr; // owned by the server
	std::unique_ptr<emu::EmulatorServer> server;
	pid_t service = -1;
	int serviceErr = -1;
};

// A TIFF may hold several pages, and they are added in file order. Each JPEG gives one page, and a
// JPEG that cannot be read is skipped without a word, so the callers' page-count checks are what
// catch a missing or broken file.
std::vector<Page> PagesOf(const std::string &dir, const std::vector<std::string> &files)
{
	std::vector<Page> pages;
	for (const auto &f : files) {
		if (f.ends_with(".tiff")) {
			auto got = ReadTiff(dir + "/" + f);
			pages.insert(pages.end(), got.begin(), got.end());
		} else {
			Page p;
			if (ReadJpeg(dir + "/" + f, p))
				pages.push_back(p);
		}
	}
	return pages;
}

TEST_F(ScanThroughService, PagesThroughTheServiceAreThoseOfTheDriverItself)
{
	const struct {
		const char *name;
		std::vector<std::string> args;
		std::vector<std::string> files;
		uint32_t sides;
		bool jpeg;
	} rows[] = {
		{ "simplex gray", { "--mode", "gray", "--output", "s.tiff" }, { "s.tiff" }, 1, false },
		{ "duplex color",
		  { "--source", "duplex", "--mode", "color", "--resolution", "150", "--output", "d.tiff" },
		  { "d.tiff" },
		  2,
		  false },
		{ "duplex jpeg",
		  { "--source", "duplex", "--mode", "gray", "--format", "jpeg" },
		  { "scan-001-front.jpg", "scan-001-back.jpg", "scan-002-front.jpg", "scan-002-back.jpg" },
		  2,
		  true },
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		const std::string direct = test::MakeTempDir("direct"), hal = test::MakeTempDir("hal");
		// Two default sheets, so each row expects 2 × sides pages.
		const ScanRun d = Run(Route::Direct, { {}, {} }, row.args, direct);
		ASSERT_EQ(d.exit, 0) << d.err;
		const ScanRun h = Run(Route::Hal, { {}, {} }, row.args, hal);
		ASSERT_EQ(h.exit, 0) << h.err;
		EXPECT_EQ(Messages(h.err), Messages(d.err));
		const auto pages = PagesOf(hal, row.files);
		const auto reference = PagesOf(direct, row.files);
		ASSERT_EQ(pages.size(), 2u * row.sides);
		ASSERT_EQ(reference.size(), pages.size());
		for (size_t i = 0; i < pages.size(); ++i) {
			// Page i belongs to sheet i / sides + 1 and to side i % sides. With duplex (sides =
			// 2), page i = 2 is the front of sheet 2, and i = 3 is its back.
			EXPECT_EQ(FirstBadLine(pages[i], static_cast<uint32_t>(i / row.sides + 1),
					       static_cast<uint8_t>(i % row.sides), row.jpeg),
				  -1)
				<< "page " << i + 1;
			// Beyond each page being whole on its own, the service's pixels must equal the
			// driver's row for row. For JPEG, the files are also compared byte for byte below.
			EXPECT_TRUE(pages[i].rows == reference[i].rows) << "page " << i + 1;
		}
		if (row.jpeg) {
			for (const auto &f : row.files)
				EXPECT_TRUE(test::ReadFile(hal + "/" + f) == test::ReadFile(direct + "/" + f)) << f;
		}
	}
}

TEST_F(ScanThroughService, FaultsEndWithTheSameExitCodeAndMessagesOnBothPaths)
{
	SheetSpec jam;
	jam.jamAtLine = 100;
	SheetSpec doubleFeed;
	doubleFeed.doubleFeedAtLine = 50;
	const struct {
		const char *name;
		std::vector<SheetSpec> sheets;
		std::vector<std::string> args;
		bool coverOpen;
		int exit;
	} rows[] = {
		{ "jam", { {}, jam }, {}, false, 4 },
		{ "double feed", { {}, doubleFeed }, { "--double-feed", "stop" }, false, 5 },
		// Kept: the tool names the sheet from the block's metadata.
		{ "double feed kept", { {}, doubleFeed, {} }, { "--double-feed", "continue" }, false, 0 },
		{ "empty feeder", {}, {}, false, 3 },
		{ "cover open", { {} }, {}, true, 6 },
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		// Indexed by the bool route == Route::Hal: runs[0] is the direct run and runs[1] is the
		// run through the service.
		ScanRun runs[2];
		for (Route route : { Route::Direct, Route::Hal }) {
			const std::string out = test::MakeTempDir("fault");
			std::vector<std::string> args { "--mode", "gray" };
			args.insert(args.end(), row.args.begin(), row.args.end());
			StopService();
			StartEmulator();
			Load(row.sheets);
			// The cover state is set again on each pass, because StartEmulator has just built a
			// new engine.
			server->WithFirmware([&](emu::Firmware &) {
				engine->SetCoverOpen(row.coverOpen);
				return 0;
			});
			if (route == Route::Hal)
				StartService();
			std::vector<std::string> all { Flag(route), "--device", server->DevicePath(), "--quiet" };
			all.insert(all.end(), args.begin(), args.end());
			runs[route == Route::Hal] = Scan(out, all);
			EXPECT_EQ(runs[route == Route::Hal].exit, row.exit)
				<< Flag(route) << runs[route == Route::Hal].err;
			// Exit 4 (jam) and exit 5 (double feed, stop) come from rows where the fault is on the
			// second sheet. Only sheet 1's front can have been saved, so scan.tiff must hold
			// exactly that one whole page.
			if (row.exit == 4 || row.exit == 5) {
				const auto pages = ReadTiff(out + "/scan.tiff");
				ASSERT_EQ(pages.size(), 1u) << Flag(route);
				EXPECT_EQ(FirstBadLine(pages[0], 1, 0), -1) << Flag(route);
			}
		}
		EXPECT_EQ(Messages(runs[1].err), Messages(runs[0].err));
		// Only the "double feed kept" row exits 0. Here the service path must still name sheet 2
		// as the sheet that was double-fed.
		if (row.exit == 0) {
			EXPECT_NE(runs[1].err.find("sheet 2 went through together with another sheet"),
				  std::string::npos)
				<< runs[1].err;
		}
	}
}

TEST_F(ScanThroughService, TheOptionsListIsTheSameThroughTheService)
{
	const std::string out = test::MakeTempDir("options");
	// Uses the emulator from SetUp, with no sheets loaded.
	const ScanRun direct = Scan(out, { "--direct", "--device", server->DevicePath(), "--list-options" });
	ASSERT_EQ(direct.exit, 0) << direct.err;
	StartService();
	const ScanRun hal = Scan(out, { "--hal", "--device", server->DevicePath(), "--list-options" });
	ASSERT_EQ(hal.exit, 0) << hal.err;
	// This guards the equality below: two empty outputs would also compare equal.
	EXPECT_NE(hal.out.find("--resolution"), std::string::npos) << hal.out;
	EXPECT_EQ(hal.out, direct.out);
}

TEST_F(ScanThroughService, AScannerHeldByAnotherClientIsBusyAsWithTheDriver)
{
	// Another client of the service holds the scanner.
	StartService();
	// The holder connects to instance 0's socket with the same class id that SetUp registered. It
	// stays open until the test ends, so it holds the scanner for the whole scan.
	halrpc::HelloRequest hello;
	hello.clsid = std::u16string(halrpc::kInstanceClassIds[0]);
	std::unique_ptr<halrpc::Channel> holder;
	ASSERT_EQ(halrpc::Channel::Connect(halrpc::SocketPath(0), hello, holder), S_OK);
	ASSERT_EQ(halrpc::CallControl(*holder, 14), S_OK);
	ASSERT_EQ(halrpc::CallControl(*holder, 35, std::nullopt, halrpc::UI4(static_cast<uint32_t>(::getpid()))), S_OK);
	uint32_t status = 0;
	// The lock is taken in the test's own pid, and that pid is also passed to the control call
	// above.
	ASSERT_EQ(holder->Lock(::getpid(), 1000, status), S_OK);
	Load({ {} });
	const std::string out = test::MakeTempDir("busy");
	const ScanRun r = Scan(out, { "--hal", "--device", server->DevicePath(), "--wait", "1" });
	// After waiting one second, the tool gives up with exit 7. The feeder still holds its one
	// sheet, which shows that nothing was fed.
	EXPECT_EQ(r.exit, 7) << r.err;
	EXPECT_NE(r.err.find("the scanner is in use by another program; waiting up to 1 s"), std::string::npos)
		<< r.err;
	EXPECT_NE(r.err.find("wait for the other program to finish and run again"), std::string::npos) << r.err;
	EXPECT_EQ(server->WithFirmware([&](emu::Firmware &) { return engine->SheetsInFeeder(); }), 1u);
}

TEST_F(ScanThroughService, CtrlCStopsTheJobThroughTheServiceAndTheNextJobRuns)
{
	StartService();
	Load(std::vector<SheetSpec>(50));
	const std::string out = test::MakeTempDir("cancel");
	// The third argument to Scan is the progress text that the expected Ctrl-C result follows.
	const ScanRun r =
		Scan(out, { "--hal", "--device", server->DevicePath(), "--mode", "gray" }, "sheet 2 front saved");
	EXPECT_EQ(r.exit, 9) << r.err;
	EXPECT_NE(r.err.find("stopped (Ctrl-C)"), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find("did not answer"), std::string::npos) << r.err;
	const auto pages = ReadTiff(out + "/scan.tiff");
	// Gray simplex gives one page per sheet, so page i must carry the stamp of sheet i + 1, side
	// 0.
	ASSERT_GE(pages.size(), 2u);
	for (size_t i = 0; i < pages.size(); ++i)
		EXPECT_EQ(FirstBadLine(pages[i], static_cast<uint32_t>(i + 1), 0), -1) << i;

	// The same service scans the next job (what the feeder kept); auto
	// routing finds it.
	const size_t left = server->WithFirmware([&](emu::Firmware &) { return engine->SheetsInFeeder(); });
	ASSERT_GT(left, 0u);
	const std::string next = test::MakeTempDir("next");
	// Neither --hal nor --direct is given, so the tool's automatic routing picks the route, with
	// the service still running.
	const ScanRun again = Scan(next, { "--device", server->DevicePath(), "--mode", "gray", "--quiet" });
	ASSERT_EQ(again.exit, 0) << again.err;
	const auto nextPages = ReadTiff(next + "/scan.tiff");
	// Each sheet left in the feeder gives one page. Their numbers do not start at 1, so the sheet
	// is read from each page's stamp. side starts at 9 so that a stamp that does not set it fails
	// the check.
	ASSERT_EQ(nextPages.size(), left);
	for (const auto &p : nextPages) {
		uint32_t sheet = 0;
		uint8_t side = 9;
		ASSERT_TRUE(PageStamp(p, sheet, side));
		EXPECT_EQ(side, 0);
		EXPECT_EQ(FirstBadLine(p, sheet, 0), -1) << sheet;
	}
}

TEST_F(ScanThroughService, WithoutAServiceAutoRoutingScansDirectlyAndHalSaysWhy)
{
	Load({ {} });
	const std::string out = test::MakeTempDir("auto");
	// No service was started, so forcing --hal ends with exit 2, and the message points to
	// --direct.
	const ScanRun hal = Scan(out, { "--hal", "--device", server->DevicePath(), "--output", "h.tiff" });
	EXPECT_EQ(hal.exit, 2) << hal.err;
	EXPECT_NE(hal.err.find("no HAL service serves the scanner"), std::string::npos) << hal.err;
	EXPECT_NE(hal.err.find("--direct"), std::string::npos) << hal.err;
	// The two switches together are refused with exit 1 before any device is named.
	const ScanRun both = Scan(out, { "--hal", "--direct" });
	EXPECT_EQ(both.exit, 1) << both.err;
	const ScanRun automatic = Scan(out, { "--device", server->DevicePath(), "--quiet" });
	ASSERT_EQ(automatic.exit, 0) << automatic.err;
	const auto pages = ReadTiff(out + "/scan.tiff");
	ASSERT_EQ(pages.size(), 1u);
	EXPECT_EQ(FirstBadLine(pages[0], 1, 0), -1);
}

// What to do once a text appears on the scan's stderr (to the service, or
// to the scan's pid).
struct Step {
	std::string after;
	// Receives the scan's pid. A step that acts on the service captures the service's pid in its
	// lambda instead.
	std::function<void(pid_t)> act;
};

// Runs m71k-scan and takes the steps in order. Gives up (and fails) after
// a minute rather than hang.
ScanRun ScanWithSteps(const std::string &dir, std::vector<std::string> args, const std::vector<Step> &steps)
{
	int err[2];
	// EXPECT rather than ASSERT, because ASSERT can be used only in functions that return void.
	EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
	args.insert(args.begin(), M71K_SCAN_PROGRAM);
	// The pointers point into args, which lives until after the fork; the child execs while they
	// are still valid.
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	const pid_t pid = ::fork();
	if (pid == 0) {
		::dup2(err[1], 2);
		// The child runs in dir, so output files with relative names land there. A failed chdir or
		// exec exits with 127.
		if (::chdir(dir.c_str()) != 0)
			::_exit(127);
		::execv(argv[0], argv.data());
		::_exit(127);
	}
	::close(err[1]);
	ScanRun r;
	size_t step = 0;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
	for (;;) {
		pollfd p { err[0], POLLIN, 0 };
		// The one-second poll timeout lets the deadline be checked even while the scan prints
		// nothing. A poll error ends the loop.
		if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 1000) < 0)
			break;
		char buf[4096];
		if (p.revents == 0)
			continue;
		// After the scan exits, POLLHUP sets revents and read returns 0, which ends the loop. The
		// pipe is not read again after that.
		const ssize_t n = ::read(err[0], buf, sizeof buf);
		if (n <= 0)
			break;
		r.err.append(buf, static_cast<size_t>(n));
		// Steps fire in order, and each fires only once. One read can fire several steps, and
		// because the whole err text is searched, a text that arrived before its step was due
		// still fires as soon as the earlier steps are done.
		while (step < steps.size() && r.err.find(steps[step].after) != std::string::npos)
			steps[step++].act(pid);
	}
	::close(err[0]);
	// A scan that is still running is killed before WaitChild, so the wait below cannot block.
	if (std::chrono::steady_clock::now() > deadline) {
		ADD_FAILURE() << "m71k-scan hangs: " << r.err;
		::kill(pid, SIGKILL);
	}
	// WaitChild reports death by a signal as the negated signal number; the killed-service test
	// relies on this with -SIGKILL.
	r.exit = test::WaitChild(pid);
	return r;
}

TEST_F(ScanThroughService, AServiceKilledMidJobEndsTheScanWithAnIoFailure)
{
	StartService();
	Load(std::vector<SheetSpec>(50));
	const std::string out = test::MakeTempDir("killed");
	const ScanRun r = ScanWithSteps(out, { "--hal", "--device", server->DevicePath(), "--mode", "gray" },
					{ { "sheet 1 front saved", [&](pid_t) { ::kill(service, SIGKILL); } } });
	// The service is reaped here and marked gone, so TearDown does not signal or wait for it
	// again.
	EXPECT_EQ(test::WaitChild(service), -SIGKILL);
	service = -1;
	EXPECT_EQ(r.exit, 8) << r.err;
	EXPECT_NE(r.err.find("lost the connection to the HAL service"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("Check that the HAL service runs"), std::string::npos) << r.err;
	const auto pages = ReadTiff(out + "/scan.tiff");
	// Sheet 1's front was saved before the kill, so at least one whole page must be there.
	ASSERT_GE(pages.size(), 1u) << "the pages before it are kept";
	for (size_t i = 0; i < pages.size(); ++i)
		EXPECT_EQ(FirstBadLine(pages[i], static_cast<uint32_t>(i + 1), 0), -1) << i;
}

// A service that answers nothing at all (stopped) must not keep Ctrl-C
// from ending the scan: the tool gives up on it as on a silent scanner.
TEST_F(ScanThroughService, CtrlCEndsAScanWhoseServiceStoppedAnswering)
{
	StartService();
	Load(std::vector<SheetSpec>(50));
	const std::string out = test::MakeTempDir("stopped");
	// Ctrl-C once a read has waited for the stopped service a while.
	const ScanRun r =
		ScanWithSteps(out, { "--hal", "--device", server->DevicePath(), "--mode", "gray" },
			      { { "sheet 1 front saved", [&](pid_t) { ::kill(service, SIGSTOP); } },
				{ "waiting for the scanner (3 s so far", [](pid_t scan) { ::kill(scan, SIGINT); } } });
	::kill(service, SIGCONT);
	EXPECT_EQ(r.exit, 9) << r.err;
	EXPECT_NE(r.err.find("the scanner did not answer"), std::string::npos) << r.err;
	const auto pages = ReadTiff(out + "/scan.tiff");
	ASSERT_GE(pages.size(), 1u) << r.err;
	EXPECT_EQ(FirstBadLine(pages[0], 1, 0), -1);
}

} // namespace
} // namespace m71k::e2e
