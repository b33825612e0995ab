// The descriptor of one raster block: the format and geometry of its bytes.
//
// The service fills one per block from the block's metadata document and
// returns them in its READ reply; the client's RasterBlock hands them on.
// Values are signed 64-bit; properties given as texts map to small numbers,
// and -1 (0xFFFFFFFF as a 32-bit property) where the text is none of the
// known ones. kFields lists, per property in wire order, the metadata path
// it comes from, whether the document must have it, its default and its
// texts, so the copy from a metadata document is one loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace m71k::lynpipe {

enum class Field : uint8_t {
	Compression,
	Pixels,
	Interleave,
	LineOrder,
	PixelOrder,
	PixelGender,
	BitOrder,
	Side,
	LinesPerSide,
	SideOrder,
	Alignment,
	BytesPerLine,
	Page,
	Image,
	Left,
	Top,
	Width,
	Length,
	ResolutionX,
	ResolutionY,
	BitsPerPixel,
	LineOffset,
	NumberOfLines,
};
inline constexpr size_t kFieldCount = static_cast<size_t>(Field::NumberOfLines) + 1;

struct Descriptor {
	std::array<int64_t, kFieldCount> values {};
	// The boundary value of the driver read that delivered the block.
	uint32_t boundary = 0;

	int64_t &operator[](Field f) { return values[static_cast<size_t>(f)]; }
	int64_t operator[](Field f) const { return values[static_cast<size_t>(f)]; }
	bool operator==(const Descriptor &) const = default;
};

struct TextValue {
	std::u16string_view text;
	int64_t value;
};

// How a property is copied from a block's metadata document.
enum class Copy : uint8_t {
	Text,	     // one of the texts (exact, case-sensitive), else otherValue
	Number,	     // the number, or the default when absent
	FirstBlock,  // a number taken from the read's first block only
	Accumulated, // first block: the number; later blocks: previous + number
};

struct FieldInfo {
	Field field;
	std::u16string_view path; // in the metadata document
	Copy copy;
	int64_t defaultValue; // absent numbers; Text fields are required instead
	std::span<const TextValue> texts;
	int64_t otherValue; // a Text field whose text is none of texts
};

extern const std::array<FieldInfo, kFieldCount> kFields;

// The value of a Text field's text (otherValue when unknown).
int64_t TextToValue(const FieldInfo &info, std::u16string_view text);

// The side values (Field::Side) the service and the client act on.
inline constexpr int64_t kSideFront = 0;
inline constexpr int64_t kSideBack = 1;
inline constexpr int64_t kSideBoth = 2;

} // namespace m71k::lynpipe
