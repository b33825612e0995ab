// Whole-process figures for m71k-scan (colour, 300 dpi, duplex, against an
// m71k-scanner-emu it starts itself):
//  - per format, the tool against its encoder alone: this program run with
//    --encode, which feeds the same pixels (read once from a PNM run of the
//    tool) through the tool's own page sinks and must produce byte-identical
//    files. Pairs run interleaved; medians of the pairwise ratios and of the
//    tool's CPU beyond the encoder per page side;
//  - paced: the emulator delivering at a real scanner's rate; the job's wall
//    time against the paced transfer time, and the time from the job's last
//    block (the emulator's last large socket write) to the tool's exit;
//  - peak memory at two sheet counts.
// Everything goes to one temporary folder, removed at the end.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "bench/tools/scan/bench_processes.h"
#include "tools/scan/output_files.h"
#include "tools/scan/page_sink.h"

namespace {

using m71k::scan::Format;
using m71k::scan::PageInfo;
using m71k::scan::PageSink;
using namespace m71k::bench;

// The device serial the emulator is started with; every tool run names it with --device, so both
// sides agree on one device.
constexpr const char *kSerial = "BENCH01";

// ---- the encoder alone ------------------------------------------------

struct RawPage {
	// One page side read back from a PPM: its geometry here and its 24-bit RGB bytes, row after
	// row, in pixels.
	PageInfo info;
	std::vector<uint8_t> pixels;
};

// Accepts only binary P6 with maxval 255. %n records where the maxval digits end, and start skips
// the one whitespace byte after them. The length check needs exactly header plus w*h*3 bytes, so a
// 2550x3300 side needs 25,245,000 pixel bytes after the header. Any other layout, such as a
// comment or 16-bit samples, returns false and Encode exits with 2. Only width, lines and
// bitsPerPixel are set here; the caller fills in sheet, side and resolution.
bool ReadPpm(const std::string &path, RawPage &page)
{
	const std::string all = ReadAll(path);
	unsigned w = 0, h = 0, max = 0;
	int used = 0;
	if (std::sscanf(all.c_str(), "P6 %u %u %u%n", &w, &h, &max, &used) != 3 || max != 255)
		return false;
	const size_t start = static_cast<size_t>(used) + 1;
	if (all.size() != start + size_t(w) * h * 3)
		return false;
	page.info.width = w;
	page.info.lines = h;
	page.info.bitsPerPixel = 24;
	page.pixels.assign(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
	return true;
}

// Builds the same kind of sink the tool would, writing under out with the base name x: one
// multi-page file for tiff and pdf, otherwise a per-page pattern x-NNN-SIDE. "png" gets PNG files;
// every other format string gets the PNM sink with .ppm names. nullptr comes back when the pattern
// does not parse.
std::unique_ptr<PageSink> MakeSink(const std::string &format, const std::string &out)
{
	std::string error;
	if (format == "tiff")
		return m71k::scan::MakeTiffSink(out + "/x.tiff", true);
	if (format == "pdf")
		return m71k::scan::MakePdfSink(out + "/x.pdf", true);
	const auto pattern =
		m71k::scan::NamePattern::Parse(out + "/x-%03d-%s." + (format == "png" ? "png" : "ppm"), true, error);
	return pattern ? m71k::scan::MakePerPageSink(format == "png" ? Format::Png : Format::Pnm, *pattern, true)
		       : nullptr;
}

// --encode FORMAT REFDIR OUTDIR DPI: prints the time spent loading the
// pixels ("load WALL CPU"), which the caller takes off the process's. One
// page is in memory at a time, as in the tool: holding a whole job would
// cost the encoder page faults and an exit the tool never pays.
int Encode(const std::string &format, const std::string &ref, const std::string &out, unsigned dpi)
{
	// One reference file: its sheet number, side 0 for front or 1 for back, and its full path.
	struct Source {
		unsigned sheet = 0;
		int side = 0;
		std::string path;
	};
	std::vector<Source> sources;
	// Every file in REFDIR must be named scan-NNN-front.ppm or scan-NNN-back.ppm, as Bench renames
	// them; any other name ends the run with 2. %5[a-z] caps the side word at five letters, inside
	// the 8-byte buffer.
	for (const auto &name : Files(ref)) {
		Source src;
		char side[8] = {};
		if (std::sscanf(name.c_str(), "scan-%u-%5[a-z].ppm", &src.sheet, side) != 2)
			return 2;
		// Any side word other than "back" counts as the front (0).
		src.side = std::strcmp(side, "back") == 0;
		src.path = ref + "/" + name;
		sources.push_back(src);
	}
	// Sorted by sheet, front before back, so the sink gets pages in delivery order whatever order
	// Files returns.
	std::sort(sources.begin(), sources.end(), [](const Source &a, const Source &b) {
		return a.sheet != b.sheet ? a.sheet < b.sheet : a.side < b.side;
	});
	// std::clock measures this process's CPU time, so the load share can be taken off the process
	// totals the caller measures.
	auto cpuNow = [] { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; };
	double loadWall = 0, loadCpu = 0;
	auto sink = MakeSink(format, out);
	std::string error;
	RawPage p;
	// Only reading each PPM is timed here; encoding is whatever remains of the process's wall and
	// CPU totals.
	for (const Source &src : sources) {
		const double w0 = Now(), c0 = cpuNow();
		if (!ReadPpm(src.path, p))
			return 2;
		loadWall += Now() - w0;
		loadCpu += cpuNow() - c0;
		p.info.sheet = src.sheet;
		p.info.side = src.side;
		p.info.xResolution = p.info.yResolution = dpi;
		// The side number serves as the sink slot for BeginPage's page, WriteLine and EndPage.
		const int slot = p.info.side;
		const size_t bpl = size_t(p.info.width) * 3;
		if (!sink->BeginPage(p.info, error))
			break;
		// Lines go out one at a time at a stride of width*3, e.g. 7650 bytes for a 2550-pixel row;
		// the loop stops at the first error the sink reports.
		for (uint32_t l = 0; l < p.info.lines && error.empty(); l++)
			sink->WriteLine(slot, p.pixels.data() + l * bpl, error);
		// A failed BeginPage, a line error or a failed EndPage leaves the remaining pages
		// unwritten, with the reason in error.
		if (!error.empty() || !sink->EndPage(slot, error))
			break;
	}
	// Finish runs only when every page went through without error.
	if (error.empty())
		sink->Finish(error);
	// The load line is printed even on failure, but the caller reads it only after exit 0.
	std::printf("load %.6f %.6f\n", loadWall, loadCpu);
	if (!error.empty()) {
		std::fprintf(stderr, "%s\n", error.c_str());
		return 1;
	}
	return 0;
}

// ---- the figures ------------------------------------------------------

struct Options {
	// Defaults are 10 sheets, 5 repetitions, 300 dpi and pacing at 70 sheets a minute. memoryHigh
	// 0 leaves out the memory figures. memoryLow has no option of its own and stays 1.
	unsigned sheets = 10, reps = 5, dpi = 300, ppm = 70;
	unsigned memoryLow = 1, memoryHigh = 0;
	std::vector<std::string> formats { "tiff", "png", "pnm", "pdf" };
	// M71K_SCAN_PROGRAM is a preprocessor macro; --tool replaces it.
	std::string tool = M71K_SCAN_PROGRAM;
};

// The tool's command line for one duplex colour job at o.dpi. No format flag is passed; formats
// differ only in the output name's extension, with pnm mapped to .ppm. For example, "pnm" into
// ROOT/ref gives --output ROOT/ref/x.ppm.
std::vector<std::string> ScanArgs(const Options &o, const std::string &format, const std::string &out)
{
	const std::string ext = format == "pnm" ? "ppm" : format;
	std::vector<std::string> args { o.tool,		  "--device",	  kSerial,
					"--source",	  "duplex",	  "--mode",
					"color",	  "--resolution", std::to_string(o.dpi),
					"--quiet",	  "--overwrite",  "--output",
					out + "/x." + ext };
	if (format == "pdf") {
		// Lossless, as the encoder alone writes it.
		args.push_back("--compression");
		args.push_back("none");
	}
	return args;
}

// Two output folders match when they hold the same non-empty list of names and each pair of files
// is equal byte for byte. For pdf, the text from the last "/ID [" up to the next "]" (that bracket
// kept) is cut from both copies first. If no "]" follows, find gives npos and erase removes
// everything to the end.
bool SameFiles(const std::string &a, const std::string &b, const std::string &format)
{
	const auto names = Files(a);
	if (names.empty() || names != Files(b))
		return false;
	for (const auto &n : names) {
		std::string x = ReadAll(a + "/" + n), y = ReadAll(b + "/" + n);
		if (format == "pdf") {
			// A PDF's /ID differs from file to file by design.
			for (std::string *s : { &x, &y })
				if (const size_t at = s->rfind("/ID ["); at != std::string::npos)
					s->erase(at, s->find(']', at) - at);
		}
		if (x != y)
			return false;
	}
	return true;
}

// Makes one temporary root under TMPDIR, or /tmp when TMPDIR is unset or empty. The environment
// points the emulator, runtime and state folders into it, and every return after mkdtemp removes
// it. The emulator lives in the inner block, so it is destroyed before the final RemoveTree. rc
// becomes 1 at the first failure and skips the later sections.
int Bench(const Options &o, const std::string &self)
{
	const char *tmp = std::getenv("TMPDIR");
	std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/m71k-scan-bench-XXXXXX";
	// mkdtemp replaces the XXXXXX inside root's own buffer, so root holds the real folder name
	// afterwards.
	if (!::mkdtemp(root.data()))
		return 1;
	for (const char *sub : { "/emu", "/run", "/state", "/ref", "/tool", "/enc" })
		::mkdir((root + sub).c_str(), 0700);
	::setenv("M71K_EMU_DIR", (root + "/emu").c_str(), 1);
	::setenv("M71K_RUNTIME_DIR", (root + "/run").c_str(), 1);
	::setenv("M71K_STATE_DIR", (root + "/state").c_str(), 1);
	int rc = 0;
	{
		Emulator emu(kSerial);
		if (!emu.Start(root + "/emu")) {
			std::fprintf(stderr, "cannot start %s\n", M71K_EMU_PROGRAM);
			RemoveTree(root);
			return 1;
		}
		// Every spawned process writes its stderr to this one file, which fail prints. fail only
		// records rc, so each caller breaks or checks rc itself.
		const std::string err = root + "/stderr";
		// Emulator start-up is not timed.
		auto fail = [&](const char *what) {
			std::fprintf(stderr, "%s:\n%s\n", what, ReadAll(err).c_str());
			rc = 1;
		};
		// The pixels, once, as the encoder alone reads them.
		if (!emu.Fresh(o.sheets) || Spawn(ScanArgs(o, "pnm", root + "/ref"), err).exit != 0)
			fail("the reference scan failed");
		// jobBytes sums every reference file. sideBytes ends as the size of the last one and is
		// used below as the size of one side.
		uint64_t sideBytes = 0, jobBytes = 0;
		std::vector<std::string> refs = Files(root + "/ref");
		for (auto &n : refs) {
			::rename((root + "/ref/" + n).c_str(),
				 (root + "/ref/scan-" + n.substr(2)).c_str()); // x-001-front.ppm -> scan-001-front.ppm
			struct stat st {
			};
			::stat((root + "/ref/scan-" + n.substr(2)).c_str(), &st);
			jobBytes += static_cast<uint64_t>(st.st_size);
			sideBytes = static_cast<uint64_t>(st.st_size);
		}
		// The number of reference files, e.g. 20 for 10 duplex sheets; it turns the CPU difference
		// into milliseconds per side.
		const unsigned sides = static_cast<unsigned>(refs.size());
		std::printf("m71k-scan, colour %u dpi duplex, %u sheets (%u sides of %.1f MB) a run; %u interleaved "
			    "repetitions; medians\n\n",
			    o.dpi, o.sheets, sides, static_cast<double>(sideBytes) / 1e6, o.reps);
		std::printf("%-5s %10s %10s %8s %12s %12s %10s %s\n", "fmt", "tool s", "encoder s", "ratio",
			    "CPU+ ms/side", "tool CPU s", "peak MiB", "identical");
		for (const auto &format : o.formats) {
			if (rc)
				break;
			std::vector<double> tw, ew, ratio, extra, tc;
			long rss = 0;
			bool identical = true;
			// Each repetition runs the tool and then the encoder alone on the same pixels, back to
			// back, so each pair sees similar machine state. The emulator is refilled before every
			// tool run.
			for (unsigned rep = 0; rep < o.reps && !rc; rep++) {
				if (!emu.Fresh(o.sheets))
					fail("the emulator took no sheets");
				const Run t = Spawn(ScanArgs(o, format, root + "/tool"), err);
				if (t.exit != 0) {
					fail(("m71k-scan --format " + format).c_str());
					break;
				}
				const Run e = Spawn({ self, "--encode", format, root + "/ref", root + "/enc",
						      std::to_string(o.dpi) },
						    err);
				double loadWall = 0, loadCpu = 0;
				if (e.exit != 0 ||
				    std::sscanf(e.out.c_str(), "load %lf %lf", &loadWall, &loadCpu) != 2) {
					fail("the encoder alone failed");
					break;
				}
				// Loading is taken off the encoder's figures. With 2.40 s wall and 0.90 s load the
				// encoder takes 1.50 s, so a tool taking 1.80 s gives a ratio of 1.2. CPU+ is tool
				// CPU minus encoder CPU, per side, in ms: (3.0 - 1.6) / 20 * 1000 = 70.
				const double encWall = e.wall - loadWall, encCpu = e.cpu - loadCpu;
				tw.push_back(t.wall);
				ew.push_back(encWall);
				ratio.push_back(t.wall / encWall);
				extra.push_back((t.cpu - encCpu) / sides * 1000);
				tc.push_back(t.cpu);
				// Peak memory is the largest over the repetitions, not a median.
				rss = std::max(rss, t.maxRssKiB);
				// Only the first repetition's outputs are compared.
				if (rep == 0)
					identical = SameFiles(root + "/tool", root + "/enc", format);
			}
			// A format that failed prints no row.
			if (!rc)
				std::printf("%-5s %10.3f %10.3f %8.3f %12.1f %12.3f %10.1f %s\n", format.c_str(),
					    Median(tw), Median(ew), Median(ratio), Median(extra), Median(tc),
					    rss / 1024.0, identical ? "yes" : "NO");
			// Both output folders are emptied between formats, so SameFiles sees only the current
			// format's files.
			RemoveTree(root + "/tool");
			RemoveTree(root + "/enc");
			::mkdir((root + "/tool").c_str(), 0700);
			::mkdir((root + "/enc").c_str(), 0700);
		}

		if (!rc && o.ppm) {
			// A real scanner's rate: ppm sheets a minute, both sides.
			const uint64_t rate = sideBytes * 2 * o.ppm / 60;
			// Bytes per second, truncated to an integer. For sides of 25,245,000 bytes at 70
			// sheets a minute: 25,245,000 * 2 * 70 / 60 = 58,905,000 B/s. A 20-side job of
			// 504,900,000 bytes then transfers in about 8.571 s.
			const double transfer = static_cast<double>(jobBytes) / static_cast<double>(rate);
			std::printf("\npaced at %u sheets a minute duplex (%.1f MB/s): transfer %.3f s a job\n", o.ppm,
				    static_cast<double>(rate) / 1e6, transfer);
			std::printf("%-5s %10s %10s %16s\n", "fmt", "job s", "job/xfer", "last block->exit ms");
			for (const auto &format : o.formats) {
				std::vector<double> wall, ratio, tail;
				// Half the repetitions, but at least one: reps 5 gives 2, reps 1 gives 1.
				for (unsigned rep = 0; rep < std::max(1u, o.reps / 2) && !rc; rep++) {
					if (!emu.Fresh(o.sheets, rate))
						fail("the emulator took no sheets");
					// Asks the emulator every 2 ms whether the last block
					// went out.
					std::atomic<bool> done { false };
					double lastBlock = 0;
					// The sampler polls until the tool has exited or the last block was seen.
					// Until the join, only the sampler writes lastBlock; this thread reads it only
					// after the join.
					std::thread sampler([&] {
						while (!done.load() && lastBlock == 0) {
							if (emu.LastBlockServed())
								lastBlock = Now();
							std::this_thread::sleep_for(std::chrono::milliseconds(2));
						}
					});
					const Run t = Spawn(ScanArgs(o, format, root + "/tool"), err);
					// Taken as soon as Spawn returns with the tool's exit status.
					const double exitAt = Now();
					done = true;
					sampler.join();
					if (t.exit != 0) {
						fail(("paced m71k-scan --format " + format).c_str());
						break;
					}
					// When the sampler never saw the last block, the tail counts as 0. Polling
					// every 2 ms can see the block up to about 2 ms late, which shortens the tail.
					// For example, a block seen at 12.340 s and an exit at 12.415 s give 75 ms.
					if (lastBlock == 0)
						lastBlock = exitAt;
					wall.push_back(t.wall);
					// For example, a 9.0 s job against an 8.571 s transfer gives 1.05.
					ratio.push_back(t.wall / transfer);
					tail.push_back((exitAt - lastBlock) * 1000);
				}
				if (!rc)
					std::printf("%-5s %10.3f %10.3f %16.0f\n", format.c_str(), Median(wall),
						    Median(ratio), Median(tail));
				RemoveTree(root + "/tool");
				::mkdir((root + "/tool").c_str(), 0700);
			}
		}

		// Runs only with --memory; the low count is always 1.
		if (!rc && o.memoryHigh) {
			std::printf("\npeak memory of m71k-scan (tiff, png), sheets:");
			for (unsigned n : { o.memoryLow, o.memoryHigh })
				std::printf(" %u", n);
			std::printf("\n");
			for (const char *format : { "tiff", "png" }) {
				std::printf("%-5s", format);
				for (unsigned n : { o.memoryLow, o.memoryHigh }) {
					// Each run refills the emulator with n sheets and prints the tool's peak RSS,
					// converted from KiB to MiB.
					emu.Fresh(n);
					const Run t = Spawn(ScanArgs(o, format, root + "/tool"), err);
					if (t.exit != 0)
						fail("m71k-scan (memory)");
					std::printf(" %8.1f MiB", t.maxRssKiB / 1024.0);
					RemoveTree(root + "/tool");
					::mkdir((root + "/tool").c_str(), 0700);
				}
				std::printf("\n");
			}
		}
	}
	RemoveTree(root);
	return rc;
}

// Splits on commas and keeps inner empty items: "tiff,,png" gives three items with an empty middle
// one. An empty string gives none.
std::vector<std::string> Split(const std::string &s)
{
	std::vector<std::string> out;
	std::stringstream ss(s);
	for (std::string item; std::getline(ss, item, ',');)
		out.push_back(item);
	return out;
}

} // namespace

// With exactly five arguments starting with --encode, this process is the encoder child that Bench
// spawns. Otherwise it parses options.
int main(int argc, char **argv)
{
	const std::vector<std::string> a(argv + 1, argv + argc);
	if (a.size() == 5 && a[0] == "--encode")
		return Encode(a[1], a[2], a[3], static_cast<unsigned>(std::stoul(a[4])));
	Options o;
	// Each option takes the next argument as its value, and the i++ at the end skips that value. A
	// trailing option with no value gets "", which reads as 0.
	for (size_t i = 0; i < a.size(); i++) {
		const std::string v = i + 1 < a.size() ? a[i + 1] : "";
		// strtoul turns a non-numeric value into 0.
		auto number = [&] { return static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10)); };
		if (a[i] == "--sheets")
			o.sheets = number();
		else if (a[i] == "--reps")
			o.reps = number();
		else if (a[i] == "--ppm")
			o.ppm = number();
		else if (a[i] == "--formats")
			o.formats = Split(v);
		else if (a[i] == "--memory")
			o.memoryHigh = number();
		else if (a[i] == "--tool")
			o.tool = v;
		else {
			// Any unknown argument, --help included, prints the usage; only --help exits 0.
			std::printf(
				"Usage: scan_tool_bench [--sheets N] [--reps N] [--formats tiff,png,pnm,pdf]\n"
				"                       [--ppm SHEETS_PER_MIN (0: no paced case)] [--memory SHEETS]\n"
				"Times m71k-scan against its encoder alone and against a paced emulator;\n"
				"--memory also compares its peak memory at 1 and SHEETS sheets.\n");
			return a[i] == "--help" ? 0 : 2;
		}
		i++;
	}
	// Zero sheets or repetitions, including from a non-numeric value, exits with 2.
	if (o.sheets == 0 || o.reps == 0)
		return 2;
	// readlink does not terminate the path. The zeroed buffer and size-1 keep it terminated for
	// Bench, which respawns this binary with --encode.
	char self[4096] = {};
	if (::readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0)
		return 1;
	return Bench(o, self);
}
