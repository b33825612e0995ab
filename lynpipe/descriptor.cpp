/*
 * Builds the table that drives copying a block's metadata into a Descriptor: one row per Field,
 * giving its document path, its copy rule, its default and, for text properties, the accepted
 * texts. Two small constexpr helpers fill in the parts of FieldInfo that each kind ignores. A
 * compile-time check pins each row to its Field index, and TextToValue maps a text to its number
 * through a row.
 */
#include "lynpipe/descriptor.h"

namespace m71k::lynpipe {

namespace {

constexpr TextValue kCompression[] = { { u"None", 0 }, { u"JPG", 1 }, { u"Group4", 2 } };
constexpr TextValue kPixels[] = { { u"RGB", 0 }, { u"BGR", 1 }, { u"SingleChannel", 2 } };
constexpr TextValue kInterleave[] = { { u"Pixel", 0 }, { u"Line", 1 } };
constexpr TextValue kLineOrder[] = { { u"TopDown", 0 }, { u"BottomUp", 1 } };
constexpr TextValue kPixelOrder[] = { { u"LeftRight", 0 }, { u"RightLeft", 1 } };
constexpr TextValue kPixelGender[] = { { u"BlackIsZero", 0 }, { u"WhiteIsZero", 1 } };
constexpr TextValue kBitOrder[] = { { u"MSBFirst", 0 }, { u"LSBFirst", 1 } };
constexpr TextValue kSide[] = { { u"Front", kSideFront }, { u"Back", kSideBack }, { u"Both", kSideBoth } };

// Text rows carry a default of 0 and fall back to other when the text is unknown: -1 unless the
// row passes another value. Interleave passes 2, so an unknown interleave text yields 2, not -1.
constexpr FieldInfo Text(Field f, std::u16string_view path, std::span<const TextValue> texts, int64_t other = -1)
{
	return { f, path, Copy::Text, 0, texts, other };
}

// Number rows have no texts; copy says how the number is taken, plain Number unless the row asks
// otherwise.
constexpr FieldInfo Number(Field f, std::u16string_view path, int64_t def, Copy copy = Copy::Number)
{
	return { f, path, copy, def, {}, 0 };
}

} // namespace

// Rows must follow the order of the Field enum, or the static_assert below fails the build.
// LineOffset is taken from a read's first block only, and NumberOfLines adds up over the blocks.
constexpr std::array<FieldInfo, kFieldCount> kFields = { {
	Text(Field::Compression, u"/Result/Format/Compression", kCompression),
	Text(Field::Pixels, u"/Result/Format/Pixels", kPixels),
	Text(Field::Interleave, u"/Result/Format/Interleave", kInterleave, 2),
	Text(Field::LineOrder, u"/Result/Format/LineOrder", kLineOrder),
	Text(Field::PixelOrder, u"/Result/Format/PixelOrder", kPixelOrder),
	Text(Field::PixelGender, u"/Result/Format/PixelGender", kPixelGender),
	Text(Field::BitOrder, u"/Result/Format/BitOrder", kBitOrder),
	Text(Field::Side, u"/Result/Address/Side", kSide),
	Number(Field::LinesPerSide, u"/Result/Address/LinesPerSide", 0),
	Number(Field::SideOrder, u"/Result/Address/SideOrder", 0),
	Number(Field::Alignment, u"/Result/Format/Alignment", -1),
	Number(Field::BytesPerLine, u"/Result/Format/BytesPerLine", -1),
	Number(Field::Page, u"/Result/Address/Page", -1),
	Number(Field::Image, u"/Result/Address/Image", -1),
	Number(Field::Left, u"/Result/ImageDimensions/Left", 0),
	Number(Field::Top, u"/Result/ImageDimensions/Top", 0),
	Number(Field::Width, u"/Result/ImageDimensions/Width", 0),
	Number(Field::Length, u"/Result/ImageDimensions/Length", 0),
	Number(Field::ResolutionX, u"/Result/Resolutions/X", 0),
	Number(Field::ResolutionY, u"/Result/Resolutions/Y", 0),
	Number(Field::BitsPerPixel, u"/Result/Format/BitsPerPixel", -1),
	Number(Field::LineOffset, u"/Result/Address/LineOffset", -1, Copy::FirstBlock),
	Number(Field::NumberOfLines, u"/Result/Address/NumberOfLines", -1, Copy::Accumulated),
} };

// The table is indexed by Field: each row must sit at its field's place.
static_assert([] {
	// Runs at compile time: i walks 0 to kFieldCount - 1, and each row's field cast to a number
	// must equal i. For example, row 2 must be Field::Interleave.
	for (size_t i = 0; i < kFieldCount; ++i)
		if (static_cast<size_t>(kFields[i].field) != i)
			return false;
	return true;
}());

// A linear search with an exact, case-sensitive compare of UTF-16 views. For example, "rgb"
// matches none of kPixels, so Pixels gets its otherValue, -1.
int64_t TextToValue(const FieldInfo &info, std::u16string_view text)
{
	for (const TextValue &tv : info.texts)
		if (tv.text == text)
			return tv.value;
	return info.otherValue;
}

} // namespace m71k::lynpipe
