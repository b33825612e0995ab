// Windows-profile (INI) files such as HWProps.ini.
//
// Reads UTF-16LE files with a byte-order mark, and UTF-8 files (with or
// without BOM). Section and key names compare without regard to ASCII case.
// Integer reads take the leading decimal integer of the value (optional
// sign, "12abc" reads 12) and give the default when the section, the key or
// the digits are missing. Writes rewrite the whole file through a temporary
// file, fsync and rename, under an exclusive lock on a side lock file, so a
// reader never sees a half-written file and two writers never lose each
// other's keys. A file that did not exist (or was empty) is written as
// UTF-16LE starting with FF FE; an existing file keeps its encoding.
// Keys, section names and values containing control characters (below
// 0x20, or 0x7F) or '\n'/'\r'/'[' ']' in names are refused: they could
// inject other keys into the file.
//
// Every call opens, reads and closes the file: nothing is cached, so a
// change made by another process is seen at the next call. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace m71k {

class IniFile
{
public:
	explicit IniFile(std::string path) : m_path(std::move(path)) {}

	const std::string &Path() const { return m_path; }
	bool Exists() const;

	// Leading-integer read with default (GetPrivateProfileInt semantics).
	int32_t GetInt(std::u16string_view section, std::u16string_view key, int32_t def) const;
	// The value with surrounding blanks trimmed; nullopt when missing.
	std::optional<std::u16string> GetString(std::u16string_view section, std::u16string_view key) const;
	std::vector<std::u16string> Sections() const;
	std::vector<std::u16string> Keys(std::u16string_view section) const;

	// false when the name or value is refused or the file cannot be written.
	bool SetString(std::u16string_view section, std::u16string_view key, std::u16string_view value);
	bool SetInt(std::u16string_view section, std::u16string_view key, int32_t value);
	bool RemoveKey(std::u16string_view section, std::u16string_view key);

private:
	std::string m_path;
};

} // namespace m71k
