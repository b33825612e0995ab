// 300 dpi colour duplex, 20 sheets of letter size from the emulator, three
// ways, each run --benchmark_repetitions times (5 unless given) with the
// cases interleaved at random:
//   floor     the same bytes, in blocks of the same size, over a bare Unix
//             socket pair with one round trip per block (a small request,
//             the block back): the transport with nothing around it;
//   commands  the same image bytes read with bare image-data commands over
//             the emulator's socket and the driver's command layer (each
//             block a command, a data and a status transfer, as the
//             device's protocol has it);
//   Read      the scan pipeline's Read, block by block, as the driver
//             serves it (commands, metadata, bookkeeping).
// Counters: MB/s of image data and CPU seconds per page side. At the end:
// the median MB/s of each and the ratios of the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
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

// The bytes of one block of a job (the driver's block size for this job:
// whole line pairs within the colour block limit).
uint32_t BlockBytes(const JobSpec &job)
{
	const uint32_t pair = job.pixels * 3 * 2;
	return kColorBlockLimit / pair * pair;
}

bool WriteAll(int fd, const uint8_t *p, size_t n)
{
	while (n > 0) {
		const ssize_t w = ::write(fd, p, n);
		if (w <= 0)
			return false;
		p += w;
		n -= static_cast<size_t>(w);
	}
	return true;
}

bool ReadAll(int fd, uint8_t *p, size_t n)
{
	while (n > 0) {
		const ssize_t r = ::read(fd, p, n);
		if (r <= 0)
			return false;
		p += r;
		n -= static_cast<size_t>(r);
	}
	return true;
}

// The peer of the floor: answers each request (a byte count; 0 ends) with
// that many bytes from one buffer.
void FloorPeer(int fd)
{
	std::vector<uint8_t> block(kColorBlockLimit, 0x5A);
	uint32_t want = 0;
	while (ReadAll(fd, reinterpret_cast<uint8_t *>(&want), sizeof(want)) && want > 0 && want <= block.size())
		if (!WriteAll(fd, block.data(), want))
			break;
}

void BM_BareSocketFloor(benchmark::State &state)
{
	int fds[2];
	if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
		state.SkipWithError("socketpair failed");
		return;
	}
	std::thread peer(FloorPeer, fds[1]);
	const JobSpec job = Letter300();
	const uint64_t sideBytes = uint64_t(job.pixels) * 3 * job.lines;
	const uint32_t block = BlockBytes(job);
	std::vector<uint8_t> buffer(kColorBlockLimit);
	uint64_t bytes = 0, sides = 0;
	double cpu = 0;
	bool failed = false;
	for (auto _ : state) {
		const double c0 = CpuSeconds();
		for (uint32_t side = 0; side < kSheets * 2 && !failed; side++) {
			for (uint64_t left = sideBytes; left > 0 && !failed;) {
				const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, block));
				failed = !WriteAll(fds[0], reinterpret_cast<const uint8_t *>(&n), sizeof(n)) ||
					 !ReadAll(fds[0], buffer.data(), n);
				left -= n;
				bytes += n;
			}
			sides++;
		}
		cpu += CpuSeconds() - c0;
	}
	const uint32_t end = 0;
	WriteAll(fds[0], reinterpret_cast<const uint8_t *>(&end), sizeof(end));
	::close(fds[0]);
	peer.join();
	::close(fds[1]);
	if (failed) {
		state.SkipWithError("socket transfer failed");
		return;
	}
	state.SetBytesProcessed(static_cast<int64_t>(bytes));
	state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
	state.counters["cpu_s_per_side"] = sides ? cpu / static_cast<double>(sides) : 0;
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

constexpr char kFloor[] = "floor/bare_socket_round_trip_per_block";
constexpr char kCommands[] = "commands/image_data_command_layer";
constexpr char kRead[] = "Read/driver_pipeline";

BENCHMARK(BM_BareSocketFloor)->Name(kFloor)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PlainTransfer)->Name(kCommands)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PipelineRead)->Name(kRead)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Prints as the console does and keeps each repetition's MB/s by case.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run &r : runs) {
			const auto it = r.counters.find("MB/s");
			if (r.run_type == Run::RT_Iteration && !r.error_occurred && it != r.counters.end())
				m_rates[r.run_name.function_name].push_back(it->second.value);
		}
	}

	double Median(const std::string &name) const
	{
		const auto it = m_rates.find(name);
		if (it == m_rates.end() || it->second.empty())
			return 0;
		std::vector<double> v = it->second;
		std::sort(v.begin(), v.end());
		return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
	}

private:
	std::map<std::string, std::vector<double>> m_rates;
};

} // namespace

int main(int argc, char **argv)
{
	// Repetitions with the cases interleaved unless the command line says
	// otherwise (later flags win).
	std::vector<char *> args { argv[0] };
	std::string reps = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true";
	args.push_back(reps.data());
	args.push_back(interleave.data());
	args.insert(args.end(), argv + 1, argv + argc);
	int n = static_cast<int>(args.size());
	benchmark::Initialize(&n, args.data());
	if (benchmark::ReportUnrecognizedArguments(n, args.data()))
		return 2;
	RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	const double floor = reporter.Median(kFloor), commands = reporter.Median(kCommands),
		     read = reporter.Median(kRead);
	std::printf("\nmedian MB/s: %s %.0f, %s %.0f, %s %.0f\n", kFloor, floor, kCommands, commands, kRead, read);
	if (floor > 0 && commands > 0)
		std::printf("Read / floor %.3f, Read / commands %.3f, commands / floor %.3f\n", read / floor,
			    read / commands, commands / floor);
	return 0;
}
