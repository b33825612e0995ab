// Generated image lines and the bulk-in producers that write them straight
// into the buffer a transfer leaves from.
#include <algorithm>
#include <cstring>

#include "emulator/firmware/commands/engine_internal.h"

namespace m71k::emu {

namespace {

// 0..255 twice, so that any 256-byte run of the ramp starts anywhere.
struct Ramp {
	uint8_t bytes[512];
	Ramp()
	{
		for (int i = 0; i < 512; i++)
			bytes[i] = uint8_t(i);
	}
};
const Ramp kRamp;

constexpr size_t kStampBytes = 10;
constexpr size_t kChecksumBytes = 4;
constexpr size_t kMinStamped = kStampBytes + kChecksumBytes + 2;

uint8_t PatternBase(uint32_t sheet, uint8_t side, uint32_t line)
{
	return uint8_t(sheet * 7u + side * 13u + line);
}

void FillPattern(uint8_t *dst, size_t n, uint8_t start)
{
	while (n > 0) {
		const size_t run = std::min<size_t>(n, 256);
		std::memcpy(dst, kRamp.bytes + start, run);
		dst += run;
		n -= run;
	}
}

uint32_t Checksum(const uint8_t *p, size_t n)
{
	uint32_t a = 1, b = 0;
	for (size_t i = 0; i < n; i++) {
		a += p[i];
		b += a;
	}
	return (b << 16) ^ a;
}

void PutBe32(uint8_t *p, uint32_t v)
{
	p[0] = uint8_t(v >> 24);
	p[1] = uint8_t(v >> 16);
	p[2] = uint8_t(v >> 8);
	p[3] = uint8_t(v);
}

uint32_t GetBe32(const uint8_t *p)
{
	return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

} // namespace

void ScannerEngine::GenerateLine(uint32_t sheet, uint8_t side, uint32_t line, uint8_t *dst, size_t bytes)
{
	const uint8_t base = PatternBase(sheet, side, line);
	if (bytes < kMinStamped) {
		FillPattern(dst, bytes, base);
		return;
	}
	dst[0] = 'K';
	dst[1] = side;
	PutBe32(dst + 2, sheet);
	PutBe32(dst + 6, line);
	FillPattern(dst + kStampBytes, bytes - kStampBytes - kChecksumBytes, base);
	// The checksum covers the stamp only: with the pattern fixed by the
	// stamp, the verifier still checks every byte, and generating a line
	// costs no pass over it.
	PutBe32(dst + bytes - kChecksumBytes, Checksum(dst, kStampBytes) ^ uint32_t(bytes));
}

bool ScannerEngine::VerifyLine(const uint8_t *p, size_t bytes, uint32_t sheet, uint8_t side, uint32_t lineNo)
{
	const uint8_t base = PatternBase(sheet, side, lineNo);
	if (bytes < kMinStamped) {
		for (size_t i = 0; i < bytes; i++)
			if (p[i] != uint8_t(base + i))
				return false;
		return true;
	}
	if (p[0] != 'K' || p[1] != side || GetBe32(p + 2) != sheet || GetBe32(p + 6) != lineNo)
		return false;
	if (GetBe32(p + bytes - kChecksumBytes) != (Checksum(p, kStampBytes) ^ uint32_t(bytes)))
		return false;
	for (size_t i = 0; i < bytes - kStampBytes - kChecksumBytes; i++)
		if (p[kStampBytes + i] != uint8_t(base + i))
			return false;
	return true;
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
			GenerateLine(sheet, p.side, p.line, out, bpl);
		} else {
			GenerateLine(sheet, p.side, p.line, scratch->data(), bpl);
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
