/*
 * Implements the length-prefixed UTF-16 strings. Every allocation goes through
 * SysAllocStringByteLen, which writes the byte count, then the data, then zero bytes, and returns
 * a pointer just past the count. Length queries and SysFreeString use Header to step back over
 * that count. Bstr owns one such pointer and frees it on destruction, move assignment and Receive.
 */
#include "common/platform/bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/platform/utf.h"

namespace m71k {

namespace {

constexpr size_t kPrefix = sizeof(uint32_t);

// Steps back kPrefix bytes from a string to its length word; the const_cast lets length queries
// accept const pointers.
uint32_t *Header(const char16_t *s)
{
	return reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(const_cast<char16_t *>(s)) - kPrefix);
}

} // namespace

BSTR SysAllocStringByteLen(const char *bytes, uint32_t len)
{
	// Prefix, data, and a 16-bit terminator (plus one pad byte for odd
	// lengths so the terminator is always two zero bytes after the data).
	if (len > std::numeric_limits<uint32_t>::max() - kPrefix - 4)
		return nullptr;
	// The three trailing zero bytes give a pad byte plus terminator for odd lengths; for example,
	// len 5 allocates 12 bytes.
	const size_t total = kPrefix + len + 3;
	auto *block = static_cast<char *>(std::malloc(total));
	if (!block)
		return nullptr;
	std::memcpy(block, &len, kPrefix);
	// With null bytes the string is len zero bytes.
	if (bytes)
		std::memcpy(block + kPrefix, bytes, len);
	else
		std::memset(block + kPrefix, 0, len);
	std::memset(block + kPrefix + len, 0, 3);
	return reinterpret_cast<BSTR>(block + kPrefix);
}

BSTR SysAllocStringLen(const char16_t *s, uint32_t units)
{
	// Keeps units * 2 from overflowing uint32.
	if (units > std::numeric_limits<uint32_t>::max() / 2 - 8)
		return nullptr;
	return SysAllocStringByteLen(reinterpret_cast<const char *>(s), units * 2);
}

BSTR SysAllocString(const char16_t *s)
{
	if (!s)
		return nullptr;
	return SysAllocStringLen(s, static_cast<uint32_t>(std::char_traits<char16_t>::length(s)));
}

void SysFreeString(BSTR s)
{
	if (s)
		std::free(Header(s));
}

uint32_t SysStringByteLen(const char16_t *s)
{
	if (!s)
		return 0;
	uint32_t len;
	std::memcpy(&len, Header(s), kPrefix);
	return len;
}

uint32_t SysStringLen(const char16_t *s)
{
	return SysStringByteLen(s) / 2;
}

Bstr::Bstr(std::u16string_view s) : m_str(SysAllocStringLen(s.data(), static_cast<uint32_t>(s.size())))
{
}

Bstr &Bstr::operator=(Bstr &&other) noexcept
{
	if (this != &other) {
		SysFreeString(m_str);
		// Detach nulls other, so its destructor frees nothing.
		m_str = other.Detach();
	}
	return *this;
}

Bstr Bstr::FromUtf8(std::string_view utf8)
{
	std::u16string wide;
	if (!Utf8ToUtf16(utf8, wide))
		return Bstr();
	return Bstr(wide);
}

Bstr Bstr::Attach(BSTR s)
{
	Bstr b;
	b.m_str = s;
	return b;
}

BSTR Bstr::Detach()
{
	BSTR s = m_str;
	m_str = nullptr;
	return s;
}

BSTR *Bstr::Receive()
{
	SysFreeString(m_str);
	m_str = nullptr;
	return &m_str;
}

std::u16string_view Bstr::View() const
{
	if (!m_str)
		return {};
	// Length comes from the prefix, so embedded zero units stay in the view.
	return std::u16string_view(m_str, Length());
}

std::string Bstr::Utf8() const
{
	return ToUtf8Lossy(View());
}

} // namespace m71k
