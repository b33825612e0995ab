// Image-read throughput through the emulator socket: a bulk-in unit
// produced by the firmware straight into the server's buffer, moved by one
// writev, read with readv into the caller's buffer. Prints bytes/second
// for the sizes one READ command asks for, and, for a paced wire, the rate
// reached against the rate set and the CPU the process spent per second
// meanwhile (near zero: the server sleeps until data are due).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/platform/usb/emu_backend.h"
#include "common/platform/utf.h"
#include "emulator/server/emulator_server.h"
#include "lld/device/usb_device.h"

namespace {

using namespace m71k;

// An image source that costs little: one memset per chunk, so the figure
// measures the transport rather than the generator.
struct Filler : emu::BulkInProducer {
	void Produce(uint64_t offset, std::span<uint8_t> dst) override
	{
		std::memset(dst.data(), int(offset >> 10), dst.size());
	}
};

struct Instance {
	Instance()
	{
		char tmpl[] = "/tmp/m71k-bench-XXXXXX";
		dir = ::mkdtemp(tmpl);
		emu::EmulatorOptions o;
		o.dir = dir;
		o.serial = "BENCH1";
		o.engineFactory = emu::NoEngine();
		server = std::make_unique<emu::EmulatorServer>(o);
		server->Start();
	}
	~Instance()
	{
		server.reset();
		::rmdir(dir.c_str());
	}
	// Keeps one endless produced unit queued: every transfer finds data.
	void Feed()
	{
		server->WithFirmware([&](emu::Firmware &fw) {
			fw.ClearBulkIn();
			fw.QueueBulkIn(uint64_t(1) << 50, &filler);
		});
	}
	std::string dir;
	Filler filler;
	std::unique_ptr<emu::EmulatorServer> server;
};

void BM_EmulatorBulkIn(benchmark::State &state)
{
	Instance inst;
	inst.Feed();
	usb::EmulatorBackend b(usb::DevicePath { usb::Bus::Emulator, 0x2F71, 0x7100, "BENCH1" }, inst.dir);
	if (b.Open() != ERROR_SUCCESS) {
		state.SkipWithError("open failed");
		return;
	}
	const uint32_t size = uint32_t(state.range(0));
	std::vector<uint8_t> buf(size);
	for (auto _ : state) {
		const auto r = b.BulkIn(buf.data(), size, 5000);
		if (r.bytes != size) {
			state.SkipWithError("short read");
			break;
		}
		benchmark::DoNotOptimize(buf.data());
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_EmulatorBulkIn)->Arg(64 << 10)->Arg(128 << 10)->Arg(256 << 10)->UseRealTime();

double ProcessCpuSeconds()
{
	timespec ts {};
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// 256 KiB reads from a wire paced at state.range(0) bytes per second.
void BM_EmulatorBulkInPaced(benchmark::State &state)
{
	Instance inst;
	inst.Feed();
	inst.server->Control("pace " + std::to_string(state.range(0)));
	usb::EmulatorBackend b(usb::DevicePath { usb::Bus::Emulator, 0x2F71, 0x7100, "BENCH1" }, inst.dir);
	if (b.Open() != ERROR_SUCCESS) {
		state.SkipWithError("open failed");
		return;
	}
	const uint32_t size = 256 << 10;
	std::vector<uint8_t> buf(size);
	const double cpu0 = ProcessCpuSeconds();
	const auto wall0 = std::chrono::steady_clock::now();
	for (auto _ : state) {
		const auto r = b.BulkIn(buf.data(), size, 5000);
		if (r.bytes != size) {
			state.SkipWithError("short read");
			break;
		}
	}
	const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
	state.SetBytesProcessed(int64_t(state.iterations()) * size);
	state.counters["set_MB/s"] = double(state.range(0)) / 1e6;
	state.counters["cpu_s_per_s"] = wall > 0 ? (ProcessCpuSeconds() - cpu0) / wall : 0;
}
BENCHMARK(BM_EmulatorBulkInPaced)->Arg(20000000)->Arg(40000000)->Iterations(100)->UseRealTime();

// The same through the driver's device object (logging off), as the
// command transport's data phase reads.
void BM_DeviceRead(benchmark::State &state)
{
	Instance inst;
	inst.Feed();
	::setenv("M71K_EMU_DIR", inst.dir.c_str(), 1);
	lld::CUSBDevice dev;
	dev.SetUniqueName(*ToUtf16(inst.server->DevicePath()));
	if (!dev.Open()) {
		state.SkipWithError("open failed");
		return;
	}
	const uint32_t size = uint32_t(state.range(0));
	std::vector<uint8_t> buf(size);
	for (auto _ : state) {
		if (dev.Read(buf.data(), size, false) != size) {
			state.SkipWithError("short read");
			break;
		}
		benchmark::DoNotOptimize(buf.data());
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_DeviceRead)->Arg(64 << 10)->Arg(256 << 10)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
