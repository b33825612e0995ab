// Loads and stores of fixed-width unsigned integers at an offset of a byte
// span, in an explicit byte order: big-endian for the scanner's command and
// data blocks, little-endian for the driver's own records (inquiry, NVRAM,
// window record, control-call buffers), which are laid out for a
// little-endian host.
//
// The caller guarantees that the field lies inside the span (offset plus
// width at most its size); debug builds assert it. Every function is
// header-only and constexpr, so the compiler turns a load into one move.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

namespace m71k::bytes {

namespace detail {

template <size_t Width> constexpr uint32_t LoadBe(std::span<const uint8_t> b, size_t at)
{
	assert(at + Width <= b.size());
	uint32_t v = 0;
	for (size_t i = 0; i < Width; i++)
		v = (v << 8) | b[at + i];
	return v;
}

template <size_t Width> constexpr uint32_t LoadLe(std::span<const uint8_t> b, size_t at)
{
	assert(at + Width <= b.size());
	uint32_t v = 0;
	for (size_t i = Width; i-- > 0;)
		v = (v << 8) | b[at + i];
	return v;
}

template <size_t Width> constexpr void StoreBe(std::span<uint8_t> b, size_t at, uint32_t v)
{
	assert(at + Width <= b.size());
	for (size_t i = Width; i-- > 0; v >>= 8)
		b[at + i] = uint8_t(v);
}

template <size_t Width> constexpr void StoreLe(std::span<uint8_t> b, size_t at, uint32_t v)
{
	assert(at + Width <= b.size());
	for (size_t i = 0; i < Width; i++, v >>= 8)
		b[at + i] = uint8_t(v);
}

} // namespace detail

constexpr uint16_t LoadBe16(std::span<const uint8_t> b, size_t at = 0)
{
	return uint16_t(detail::LoadBe<2>(b, at));
}
constexpr uint32_t LoadBe24(std::span<const uint8_t> b, size_t at = 0)
{
	return detail::LoadBe<3>(b, at);
}
constexpr uint32_t LoadBe32(std::span<const uint8_t> b, size_t at = 0)
{
	return detail::LoadBe<4>(b, at);
}
constexpr uint16_t LoadLe16(std::span<const uint8_t> b, size_t at = 0)
{
	return uint16_t(detail::LoadLe<2>(b, at));
}
constexpr uint32_t LoadLe24(std::span<const uint8_t> b, size_t at = 0)
{
	return detail::LoadLe<3>(b, at);
}
constexpr uint32_t LoadLe32(std::span<const uint8_t> b, size_t at = 0)
{
	return detail::LoadLe<4>(b, at);
}

constexpr void StoreBe16(std::span<uint8_t> b, size_t at, uint32_t v)
{
	detail::StoreBe<2>(b, at, v);
}
constexpr void StoreBe24(std::span<uint8_t> b, size_t at, uint32_t v)
{
	detail::StoreBe<3>(b, at, v);
}
constexpr void StoreBe32(std::span<uint8_t> b, size_t at, uint32_t v)
{
	detail::StoreBe<4>(b, at, v);
}
constexpr void StoreLe16(std::span<uint8_t> b, size_t at, uint32_t v)
{
	detail::StoreLe<2>(b, at, v);
}
constexpr void StoreLe24(std::span<uint8_t> b, size_t at, uint32_t v)
{
	detail::StoreLe<3>(b, at, v);
}
constexpr void StoreLe32(std::span<uint8_t> b, size_t at, uint32_t v)
{
	detail::StoreLe<4>(b, at, v);
}

} // namespace m71k::bytes
