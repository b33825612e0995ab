// The driver's JPEG header in front of entropy-coded data: libjpeg-turbo
// decodes the framed image to the same pixels as the encoder's own file,
// for gray and every colour layout; the quantization tables follow the
// quality scaling; a header that does not fit writes nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <jpeglib.h>
#include <string>
#include <vector>

#include "lld/pipeline/jpeg_framing.h"

namespace m71k::pipeline {
namespace {

// A decoded or source image: samples are packed row after row, width × components bytes per row
// with no padding, which is the stride that Encode and Decode both assume.
struct Image {
	uint32_t width = 0, height = 0, components = 0;
	std::vector<uint8_t> pixels;
};

// Encodes with libjpeg as a baseline file. For colour, hSamp and vSamp set only the luminance
// factors while chroma keeps 1, so 2,1 gives 4:2:2 and 2,2 gives 4:2:0. A non-empty app1 is
// written as an APP1 segment; jpeg_write_marker must come after jpeg_start_compress and before the
// first scanline. The buffer from jpeg_mem_dest is malloc'd by libjpeg, so it is copied into the
// vector and then freed.
std::vector<uint8_t> Encode(const Image &img, int quality, int hSamp, int vSamp, const std::vector<uint8_t> &app1 = {})
{
	jpeg_compress_struct c {};
	jpeg_error_mgr err {};
	c.err = jpeg_std_error(&err);
	jpeg_create_compress(&c);
	unsigned char *out = nullptr;
	unsigned long size = 0;
	jpeg_mem_dest(&c, &out, &size);
	c.image_width = img.width;
	c.image_height = img.height;
	c.input_components = static_cast<int>(img.components);
	c.in_color_space = img.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
	// jpeg_set_defaults reads in_color_space, so the colour space has to be set before this call.
	jpeg_set_defaults(&c);
	jpeg_set_quality(&c, quality, TRUE);
	if (img.components == 3) {
		c.comp_info[0].h_samp_factor = hSamp;
		c.comp_info[0].v_samp_factor = vSamp;
	}
	jpeg_start_compress(&c, TRUE);
	if (!app1.empty())
		jpeg_write_marker(&c, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
	const size_t stride = size_t(img.width) * img.components;
	while (c.next_scanline < c.image_height) {
		JSAMPROW row = const_cast<uint8_t *>(img.pixels.data()) + c.next_scanline * stride;
		jpeg_write_scanlines(&c, &row, 1);
	}
	jpeg_finish_compress(&c);
	std::vector<uint8_t> file(out, out + size);
	free(out);
	jpeg_destroy_compress(&c);
	return file;
}

// Decodes into img and answers false on a bad header or on any libjpeg warning. A framed header
// that decodes with corrupt-data warnings therefore fails the test even when dimensions come out
// right.
bool Decode(const std::vector<uint8_t> &file, Image &img)
{
	jpeg_decompress_struct d {};
	jpeg_error_mgr err {};
	d.err = jpeg_std_error(&err);
	jpeg_create_decompress(&d);
	jpeg_mem_src(&d, file.data(), file.size());
	if (jpeg_read_header(&d, TRUE) != JPEG_HEADER_OK) {
		jpeg_destroy_decompress(&d);
		return false;
	}
	jpeg_start_decompress(&d);
	img.width = d.output_width;
	img.height = d.output_height;
	img.components = static_cast<uint32_t>(d.output_components);
	img.pixels.resize(size_t(img.width) * img.height * img.components);
	while (d.output_scanline < d.output_height) {
		JSAMPROW row = img.pixels.data() + size_t(d.output_scanline) * img.width * img.components;
		jpeg_read_scanlines(&d, &row, 1);
	}
	// The warning count is taken before jpeg_finish_decompress, so warnings raised while the
	// scanlines were read are all counted.
	const bool warned = err.num_warnings != 0;
	jpeg_finish_decompress(&d);
	jpeg_destroy_decompress(&d);
	return !warned;
}

// The entropy-coded data of a baseline file: after the SOS segment, up to
// (not including) EOI.
std::vector<uint8_t> EntropyData(const std::vector<uint8_t> &file)
{
	// Index 2 skips SOI. Each segment is a 2-byte marker followed by a big-endian length that
	// counts itself but not the marker, so the next marker is at i + 2 + len. The data after SOS
	// runs to the file's last 2 bytes, which are EOI.
	size_t i = 2;
	while (i + 4 <= file.size()) {
		const uint8_t marker = file[i + 1];
		const size_t len = size_t(file[i + 2]) << 8 | file[i + 3];
		if (marker == 0xDA)
			return std::vector<uint8_t>(file.begin() + long(i + 2 + len), file.end() - 2);
		i += 2 + len;
	}
	return {};
}

// Each layout pairs the driver's subsampling code with the libjpeg factors of the same layout.
// Widths and heights such as 67×35 are not multiples of 8.
struct Layout {
	const char *name;
	bool color;
	uint8_t subsampling;
	int h, v;
	uint32_t width, height;
	int quality;
};

class JpegFraming : public ::testing::TestWithParam<Layout>
{
};

TEST_P(JpegFraming, FramedScannerDataDecodesToTheEncodersPixels)
{
	const Layout l = GetParam();
	Image src;
	src.width = l.width;
	src.height = l.height;
	src.components = l.color ? 3 : 1;
	src.pixels.resize(size_t(src.width) * src.height * src.components);
	for (size_t i = 0; i < src.pixels.size(); i++)
		src.pixels[i] = static_cast<uint8_t>((i * 7) ^ (i / 97));
	const auto file = Encode(src, l.quality, l.h, l.v);
	Image want;
	ASSERT_TRUE(Decode(file, want));

	JpegHeaderParams p;
	p.width = l.width;
	p.height = l.height;
	p.color = l.color;
	p.subsampling = l.subsampling;
	p.xResolution = 300;
	p.yResolution = 300;
	MakerAndModel(u"Kovan M71k Scanner #2", p.maker, p.model);
	// The reference file and the framed file decode to the same pixels only if the driver's header
	// carries the same quantization tables that libjpeg used at this quality, and Huffman tables
	// that match the ones the data was coded with.
	const uint32_t scale = QualityToScale(static_cast<uint32_t>(l.quality));
	p.luminance = ScaledLuminanceTable(scale);
	p.chrominance = ScaledChrominanceTable(scale);
	std::vector<uint8_t> framed(JpegHeaderSize(p));
	ASSERT_EQ(BuildJpegHeader(p, framed.data(), framed.size()), framed.size());
	const auto data = EntropyData(file);
	ASSERT_FALSE(data.empty());
	framed.insert(framed.end(), data.begin(), data.end());
	framed.insert(framed.end(), kEndOfImage.begin(), kEndOfImage.end());

	Image got;
	ASSERT_TRUE(Decode(framed, got));
	EXPECT_EQ(got.width, l.width);
	EXPECT_EQ(got.height, l.height);
	EXPECT_EQ(got.pixels, want.pixels);
	// The Exif segment names the maker and the model.
	const std::string text(framed.begin(), framed.begin() + 200);
	EXPECT_NE(text.find("Exif"), std::string::npos);
	EXPECT_NE(text.find("Kovan M71k Scanner"), std::string::npos);
	// The " #2" instance suffix of the scanner name must not reach the header.
	EXPECT_EQ(text.find(" #2"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Layouts, JpegFraming,
			 ::testing::Values(Layout { "Gray", false, 0, 1, 1, 67, 35, 80 },
					   Layout { "Color444", true, 1, 1, 1, 40, 24, 90 },
					   Layout { "Color422", true, 2, 2, 1, 50, 17, 50 },
					   Layout { "Color420", true, 3, 2, 2, 33, 41, 20 }),
			 [](const auto &i) { return std::string(i.param.name); });

TEST(JpegHeader, DoesNotWriteWhenTheBufferIsTooSmall)
{
	JpegHeaderParams p;
	p.width = 100;
	p.height = 100;
	// One byte short, filled with a 0x5A sentinel: the build must return 0 and leave every byte as
	// it was. A zero width is refused in the same way even with room to spare.
	std::vector<uint8_t> buf(JpegHeaderSize(p) - 1, 0x5A);
	EXPECT_EQ(BuildJpegHeader(p, buf.data(), buf.size()), 0u);
	for (uint8_t b : buf)
		ASSERT_EQ(b, 0x5A);
	p.width = 0;
	buf.resize(JpegHeaderSize(p));
	EXPECT_EQ(BuildJpegHeader(p, buf.data(), buf.size()), 0u);
}

TEST(JpegHeader, OneStreamDuplexCarriesARestartInterval)
{
	JpegHeaderParams p;
	p.width = 16;
	p.height = 16;
	p.restartInterval = true;
	std::vector<uint8_t> buf(JpegHeaderSize(p));
	ASSERT_EQ(BuildJpegHeader(p, buf.data(), buf.size()), buf.size());
	// A DRI segment: marker FFDD, length 4, restart interval 65535.
	const uint8_t dri[] = { 0xFF, 0xDD, 0x00, 0x04, 0xFF, 0xFF };
	EXPECT_NE(std::search(buf.begin(), buf.end(), std::begin(dri), std::end(dri)), buf.end());
}

struct ScaleRow {
	uint32_t quality, scale;
	uint8_t lum0, chrom63;
};

TEST(QuantizationTables, FollowTheQualityScaling)
{
	// Quality maps to scale as 5000/q below 50 and as 200 - 2q from 50 up. For example 75 gives
	// 50, 10 gives 500, and 0 gives 5000. Table entries are base × scale / 100, rounded and
	// clamped to 1..255. At scale 100 the bases show as 16 and 99, scale 50 gives 8 and 50, scale
	// 0 clamps to 1, and scale 5000 clamps to 255.
	const ScaleRow rows[] = {
		{ 50, 100, 16, 99 }, { 75, 50, 8, 50 }, { 100, 0, 1, 1 }, { 10, 500, 80, 255 }, { 0, 5000, 255, 255 },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.quality);
		EXPECT_EQ(QualityToScale(r.quality), r.scale);
		EXPECT_EQ(ScaledLuminanceTable(r.scale)[0], r.lum0);
		EXPECT_EQ(ScaledChrominanceTable(r.scale)[63], r.chrom63);
	}
}

// An Exif segment's body as a camera or scanner writes it: Make inline
// ("Old"), Model in the data area, and an orientation entry.
std::vector<uint8_t> ExifBody(bool big, uint32_t ifdOffset = 8)
{
	// The segment body is the Exif header, then a TIFF header in the chosen byte order with its
	// IFD at ifdOffset. The IFD has 3 entries: Make (271, ASCII, count 4, value inline), Model
	// (272, ASCII, count 9, offset 50) and Orientation (274, SHORT, 1). The IFD ends with a zero
	// next-IFD offset.
	std::vector<uint8_t> b { 'E', 'x', 'i', 'f', 0, 0 };
	auto u16 = [&](uint32_t v) {
		if (big) {
			b.push_back(uint8_t(v >> 8));
			b.push_back(uint8_t(v));
		} else {
			b.push_back(uint8_t(v));
			b.push_back(uint8_t(v >> 8));
		}
	};
	auto u32 = [&](uint32_t v) {
		if (big) {
			u16(v >> 16);
			u16(v & 0xFFFF);
		} else {
			u16(v & 0xFFFF);
			u16(v >> 16);
		}
	};
	b.push_back(big ? 'M' : 'I');
	b.push_back(big ? 'M' : 'I');
	u16(42);
	u32(ifdOffset);
	u16(3);
	u16(271), u16(2), u32(4);
	b.insert(b.end(), { 'O', 'l', 'd', 0 });
	// Offset 50 = 8 for the IFD start + 2 for the entry count + 3 × 12 for the entries + 4 for the
	// next-IFD offset, which is where "OldModel" and its NUL are appended.
	u16(272), u16(2), u32(9), u32(8 + 2 + 36 + 4);
	u16(274), u16(3), u32(1), u16(1), u16(0);
	u32(0);
	const char *model = "OldModel";
	b.insert(b.end(), model, model + 9);
	return b;
}

// The ASCII value of a tag in the file's first Exif segment.
std::string ExifText(const std::vector<uint8_t> &f, uint16_t want)
{
	// The segment search starts past SOI. From the APP1 marker, the TIFF header lies 2 + 2 + 6
	// bytes on, so t = seg + 10.
	const size_t tiff = 2 + 4 + 6; // SOI, APP1 marker and length, "Exif\0\0"
	size_t seg = 2;
	while (!(f[seg] == 0xFF && f[seg + 1] == 0xE1))
		seg += 2 + (size_t(f[seg + 2]) << 8 | f[seg + 3]);
	const size_t t = seg + tiff - 2;
	const bool big = f[t] == 'M';
	auto u16 = [&](size_t p) { return big ? (f[p] << 8 | f[p + 1]) : (f[p + 1] << 8 | f[p]); };
	auto u32 = [&](size_t p) { return uint32_t(big ? (u16(p) << 16 | u16(p + 2)) : (u16(p + 2) << 16 | u16(p))); };
	const size_t ifd = t + u32(t + 4);
	for (int i = 0; i < u16(ifd); i++) {
		const size_t e = ifd + 2 + size_t(i) * 12;
		if (u16(e) != want)
			continue;
		const uint32_t count = u32(e + 4);
		// As in TIFF, a value of up to 4 bytes sits in the entry itself; a longer one is at an
		// offset from the TIFF header. The returned string drops the trailing NUL.
		const size_t at = count <= 4 ? e + 8 : t + u32(e + 8);
		return std::string(reinterpret_cast<const char *>(&f[at]), count - 1);
	}
	return "<none>";
}

class ExifPatch : public ::testing::TestWithParam<bool>
{
};

TEST_P(ExifPatch, WritesMakerAndModelAndTheFileStillDecodes)
{
	Image src;
	src.width = 32;
	src.height = 16;
	src.components = 1;
	src.pixels.assign(32 * 16, 0x80);
	std::vector<uint8_t> file = Encode(src, 75, 1, 1, ExifBody(GetParam()));
	ASSERT_EQ(ExifText(file, 272), "OldModel");
	const size_t size = file.size();
	const size_t growth = ExifPatchGrowth("Kovan", "Kovan M71k Scanner");
	// The 10 spare bytes of 0xEE are more room than the patch needs; the size it returns must be
	// exactly size + growth.
	file.resize(size + growth + 10, 0xEE);
	const size_t patched = PatchExifMakerModel(file.data(), size, file.size(), "Kovan", "Kovan M71k Scanner");
	ASSERT_EQ(patched, size + growth);
	file.resize(patched);
	EXPECT_EQ(ExifText(file, 271), "Kovan");
	EXPECT_EQ(ExifText(file, 272), "Kovan M71k Scanner");
	Image got;
	ASSERT_TRUE(Decode(file, got));
	EXPECT_EQ(got.width, 32u);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, ExifPatch, ::testing::Bool(),
			 [](const auto &i) { return std::string(i.param ? "BigEndian" : "LittleEndian"); });

TEST(ExifPatchRefuses, BrokenSegmentsAndShortBuffersAreLeftAlone)
{
	Image src;
	src.width = 16;
	src.height = 16;
	src.components = 1;
	src.pixels.assign(256, 0x40);
	const struct {
		const char *name;
		std::vector<uint8_t> body;
		size_t room;
	} rows[] = {
		{ "IFD offset beyond the segment", ExifBody(true, 0xFFFFFF00u), 100 },
		{ "no room to grow", ExifBody(true), 0 },
		{ "no Exif segment", {}, 100 },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		std::vector<uint8_t> file = Encode(src, 75, 1, 1, r.body);
		const std::vector<uint8_t> before = file;
		file.resize(file.size() + r.room);
		EXPECT_EQ(PatchExifMakerModel(file.data(), before.size(), file.size(), "Kovan", "Kovan M71k"),
			  before.size());
		EXPECT_TRUE(std::equal(before.begin(), before.end(), file.begin()));
	}
}

TEST(RestartMarkers, CycleThroughEight)
{
	for (uint32_t n = 0; n < 20; n++)
		EXPECT_EQ(RestartMarker(n)[1], 0xD0 + n % 8);
}

TEST(MakerAndModel, CutsTheInstanceAndNamesTheMaker)
{
	std::string maker, model;
	MakerAndModel(u"Kovan M71k Scanner #3", maker, model);
	EXPECT_EQ(model, "Kovan M71k Scanner");
	EXPECT_EQ(maker, "Kovan");
	// The maker is not just the first word of the name: this name gets the fixed maker.
	MakerAndModel(u"Other Model", maker, model);
	EXPECT_EQ(maker, "Orvendale");
}

} // namespace
} // namespace m71k::pipeline
