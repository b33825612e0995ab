// m71k-lldctl as a whole process: "m71k-lldctl info" (load the driver,
// list, open the scanner, read its information document, close) against
// an m71k-scanner-emu this program starts itself. Prints the median and
// minimum wall time and the median CPU time of the process (its own, not
// the emulator's). With --vs another build of the tool runs in turn with
// it, A B A B, and the median of the pairwise wall and CPU ratios is
// printed too; both must print the same document. Everything goes to one
// temporary folder, removed at the end.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bench/tools/scan/bench_processes.h"

namespace {

using namespace m71k::bench;

struct Figures {
	std::vector<double> wall, cpu;
	std::string document;
	bool failed = false;
};

bool Once(const std::string &tool, const std::string &err, Figures &f)
{
	const Run r = Spawn({ tool, "info" }, err);
	if (r.exit != 0 || (!f.document.empty() && r.out != f.document)) {
		std::fprintf(stderr, "%s info: exit %d\n%s\n", tool.c_str(), r.exit, ReadAll(err).c_str());
		f.failed = true;
		return false;
	}
	f.document = r.out;
	f.wall.push_back(r.wall * 1e3);
	f.cpu.push_back(r.cpu * 1e3);
	return true;
}

void Print(const char *name, const std::string &tool, const Figures &f)
{
	std::printf("%-2s %8.1f %8.1f %8.1f  %s\n", name, Median(f.wall),
		    *std::min_element(f.wall.begin(), f.wall.end()), Median(f.cpu), tool.c_str());
}

} // namespace

int main(int argc, char **argv)
{
	std::string tool = M71K_LLDCTL_PROGRAM, other;
	unsigned runs = 21;
	// Every option takes a value.
	for (int i = 1; i < argc; i += 2) {
		const std::string a = argv[i];
		const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
		if (a == "--runs" && v)
			runs = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
		else if (a == "--tool" && v)
			tool = v;
		else if (a == "--vs" && v)
			other = v;
		else {
			std::printf("Usage: lldctl_bench [--runs N] [--tool M71K_LLDCTL] [--vs OTHER_M71K_LLDCTL]\n"
				    "Times 'm71k-lldctl info' as a whole process against its own emulator.\n");
			return a == "--help" ? 0 : 2;
		}
	}
	if (runs == 0)
		return 2;
	std::string root = "/tmp/m71k-lldctl-bench-XXXXXX";
	if (!::mkdtemp(root.data()))
		return 1;
	for (const char *sub : { "/emu", "/run", "/state", "/config" })
		::mkdir((root + sub).c_str(), 0700);
	::setenv("M71K_EMU_DIR", (root + "/emu").c_str(), 1);
	::setenv("M71K_RUNTIME_DIR", (root + "/run").c_str(), 1);
	::setenv("M71K_STATE_DIR", (root + "/state").c_str(), 1);
	::setenv("M71K_CONFIG_DIR", (root + "/config").c_str(), 1);
	const std::string err = root + "/stderr";
	int rc = 0;
	{
		Emulator emu("BENCH01");
		if (!emu.Start(root + "/emu")) {
			std::fprintf(stderr, "cannot start %s\n", M71K_EMU_PROGRAM);
			RemoveTree(root);
			return 1;
		}
		Figures a, b;
		// One run of each first, not counted: the files they read come
		// into the page cache.
		Figures warm;
		Once(tool, err, warm);
		if (!other.empty())
			Once(other, err, warm);
		for (unsigned i = 0; i < runs && !a.failed && !b.failed; i++) {
			Once(tool, err, a);
			if (!other.empty())
				Once(other, err, b);
		}
		if (a.failed || b.failed || (!other.empty() && a.document != b.document)) {
			std::fprintf(stderr, "the runs failed or printed different documents\n");
			rc = 1;
		} else {
			std::printf("m71k-lldctl info, %u runs%s; milliseconds\n", runs,
				    other.empty() ? "" : " of each, interleaved");
			std::printf("%-2s %8s %8s %8s\n", "", "wall", "min", "CPU");
			Print("A", tool, a);
			if (!other.empty()) {
				Print("B", other, b);
				std::vector<double> wall, cpu;
				for (size_t i = 0; i < a.wall.size(); i++) {
					wall.push_back(a.wall[i] / b.wall[i]);
					cpu.push_back(a.cpu[i] / b.cpu[i]);
				}
				std::printf("A/B wall %.3f, CPU %.3f (medians of the pairwise ratios)\n", Median(wall),
					    Median(cpu));
			}
		}
	}
	RemoveTree(root);
	return rc;
}
