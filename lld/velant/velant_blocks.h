// Codecs for the data blocks the Velant commands carry: the inquiry block
// and the identification block it is built from, the window block, the NVRAM
// record, the calibration format record, the button status record and the
// sense reply; plus the texts their data-level log dumps show.
//
// Everything here is a pure function over caller-owned buffers. Every
// decoder takes the number of bytes actually received and reads nothing
// beyond it: bytes the device did not send count as 0. Device-side values
// are big-endian; the decoded copies are in host order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "lld/core/device_records.h"
#include "lld/core/window_layout.h"
#include "lld/velant/sense_record.h"

namespace m71k {

// Host-order 16-bit field of an inquiry block.
uint16_t InquiryGet16(const InquiryBlock &block, size_t offset);

// What the identification block tells the window code besides the inquiry
// block: background levels and the window option abilities.
struct WindowAbilities {
	std::array<uint8_t, 9> backgroundLevels {};
	bool option1 = false; // double-feed flag bit 1 may go into window byte 62
	bool option2 = false; // window byte 66 bit 7 may be set
	bool option3 = false;
	bool option4 = false;
};

// Largest identification block the two-step read can fetch (its second step
// has an 8-bit allocation length).
inline constexpr size_t kMaxIdentificationSize = 255;

// Translates an identification block (as received, big-endian) into an
// inquiry block. The inquiry block is zeroed first; offsets in the block that
// point at or beyond the received bytes leave their fields empty.
void IdentificationToInquiry(const uint8_t *ident, size_t received, InquiryBlock &inquiry, WindowAbilities *abilities);

// Window block sent by SetWindow, built from a window record
// (lld/core/window_layout.h).
inline constexpr size_t kWindowBlockSize = 96;
using WindowBlock = std::array<uint8_t, kWindowBlockSize>;

struct WindowBuildResult {
	WindowBlock block {};
	bool sourceSelectionZero = true;
	bool backgroundRemoval = false;
};

WindowBuildResult BuildWindowBlock(const uint8_t *record, const WindowAbilities &abilities);

// Swaps exactly the record's multi-byte fields (both directions).
void SwapNvramByteOrder(uint8_t *record);
uint32_t NvramGet32(const NvramRecord &r, size_t offset);
uint16_t NvramGet16(const NvramRecord &r, size_t offset);
void NvramPut32(NvramRecord &r, size_t offset, uint32_t v);
void NvramPut16(NvramRecord &r, size_t offset, uint16_t v);

// Where the record sits in a READ reply of the NVRAM data type, and how
// long the whole reply is, from its first 5 bytes.
struct NvramReplyLayout {
	size_t totalLength;
	size_t recordOffset;
};
NvramReplyLayout ParseNvramReplyHeader(const uint8_t *head5);

// Extracts the record from a full reply of `received` bytes: the record is
// zeroed, then at most the received bytes after the record offset are
// copied and converted to host order. False when nothing could be copied.
bool DecodeNvramReply(const uint8_t *reply, size_t received, size_t recordOffset, NvramRecord &record);

// Calibration format record: the 32 bytes after a 4-byte header.
inline constexpr size_t kCalibrationFormatSize = 32;
using CalibrationFormat = std::array<uint8_t, kCalibrationFormatSize>;
void DecodeCalibrationFormat(const uint8_t *reply, size_t received, CalibrationFormat &format);
uint16_t CalibrationGet16(const CalibrationFormat &f, size_t offset);

// Button status record: the 16 bytes after a 4-byte header.
struct ButtonStatus {
	uint8_t status = 0;
	std::array<uint8_t, 5> index {};
	uint8_t functionNumber = 0;
	std::array<uint8_t, 16> raw {};
};
void DecodeButtonStatus(const uint8_t *reply, size_t received, ButtonStatus &status);

// The 44-byte sense reply of the current-generation RequestSense.
inline constexpr size_t kSenseReplySize = 44;
void DecodeSenseReply(const uint8_t *reply, size_t received, SenseRecord &sense);
// Legacy form: the reply is the record itself, big-endian.
void DecodeLegacySense(const uint8_t *reply, size_t received, SenseRecord &sense);
// The cached record in the scanner's byte order, as a sense replay hands it out.
void EncodeSenseBigEndian(const SenseRecord &sense, uint8_t out[SenseRecord::kSize]);

// Data-level log texts.
std::string ByteDump(const uint8_t *data, size_t len);
std::string FormatSenseRecord(const SenseRecord &sense);
std::string FormatInquiryBlock(const InquiryBlock &block);
std::string FormatNvramRecord(const NvramRecord &record);
std::string FormatButtonStatus(const ButtonStatus &status);

} // namespace m71k
