// The in-memory form of a profile (INI) file, shared by IniFile and its fuzz
// target. Not part of the platform layer's interface.
//
// A document is the file's lines as they were read, each with its own line
// ending, so that a write changes only the lines it must and every other
// line, comment and blank survives byte for byte. Parsing never fails: text
// that is neither a section header, a comment nor a key line is kept and
// otherwise ignored. Plain values, no shared state: any thread may use its
// own documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace m71k::ini {

enum class Encoding {
	Utf16Le, // FF FE
	Utf16Be, // FE FF
	Utf8Bom, // EF BB BF
	Utf8,	 // no byte-order mark, valid UTF-8 (plain ASCII included)
	Latin1,	 // no byte-order mark and not UTF-8: an old 8-bit file, kept byte for byte
};

struct Line {
	enum class Kind { Other, Blank, Comment, Section, Key };

	std::u16string text; // without the line ending
	std::u16string eol;  // "\r\n", "\n", "\r" or "" (last line)
	Kind kind = Kind::Other;
	std::u16string name;   // section or key name, blanks trimmed
	std::u16string value;  // key value, blanks trimmed
	bool hasValue = false; // a key line with '=' (a bare name reads as missing)
};

struct Document {
	Encoding encoding = Encoding::Utf16Le;
	std::vector<Line> lines;

	// Key lookups look through every section of that name in file order
	// (a section may appear more than once); the first key wins.
	const Line *Find(std::u16string_view section, std::u16string_view key) const;
	std::vector<std::u16string> Sections() const;
	std::vector<std::u16string> Keys(std::u16string_view section) const;

	// Both return whether the document changed.
	bool Set(std::u16string_view section, std::u16string_view key, std::u16string_view value);
	bool Remove(std::u16string_view section, std::u16string_view key);

	// The line ending new lines get: the file's first one, CRLF otherwise.
	std::u16string NewLine() const;
};

// Decodes and splits a file's bytes. An empty input gives an empty UTF-16LE
// document, the form a new file is written in.
Document Parse(std::string_view bytes);
// The file's bytes, with its byte-order mark; nullopt when a line cannot be
// represented in the document's encoding (a character above U+00FF in an
// 8-bit file, an unpaired surrogate in a UTF-8 file).
std::optional<std::string> Serialize(const Document &doc);

// GetPrivateProfileInt: optional sign and leading decimal digits ("12abc"
// is 12, "0x10" is 0); nullopt without digits. Saturates at the int32 range.
std::optional<int32_t> LeadingInt(std::u16string_view value);

// Whether a name or value may be written without changing what other lines
// of the file mean.
bool ValidSectionName(std::u16string_view name);
bool ValidKeyName(std::u16string_view name);
bool ValidValue(std::u16string_view value);

std::u16string_view Trim(std::u16string_view s);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);

} // namespace m71k::ini
