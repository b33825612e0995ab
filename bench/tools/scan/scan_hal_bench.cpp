// m71k-scan through the HAL service against m71k-scan with the driver in
// its own process, on the same job (duplex colour sheets from an
// m71k-scanner-emu it starts itself, written as one TIFF):
//  - throughput: runs in turn, direct then --hal, each on a fresh emulator
//    (for --hal, m71k-halsvc is started before the run and stopped after
//    it, outside the timed part); the median of the pairwise ratios
//    direct wall time / --hal wall time (1 = as fast, the goal is >= 0.8);
//  - memory over a long job: one service serves a short and a long job in
//    turn; the client's peak (its own ru_maxrss) for each, and the
//    service's peak resident size (VmHWM) after each.
// Everything goes to one temporary folder, removed at the end.
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bench/tools/scan/bench_processes.h"
#include "common/platform/registry.h"
#include "common/platform/utf.h"
#include "halrpc/instances.h"

namespace {

using namespace m71k::bench;

constexpr const char *kSerial = "BENCH02";

struct Options {
	unsigned sheets = 20, reps = 3, memoryLow = 20, memoryHigh = 200, dpi = 200;
	std::string tool = M71K_SCAN_PROGRAM;
};

// m71k-halsvc for instance 0, in the foreground, until Stop.
class Service
{
public:
	~Service() { Stop(); }
	bool Start(const std::string &device)
	{
		int err[2];
		if (::pipe2(err, O_CLOEXEC) != 0)
			return false;
		m_pid = ::fork();
		if (m_pid == 0) {
			::prctl(PR_SET_PDEATHSIG, SIGTERM);
			::dup2(err[1], 2);
			::execl(M71K_HALSVC_PROGRAM, M71K_HALSVC_PROGRAM, "run", "--instance", "0000_0", "--device",
				device.c_str(), "--lld", M71K_LLD_LIBRARY, static_cast<char *>(nullptr));
			::_exit(127);
		}
		::close(err[1]);
		m_err = err[0];
		std::string text;
		char buf[512];
		ssize_t n;
		while (text.find("serving") == std::string::npos && (n = ::read(m_err, buf, sizeof buf)) > 0)
			text.append(buf, static_cast<size_t>(n));
		return text.find("serving") != std::string::npos;
	}
	void Stop()
	{
		if (m_pid > 0) {
			::kill(m_pid, SIGTERM);
			::waitpid(m_pid, nullptr, 0);
		}
		if (m_err >= 0)
			::close(m_err);
		m_pid = -1;
		m_err = -1;
	}
	// The service's peak resident size so far, KiB.
	long PeakKiB() const
	{
		const std::string status = ReadAll("/proc/" + std::to_string(m_pid) + "/status");
		const size_t at = status.find("VmHWM:");
		return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
	}

private:
	pid_t m_pid = -1;
	int m_err = -1;
};

std::vector<std::string> ScanArgs(const Options &o, const std::string &route, const std::string &device,
				  const std::string &out, const char *mode, unsigned dpi)
{
	return { o.tool, route,		 "--device",	      device,	 "--source",	"duplex",   "--mode",
		 mode,	 "--resolution", std::to_string(dpi), "--quiet", "--overwrite", "--output", out };
}

bool Parse(int argc, char **argv, Options &o)
{
	for (int i = 1; i + 1 < argc; i += 2) {
		const std::string a = argv[i];
		const unsigned v = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
		if (a == "--sheets")
			o.sheets = v;
		else if (a == "--reps")
			o.reps = v;
		else if (a == "--memory")
			o.memoryHigh = v;
		else if (a == "--resolution")
			o.dpi = v;
		else
			return false;
	}
	return argc % 2 == 1 && o.sheets > 0 && o.reps > 0;
}

int Bench(const Options &o, const std::string &root)
{
	for (const auto &[var, sub] : { std::pair { "M71K_RUNTIME_DIR", "/run" },
					{ "M71K_STATE_DIR", "/state" },
					{ "M71K_CONFIG_DIR", "/etc" },
					{ "M71K_EMU_DIR", "/emu" },
					{ "TMPDIR", "/tmp" } }) {
		::mkdir((root + sub).c_str(), 0700);
		::setenv(var, (root + sub).c_str(), 1);
	}
	const std::string out = root + "/out";
	::mkdir(out.c_str(), 0700);
	Emulator emu(kSerial);
	if (!emu.Start(root + "/emu")) {
		std::fprintf(stderr, "cannot start %s\n", M71K_EMU_PROGRAM);
		return 1;
	}
	const std::string device = emu.DevicePath();
	// The device key that names instance 0 as the scanner's service.
	m71k::RegistryKey key;
	if (m71k::RegistryKey::Create(m71k::Hive::LocalMachine,
				      std::u16string(m71k::halrpc::kDeviceClassKey) + u"\\0000",
				      key) != m71k::ERROR_SUCCESS ||
	    key.SetString(u"SymbolicName", m71k::ToUtf16Lossy(device)) != m71k::ERROR_SUCCESS ||
	    key.SetString(u"HAL_CLSID", m71k::halrpc::kInstanceClassIds[0]) != m71k::ERROR_SUCCESS) {
		std::fprintf(stderr, "cannot write the device key\n");
		return 1;
	}

	std::printf("m71k-scan --hal against --direct: %u sheets, duplex colour %u dpi, TIFF, %u pairs\n", o.sheets,
		    o.dpi, o.reps);
	std::vector<double> ratios;
	for (unsigned rep = 0; rep < o.reps; ++rep) {
		double wall[2] = {};
		for (int hal = 0; hal < 2; ++hal) {
			Service service;
			if (!emu.Fresh(o.sheets) || (hal && !service.Start(device))) {
				std::fprintf(stderr, "cannot start the emulator or the service\n");
				return 1;
			}
			const Run r =
				Spawn(ScanArgs(o, hal ? "--hal" : "--direct", device, out + "/x.tiff", "color", o.dpi),
				      root + "/scan.err");
			if (r.exit != 0) {
				std::fprintf(stderr, "m71k-scan %s failed (%d): %s\n", hal ? "--hal" : "--direct",
					     r.exit, ReadAll(root + "/scan.err").c_str());
				return 1;
			}
			wall[hal] = r.wall;
		}
		ratios.push_back(wall[0] / wall[1]);
		std::printf("  pair %u: direct %.2f s, --hal %.2f s, ratio %.3f\n", rep + 1, wall[0], wall[1],
			    wall[0] / wall[1]);
	}
	std::printf("ratio (direct time / --hal time), median: %.3f  (goal >= 0.8)\n", Median(ratios));

	if (o.memoryHigh == 0)
		return 0;
	// Lineart keeps the long job's files small; memory does not depend
	// on the pixels' depth beyond a line.
	std::printf("peak memory through one service, duplex lineart 150 dpi:\n");
	Service service;
	if (!emu.Fresh(o.memoryLow) || !service.Start(device)) {
		std::fprintf(stderr, "cannot start the emulator or the service\n");
		return 1;
	}
	for (unsigned sheets : { o.memoryLow, o.memoryHigh }) {
		if (sheets != o.memoryLow && !emu.Control("sheets " + std::to_string(sheets))) {
			std::fprintf(stderr, "the emulator did not take the sheets\n");
			return 1;
		}
		const Run r = Spawn(ScanArgs(o, "--hal", device, out + "/m.tiff", "lineart", 150), root + "/scan.err");
		if (r.exit != 0) {
			std::fprintf(stderr, "m71k-scan --hal failed (%d): %s\n", r.exit,
				     ReadAll(root + "/scan.err").c_str());
			return 1;
		}
		std::printf("  %4u sheets: client %ld KiB, service %ld KiB (peak since it started), %.1f s\n", sheets,
			    r.maxRssKiB, service.PeakKiB(), r.wall);
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	Options o;
	if (!Parse(argc, argv, o)) {
		std::fprintf(stderr, "usage: scan_hal_bench [--sheets 20] [--reps 3] [--resolution 200] "
				     "[--memory 200 (0: skip)]\n");
		return 2;
	}
	const char *tmp = std::getenv("TMPDIR");
	std::string root = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/m71k-hal-bench-XXXXXX";
	if (!::mkdtemp(root.data())) {
		std::perror("mkdtemp");
		return 1;
	}
	const int rc = Bench(o, root);
	RemoveTree(root);
	return rc;
}
