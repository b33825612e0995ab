// Image READ through the command transport, CUSBDevice and the emulator
// socket, at 64, 128 and 256 KiB per command: throughput, and heap
// allocations per command on the calling (driver) thread and in the whole
// process (the emulator's server thread included).
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

#include "common/platform/utf.h"
#include "emulator/firmware/commands/scanner_engine.h"
#include "emulator/server/emulator_server.h"
#include "lld/device/usb_device.h"
#include "lld/velant/velant_interface.h"
#include "tests/lld/emu_dir.h"

namespace {

std::atomic<uint64_t> g_allocations { 0 };
thread_local uint64_t t_allocations = 0;

} // namespace

void *operator new(size_t n)
{
	g_allocations.fetch_add(1, std::memory_order_relaxed);
	t_allocations++;
	if (void *p = std::malloc(n ? n : 1))
		return p;
	throw std::bad_alloc();
}

void operator delete(void *p) noexcept
{
	std::free(p);
}

void operator delete(void *p, size_t) noexcept
{
	std::free(p);
}

using namespace m71k;

namespace {

// A colour window at 600 dpi, the sensor's whole width and the longest
// sheet the scanner feeds: one sheet lasts many commands.
constexpr uint16_t kDpi = 600;
constexpr uint32_t kPixelsPerLine = 2720;
constexpr uint32_t kBytesPerLine = kPixelsPerLine * 3;
constexpr uint32_t kLines = 141600;

void PutLe(std::vector<uint8_t> &rec, size_t at, uint32_t value, size_t bytes)
{
	for (size_t i = 0; i < bytes; i++)
		rec[at + i] = uint8_t(value >> (8 * i));
}

class Rig
{
public:
	Rig()
	{
		emu::EmulatorOptions o;
		o.dir = m_dir.Path();
		o.engineFactory = [](std::string *) {
			return std::unique_ptr<emu::CommandHandler>(new emu::ScannerEngine("BENCH01"));
		};
		m_server = std::make_unique<emu::EmulatorServer>(o);
		std::string error;
		if (!m_server->Start(&error))
			std::abort();
		m_device.SetUniqueName(ToUtf16Lossy(m_server->DevicePath()));
		m_device.Open();
		m_velant.SetNewCommandSet(true);
		if (!m_velant.SetDevice(&m_device, nullptr, 0))
			std::abort();
		std::vector<uint8_t> rec(kWindowRecordSize, 0);
		PutLe(rec, wr::kXResolution, kDpi, 2);
		PutLe(rec, wr::kYResolution, kDpi, 2);
		PutLe(rec, wr::kWidth, kPixelsPerLine * (1200 / kDpi), 4);
		PutLe(rec, wr::kLength, kLines * (1200 / kDpi), 4);
		rec[wr::kImageMode] = 5;
		rec[wr::kBitsPerSample] = 8;
		rec[wr::kFilter] = 0x80;
		PutLe(rec, wr::kBytesPerLine, kBytesPerLine, 2);
		rec[wr::kBytesPerLineHigh] = uint8_t(kBytesPerLine >> 16);
		PutLe(rec, wr::kNumberOfLines, kLines, 2);
		rec[wr::kNumberOfLinesHigh] = uint8_t(kLines >> 16);
		if (!m_velant.SetWindow(rec.data()))
			std::abort();
		m_velant.ReserveUnit(2);
		NextSheet();
	}
	~Rig()
	{
		m_device.Close();
		m_server.reset();
	}

	void NextSheet()
	{
		m_server->Control("sheets 1 simplex");
		m_velant.ReserveUnit(0);
	}

	CVelantInterface &Velant() { return m_velant; }

private:
	test::EmuDir m_dir; // first member: outlives the server and the device
	std::unique_ptr<emu::EmulatorServer> m_server;
	lld::CUSBDevice m_device;
	CVelantInterface m_velant;
};

// One rig for the whole run, so the server thread stays up between the
// benchmark's repetitions; main removes it (and its folder) at the end.
std::unique_ptr<Rig> g_rig;

void ImageRead(benchmark::State &state)
{
	if (!g_rig)
		g_rig = std::make_unique<Rig>();
	Rig *rig = g_rig.get();
	const uint32_t request = uint32_t(state.range(0));
	std::vector<uint8_t> buffer(request);
	bool eop = false;
	ImageReadResult out;
	// Warm up: the first commands size the buffers on both sides.
	for (int i = 0; i < 8; i++)
		rig->Velant().ReadImageData(buffer.data(), request, eop, out);

	uint64_t bytes = 0;
	const uint64_t allocBefore = g_allocations.load();
	const uint64_t threadBefore = t_allocations;
	for (auto _ : state) {
		eop = false;
		if (!rig->Velant().ReadImageData(buffer.data(), request, eop, out))
			state.SkipWithError("ReadImageData failed");
		bytes += out.validBytes;
		if (eop) {
			state.PauseTiming();
			rig->Velant().ReleaseUnit(0);
			rig->NextSheet();
			state.ResumeTiming();
		}
	}
	state.SetBytesProcessed(int64_t(bytes));
	const double commands = double(state.iterations());
	state.counters["allocs/cmd (driver thread)"] = double(t_allocations - threadBefore) / commands;
	state.counters["allocs/cmd (process)"] = double(g_allocations.load() - allocBefore) / commands;
}

BENCHMARK(ImageRead)->Arg(64 << 10)->Arg(128 << 10)->Arg(256 << 10)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	g_rig.reset();
	return 0;
}
