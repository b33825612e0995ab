// 300 dpi colour duplex, 20 sheets of letter size from the emulator:
//   BM_PipelineRead   the scan pipeline's Read, block by block, as the
//                     driver serves it (commands, metadata, bookkeeping);
//   BM_PlainTransfer  the same image bytes read with bare image-data
//                     commands over the same socket and command layer.
// Counters: MB/s of image data and CPU seconds per page side; for the
// ratio, divide the two MB/s figures.
#include <benchmark/benchmark.h>

#include <ctime>
#include <vector>

#include "tests/lld/pipeline/emu_host.h"

namespace {

using namespace m71k;
using namespace m71k::pipeline;
using namespace m71k::pipeline::test;

constexpr uint32_t kSheets = 20;

JobSpec Letter300()
{
	JobSpec j;
	j.mode = Mode::Color;
	j.duplex = true;
	j.dpi = 300;
	j.pixels = 2550;
	j.lines = 3300;
	return j;
}

double CpuSeconds()
{
	timespec ts {};
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void Load(EmuHost &host, uint8_t mode)
{
	host.Engine([&](emu::ScannerEngine &e, emu::Firmware &) {
		e.SetDuplexTransferMode(mode, 16);
		e.LoadSheets(std::vector<emu::SheetSpec>(kSheets));
		return 0;
	});
}

void BM_PlainTransfer(benchmark::State &state)
{
	EmuHost host;
	std::string error;
	if (!host.Start(&error)) {
		state.SkipWithError(error.c_str());
		return;
	}
	const JobSpec job = Letter300();
	host.Configure(job);
	std::vector<uint8_t> buffer(kColorBlockLimit);
	uint64_t bytes = 0, sides = 0;
	double cpu = 0;
	for (auto _ : state) {
		Load(host, 5);
		auto &v = host.velant;
		v.SetCommandTimeout(5000);
		v.SetWindow(host.params.sources[0].record.bytes.data());
		v.ReserveUnit(2);
		const double c0 = CpuSeconds();
		for (uint32_t s = 0; s < kSheets; s++) {
			v.ReserveUnit(0);
			for (int side = 0; side < 2; side++) {
				bool eop = false;
				while (!eop) {
					ImageReadResult r;
					const uint32_t n = static_cast<uint32_t>(buffer.size() / (job.pixels * 3 * 2) *
										 (job.pixels * 3 * 2));
					v.ReadImageData(buffer.data(), n, eop, r);
					bytes += r.validBytes;
					if (r.validBytes == 0 && !eop)
						break;
				}
				sides++;
			}
			v.ReleaseUnit(0);
		}
		v.ReleaseUnit(2);
		cpu += CpuSeconds() - c0;
	}
	state.SetBytesProcessed(static_cast<int64_t>(bytes));
	state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
	state.counters["cpu_s_per_side"] = sides ? cpu / static_cast<double>(sides) : 0;
}

void BM_PipelineRead(benchmark::State &state)
{
	EmuHost host;
	std::string error;
	if (!host.Start(&error)) {
		state.SkipWithError(error.c_str());
		return;
	}
	host.Configure(Letter300());
	CScanPipeline pipe = host.Pipeline();
	std::vector<uint8_t> buffer(kColorBlockLimit);
	uint64_t bytes = 0, sides = 0;
	double cpu = 0;
	for (auto _ : state) {
		Load(host, 5);
		const double c0 = CpuSeconds();
		for (;;) {
			size_t size = buffer.size();
			std::u16string meta;
			uint32_t boundary = 0;
			if (pipe.Read(buffer.data(), size, meta, boundary) != 0) {
				state.SkipWithError("Read failed");
				return;
			}
			bytes += size;
			if (boundary != kBoundaryImage)
				sides++;
			if (boundary == kBoundaryJob)
				break;
		}
		cpu += CpuSeconds() - c0;
	}
	state.SetBytesProcessed(static_cast<int64_t>(bytes));
	state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
	state.counters["cpu_s_per_side"] = sides ? cpu / static_cast<double>(sides) : 0;
}

BENCHMARK(BM_PlainTransfer)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PipelineRead)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
