// The metadata buffer: what the HAL service writes beside the image bytes
// of a READ and the in-process library reads back.
//
// Layout (little-endian, offsets from the start of the buffer):
//   0  u64  offset of the XML text: always 40
//   8  u64  byte length of the XML text with its terminating NUL (2n + 2)
//  16  u64  offset of the side data: 40 + the XML byte length
//  24  u64  byte length of the side data (0: none)
//  32  u64  side kind: 0 front, 1 back, 2 both (front half, then back half)
//  40       the operation document as UTF-16 with its NUL, then the side data
//
// The writer checks the size first and writes nothing into a buffer that is
// too small. The reader treats the buffer as hostile (another process can
// write it while we read): it copies the header once, validates it, copies
// the text and the side data once, and validates the copies; any doubt is
// a refusal, never a partial result.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/errors.h"

namespace m71k::lynpipe {

inline constexpr uint64_t kMetadataHeaderBytes = 40;
// The size of the metadata buffer the in-process library creates.
inline constexpr uint64_t kMetadataBufferBytes = 0x200000;

enum class SideKind : uint64_t { Front = 0, Back = 1, Both = 2 };

// The bytes a document of xmlUnits UTF-16 units (without NUL) and
// sideBytes of side data need.
uint64_t MetadataBytes(size_t xmlUnits, size_t sideBytes);

// S_OK and *written set, or HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)
// with the buffer untouched. xml must not contain a NUL.
HRESULT WriteMetadata(std::span<uint8_t> buffer, std::u16string_view xml, std::span<const uint8_t> side, SideKind kind,
		      uint64_t *written = nullptr);

struct Metadata {
	std::u16string xml; // without its NUL
	std::vector<uint8_t> side;
	SideKind kind = SideKind::Both;
};

// S_OK with out filled, or E_FAIL for anything the writer above would not
// have written (offsets, lengths beyond the buffer, a text without its NUL
// or with another NUL inside, an unknown side kind, an odd length of
// two-sided data); out is unchanged then.
HRESULT ReadMetadata(std::span<const uint8_t> buffer, Metadata &out);

// Zeroes the header, so that a READ that writes no metadata cannot leave
// the previous block's metadata to be read again.
void ClearMetadataHeader(std::span<uint8_t> buffer);

} // namespace m71k::lynpipe
