// The 32-byte sense record that explains a check condition.
//
// The record keeps the scanner's layout byte for byte, with its multi-byte
// fields in host (little-endian) order; the accessors read the unaligned
// fields. The transport owns one per command object as its sense cache and
// also stores there, at offsets 8-11, the byte count of the failed command.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace m71k {

struct SenseRecord {
	std::array<uint8_t, 32> raw {};

	static constexpr size_t kSize = 32;
	// Offsets of the fields the driver reads.
	static constexpr size_t kErrorCode = 0;
	static constexpr size_t kSegNum = 1;
	static constexpr size_t kSenseKeyByte = 2;
	static constexpr size_t kInformation = 3;
	static constexpr size_t kAddLength = 7;
	static constexpr size_t kCommandInfo = 8;
	static constexpr size_t kAsc = 12;
	static constexpr size_t kAscq = 13;
	static constexpr size_t kFru = 14;
	static constexpr size_t kSenseKeySpecific = 15;
	static constexpr size_t kAsByte = 18;
	static constexpr size_t kExt1High = 22;
	static constexpr size_t kExt1Low = 23;
	static constexpr size_t kExt2High = 25;
	static constexpr size_t kExt2Low = 26;
	static constexpr size_t kExt32 = 28;

	// The incorrect-length indicator shares the sense-key byte.
	static constexpr uint8_t kIncorrectLengthBit = 0x20;

	void Clear() { raw.fill(0); }
	uint8_t SenseKey() const { return raw[kSenseKeyByte] & 0x0F; }
	uint8_t Asc() const { return raw[kAsc]; }
	uint8_t Ascq() const { return raw[kAscq]; }
	uint32_t Information() const { return Get32(kInformation); }
	uint32_t CommandInfo() const { return Get32(kCommandInfo); }
	void SetCommandInfo(uint32_t v) { Put32(kCommandInfo, v); }
	uint32_t Extension1() const { return (uint32_t(raw[kExt1High]) << 16) | Get16(kExt1Low); }
	uint32_t Extension2() const { return (uint32_t(raw[kExt2High]) << 16) | Get16(kExt2Low); }
	uint32_t Extension32() const { return Get32(kExt32); }

	uint16_t Get16(size_t off) const
	{
		uint16_t v;
		std::memcpy(&v, raw.data() + off, 2);
		return v;
	}
	uint32_t Get32(size_t off) const
	{
		uint32_t v;
		std::memcpy(&v, raw.data() + off, 4);
		return v;
	}
	void Put16(size_t off, uint16_t v) { std::memcpy(raw.data() + off, &v, 2); }
	void Put32(size_t off, uint32_t v) { std::memcpy(raw.data() + off, &v, 4); }
};

static_assert(sizeof(SenseRecord) == 32);

} // namespace m71k
