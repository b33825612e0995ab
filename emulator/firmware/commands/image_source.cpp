// Generated image lines and the bulk-in producers that write them straight
// into the buffer a transfer leaves from.
#include <algorithm>
#include <cstring>

#include "emulator/firmware/commands/engine_internal.h"

namespace m71k::emu {

namespace {

// The generator and checker of the static line functions: one per thread,
// so tests that check lines on several threads need no lock.
PageRenderer &ThreadRenderer()
{
	thread_local PageRenderer renderer;
	return renderer;
}

} // namespace

void ScannerEngine::GenerateLine(const LineFormat &format, uint32_t sheet, uint8_t side, uint32_t line, uint8_t *dst,
				 size_t bytes)
{
	ThreadRenderer().Render(format, sheet, side, line, dst, bytes);
}

bool ScannerEngine::VerifyLine(const uint8_t *p, size_t bytes, uint32_t sheet, uint8_t side, uint32_t lineNo)
{
	return ThreadRenderer().Verify(p, bytes, sheet, side, lineNo);
}

std::optional<LineStamp> ScannerEngine::ReadStamp(const uint8_t *line, size_t bytes)
{
	return PageRenderer::ReadStamp(line, bytes);
}

ImageLayout::Position ImageLayout::Map(uint64_t pos) const
{
	Position p {};
	if (!interleaved) {
		p.side = side;
		p.line = uint32_t(pos / bpl);
		p.within = uint32_t(pos % bpl);
		return p;
	}
	// Groups of `group` lines, front then back, the last group shorter.
	const uint64_t pairBytes = 2ull * group * bpl;
	const uint64_t pair = pos / pairBytes;
	const uint64_t fullPairs = lines / group;
	uint64_t rest = pos % pairBytes;
	uint32_t inGroup = group;
	if (pair >= fullPairs) {
		inGroup = lines - uint32_t(fullPairs) * group;
		rest = pos - fullPairs * pairBytes;
	}
	const uint64_t groupBytes = uint64_t(inGroup) * bpl;
	p.side = rest < groupBytes ? 0 : 1;
	if (p.side)
		rest -= groupBytes;
	p.line = uint32_t(pair * group + rest / bpl);
	p.within = uint32_t(rest % bpl);
	return p;
}

uint64_t ImageLayout::StreamPositionOfLine(uint32_t frontLine) const
{
	if (!interleaved)
		return uint64_t(frontLine) * bpl;
	const uint64_t pair = frontLine / group;
	return pair * 2ull * group * bpl + uint64_t(frontLine % group) * bpl;
}

void ScannerEngine::ImageProducer::Produce(uint64_t offset, std::span<uint8_t> dst)
{
	uint64_t pos = start + offset;
	size_t done = 0;
	const uint32_t bpl = layout.bpl;
	while (done < dst.size()) {
		const ImageLayout::Position p = layout.Map(pos);
		const size_t run = std::min<size_t>(dst.size() - done, bpl - p.within);
		uint8_t *out = dst.data() + done;
		if (contentLines && p.line >= contentLines) {
			std::memset(out, background, run);
		} else if (p.within == 0 && run == bpl) {
			renderer->Render(format[p.side], sheet, p.side, p.line, out, bpl);
		} else {
			renderer->Render(format[p.side], sheet, p.side, p.line, scratch->data(), bpl);
			std::memcpy(out, scratch->data() + p.within, run);
		}
		done += run;
		pos += run;
	}
}

void ScannerEngine::BackgroundProducer::Produce(uint64_t, std::span<uint8_t> dst)
{
	std::memset(dst.data(), level, dst.size());
}

} // namespace m71k::emu
