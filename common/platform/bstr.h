// COM-style length-prefixed UTF-16 strings.
//
// Layout (fixed; other modules and processes rely on it): a BSTR points at
// the first UTF-16 code unit; the 4 bytes before it hold the length in
// bytes (not counting the terminator); a 16-bit zero follows the last unit.
// The block is allocated with malloc, so a string returned by one module
// can be freed by any other with SysFreeString. A null BSTR is a valid
// empty string everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace m71k {

using BSTR = char16_t *;

BSTR SysAllocString(const char16_t *s);
BSTR SysAllocStringLen(const char16_t *s, uint32_t units);
// Bytes are copied as they are; an odd byte count is allowed (the byte
// after the data and the terminator are zero).
BSTR SysAllocStringByteLen(const char *bytes, uint32_t len);
void SysFreeString(BSTR s);
uint32_t SysStringLen(const char16_t *s);
uint32_t SysStringByteLen(const char16_t *s);

// Owning wrapper. Movable, not copyable; Detach hands ownership to a caller
// (for example an out parameter), Attach takes over a returned string.
class Bstr
{
public:
	Bstr() = default;
	explicit Bstr(std::u16string_view s);
	Bstr(const Bstr &) = delete;
	Bstr &operator=(const Bstr &) = delete;
	Bstr(Bstr &&other) noexcept : m_str(other.Detach()) {}
	Bstr &operator=(Bstr &&other) noexcept;
	~Bstr() { SysFreeString(m_str); }

	// Strict conversion: an empty Bstr (null) if utf8 is malformed.
	static Bstr FromUtf8(std::string_view utf8);
	static Bstr Attach(BSTR s);

	BSTR Get() const { return m_str; }
	BSTR Detach();
	// Frees the current string and returns the address to receive a new one.
	BSTR *Receive();
	void Reset() { *this = Bstr(); }

	bool IsNull() const { return m_str == nullptr; }
	uint32_t Length() const { return SysStringLen(m_str); }
	std::u16string_view View() const;
	std::string Utf8() const; // lossy; for messages and logs

private:
	BSTR m_str = nullptr;
};

} // namespace m71k
