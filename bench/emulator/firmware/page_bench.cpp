// Cost of the emulator's generated pages: lines of a letter-size side
// drawn in each composition, as the image producers draw them while a
// scan runs. Prints bytes per second; the figure to hold against it is
// the transport's (bench/emulator/server), which generation must not
// bring down.
#include <benchmark/benchmark.h>

#include <vector>

#include "emulator/firmware/commands/page_image.h"

namespace {

using namespace m71k::emu;

void BM_RenderSide(benchmark::State &state)
{
	LineFormat format;
	format.composition = Composition(state.range(0));
	format.xResolution = format.yResolution = uint16_t(state.range(1));
	const uint32_t pixels = 17 * format.xResolution / 2, lines = 11 * format.yResolution;
	const size_t bpl = format.composition == Composition::Color  ? pixels * 3
			   : format.composition == Composition::Gray ? pixels
								     : (pixels + 7) / 8;
	// A few lines' worth of buffer, as a transfer would hold.
	std::vector<uint8_t> buffer(bpl * 32);
	PageRenderer renderer;
	uint32_t sheet = 1;
	for (auto _ : state) {
		for (uint32_t line = 0; line < lines; line++)
			renderer.Render(format, sheet, 0, line, buffer.data() + (line % 32) * bpl, bpl);
		benchmark::DoNotOptimize(buffer.data());
		sheet++;
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bpl) * lines);
}
BENCHMARK(BM_RenderSide)
	->Args({ int(Composition::Color), 300 })
	->Args({ int(Composition::Color), 600 })
	->Args({ int(Composition::Gray), 200 })
	->Args({ int(Composition::LineArt), 300 })
	->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
