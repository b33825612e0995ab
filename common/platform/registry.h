// The registry the system's configuration lives in, over SQLite.
//
// Keys have Windows-style paths ("SYSTEM\CurrentControlSet\...",
// "Software\Orvendale\M71k"); key and value names compare without regard to
// ASCII case but keep the case they were created with. Values are DWORD,
// string (UTF-16 at the interface) or binary. The machine hive lives in
// $M71K_STATE_DIR/registry.db, the per-user hive of uid U in
// $M71K_STATE_DIR/users/U.db (a file that does not belong to U is no hive
// of U's: ERROR_ACCESS_DENIED). The machine hive is created 0644 (only
// the service account and root write it), users/ 03773, a user's hive 0640
// (readable by the service through the folder's group, not by other
// users). SQLite in WAL mode with a busy time-out:
// every write is atomic and survives a crash of the writer; any number of
// processes may use a hive at once. Only bound parameters reach SQL.
//
// A RegistryKey is a handle to one key of one hive; it holds the hive's
// database connection (shared by the keys opened from it) and is safe to
// use from one thread at a time. Results are Win32 error numbers
// (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND for a missing key or value,
// ERROR_INVALID_DATA for a value of the wrong type, ERROR_ACCESS_DENIED when
// the hive cannot be opened for writing, ERROR_INVALID_PARAMETER for a bad
// path).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "common/platform/errors.h"

namespace m71k {

enum class Hive { LocalMachine, CurrentUser };

enum class RegType : uint32_t { String = 1, Binary = 3, Dword = 4 };

class RegistryHive; // shared SQLite connection, internal

class RegistryKey
{
public:
	// Opens an existing key (ERROR_FILE_NOT_FOUND when absent).
	static DWORD Open(Hive hive, std::u16string_view path, RegistryKey &out);
	// Opens the key, creating it and missing parents.
	static DWORD Create(Hive hive, std::u16string_view path, RegistryKey &out);
	// Opens a key of the hive of user uid for reading only, as a service
	// does on that user's behalf: the file must belong to uid; the
	// connection is read-only and defensive (no triggers, views or schema
	// tricks) and refuses values over 64 KiB (ERROR_INVALID_DATA).
	static DWORD OpenUserHive(uid_t uid, std::u16string_view path, RegistryKey &out);
	// Deletes a key and everything below it.
	static DWORD DeleteTree(Hive hive, std::u16string_view path);

	RegistryKey();
	~RegistryKey();
	RegistryKey(RegistryKey &&) noexcept;
	RegistryKey &operator=(RegistryKey &&) noexcept;

	bool IsOpen() const;
	const std::u16string &Path() const { return m_path; }

	DWORD OpenSubKey(std::u16string_view sub, RegistryKey &out) const;
	DWORD CreateSubKey(std::u16string_view sub, RegistryKey &out) const;

	DWORD GetDword(std::u16string_view name, uint32_t &value) const;
	DWORD GetString(std::u16string_view name, std::u16string &value) const;
	DWORD GetBinary(std::u16string_view name, std::vector<uint8_t> &value) const;
	DWORD GetType(std::u16string_view name, RegType &type) const;

	DWORD SetDword(std::u16string_view name, uint32_t value);
	DWORD SetString(std::u16string_view name, std::u16string_view value);
	DWORD SetBinary(std::u16string_view name, const uint8_t *data, size_t len);
	DWORD DeleteValue(std::u16string_view name);

	// Names of direct subkeys and of values, in a stable order
	// (case-insensitive name order).
	DWORD EnumSubKeys(std::vector<std::u16string> &names) const;
	DWORD EnumValues(std::vector<std::u16string> &names) const;

	// Groups writes made through this key (and keys of the same hive
	// connection) into one atomic transaction. Nested calls are counted.
	DWORD BeginTransaction();
	DWORD Commit();
	DWORD Rollback();

private:
	DWORD SubKey(std::u16string_view sub, bool create, RegistryKey &out) const;

	std::shared_ptr<RegistryHive> m_hive;
	int64_t m_id = 0;
	std::u16string m_path;
};

// Convenience reads that treat any failure as "absent".
std::optional<uint32_t> RegReadDword(Hive hive, std::u16string_view key, std::u16string_view name);
std::optional<std::u16string> RegReadString(Hive hive, std::u16string_view key, std::u16string_view name);

} // namespace m71k
