/*
 * Converts between the scanner's wire blocks and the driver's records, and formats the records for
 * logs. Replies are copied into zero-filled buffers before fixed offsets are read, so bytes that
 * did not arrive read as 0. The identification reply becomes an inquiry block plus optional
 * abilities, and the window record becomes a big-endian window block. NVRAM, calibration and sense
 * data are converted by copying and then reversing each listed multi-byte field. The Format
 * functions build their log text with the shared ByteDump, Printf and Text helpers.
 */
#include "lld/velant/velant_blocks.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/platform/byte_order.h"

namespace m71k {

namespace {

// Swapping the n bytes of a field converts it between big-endian and little-endian; applying it
// twice restores the field.
void Reverse(uint8_t *p, size_t n)
{
	std::reverse(p, p + n);
}

bool Bit(unsigned v, unsigned bit)
{
	return (v >> bit) & 1u;
}

// A received block padded with zeros, so that every fixed offset the
// translation reads is inside the buffer and reads 0 when not received.
struct PaddedBlock {
	// Replies longer than 256 bytes are cut, and received never exceeds the buffer size.
	std::array<uint8_t, 256> bytes {};
	size_t received = 0;

	PaddedBlock(const uint8_t *src, size_t n)
	{
		received = std::min(n, bytes.size());
		if (src && received)
			std::memcpy(bytes.data(), src, received);
	}
	// Reads outside the buffer give 0. W is big-endian: bytes 0x01,0x2C at i give 300.
	uint8_t B(size_t i) const { return i < bytes.size() ? bytes[i] : 0; }
	uint16_t W(size_t i) const { return uint16_t((B(i) << 8) | B(i + 1)); }
	// An offset taken from the block is usable only inside the received bytes.
	bool ValidOffset(size_t off) const { return off != 0 && off < received; }
};

// Copies a text field the block points at, bounded by the field size, the
// block's stated total and the bytes actually received.
void CopyText(const PaddedBlock &blk, size_t offsetField, size_t total, uint8_t *dst, size_t dstSize)
{
	// The offset word is big-endian. A zero offset or one at or past the received bytes leaves dst
	// untouched. For example, with total 40, received 30, offset 20 and dstSize 16, min(16, 30-20)
	// = 10 bytes are copied.
	const size_t off = blk.W(offsetField);
	if (!blk.ValidOffset(off))
		return;
	const size_t end = std::min(total, blk.received);
	if (off >= end)
		return;
	std::memcpy(dst, blk.bytes.data() + off, std::min(dstSize, end - off));
}

} // namespace

// Inquiry fields are stored little-endian by IdentificationToInquiry.
uint16_t InquiryGet16(const InquiryBlock &block, size_t offset)
{
	return bytes::LoadLe16(block, offset);
}

void IdentificationToInquiry(const uint8_t *ident, size_t received, InquiryBlock &inq, WindowAbilities *abilities)
{
	using namespace inquiry;
	// Cleared first so that fields the reply lacks end up as 0.
	inq.fill(0);
	const PaddedBlock b(ident, received);
	// The reply's own total length bounds the vendor, product and revision copies below.
	const size_t total = b.W(3);

	inq[kDeviceType] = b.B(5);
	CopyText(b, 8, total, inq.data() + kVendor, 8);
	CopyText(b, 10, total, inq.data() + kProduct, 16);
	CopyText(b, 12, total, inq.data() + kRevision, 4);

	uint8_t *q = inq.data();
	// Sizes are big-endian in the reply and stored little-endian in the inquiry block.
	bytes::StoreLe16(inq, kAdfMaxLength, b.W(28));
	bytes::StoreLe16(inq, kAdfMaxWidth, b.W(25));
	bytes::StoreLe16(inq, kAdfHardMaxLength, b.W(49));
	q[kAdfHardMaxLengthHigh] = b.B(48);
	bytes::StoreLe16(inq, kFlatbedMaxWidth, b.W(19));
	bytes::StoreLe16(inq, kFlatbedMaxLength, b.W(22));
	bytes::StoreLe16(inq, kTransparencyMaxWidth, b.W(31));
	bytes::StoreLe16(inq, kTransparencyMaxLength, b.W(34));

	const uint16_t s = b.W(54);
	const uint16_t a = b.W(56);
	// Low byte of s plus bit 1 of a. For example, s = 0x0041 and a = 0x0002 give 0x43.
	q[kScannerType] = uint8_t((s & 0xFF) + (a & 2));
	// Truncating division by 100: 600 gives 6, and OpticalResEx receives that same 6, not 600.
	const uint8_t optical = uint8_t(b.W(58) / 100);
	q[kOpticalResolution] = optical;
	bytes::StoreLe16(inq, kOpticalResEx, optical);
	// Word 60 is used when any of the low six bits of s is set, otherwise word 62. For example,
	// 1200 stores 12 as MaximumResolution and the full 1200 in all four gray and color maximum
	// fields.
	const uint16_t maxRes = (s & 0x3F) ? b.W(60) : b.W(62);
	q[kMaximumResolution] = uint8_t(maxRes / 100);
	for (size_t off : { kMaxGrayXRes, kMaxGrayYRes, kMaxColorXRes, kMaxColorYRes })
		bytes::StoreLe16(inq, off, maxRes);

	// The list is a count byte followed by indices. The count is stored whole, but at most 10
	// indices are copied, and none past the received bytes. For example, count 12 at offset 200
	// with 205 bytes received copies 4 indices. ValidOffset keeps avail from wrapping.
	const size_t halftoneList = b.W(66);
	if (b.ValidOffset(halftoneList)) {
		const uint8_t count = b.B(halftoneList);
		q[kHalftoneNum] = count;
		const size_t avail = b.received - halftoneList - 1;
		const size_t n = std::min<size_t>({ 10, count, avail });
		std::memcpy(q + kHalftoneIndex, b.bytes.data() + halftoneList + 1, n);
	}
	const size_t diffusion = b.W(68);
	if (b.ValidOffset(diffusion))
		q[kErrorDiffusionNum] = b.B(diffusion);

	// Per FormatInquiryBlock's labels these are the six pixel-bound bytes, which the reply holds
	// in a different order.
	q[54] = b.B(72);
	q[55] = b.B(71);
	q[56] = b.B(74);
	q[57] = b.B(70);
	q[58] = b.B(73);
	q[59] = b.B(75);
	q[kButtonNumber] = b.B(76);
	bytes::StoreLe16(inq, 134, b.W(82));
	bytes::StoreLe16(inq, 136, b.W(86));
	bytes::StoreLe16(inq, 138, b.W(80));
	bytes::StoreLe16(inq, 140, b.W(84));
	q[kYCbCrCapability] = b.B(93);
	for (size_t i = 0; i < 4; i++)
		q[kExt32 + i] = b.B(98 + i);
	// Bit 0 is set when the average of bytes 103-105 is at most 128, and 0x10 when the average of
	// 109-111 is. For example, 100, 120 and 170 average 130, so bit 0 stays clear.
	uint8_t b154 = 0;
	if ((b.B(103) + b.B(104) + b.B(105)) / 3 <= 128)
		b154 |= 0x01;
	if ((b.B(109) + b.B(110) + b.B(111)) / 3 <= 128)
		b154 += 0x10;
	q[154] = b154;

	const uint8_t b88 = b.B(88), b89 = b.B(89), b90 = b.B(90), b91 = b.B(91), b92 = b.B(92), b96 = b.B(96);
	// Only ORs bits into the cleared block. The entries with a true condition always set their
	// bits (AbilityEx2 0x04, AbilityEx3 0x10, AbilityEx6 0x06).
	auto set = [&](size_t off, uint8_t bits, bool cond) {
		if (cond)
			q[off] |= bits;
	};
	set(kExtendedAbility, 0x40, Bit(b88, 7));
	set(kExtendedAbility, 0x10, Bit(b88, 6));
	set(kAbilityEx1, 0x80, Bit(b88, 5));
	set(kAbilityEx1, 0x04, Bit(b88, 4));
	set(kAbilityEx1, 0x02, Bit(b88, 3));
	set(kAbilityEx1, 0x01, Bit(b88, 2));
	set(kAbilityEx2, 0x20, Bit(b88, 1));
	set(kAbilityEx2, 0x01, Bit(b88, 0));
	set(kAbilityEx2, 0x04, true);
	set(kAbilityEx3, 0x02, Bit(b89, 7));
	set(kAbilityEx3, 0x10, true);
	set(kAbilityEx4, 0x01, Bit(b89, 5));
	set(kAbilityEx5, 0x20, Bit(a, 6));
	set(kAbilityEx5, 0x08, Bit(a, 7) && Bit(a, 8));
	set(kAbilityEx5, 0x04, Bit(b91, 0));
	set(kAbilityEx6, 0x06, true);
	set(kAbilityEx6, 0x01, Bit(a, 8));
	set(kAbilityEx7, 0x80, Bit(a, 9) || Bit(b90, 5));
	set(kAbilityEx7, 0x10, Bit(b91, 1));
	set(kAbilityEx7, 0x01, Bit(b89, 0));
	set(kAbilityEx8, 0x80, Bit(b90, 1));
	set(kAbilityEx8, 0x20, Bit(b92, 1));
	set(kAbilityEx8, 0x01, Bit(b90, 3));
	set(148, 0x80, Bit(a, 7));
	set(149, 0x05, Bit(b89, 6));
	set(155, 0x01, !Bit(a, 5));
	set(155, 0x02, !Bit(a, 4));
	set(156, 0x20, Bit(b90, 5));
	set(156, 0x40, Bit(b90, 6));
	set(157, 0x20, Bit(b90, 2));
	set(157, 0x08, Bit(b90, 4));
	set(157, 0x01, Bit(b91, 2));
	set(158, 0x80, Bit(b91, 4));
	set(158, 0x02, Bit(a, 10) || Bit(b92, 7));
	set(158, 0x04, Bit(a, 11) || Bit(b92, 6));
	set(159, 0x10, Bit(b96, 4));
	set(164, 0x04, (b90 & 0x07) == 0x07);
	set(164, 0x01, Bit(b96, 4));
	set(164, 0x02, Bit(b96, 0));

	// The nine background levels are bytes 103-111, the same bytes averaged above.
	// BuildWindowBlock reads option1 and option2.
	if (abilities) {
		for (size_t i = 0; i < 9; i++)
			abilities->backgroundLevels[i] = b.B(103 + i);
		abilities->option1 = Bit(b.B(120), 3);
		abilities->option2 = Bit(b.B(97), 0);
		abilities->option3 = Bit(b.B(97), 1);
		abilities->option4 = Bit(b.B(121), 7);
	}
}

// Reads kWindowRecordSize bytes from rec, so the caller must supply a full window record.
// Little-endian record fields become the big-endian window block, and a few flags are reported
// beside the block.
WindowBuildResult BuildWindowBlock(const uint8_t *rec, const WindowAbilities &abilities)
{
	using namespace wr;
	WindowBuildResult result;
	uint8_t *w = result.block.data();
	const std::span<const uint8_t> record(rec, kWindowRecordSize);

	// When bits 0x30 are both set, both are cleared; for example, 0xB0 becomes 0x80. Bits 3-4 go
	// to byte 55 and bit 7 enables a source.
	uint8_t filter = rec[kFilter];
	if ((filter & 0x30) == 0x30)
		filter &= uint8_t(~0x30);
	const uint8_t mode = rec[kImageMode];
	// 24-bit values, assembled the same way as WindowRecord::BytesPerLine.
	const uint32_t bytesPerLine = bytes::LoadLe16(record, kBytesPerLine) | (uint32_t(rec[kBytesPerLineHigh]) << 16);
	const uint32_t lines = bytes::LoadLe16(record, kNumberOfLines) | (uint32_t(rec[kNumberOfLinesHigh]) << 16);
	const uint16_t pattern = bytes::LoadLe16(record, kHalftonePattern);
	const uint8_t sourceFlags = rec[kSourceFlags];
	const uint8_t dfFlags = rec[kDoubleFeedFlags];
	const uint32_t paperFlags = bytes::LoadLe32(record, kPaperFlags);

	w[2] = 0x02;
	bytes::StoreBe16(result.block, 3, kWindowBlockSize);
	bytes::StoreBe16(result.block, 5, 1200);
	bytes::StoreBe32(result.block, 7, bytes::LoadLe32(record, kLeft));
	bytes::StoreBe32(result.block, 11, bytes::LoadLe32(record, kTop));
	bytes::StoreBe32(result.block, 15, bytes::LoadLe32(record, kWidth));
	bytes::StoreBe32(result.block, 19, bytes::LoadLe32(record, kLength));
	bytes::StoreBe16(result.block, 23, bytes::LoadLe16(record, kXResolution));
	bytes::StoreBe16(result.block, 25, bytes::LoadLe16(record, kYResolution));

	// Line art and halftone carry 8 pixels per byte, gray 1 and color 3 bytes per pixel; for
	// example, 7500 color bytes give 2500 pixels. An unlisted mode leaves pixels and composition
	// at 0. Halftone composition is 2 with a pattern and 4 without.
	uint32_t pixels = 0, composition = 0;
	switch (mode) {
	case 0:
		pixels = bytesPerLine * 8;
		composition = 1;
		break;
	case 1:
		pixels = bytesPerLine * 8;
		composition = pattern ? 2 : 4;
		break;
	case 2:
		pixels = bytesPerLine;
		composition = 16;
		break;
	case 5:
		pixels = bytesPerLine / 3;
		composition = 128;
		break;
	default:
		break;
	}
	bytes::StoreBe32(result.block, 27, pixels);
	bytes::StoreBe32(result.block, 31, lines);
	bytes::StoreBe32(result.block, 35, bytesPerLine);
	bytes::StoreBe32(result.block, 39, composition);

	// Duplex takes precedence over back-only when both flags are set; without filter bit 7 the
	// source stays 0, which sourceSelectionZero reports.
	uint16_t source = 0;
	if (filter & 0x80)
		source = (sourceFlags & 0x10) ? 4 : (sourceFlags & 0x08) ? 5 : 1;
	bytes::StoreBe16(result.block, 43, source);
	result.sourceSelectionZero = source == 0;

	const uint8_t compression = rec[kCompression];
	// Compression 0 stays 0, 3 becomes 4, and any other value becomes 3.
	w[45] = compression == 0 ? 0 : compression == 3 ? 4 : 3;
	w[46] = rec[kJpegSubsampling];
	w[47] = rec[kJpegQuality];
	// A zero contrast or brightness is sent as the midpoint 0x80.
	w[50] = rec[kContrast] ? rec[kContrast] : 0x80;
	w[51] = rec[kBrightness] ? rec[kBrightness] : 0x80;
	w[52] = uint8_t(pattern);
	w[53] = rec[kHighlight];
	w[54] = rec[kShadow];
	uint8_t b55 = 0;
	if (rec[kFragile])
		b55 |= 0x20;
	// Filter bits 3-4 land in bits 1-2; for example, filter 0x18 contributes 0x06.
	b55 |= uint8_t(((filter >> 3) & 0x03) << 1);
	if (rec[kInvert] & 0x80)
		b55 |= 0x01;
	w[55] = b55;
	w[56] = rec[kThreshold];
	bytes::StoreBe16(result.block, 57, rec[kOperatingMode]);

	uint8_t b62 = 0;
	// With ultrasonic detection on, 0x08 is added unless the source flags ask for no double-feed
	// action, and 0x04 is added for stop-and-continue. The other branch's bits are used only when
	// detection is off.
	if (dfFlags & 0x10) {
		b62 |= 0x10;
		if (!(sourceFlags & 0x40))
			b62 |= 0x08;
		if (dfFlags & 0x08)
			b62 |= 0x04;
	} else {
		if (sourceFlags & 0x04)
			b62 |= 0x01;
		if (abilities.option1 && (dfFlags & 0x02))
			b62 |= 0x02;
	}
	w[62] = b62;

	// The high nibble is the low four bits of paperFlags plus 4 when double-feed bit 1 is set. For
	// example, paperFlags 0x01 with dfFlags 0x02 gives 5, so 0x50; the paper option 0x20 then adds
	// 0x10, giving 0x60.
	uint8_t b63 = uint8_t(((paperFlags + 4 * ((dfFlags >> 1) & 1)) & 0x0F) << 4);
	if (rec[kPaperOptions] & 0x20)
		b63 = uint8_t(b63 + 0x10);
	if (rec[kOperatingMode] == 0)
		b63 |= 0x01;
	w[63] = b63;

	uint8_t b64 = 0;
	if (paperFlags & 0x10)
		b64 |= 0x80;
	if (paperFlags & 0x20)
		b64 |= 0x20;
	if (paperFlags & 0x40)
		b64 |= 0x10;
	w[64] = b64;
	// Byte 66 is set only when option2 is present and ultrasonic detection is on.
	if (abilities.option2 && (b62 & 0x10))
		w[66] = 0x80;

	// Reported to the caller and never written into the block.
	result.backgroundRemoval = rec[kBackgroundRemoval] != 0;
	return result;
}

namespace {

struct Field {
	uint8_t offset;
	uint8_t width;
};

// Every multi-byte field of the NVRAM record; texts and single bytes are
// copied as they are.
constexpr Field kNvramFields[] = {
	{ 0, 4 },   { 4, 4 },	{ 8, 4 },   { 12, 4 },	{ 16, 2 },  { 18, 2 },	{ 20, 2 },  { 22, 2 },	{ 24, 2 },
	{ 26, 2 },  { 28, 2 },	{ 30, 2 },  { 32, 2 },	{ 34, 2 },  { 36, 2 },	{ 38, 2 },  { 40, 2 },	{ 42, 2 },
	{ 70, 2 },  { 73, 4 },	{ 77, 4 },  { 81, 4 },	{ 122, 2 }, { 124, 4 }, { 128, 4 }, { 132, 4 }, { 136, 4 },
	{ 140, 4 }, { 144, 4 }, { 148, 2 }, { 150, 4 }, { 154, 4 }, { 158, 4 }, { 163, 4 },
};

} // namespace

// Reverses every listed field in place, so the same call converts in either direction. Bytes
// outside the list, such as the texts, stay as they are.
void SwapNvramByteOrder(uint8_t *record)
{
	for (const Field &f : kNvramFields)
		Reverse(record + f.offset, f.width);
}

// These accessors read the record little-endian, as SwapNvramByteOrder leaves it.
uint32_t NvramGet32(const NvramRecord &r, size_t offset)
{
	return bytes::LoadLe32(r, offset);
}

uint16_t NvramGet16(const NvramRecord &r, size_t offset)
{
	return bytes::LoadLe16(r, offset);
}

void NvramPut32(NvramRecord &r, size_t offset, uint32_t v)
{
	bytes::StoreLe32(r, offset, v);
}

void NvramPut16(NvramRecord &r, size_t offset, uint16_t v)
{
	bytes::StoreLe16(r, offset, v);
}

// When header byte 2 is 2, a big-endian 16-bit length sits at 3 and the record starts at 5;
// otherwise a one-byte length sits at 3 and the record starts at 4. Up to 5 header bytes are read.
NvramReplyLayout ParseNvramReplyHeader(const uint8_t *head)
{
	if (head[2] == 2)
		return { bytes::LoadBe16({ head, 5 }, 3), 5 };
	return { head[3], 4 };
}

bool DecodeNvramReply(const uint8_t *reply, size_t received, size_t recordOffset, NvramRecord &record)
{
	// Zeroed first, so a short reply leaves the missing tail 0 and a failed decode leaves the
	// whole record 0.
	record.fill(0);
	if (recordOffset >= received)
		return false;
	std::memcpy(record.data(), reply + recordOffset, std::min(kNvramSize, received - recordOffset));
	SwapNvramByteOrder(record.data());
	return true;
}

// The 4-byte header is skipped. The nine words are swapped even when nothing was copied, which
// leaves zeros unchanged.
void DecodeCalibrationFormat(const uint8_t *reply, size_t received, CalibrationFormat &format)
{
	format.fill(0);
	if (received > 4)
		std::memcpy(format.data(), reply + 4, std::min(kCalibrationFormatSize, received - 4));
	for (size_t off : { 0, 9, 11, 13, 15, 17, 19, 22, 24 })
		Reverse(format.data() + off, 2);
}

uint16_t CalibrationGet16(const CalibrationFormat &f, size_t offset)
{
	return bytes::LoadLe16(f, offset);
}

// After the 4-byte header, byte 0 is the status, bytes 1-5 the index and byte 6 the function
// number; missing bytes read 0.
void DecodeButtonStatus(const uint8_t *reply, size_t received, ButtonStatus &status)
{
	status = ButtonStatus {};
	if (received > 4)
		std::memcpy(status.raw.data(), reply + 4, std::min<size_t>(16, received - 4));
	status.status = status.raw[0];
	std::memcpy(status.index.data(), status.raw.data() + 1, 5);
	status.functionNumber = status.raw[6];
}

void DecodeSenseReply(const uint8_t *reply, size_t received, SenseRecord &sense)
{
	// Copying into a zeroed buffer lets a null or short reply decode as zeros instead of reading
	// past it.
	std::array<uint8_t, kSenseReplySize> r {};
	if (reply)
		std::memcpy(r.data(), reply, std::min(received, kSenseReplySize));
	sense.Clear();
	sense.raw[SenseRecord::kErrorCode] = r[4];
	sense.raw[SenseRecord::kSenseKeyByte] = r[5];
	sense.raw[SenseRecord::kAsc] = r[7];
	sense.raw[SenseRecord::kAscq] = r[8];
	sense.Put32(SenseRecord::kInformation, bytes::LoadBe32(r, 9));
	// Each extension is a big-endian 32-bit word whose top byte is dropped. For example, bytes 00
	// 12 34 56 store 0x12 as the high byte and 0x3456 in host order. CommandInfo stays 0.
	const uint32_t ext1 = bytes::LoadBe32(r, 19);
	sense.raw[SenseRecord::kExt1High] = uint8_t(ext1 >> 16);
	sense.Put16(SenseRecord::kExt1Low, uint16_t(ext1));
	const uint32_t ext2 = bytes::LoadBe32(r, 23);
	sense.raw[SenseRecord::kExt2High] = uint8_t(ext2 >> 16);
	sense.Put16(SenseRecord::kExt2Low, uint16_t(ext2));
	sense.Put32(SenseRecord::kExt32, bytes::LoadBe32(r, 27));
	std::memcpy(sense.raw.data() + SenseRecord::kAsByte, &r[33], 4);
}

namespace {

// The fields of a sense record kept in host order.
constexpr Field kSenseFields[] = { { 3, 4 }, { 23, 2 }, { 26, 2 }, { 28, 4 } };

} // namespace

// The reply already has the record layout but big-endian fields; reversing the listed fields
// brings them to host order.
void DecodeLegacySense(const uint8_t *reply, size_t received, SenseRecord &sense)
{
	sense.Clear();
	if (reply)
		std::memcpy(sense.raw.data(), reply, std::min(received, SenseRecord::kSize));
	for (const Field &f : kSenseFields)
		Reverse(sense.raw.data() + f.offset, f.width);
}

// Does the reverse of DecodeLegacySense's swap on a copy; out must hold 32 bytes.
void EncodeSenseBigEndian(const SenseRecord &sense, uint8_t out[SenseRecord::kSize])
{
	std::memcpy(out, sense.raw.data(), SenseRecord::kSize);
	for (const Field &f : kSenseFields)
		Reverse(out + f.offset, f.width);
}

namespace {

// The format attribute lets the compiler check the arguments against the format string.
std::string Printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string Printf(const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	const int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	// vsnprintf returns the full length it wanted, so output longer than 255 characters is cut and
	// an encoding error gives an empty string.
	return std::string(buf, n < 0 ? 0 : std::min<size_t>(size_t(n), sizeof(buf) - 1));
}

// Device text made printable and cut at its field size, for logs.
std::string Text(const uint8_t *p, size_t n)
{
	std::string s;
	// Stops at the first NUL or after n bytes, and shows any non-printable byte as '.'.
	for (size_t i = 0; i < n && p[i]; i++)
		s += (p[i] >= 0x20 && p[i] < 0x7F) ? char(p[i]) : '.';
	return s;
}

} // namespace

std::string ByteDump(const uint8_t *data, size_t len)
{
	std::string s;
	// At most ten comma-separated bytes, the last marked "(...)" when more exist. For example,
	// three bytes give "0x01,0x02,0x03" and zero bytes give an empty string.
	const size_t shown = std::min<size_t>(len, 10);
	for (size_t i = 0; i < shown; i++) {
		if (i + 1 < shown)
			s += Printf("0x%02X,", data[i]);
		else
			s += Printf(len > 10 ? "0x%02X (...)" : "0x%02X", data[i]);
	}
	return s;
}

std::string FormatSenseRecord(const SenseRecord &sense)
{
	const uint8_t *r = sense.raw.data();
	std::string s;
	s += Printf("\nErrorCode = 0x%02X\n", r[0]);
	s += Printf("SegNum = 0x%02X\n", r[1]);
	// The whole byte is shown, including the flag bits that SenseKey() masks off.
	s += Printf("SenseKey = 0x%02X\n", r[2]);
	s += Printf("InfoBytes = %d\n", int(sense.Information()));
	s += Printf("AddLength = 0x%02X\n", r[7]);
	s += "CommandInfo: " + ByteDump(r + 8, 4) + "\n";
	s += Printf("Additional Sense Code = 0x%02X\n", r[12]);
	s += Printf("Additional Sense Qualifier= 0x%02X\n", r[13]);
	s += "SenseKeySpecific: " + ByteDump(r + 15, 3);
	s += "\nASByte: " + ByteDump(r + 18, 4) + "\n";
	return s;
}

std::string FormatInquiryBlock(const InquiryBlock &block)
{
	struct Row {
		const char *label;
		uint8_t offset;
		// Width 1 and 2 print hex, and width 0 prints text; every other width falls to the byte
		// dump.
		uint8_t width; // 1, 2 (16-bit), 0 (text of `len` bytes), 3 (byte dump of `len` bytes)
		uint8_t len;
	};
	static constexpr Row kRows[] = {
		{ "ProductQualifier", 0, 1, 0 },
		{ "RMB_DType", 1, 1, 0 },
		{ "IVersion", 2, 1, 0 },
		{ "AENC", 3, 1, 0 },
		{ "AdditionalLength", 4, 1, 0 },
		{ "SIDReserved", 5, 3, 2 },
		{ "Addr", 7, 1, 0 },
		{ "VendorIdent", 8, 0, 8 },
		{ "ProductIdent", 16, 0, 16 },
		{ "ProductReversion", 32, 0, 4 },
		{ "Ability", 36, 1, 0 },
		{ "OpticalResolution", 37, 1, 0 },
		{ "MaximumResolution", 38, 1, 0 },
		{ "ExtendedAbility", 39, 1, 0 },
		{ "MaxGrayXRes", 40, 2, 0 },
		{ "MaxGrayYRes", 42, 2, 0 },
		{ "MaxColorXRes", 44, 2, 0 },
		{ "MaxColorYRes", 46, 2, 0 },
		{ "MaxSizeReadByDriver", 48, 2, 0 },
		{ "AbilityEx1", 50, 1, 0 },
		{ "AbilityEx2", 51, 1, 0 },
		{ "AbilityEx3", 52, 1, 0 },
		{ "LineDif", 53, 1, 0 },
		{ "ColorPixelBound", 54, 1, 0 },
		{ "GrayPixelBound", 55, 1, 0 },
		{ "Gray4bitsPixelBound", 56, 1, 0 },
		{ "LineartPixelBound", 57, 1, 0 },
		{ "HalftonePixelBound", 58, 1, 0 },
		{ "ErrorDiffusionPixelBound", 59, 1, 0 },
		{ "ChannelsPerPixel", 60, 1, 0 },
		{ "BitsPerChannel", 61, 1, 0 },
		{ "ScannerType", 62, 1, 0 },
		{ "HalftoneNum", 63, 1, 0 },
		{ "ErrorDiffusionNum", 64, 1, 0 },
		{ "HalftoneIndex", 65, 3, 10 },
		{ "MaxShadingTarget", 75, 2, 0 },
		{ "TransparencyMaxWidth", 77, 2, 0 },
		{ "TransparencyMaxLength", 79, 2, 0 },
		{ "FlatbedMaxWidth", 81, 2, 0 },
		{ "FlatbedMaxLength", 83, 2, 0 },
		{ "ADFMaxWidth", 85, 2, 0 },
		{ "ADFMaxLength", 87, 2, 0 },
		{ "OpticalResEx", 89, 2, 0 },
		{ "ASICShadingTableType", 91, 1, 0 },
		{ "ButtonNumber", 92, 1, 0 },
		{ "AbilityEx4", 93, 1, 0 },
		{ "AbilityEx5", 94, 1, 0 },
		{ "AbilityEx6", 95, 1, 0 },
		{ "ByModelFields", 96, 3, 32 },
		{ "AbilityEx7", 128, 1, 0 },
		{ "YCbCrCapability", 129, 1, 0 },
		{ "ADFHardMaxLengthHighByte", 130, 1, 0 },
		{ "ADFHardMaxLength", 131, 2, 0 },
		{ "AbilityEx8", 133, 1, 0 },
		{ "AbilityEx8", 149, 1, 0 },
		{ "AbilityEx8", 153, 1, 0 },
		{ "AbilityEx8", 154, 1, 0 },
		{ "AbilityEx8", 155, 1, 0 },
		{ "AbilityEx8", 156, 1, 0 },
		{ "AbilityEx8", 157, 1, 0 },
		{ "AbilityEx8", 158, 1, 0 },
		{ "AbilityEx8", 159, 1, 0 },
	};
	std::string s;
	const uint8_t *q = block.data();
	for (const Row &r : kRows) {
		s += r.label;
		s += " = ";
		switch (r.width) {
		case 1:
			s += Printf("0x%02X", q[r.offset]);
			break;
		case 2:
			s += Printf("0x%04X", bytes::LoadLe16(block, r.offset));
			break;
		case 0:
			s += Text(q + r.offset, r.len);
			break;
		default:
			s += ByteDump(q + r.offset, r.len);
			break;
		}
		s += "\n";
	}
	s += "\n\n";
	return s;
}

std::string FormatNvramRecord(const NvramRecord &rec)
{
	struct Row {
		const char *label;
		uint8_t offset;
		uint8_t width; // 4, 2 unsigned, 0x82 signed 16-bit, 1
	};
	static constexpr Row kRows[] = {
		{ "Pad Scan Count", 0, 4 },
		{ "ADF Single Mode Scan Count", 4, 4 },
		{ "ADF Duplex Mode Scan Count", 8, 4 },
		{ "Fletbed Scan Count", 12, 4 },
		{ "Leading Edge Fletbed", 16, 0x82 },
		{ "Side Edge Fletbed", 18, 0x82 },
		{ "Leading Edge ADF Front Page", 20, 0x82 },
		{ "Side Edge ADF Front Page", 22, 0x82 },
		{ "Leading Edge ADF Rear Page", 24, 0x82 },
		{ "Side Edge ADF Rear Page", 26, 0x82 },
		{ "Born Month", 28, 2 },
		{ "Born Day", 30, 2 },
		{ "Born Year", 32, 2 },
		{ "First Scan Month", 34, 2 },
		{ "First Scan Day", 36, 2 },
		{ "First Scan Year", 38, 2 },
		{ "Vertical Magnification", 40, 2 },
		{ "Horizontal Magnification", 42, 2 },
		{ "CCD Type", 44, 1 },
		{ "Scan Speed", 45, 1 },
	};
	static constexpr Row kTail[] = {
		{ "Power Saving Time", 70, 2 }, { "Auto Feed", 72, 1 }, { "Roller Count", 73, 4 },
		{ "Multifeed Count", 77, 4 },	{ "Jam Count", 81, 4 },
	};
	const uint8_t *p = rec.data();
	// Values are read little-endian, so the record must already have been through
	// SwapNvramByteOrder. Width 0x82 is shown signed: 0xFFFE prints as -2.
	auto row = [&](const Row &r) {
		switch (r.width) {
		case 4:
			return Printf("%s: %u\n", r.label, bytes::LoadLe32(rec, r.offset));
		case 2:
			return Printf("%s: %u\n", r.label, unsigned(bytes::LoadLe16(rec, r.offset)));
		case 0x82:
			return Printf("%s: %d\n", r.label, int(int16_t(bytes::LoadLe16(rec, r.offset))));
		default:
			return Printf("%s: %u\n", r.label, unsigned(p[r.offset]));
		}
	};
	std::string s;
	for (const Row &r : kRows)
		s += row(r);
	// The serial number comes between the leading rows and kTail, matching its place in the
	// record.
	s += "SN: " + Text(p + nvram::kSerial, nvram::kSerialSize) + "\n";
	for (const Row &r : kTail)
		s += row(r);
	s += "Identify Info: " + Text(p + nvram::kIdentify, 16) + "\n";
	s += "Formal Name: " + Text(p + nvram::kFormalName, 16) + "\n\n";
	return s;
}

std::string FormatButtonStatus(const ButtonStatus &st)
{
	// Shows the fields DecodeButtonStatus extracted, not the raw bytes.
	std::string s = Printf("\nStatus: 0x%02X", st.status);
	s += "\nIndex: " + ByteDump(st.index.data(), st.index.size());
	s += Printf("\nFunc Num: 0x%02X\n\n", st.functionNumber);
	return s;
}

} // namespace m71k
