// Internal pieces of the command engine shared by its source files.
#pragma once

#include <cstdint>
#include <vector>

#include "emulator/firmware/commands/scanner_engine.h"

namespace m71k::emu {

// Where byte `pos` of an image stream lies: one side's lines in order, or
// both sides interleaved in groups of lines (front group, back group, ...).
struct ImageLayout {
	bool interleaved = false;
	uint8_t side = 0;   // the side of a single-side stream
	uint32_t bpl = 1;   // bytes per line
	uint32_t lines = 0; // lines per side
	uint32_t group = 16;

	struct Position {
		uint8_t side;
		uint32_t line;
		uint32_t within;
	};
	Position Map(uint64_t pos) const;
	uint64_t StreamPositionOfLine(uint32_t frontLine) const;
};

class ScannerEngine::ImageProducer : public BulkInProducer
{
public:
	void Produce(uint64_t offset, std::span<uint8_t> dst) override;

	ImageLayout layout;
	uint32_t sheet = 0;
	uint64_t start = 0;			 // stream position of the unit's first byte
	std::vector<uint8_t> *scratch = nullptr; // the engine's line buffer, at least bpl bytes
};

class ScannerEngine::BackgroundProducer : public BulkInProducer
{
public:
	void Produce(uint64_t offset, std::span<uint8_t> dst) override;
	uint8_t level = 0xE0;
};

// One side's (or, interleaved, the whole stream's) progress.
struct ScannerEngine::Side {
	bool active = false;
	bool ended = false;
	bool blank = false;
	uint32_t lines = 0;
	uint64_t bytes = 0;
	uint64_t delivered = 0;
};

} // namespace m71k::emu
