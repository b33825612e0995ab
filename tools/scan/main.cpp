// m71k-scan: scans a stack of paper through the driver library into image
// files. See Usage() for the options and exit codes.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/platform/utf.h"
#include "emulator/firmware/commands/scanner_engine.h"
#include "emulator/server/emulator_server.h"
#include "tools/scan/driver.h"
#include "tools/scan/page_writer.h"
#include "tools/scan/scan_settings.h"

#ifndef M71K_LLD_BUILD_PATH
#define M71K_LLD_BUILD_PATH ""
#endif

using namespace m71k;
using namespace m71k::scan;

namespace {

// Exit codes; --help lists them.
enum Exit : int {
	kExitOk = 0,
	kExitUsage = 1,
	kExitNoScanner = 2,
	kExitFeederEmpty = 3,
	kExitJam = 4,
	kExitDoubleFeed = 5,
	kExitCoverOpen = 6,
	kExitBusy = 7,
	kExitIo = 8,
	kExitCancelled = 9,
	kExitScanner = 10,
	kExitOutput = 11,
};

const char *kUsage = "Usage: m71k-scan [--device PATH | --emulator] [--source front|back|duplex]\n"
		     "                 [--mode color|gray|lineart] [--resolution DPI]\n"
		     "                 [--format tiff|png|pnm|jpeg] [--output FILE] [--sheets N] [--quiet]\n"
		     "\n"
		     "Scans every sheet in the scanner's feeder into image files.\n"
		     "\n"
		     "  --device PATH     the scanner's device path (default: the first scanner found)\n"
		     "  --emulator        scan from a private scanner emulator instead of hardware\n"
		     "  --sheets N        sheets loaded into the emulator (default 3)\n"
		     "  --source S        front, back or duplex (default front)\n"
		     "  --mode M          color, gray or lineart (default color)\n"
		     "  --resolution DPI  resolution in dots per inch (default 200)\n"
		     "  --format F        tiff: one multi-page file (default); png, pnm: one file per\n"
		     "                    page side; jpeg: the scanner's JPEG data, one file per side\n"
		     "  --output FILE     the TIFF file, or the name per-side files are derived from\n"
		     "                    (scan.png gives scan-001-front.png, scan-001-back.png, ...);\n"
		     "                    default scan.tiff or scan.<format>\n"
		     "  --quiet           no progress on standard error\n"
		     "  --help            this text\n"
		     "\n"
		     "Ctrl-C cancels the scan through the driver; the scanner stays usable.\n"
		     "\n"
		     "Exit codes:\n"
		     "   0  every sheet scanned\n"
		     "   1  bad options\n"
		     "   2  no scanner, or the driver could not be loaded or could not open it\n"
		     "   3  the feeder is empty\n"
		     "   4  paper jam or misfeed\n"
		     "   5  double feed\n"
		     "   6  a cover is open\n"
		     "   7  the scanner is busy (in use by another program)\n"
		     "   8  input/output failure (scanner unplugged, not answering)\n"
		     "   9  cancelled (Ctrl-C)\n"
		     "  10  other scanner or driver error\n"
		     "  11  the output could not be written\n";

std::atomic<bool> g_cancel { false };

void OnSignal(int)
{
	g_cancel.store(true);
}

int ExitFor(uint32_t code)
{
	switch (code) {
	case 0:
		return kExitOk;
	case 7:
	case 69:
		return kExitFeederEmpty;
	case 2:
	case 8:
	case 78:
		return kExitJam;
	case 10:
	case 70:
		return kExitDoubleFeed;
	case 4:
	case 63:
		return kExitCoverOpen;
	case 0x8008:
	case 50:
	case 54:
	case 170:
		return kExitBusy;
	case 0x8000:
	case 0x8001:
	case 30:
		return kExitIo;
	case 31:
		return kExitCancelled;
	default:
		return kExitScanner;
	}
}

struct Options {
	std::string device;
	bool emulator = false;
	ScanOptions scan;
	Format format = Format::Tiff;
	std::string output;
	unsigned sheets = 3;
	bool quiet = false;
};

bool ParseUnsigned(const std::string &s, unsigned lo, unsigned hi, unsigned &out)
{
	if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
		return false;
	const unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
	if (v < lo || v > hi)
		return false;
	out = static_cast<unsigned>(v);
	return true;
}

int ParseOptions(int argc, char **argv, Options &o)
{
	for (int i = 1; i < argc; i++) {
		const std::string a = argv[i];
		auto value = [&](std::string &out) {
			if (i + 1 >= argc) {
				std::fprintf(stderr, "m71k-scan: %s needs a value (see --help)\n", a.c_str());
				return false;
			}
			out = argv[++i];
			return true;
		};
		std::string v;
		if (a == "--help" || a == "-h") {
			std::fputs(kUsage, stdout);
			return -1;
		} else if (a == "--emulator") {
			o.emulator = true;
		} else if (a == "--quiet" || a == "-q") {
			o.quiet = true;
		} else if (a == "--device") {
			if (!value(o.device))
				return kExitUsage;
		} else if (a == "--output" || a == "-o") {
			if (!value(o.output))
				return kExitUsage;
		} else if (a == "--source") {
			if (!value(v))
				return kExitUsage;
			if (v == "front")
				o.scan.source = Source::Front;
			else if (v == "back")
				o.scan.source = Source::Back;
			else if (v == "duplex")
				o.scan.source = Source::Duplex;
			else {
				std::fprintf(stderr, "m71k-scan: --source is front, back or duplex, not '%s'\n",
					     v.c_str());
				return kExitUsage;
			}
		} else if (a == "--mode") {
			if (!value(v))
				return kExitUsage;
			if (v == "color" || v == "colour")
				o.scan.mode = ColorMode::Color;
			else if (v == "gray" || v == "grey")
				o.scan.mode = ColorMode::Gray;
			else if (v == "lineart")
				o.scan.mode = ColorMode::LineArt;
			else {
				std::fprintf(stderr, "m71k-scan: --mode is color, gray or lineart, not '%s'\n",
					     v.c_str());
				return kExitUsage;
			}
		} else if (a == "--format") {
			if (!value(v))
				return kExitUsage;
			if (v == "tiff" || v == "tif")
				o.format = Format::Tiff;
			else if (v == "png")
				o.format = Format::Png;
			else if (v == "pnm")
				o.format = Format::Pnm;
			else if (v == "jpeg" || v == "jpg")
				o.format = Format::Jpeg;
			else {
				std::fprintf(stderr, "m71k-scan: --format is tiff, png, pnm or jpeg, not '%s'\n",
					     v.c_str());
				return kExitUsage;
			}
		} else if (a == "--resolution" || a == "-r") {
			if (!value(v) || !ParseUnsigned(v, 50, 1200, o.scan.resolution)) {
				std::fprintf(stderr, "m71k-scan: --resolution takes dots per inch, 50 to 1200\n");
				return kExitUsage;
			}
		} else if (a == "--sheets") {
			if (!value(v) || !ParseUnsigned(v, 0, 100000, o.sheets)) {
				std::fprintf(stderr, "m71k-scan: --sheets takes a number of sheets, 0 to 100000\n");
				return kExitUsage;
			}
		} else {
			std::fprintf(stderr, "m71k-scan: unknown option '%s' (see --help)\n", a.c_str());
			return kExitUsage;
		}
	}
	if (o.emulator && !o.device.empty()) {
		std::fprintf(stderr, "m71k-scan: --device and --emulator exclude each other\n");
		return kExitUsage;
	}
	o.scan.jpeg = o.format == Format::Jpeg;
	if (o.output.empty()) {
		const char *ext[] = { "tiff", "png", "pnm", "jpg" };
		o.output = std::string("scan.") + ext[static_cast<int>(o.format)];
	}
	return kExitOk;
}

std::string ProgramFolder()
{
	char buf[4096];
	const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
	if (n <= 0)
		return {};
	std::string p(buf, static_cast<size_t>(n));
	return p.substr(0, p.rfind('/'));
}

// The driver next to the program (installed), else the build tree's.
std::string DriverPath()
{
	const std::string next = ProgramFolder() + "/libM71kLld.so";
	struct stat st;
	if (::stat(next.c_str(), &st) == 0)
		return next;
	return M71K_LLD_BUILD_PATH;
}

bool MakeFolders(const std::string &file)
{
	const auto slash = file.rfind('/');
	if (slash == std::string::npos || slash == 0)
		return true;
	std::string dir = file.substr(0, slash);
	for (size_t i = 1; i <= dir.size(); i++) {
		if (i == dir.size() || dir[i] == '/') {
			const std::string part = dir.substr(0, i);
			if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
				return false;
		}
	}
	return true;
}

// A private emulator: sockets and the driver's named objects in a fresh
// temporary folder, the presence event signalled, the sheets loaded.
class PrivateEmulator
{
public:
	~PrivateEmulator()
	{
		if (m_server)
			m_server->Stop();
		m_server.reset();
		if (!m_root.empty()) {
			const std::string cmd[] = { m_root + "/emu",	     m_root + "/run/xproc", m_root + "/run",
						    m_root + "/state/users", m_root + "/state",	    m_root };
			for (const auto &d : cmd)
				RemoveFolder(d);
		}
	}
	bool Start(unsigned sheets, std::string &error)
	{
		const char *tmp = ::getenv("TMPDIR");
		std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/m71k-scan-XXXXXX";
		if (!::mkdtemp(tmpl.data())) {
			error = std::string("cannot make a temporary folder: ") + std::strerror(errno);
			return false;
		}
		m_root = tmpl;
		const std::string emu = m_root + "/emu";
		::mkdir(emu.c_str(), 0700);
		::setenv("M71K_EMU_DIR", emu.c_str(), 1);
		// The driver's named objects and registry go with the emulator
		// unless the caller chose folders.
		if (!::getenv("M71K_RUNTIME_DIR")) {
			const std::string run = m_root + "/run";
			::mkdir(run.c_str(), 0700);
			::setenv("M71K_RUNTIME_DIR", run.c_str(), 1);
		}
		if (!::getenv("M71K_STATE_DIR")) {
			const std::string state = m_root + "/state";
			::mkdir(state.c_str(), 0700);
			::setenv("M71K_STATE_DIR", state.c_str(), 1);
		}
		emu::EmulatorOptions o;
		o.dir = emu;
		o.present = true;
		o.engineFactory = [this](std::string *) {
			auto e = std::make_unique<emu::ScannerEngine>("EMU0001");
			m_engine = e.get();
			return std::unique_ptr<emu::CommandHandler>(std::move(e));
		};
		m_server = std::make_unique<emu::EmulatorServer>(o);
		if (!m_server->Start(&error))
			return false;
		m_server->WithFirmware([&](emu::Firmware &) {
			if (m_engine)
				m_engine->LoadSheets(std::vector<emu::SheetSpec>(sheets));
			return 0;
		});
		m_path = m_server->DevicePath();
		return true;
	}
	const std::string &DevicePath() const { return m_path; }

private:
	static void RemoveFolder(const std::string &dir)
	{
		// Only what this program made: sockets and small state files.
		if (auto *d = ::opendir(dir.c_str())) {
			while (auto *e = ::readdir(d)) {
				const std::string name = e->d_name;
				if (name != "." && name != "..")
					::unlink((dir + "/" + name).c_str());
			}
			::closedir(d);
		}
		::rmdir(dir.c_str());
	}

	std::string m_root, m_path;
	emu::ScannerEngine *m_engine = nullptr; // owned by the server
	std::unique_ptr<emu::EmulatorServer> m_server;
};

std::string Element(const std::string &doc, const char *name)
{
	const std::string open = std::string("<") + name + ">";
	const auto a = doc.find(open);
	if (a == std::string::npos)
		return {};
	const auto b = doc.find(std::string("</") + name + ">", a);
	return b == std::string::npos ? std::string() : doc.substr(a + open.size(), b - a - open.size());
}

uint32_t Num(const std::string &s)
{
	return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10));
}

// What one block's metadata says about its page side.
struct BlockInfo {
	int side = 0; // 0 front, 1 back, 2 both (interleaved groups)
	PageLayout layout;
	uint32_t linesPerSide = 0;
};

BlockInfo ParseMeta(const std::u16string &meta)
{
	const std::string m = ToUtf8Lossy(meta);
	BlockInfo b;
	const std::string side = Element(m, "Side");
	b.side = side == "Back" ? 1 : side == "Both" ? 2 : 0;
	b.layout.bytesPerLine = Num(Element(m, "BytesPerLine"));
	b.layout.bitsPerPixel = Num(Element(m, "BitsPerPixel"));
	b.layout.xResolution = Num(Element(m, "X"));
	b.layout.yResolution = Num(Element(m, "Y"));
	b.layout.planar = Element(m, "Interleave") == "Plane";
	b.layout.bgr = Element(m, "Pixels") == "BGR";
	b.layout.whiteIsZero = Element(m, "PixelGender") == "WhiteIsZero";
	b.layout.jpeg = Element(m, "Compression") == "JPG";
	b.linesPerSide = Num(Element(m, "EstimateLength"));
	return b;
}

class Scanner
{
public:
	Scanner(const Options &o, DriverLibrary &driver) : m_o(o), m_driver(driver), m_writer(o.format, o.output) {}

	int Run();

private:
	int Fail(const char *what, const DriverResult &r)
	{
		std::fprintf(stderr, "m71k-scan: %s: %s (code %u)\n", what, r.text.empty() ? "failed" : r.text.c_str(),
			     r.code);
		return ExitFor(r.code);
	}
	bool Deliver(const BlockInfo &info, const uint8_t *data, size_t size, uint32_t boundary, std::string &error);
	void Progress(int side);

	const Options &m_o;
	DriverLibrary &m_driver;
	PageWriter m_writer;
	uint32_t m_sheet = 1;
	uint64_t m_streamLines = 0; // interleaved stream of the current sheet
	uint64_t m_totalBytes = 0;
	unsigned m_sides = 0;
	std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

void Scanner::Progress(int side)
{
	m_sides++;
	if (m_o.quiet)
		return;
	const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
	std::fprintf(stderr, "m71k-scan: sheet %u %s done, %u page sides, %.1f MB, %.1f MB/s\n", m_sheet,
		     side ? "back" : "front", m_sides, static_cast<double>(m_totalBytes) / 1e6,
		     secs > 0 ? static_cast<double>(m_totalBytes) / 1e6 / secs : 0.0);
}

bool Scanner::Deliver(const BlockInfo &info, const uint8_t *data, size_t size, uint32_t boundary, std::string &error)
{
	m_totalBytes += size;
	if (info.side == 2) {
		// Both sides in groups of 16 lines each: front group, back group.
		const uint32_t bpl = info.layout.bytesPerLine;
		if (!bpl || size % bpl)
			return error = "the driver delivered partial lines", false;
		for (int s = 0; s < 2; s++)
			if (!m_writer.Active(s) && !m_writer.Begin(m_sheet, s, info.layout, error))
				return false;
		const uint64_t perSide = info.linesPerSide ? info.linesPerSide : UINT64_MAX;
		for (size_t off = 0; off < size; off += bpl, m_streamLines++) {
			const uint64_t g = m_streamLines / 32;
			const uint64_t groupStart = g * 16;
			const uint64_t glen = std::min<uint64_t>(16, perSide > groupStart ? perSide - groupStart : 16);
			const uint64_t within = m_streamLines - g * 32;
			const int side = within < glen ? 0 : 1;
			if (!m_writer.Append(side, data + off, bpl, error))
				return false;
		}
	} else {
		if (!m_writer.Active(info.side) && !m_writer.Begin(m_sheet, info.side, info.layout, error))
			return false;
		if (!m_writer.Append(info.side, data, size, error))
			return false;
	}
	if (boundary == 2 && info.side != 2) {
		if (!m_writer.End(info.side, error))
			return false;
		Progress(info.side);
	} else if (boundary == 3 || boundary == 6) {
		for (int s = 0; s < 2; s++) {
			if (!m_writer.Active(s))
				continue;
			if (!m_writer.End(s, error))
				return false;
			Progress(s);
		}
		m_sheet++;
		m_streamLines = 0;
	}
	return true;
}

int Scanner::Run()
{
	std::u16string doc;
	// The supported document with the chosen values marked current is
	// what the driver takes as new current settings.
	DriverResult r = m_driver.GetSupported(doc);
	if (!r.ok())
		return Fail("cannot read the scanner's settings", r);
	std::string error;
	if (!ApplyScanOptions(doc, m_o.scan, error)) {
		std::fprintf(stderr, "m71k-scan: %s\n", error.c_str());
		return kExitUsage;
	}
	r = m_driver.SetCurrent(doc);
	if (!r.ok())
		return Fail("the scanner refused the settings", r);
	if (!MakeFolders(m_o.output)) {
		std::fprintf(stderr, "m71k-scan: %s: cannot make its folder: %s\n", m_o.output.c_str(),
			     std::strerror(errno));
		return kExitOutput;
	}

	// One block at most 256 KiB; the driver writes straight into it.
	constexpr size_t kBuffer = 256 * 1024;
	std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBuffer]);
	int offers = 0;
	for (;;) {
		if (g_cancel.load()) {
			m_writer.Abandon();
			const DriverResult c = m_driver.Cancel();
			std::fprintf(stderr, "m71k-scan: cancelled%s\n",
				     c.ok() ? "" : " (the driver reported a problem)");
			return kExitCancelled;
		}
		size_t size = kBuffer;
		std::u16string meta;
		uint32_t boundary = 6;
		r = m_driver.Read(buffer.get(), size, meta, boundary);
		// 77: the driver asks for a larger buffer. At 256 KiB that does not
		// happen; a driver that keeps asking must not hang the program.
		if (r.code == 77 && ++offers < 3)
			continue;
		offers = 0;
		if (!r.ok() && g_cancel.load()) {
			// The block failed under the interruption: still a cancel.
			m_writer.Abandon();
			m_driver.Cancel();
			std::fprintf(stderr, "m71k-scan: cancelled\n");
			return kExitCancelled;
		}
		if (!r.ok()) {
			m_writer.Abandon();
			std::string ignored;
			m_writer.Finish(ignored);
			if (r.code == 7 && m_sides == 0)
				std::fprintf(stderr, "m71k-scan: the feeder is empty%s%s\n", r.text.empty() ? "" : ": ",
					     r.text.c_str());
			else
				Fail("scan failed", r);
			return ExitFor(r.code);
		}
		const BlockInfo info = ParseMeta(meta);
		if (!Deliver(info, buffer.get(), size, boundary, error)) {
			std::fprintf(stderr, "m71k-scan: %s\n", error.c_str());
			m_writer.Abandon();
			m_driver.Cancel();
			return kExitOutput;
		}
		if (boundary == 6)
			break;
	}
	if (!m_writer.Finish(error)) {
		std::fprintf(stderr, "m71k-scan: %s\n", error.c_str());
		return kExitOutput;
	}
	if (!m_o.quiet)
		std::fprintf(stderr, "m71k-scan: %u page sides written (%s)\n", m_writer.PagesWritten(),
			     m_writer.LastFile().c_str());
	return kExitOk;
}

} // namespace

int main(int argc, char **argv)
{
	Options o;
	const int parsed = ParseOptions(argc, argv, o);
	if (parsed < 0)
		return kExitOk;
	if (parsed != kExitOk)
		return parsed;

	struct sigaction sa {
	};
	sa.sa_handler = OnSignal;
	// A second Ctrl-C ends the program at once; the first lets the
	// driver's transfer in progress finish (its system calls restart).
	sa.sa_flags = SA_RESETHAND | SA_RESTART;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);

	std::string error;
	PrivateEmulator emulator;
	if (o.emulator) {
		if (!emulator.Start(o.sheets, error)) {
			std::fprintf(stderr, "m71k-scan: cannot start the emulator: %s\n", error.c_str());
			return kExitNoScanner;
		}
		o.device = emulator.DevicePath();
		if (!o.quiet)
			std::fprintf(stderr, "m71k-scan: emulated scanner with %u sheets at %s\n", o.sheets,
				     o.device.c_str());
	}

	DriverLibrary driver;
	const std::string lib = DriverPath();
	if (!driver.Load(lib, error)) {
		std::fprintf(stderr, "m71k-scan: cannot load the driver %s: %s\n", lib.c_str(), error.c_str());
		return kExitNoScanner;
	}
	if (o.device.empty()) {
		std::vector<std::string> paths;
		const DriverResult r = driver.ListScanners(paths);
		if (!r.ok() || paths.empty()) {
			std::fprintf(stderr, "m71k-scan: no scanner found\n");
			return kExitNoScanner;
		}
		o.device = paths.front();
	}
	DriverResult r = driver.Open(o.device);
	if (!r.ok()) {
		std::fprintf(stderr, "m71k-scan: cannot open %s: %s (code %u)\n", o.device.c_str(),
			     r.text.empty() ? "failed" : r.text.c_str(), r.code);
		return r.code == 0x8008 ? kExitBusy : kExitNoScanner;
	}
	r = driver.Lock(5000);
	if (!r.ok()) {
		std::fprintf(stderr, "m71k-scan: the scanner is busy: %s (code %u)\n", r.text.c_str(), r.code);
		driver.Close();
		return kExitBusy;
	}
	int rc;
	{
		Scanner scanner(o, driver);
		rc = scanner.Run();
	}
	driver.Unlock();
	driver.Close();
	return rc;
}
