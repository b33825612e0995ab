/*
 * Builds the byte header of a baseline JPEG for scanners that send only entropy-coded data, and
 * rewrites the maker and model entries of the Exif segment in a finished JPEG file. The size
 * functions (ExifSegmentSize, JpegHeaderSize) count exactly the bytes the writers emit for the
 * same parameters, so BuildJpegHeader checks capacity once and then writes through an unchecked
 * cursor; a change to one side must be mirrored in the other. Quantization tables are scaled in
 * natural order and reordered through kZigZag only when DQT is written. PatchExifMakerModel walks
 * the marker segments before the scan, follows the TIFF byte order it finds, and appends the new
 * texts at the segment end, shifting the rest of the file.
 */
#include "lld/pipeline/jpeg_framing.h"

#include <algorithm>
#include <cstring>

namespace m71k::pipeline {

namespace {

// Scale reads these by natural index; BuildJpegHeader emits them in zig-zag order through kZigZag.
constexpr uint8_t kStdLuminance[64] = {
	16, 11,	 10,  16, 24, 40, 51, 61, 12,  12,  14,	 19,  26, 58, 60, 55,  14,  13,	 16,  24, 40, 57,
	69, 56,	 14,  17, 22, 29, 51, 87, 80,  62,  18,	 22,  37, 56, 68, 109, 103, 77,	 24,  35, 55, 64,
	81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99,
};

constexpr uint8_t kStdChrominance[64] = {
	17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
	99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
	99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};

// Natural-order index of each zig-zag position.
constexpr uint8_t kZigZag[64] = {
	0,  1,	8,  16, 9,  2,	3,  10, 17, 24, 32, 25, 18, 11, 4,  5,	12, 19, 26, 33, 40, 48,
	41, 34, 27, 20, 13, 6,	7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
	30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// Huffman tables of the JPEG standard's Annex K.
constexpr uint8_t kDcLumBits[16] = { 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0 };
// Both DC tables list the same twelve symbols, so kDcValues serves luma and chroma alike.
constexpr uint8_t kDcChromBits[16] = { 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0 };
constexpr uint8_t kDcValues[12] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 };
// The sixteen counts give the number of codes of each length 1..16; they sum to 162, the length of
// the value array and the 162 in the DHT size.
constexpr uint8_t kAcLumBits[16] = { 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d };
constexpr uint8_t kAcLumValues[162] = {
	0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
	0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
	0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
	0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
	0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
	0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
	0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
	0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
	0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};
// These counts also sum to 162, so chroma and luma AC tables take the same room in DHT.
constexpr uint8_t kAcChromBits[16] = { 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77 };
constexpr uint8_t kAcChromValues[162] = {
	0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
	0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
	0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
	0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
	0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
	0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
	0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
	0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
	0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

// Rounds to the nearest integer, and the 64-bit product keeps a large scale from overflowing.
// Example: scale 50, entry 16 gives (800 + 50) / 100 = 8; scale 5000 gives 800, clamped to 255;
// scale 0 gives 0, clamped to 1.
QuantTable Scale(const uint8_t (&base)[64], uint32_t scale)
{
	QuantTable t {};
	for (size_t i = 0; i < 64; i++) {
		const uint64_t v = (uint64_t(scale) * base[i] + 50) / 100;
		t[i] = static_cast<uint8_t>(std::clamp<uint64_t>(v, 1, 255));
	}
	return t;
}

// Horizontal and vertical sampling of the luma component.
void LumaSampling(const JpegHeaderParams &p, uint8_t &h, uint8_t &v)
{
	// Chroma components are always written 1x1, so the luma factors alone set the layout: 2 gives
	// 2x1, 3 gives 2x2, and grayscale or any other value stays 1x1.
	h = v = 1;
	if (!p.color)
		return;
	if (p.subsampling == 2) {
		h = 2;
	} else if (p.subsampling == 3) {
		h = 2;
		v = 2;
	}
}

// Room for the text plus its NUL, rounded up to a multiple of 4: "abc" takes 4, an 8-character
// text takes 12. Every text is given its slot, even one short enough to sit inline.
size_t ExifValueSize(const std::string &s)
{
	return (s.size() + 1 + 3) / 4 * 4;
}

// No Exif segment when both texts are empty. The fixed part is 48 bytes; with a 5-character maker
// (8) and a 10-character model (12) the segment is 68 bytes.
size_t ExifSegmentSize(const JpegHeaderParams &p)
{
	if (p.maker.empty() && p.model.empty())
		return 0;
	// marker, length, "Exif\0\0", TIFF header, IFD (count, 2 entries,
	// next offset), values.
	return 2 + 2 + 6 + 8 + 2 + 2 * 12 + 4 + ExifValueSize(p.maker) + ExifValueSize(p.model);
}

// Unchecked big-endian cursor; the caller must have checked that the whole write fits. Big-endian
// serves JPEG and the "MM" TIFF header alike.
class Writer
{
public:
	explicit Writer(uint8_t *out) : m_p(out) {}
	void U8(uint8_t v) { *m_p++ = v; }
	void U16(uint32_t v)
	{
		U8(static_cast<uint8_t>(v >> 8));
		U8(static_cast<uint8_t>(v));
	}
	void U32(uint32_t v)
	{
		U16(v >> 16);
		U16(v & 0xFFFF);
	}
	void Bytes(const void *src, size_t n)
	{
		std::memcpy(m_p, src, n);
		m_p += n;
	}
	void Zeros(size_t n)
	{
		std::memset(m_p, 0, n);
		m_p += n;
	}
	uint8_t *Pos() const { return m_p; }

private:
	uint8_t *m_p;
};

// One DHT table: a byte with the class (0 DC, 1 AC) in the high nibble and the id in the low, the
// 16 counts, then n symbols, 17 + n bytes in all.
void WriteHuffman(Writer &w, uint8_t cls, uint8_t id, const uint8_t (&bits)[16], const uint8_t *values, size_t n)
{
	w.U8(static_cast<uint8_t>(cls << 4 | id));
	w.Bytes(bits, 16);
	w.Bytes(values, n);
}

} // namespace

QuantTable ScaledLuminanceTable(uint32_t scale)
{
	return Scale(kStdLuminance, scale);
}

QuantTable ScaledChrominanceTable(uint32_t scale)
{
	return Scale(kStdChrominance, scale);
}

// Worked values: Q 75 gives 50, Q 50 gives 100, Q 49 gives 5000 / 49 = 102, Q 0 is clamped to 1
// and gives 5000, Q 100 gives 0, which Scale lifts to 1 per entry.
uint32_t QualityToScale(uint32_t quality)
{
	quality = std::clamp<uint32_t>(quality, 1, 100);
	return quality > 49 ? 200 - 2 * quality : 5000 / quality;
}

// 8 times the vertical luma factor: 16 only for colour with subsampling 3, else 8.
uint32_t McuLines(const JpegHeaderParams &p)
{
	uint8_t h, v;
	LumaSampling(p, h, v);
	return 8u * v;
}

// Each term is marker + length + payload, in the order BuildJpegHeader writes them; a DQT table is
// 1 id byte plus 64 entries. Grayscale without Exif or DRI: 2 + 18 + 69 + 13 + 212 + 10 = 324
// bytes.
size_t JpegHeaderSize(const JpegHeaderParams &p)
{
	const size_t components = p.color ? 3 : 1;
	size_t n = 2;			     // SOI
	n += 2 + 16;			     // APP0
	n += ExifSegmentSize(p);	     // APP1
	n += 2 + 2 + (p.color ? 2 : 1) * 65; // DQT
	if (p.restartInterval)
		n += 6;					      // DRI
	n += 2 + 2 + 6 + components * 3;		      // SOF0
	n += 2 + 2 + (p.color ? 2 : 1) * (2 * 17 + 12 + 162); // DHT
	n += 2 + 2 + 1 + components * 2 + 3;		      // SOS
	return n;
}

size_t BuildJpegHeader(const JpegHeaderParams &p, uint8_t *out, size_t capacity)
{
	const size_t size = JpegHeaderSize(p);
	// Width must be 1..65535 and height at most 65535, as SOF0 holds both in 16 bits; height 0
	// passes.
	if (!out || capacity < size || p.width == 0 || p.width > 0xFFFF || p.height > 0xFFFF)
		return 0;
	Writer w(out);
	w.U16(0xFFD8);

	// APP0 length 16 = 2 length bytes + 5 for "JFIF" and its NUL (the literal's terminator is
	// copied) + 2 version + 1 units + 4 density + 2 thumbnail size.
	w.U16(0xFFE0);
	w.U16(16);
	w.Bytes("JFIF", 5);
	w.U8(1); // version 1.00
	w.U8(0);
	w.U8(1); // dots per inch
	w.U16(p.xResolution);
	w.U16(p.yResolution);
	w.U8(0);
	w.U8(0);

	if (const size_t exif = ExifSegmentSize(p)) {
		w.U16(0xFFE1);
		// The segment length counts itself but not the 2 marker bytes.
		w.U16(static_cast<uint32_t>(exif - 2));
		// Six bytes: "Exif", the explicit NUL and the literal's own terminator.
		w.Bytes("Exif\0", 6);
		// TIFF header; offsets below count from its first byte.
		w.Bytes("MM", 2);
		// TIFF magic 42, then IFD0 at offset 8, right after the 8-byte header, holding 2 entries.
		w.U16(42);
		w.U32(8);
		w.U16(2);
		// 38: the values follow the header, the entry count, two 12-byte entries and the next-IFD
		// offset.
		const uint32_t valuesAt = 8 + 2 + 2 * 12 + 4;
		const std::string *texts[2] = { &p.maker, &p.model };
		uint32_t offset = valuesAt;
		// Tags 271 and 272 take the maker and the model; the count includes the NUL. Only
		// out-of-line values move the offset on: with an inline 3-character maker, a long model's
		// offset stays 38.
		for (int i = 0; i < 2; i++) {
			const uint32_t count = static_cast<uint32_t>(texts[i]->size() + 1);
			w.U16(271 + i);
			w.U16(2); // ASCII
			w.U32(count);
			if (count <= 4) {
				// Short values live in the entry itself.
				uint8_t inl[4] = {};
				std::memcpy(inl, texts[i]->data(), texts[i]->size());
				w.Bytes(inl, 4);
			} else {
				w.U32(offset);
			}
			offset += static_cast<uint32_t>(count <= 4 ? 0 : ExifValueSize(*texts[i]));
		}
		// Next-IFD offset 0: no further IFD.
		w.U32(0);
		// Value area: long values, then zero padding up to the segment
		// size computed above (inline values leave their slot as padding).
		uint8_t *valuesStart = w.Pos();
		for (int i = 0; i < 2; i++) {
			if (texts[i]->size() + 1 <= 4)
				continue;
			w.Bytes(texts[i]->data(), texts[i]->size());
			w.Zeros(ExifValueSize(*texts[i]) - texts[i]->size());
		}
		const size_t written = static_cast<size_t>(w.Pos() - valuesStart);
		// Pads to the total counted by ExifSegmentSize. Inline maker "Abc" (4) and a 12-byte
		// model: 12 written, 4 zero bytes added.
		w.Zeros(ExifValueSize(p.maker) + ExifValueSize(p.model) - written);
	}

	w.U16(0xFFDB);
	// The byte before each table holds precision 0 (8-bit entries) and the table id: 0 luma, 1
	// chroma.
	w.U16(2 + (p.color ? 2 : 1) * 65);
	const QuantTable *tables[2] = { &p.luminance, &p.chrominance };
	for (int t = 0; t < (p.color ? 2 : 1); t++) {
		w.U8(static_cast<uint8_t>(t));
		// Position i in the stream takes the natural index kZigZag[i].
		for (size_t i = 0; i < 64; i++)
			w.U8((*tables[t])[kZigZag[i]]);
	}

	// Restart interval 65535 MCUs.
	if (p.restartInterval) {
		w.U16(0xFFDD);
		w.U16(4);
		w.U16(65535);
	}

	uint8_t h, v;
	LumaSampling(p, h, v);
	const uint8_t components = p.color ? 3 : 1;
	// Precision 8, then height before width. Components are numbered 1..3; luma takes quantization
	// table 0 with factors h<<4|v (0x22 for 4:2:0), chroma take table 1 at 0x11.
	w.U16(0xFFC0);
	w.U16(8u + 3u * components);
	w.U8(8);
	w.U16(p.height);
	w.U16(p.width);
	w.U8(components);
	for (uint8_t c = 0; c < components; c++) {
		w.U8(c + 1);
		w.U8(c == 0 ? static_cast<uint8_t>(h << 4 | v) : 0x11);
		w.U8(c == 0 ? 0 : 1);
	}

	// Luma tables take id 0 and chroma id 1, DC before AC within each, matching the table choices
	// in SOS.
	w.U16(0xFFC4);
	w.U16(2 + (p.color ? 2 : 1) * (2 * 17 + 12 + 162));
	WriteHuffman(w, 0, 0, kDcLumBits, kDcValues, 12);
	WriteHuffman(w, 1, 0, kAcLumBits, kAcLumValues, 162);
	if (p.color) {
		WriteHuffman(w, 0, 1, kDcChromBits, kDcValues, 12);
		WriteHuffman(w, 1, 1, kAcChromBits, kAcChromValues, 162);
	}

	// Each component names its DC table in the high nibble and its AC table in the low; spectral
	// range 0..63 and approximation 0 follow.
	w.U16(0xFFDA);
	w.U16(6u + 2u * components);
	w.U8(components);
	for (uint8_t c = 0; c < components; c++) {
		w.U8(c + 1);
		w.U8(c == 0 ? 0x00 : 0x11);
	}
	w.U8(0);
	w.U8(63);
	w.U8(0);
	// Equals JpegHeaderSize(p) while the two stay in step.
	return static_cast<size_t>(w.Pos() - out);
}

// Characters outside 0x20..0x7E become '?', then the text is cut at the first " #": "Scanner X #2"
// gives "Scanner X". The maker depends only on a substring test of that cut model.
void MakerAndModel(std::u16string_view friendlyName, std::string &maker, std::string &model)
{
	model.clear();
	for (char16_t c : friendlyName)
		model.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
	if (auto cut = model.find(" #"); cut != std::string::npos)
		model.resize(cut);
	maker = model.find("Kovan") != std::string::npos ? "Kovan" : "Orvendale";
}

namespace {

// Same rounding as ExifValueSize, on a string_view.
size_t Padded(std::string_view text)
{
	return (text.size() + 1 + 3) / 4 * 4;
}

// Reads and writes per the file's TIFF order: "MM" big-endian, "II" little-endian. Put32 of 0x2A
// writes 00 00 00 2A big-endian, 2A 00 00 00 little-endian.
struct TiffOrder {
	bool big = true;
	uint32_t U16(const uint8_t *p) const { return big ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]); }
	uint32_t U32(const uint8_t *p) const
	{
		return big ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
			   : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
	}
	void Put32(uint8_t *p, uint32_t v) const
	{
		for (int i = 0; i < 4; i++)
			p[big ? i : 3 - i] = static_cast<uint8_t>(v >> (24 - 8 * i));
	}
};

} // namespace

// Never 0: each text's slot is at least 4 bytes, as the NUL needs one; an empty maker and model
// add 8.
size_t ExifPatchGrowth(std::string_view maker, std::string_view model)
{
	return Padded(maker) + Padded(model);
}

size_t PatchExifMakerModel(uint8_t *data, size_t size, size_t capacity, std::string_view maker, std::string_view model)
{
	// Needs the SOI marker at the start.
	if (!data || size < 4 || data[0] != 0xFF || data[1] != 0xD8)
		return size;
	// Find the APP1 "Exif" segment among the segments before the scan.
	size_t pos = 2;
	size_t seg = 0, segEnd = 0;
	// Stops without patching at SOS, at a length below 2 (the length counts itself) or at a
	// segment running past size; a byte other than 0xFF ends the walk with nothing found.
	while (pos + 4 <= size && data[pos] == 0xFF) {
		const uint8_t marker = data[pos + 1];
		const size_t len = size_t(data[pos + 2]) << 8 | data[pos + 3];
		if (marker == 0xDA || len < 2 || pos + 2 + len > size)
			return size;
		// Length 16 at least covers 2 length bytes, "Exif\0\0" and the 8-byte TIFF header, so the
		// header reads below stay inside the segment.
		if (marker == 0xE1 && len >= 2 + 6 + 8 && std::memcmp(data + pos + 4, "Exif\0\0", 6) == 0) {
			seg = pos;
			segEnd = pos + 2 + len;
			break;
		}
		pos += 2 + len;
	}
	// Offset 0 holds SOI, so seg 0 means no Exif segment was found.
	if (!seg)
		return size;
	// Past the marker, the length and the 6-byte identifier.
	const size_t tiff = seg + 10;
	TiffOrder o;
	if (data[tiff] == 'M' && data[tiff + 1] == 'M')
		o.big = true;
	else if (data[tiff] == 'I' && data[tiff + 1] == 'I')
		o.big = false;
	else
		return size;
	// The IFD offset counts from the TIFF header; 64-bit sums keep a large offset or count from
	// wrapping past the segment-end checks.
	const uint64_t ifd = tiff + uint64_t(o.U32(data + tiff + 4));
	if (ifd + 2 > segEnd)
		return size;
	const uint32_t count = o.U16(data + ifd);
	if (ifd + 2 + uint64_t(count) * 12 > segEnd)
		return size;
	size_t entry[2] = { 0, 0 };
	// Only ASCII entries count; a later duplicate tag replaces an earlier one. An entry offset is
	// never 0, so 0 marks a missing tag.
	for (uint32_t i = 0; i < count; i++) {
		const size_t e = ifd + 2 + size_t(i) * 12;
		const uint32_t tag = o.U16(data + e), type = o.U16(data + e + 2);
		if ((tag == 271 || tag == 272) && type == 2)
			entry[tag - 271] = e;
	}
	if (!entry[0] || !entry[1])
		return size;
	const size_t grow = ExifPatchGrowth(maker, model);
	// The new length field, which excludes the marker: old length 100 with growth 16 gives 116,
	// and it must still fit in 16 bits.
	const size_t newLen = segEnd - seg - 2 + grow;
	if (newLen > 0xFFFF || size + grow > capacity)
		return size;

	// Make room at the end of the segment and write the texts there.
	std::memmove(data + segEnd + grow, data + segEnd, size - segEnd);
	std::memset(data + segEnd, 0, grow);
	const std::string_view texts[2] = { maker, model };
	size_t at = segEnd;
	// Each entry gets count size + 1 and an offset measured from the TIFF header, in the file's
	// byte order.
	for (int i = 0; i < 2; i++) {
		std::memcpy(data + at, texts[i].data(), texts[i].size());
		o.Put32(data + entry[i] + 4, static_cast<uint32_t>(texts[i].size() + 1));
		o.Put32(data + entry[i] + 8, static_cast<uint32_t>(at - tiff));
		at += Padded(texts[i]);
	}
	// JPEG segment lengths are big-endian whatever the TIFF order.
	data[seg + 2] = static_cast<uint8_t>(newLen >> 8);
	data[seg + 3] = static_cast<uint8_t>(newLen);
	return size + grow;
}

} // namespace m71k::pipeline
