// Internal pieces of the command engine shared by its source files.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "emulator/firmware/commands/page_image.h"
#include "emulator/firmware/commands/scanner_engine.h"

namespace m71k::emu {

inline EngineSense MakeSense(uint8_t key, uint8_t asc, uint8_t ascq, uint32_t info = 0)
{
	EngineSense s;
	s.key = key;
	s.asc = asc;
	s.ascq = ascq;
	s.information = info;
	return s;
}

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
	LineFormat format[2];			 // of the front and the back
	uint32_t contentLines = 0;		 // lines from this one on are bare background (0: none)
	uint8_t background = 0xE0;		 // their level
	uint64_t start = 0;			 // stream position of the unit's first byte
	std::vector<uint8_t> *scratch = nullptr; // the engine's line buffer, at least bpl bytes
	PageRenderer *renderer = nullptr;	 // the engine's; it outlives the units that borrow it
};

class ScannerEngine::BackgroundProducer : public BulkInProducer
{
public:
	void Produce(uint64_t offset, std::span<uint8_t> dst) override;
	uint8_t level = 0xE0;
};

// Bytes of an encoded image kept by the engine (a JPEG side).
class ScannerEngine::BufferProducer : public BulkInProducer
{
public:
	void Produce(uint64_t offset, std::span<uint8_t> dst) override;
	const std::vector<uint8_t> *data = nullptr; // the engine's side image
	uint64_t start = 0;
};

struct JpegRequest {
	uint32_t sheet = 0;
	uint8_t side = 0;
	LineFormat format;
	uint32_t width = 0; // pixels
	uint32_t lines = 0;
	uint32_t bpl = 0;
	uint32_t components = 1;
	uint8_t quality = 75;
	uint8_t subsampling = 0;
	PageRenderer *renderer = nullptr; // the engine's, borrowed for the call
};

// Encodes a generated side; false (and out empty) when JPEG is not
// available or the parameters cannot be encoded.
bool EncodeJpegSide(const JpegRequest &request, std::vector<uint8_t> &out);
// Whether this build can encode JPEG at all.
bool JpegAvailable();

// One side's (or, interleaved, the whole stream's) progress.
struct ScannerEngine::Side {
	bool active = false;
	bool ended = false;
	bool blank = false;
	bool jpegPending = false; // its JPEG image is made at its first read
	uint32_t lines = 0;
	uint64_t bytes = 0;
	uint64_t delivered = 0;
};

} // namespace m71k::emu
