// The scanner's byte order: multi-byte fields of command blocks and data
// blocks are big-endian.
#pragma once

#include <cstdint>

namespace m71k::emu {

inline uint16_t Be16(const uint8_t *p)
{
	return uint16_t((p[0] << 8) | p[1]);
}

inline uint32_t Be32(const uint8_t *p)
{
	return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline void Put16(uint8_t *p, uint32_t v)
{
	p[0] = uint8_t(v >> 8);
	p[1] = uint8_t(v);
}

inline void Put32(uint8_t *p, uint32_t v)
{
	p[0] = uint8_t(v >> 24);
	p[1] = uint8_t(v >> 16);
	p[2] = uint8_t(v >> 8);
	p[3] = uint8_t(v);
}

} // namespace m71k::emu
