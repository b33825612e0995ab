/*
 * Writes a block's metadata, a UTF-16 document and optional side data, in a fixed little-endian
 * layout behind a 40-byte header, and reads it back. WriteMetadata works out the total with
 * MetadataBytes before it touches the buffer. ReadMetadata validates one snapshot of the header
 * against the buffer size, then decodes private copies of the text and the side data.
 * ClearMetadataHeader zeroes the header, so a later ReadMetadata refuses it because xmlOffset is
 * 0, not 40.
 */
#include "lynpipe/metadata_buffer.h"

#include <algorithm>
#include <cstring>

namespace m71k::lynpipe {

namespace {

struct Header {
	uint64_t xmlOffset;
	uint64_t xmlBytes;
	uint64_t sideOffset;
	uint64_t sideBytes;
	uint64_t kind;
};

// Writes the low byte first, so the layout is little-endian whatever the host's byte order.
void PutU64(uint8_t *p, uint64_t v)
{
	for (int i = 0; i < 8; ++i)
		p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetU64(const uint8_t *p)
{
	uint64_t v = 0;
	// Goes from the highest byte down, shifting what it has up 8 bits each time, so p[0] ends as
	// the low byte: the inverse of PutU64.
	for (int i = 7; i >= 0; --i)
		v = v << 8 | p[i];
	return v;
}

} // namespace

uint64_t MetadataBytes(size_t xmlUnits, size_t sideBytes)
{
	// Example: 3 units and 10 side bytes need 40 + 6 + 2 + 10 = 58 bytes.
	return kMetadataHeaderBytes + 2 * static_cast<uint64_t>(xmlUnits) + 2 + sideBytes;
}

HRESULT WriteMetadata(std::span<uint8_t> buffer, std::u16string_view xml, std::span<const uint8_t> side, SideKind kind,
		      uint64_t *written)
{
	const uint64_t total = MetadataBytes(xml.size(), side.size());
	if (total > buffer.size())
		return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
	// The length includes the NUL, so it is even and at least 2, which ReadMetadata requires.
	const uint64_t xmlBytes = 2 * static_cast<uint64_t>(xml.size()) + 2;
	uint8_t *p = buffer.data();
	PutU64(p, kMetadataHeaderBytes);
	PutU64(p + 8, xmlBytes);
	PutU64(p + 16, kMetadataHeaderBytes + xmlBytes);
	PutU64(p + 24, side.size());
	PutU64(p + 32, static_cast<uint64_t>(kind));
	uint8_t *text = p + kMetadataHeaderBytes;
	// i runs one past the text so that the last byte pair is the terminating NUL; each unit goes
	// low byte first.
	for (size_t i = 0; i <= xml.size(); ++i) {
		const char16_t c = i < xml.size() ? xml[i] : u'\0';
		text[2 * i] = static_cast<uint8_t>(c);
		text[2 * i + 1] = static_cast<uint8_t>(c >> 8);
	}
	if (!side.empty())
		std::memcpy(text + xmlBytes, side.data(), side.size());
	if (written)
		*written = total;
	return S_OK;
}

HRESULT ReadMetadata(std::span<const uint8_t> buffer, Metadata &out)
{
	if (buffer.size() < kMetadataHeaderBytes)
		return E_FAIL;
	uint8_t raw[kMetadataHeaderBytes];
	// Every check and offset below uses this single copy, so a peer that changes the buffer
	// meanwhile cannot make the checks and the uses see different values.
	std::memcpy(raw, buffer.data(), sizeof raw);
	const Header h { GetU64(raw), GetU64(raw + 8), GetU64(raw + 16), GetU64(raw + 24), GetU64(raw + 32) };

	const uint64_t size = buffer.size();
	// Each subtraction is made from a value known to be no smaller: size is at least 40 here, and
	// sideOffset is at most size once xmlBytes and sideOffset have passed. So nothing wraps.
	// Example: a size of 100 admits xmlBytes up to 60, then side bytes up to 60 - xmlBytes.
	if (h.xmlOffset != kMetadataHeaderBytes || h.xmlBytes < 2 || h.xmlBytes % 2 != 0 ||
	    h.xmlBytes > size - kMetadataHeaderBytes || h.sideOffset != kMetadataHeaderBytes + h.xmlBytes ||
	    h.sideBytes > size - h.sideOffset || h.kind > static_cast<uint64_t>(SideKind::Both) ||
	    (h.kind == static_cast<uint64_t>(SideKind::Both) && h.sideBytes % 2 != 0))
		return E_FAIL;

	// One copy of each part; only the copies are looked at from here on.
	const size_t units = static_cast<size_t>(h.xmlBytes / 2);
	std::u16string text(units, u'\0');
	const uint8_t *src = buffer.data() + kMetadataHeaderBytes;
	std::vector<uint8_t> bytes(src, src + h.xmlBytes);
	for (size_t i = 0; i < units; ++i)
		text[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
	// The text is never empty here, because xmlBytes is at least 2, so back() is valid.
	if (text.back() != u'\0')
		return E_FAIL;
	text.pop_back();
	if (text.find(u'\0') != std::u16string::npos)
		return E_FAIL;
	const uint8_t *sideSrc = buffer.data() + h.sideOffset;
	// out is only written after every check has passed, so a refusal leaves it as it was.
	out.side.assign(sideSrc, sideSrc + h.sideBytes);
	out.xml = std::move(text);
	out.kind = static_cast<SideKind>(h.kind);
	return S_OK;
}

void ClearMetadataHeader(std::span<uint8_t> buffer)
{
	// A buffer shorter than the header is zeroed as far as it goes.
	std::fill_n(buffer.begin(), std::min<size_t>(buffer.size(), kMetadataHeaderBytes), uint8_t { 0 });
}

} // namespace m71k::lynpipe
