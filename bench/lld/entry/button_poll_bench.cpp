// What one front-panel button poll costs through the driver's Control
// entry point against the emulator: the service polls every half second for
// as long as it runs. Beside it, one supported-settings document fetched the
// same way, the work a poll once repeated each time.
//
//   bench_button_poll [polls]      (default 2000)
//
// Prints the median and 90th percentile of the calling thread's CPU time
// (the driver's work on that thread) and of the wall time per call.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/support/bench_root.h"
#include "common/platform/utf.h"
#include "emulator/server/emulator_server.h"
#include "lld/client/driver_client.h"
#include "lld/entry/control_codes.h"

using namespace m71k;

namespace {

[[noreturn]] void Die(const std::string &why)
{
	std::fprintf(stderr, "bench_button_poll: %s\n", why.c_str());
	std::exit(1);
}

double ThreadCpuUs()
{
	timespec ts {};
	::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

double WallUs()
{
	return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Figures {
	std::vector<double> cpu, wall;
};

double Percentile(std::vector<double> v, double p)
{
	std::sort(v.begin(), v.end());
	return v.empty() ? 0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

Figures Measure(unsigned calls, const std::function<bool()> &call)
{
	Figures f;
	for (unsigned i = 0; i < calls; ++i) {
		const double c0 = ThreadCpuUs(), w0 = WallUs();
		if (!call())
			Die("a call failed");
		f.cpu.push_back(ThreadCpuUs() - c0);
		f.wall.push_back(WallUs() - w0);
	}
	return f;
}

void Print(const char *what, const Figures &f)
{
	std::printf("%-24s cpu p50 %7.1f us  p90 %7.1f us   wall p50 %7.1f us  p90 %7.1f us\n", what,
		    Percentile(f.cpu, 0.5), Percentile(f.cpu, 0.9), Percentile(f.wall, 0.5), Percentile(f.wall, 0.9));
}

} // namespace

int main(int argc, char **argv)
{
	const unsigned polls = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 2000;
	if (polls == 0 || polls > 1000000)
		Die("polls: 1 to 1000000");
	const bench::BenchRoot root("button-bench");
	{
		emu::EmulatorOptions o;
		o.dir = root.EmulatorDir();
		o.present = true;
		emu::EmulatorServer emulator(o);
		std::string error;
		if (!emulator.Start(&error))
			Die(error);
		lldclient::DriverLibrary lib;
		if (!lib.LoadFrom(M71K_LLD_LIBRARY, error))
			Die(error);
		lldclient::Device dev(lib);
		if (!dev.Open(ToUtf16Lossy(emulator.DevicePath())).ok || !dev.Lock(10000).ok)
			Die("cannot open and lock the scanner");
		const Figures poll = Measure(polls, [&] {
			std::u16string doc;
			return dev.Control(lld::LLD_CC_POLL_BUTTONS, nullptr, &doc).ok;
		});
		const Figures supported = Measure(std::min(polls, 200u), [&] {
			std::u16string doc;
			return dev.GetSupported(doc).ok;
		});
		std::printf("%u button polls against the emulator, driver loaded in this process\n", polls);
		Print("LLD_CC_POLL_BUTTONS", poll);
		Print("supported document", supported);
		dev.Unlock();
		dev.Close();
	}
	return 0;
}
