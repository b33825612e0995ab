#include "common/platform/registry.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/platform/paths.h"
#include "common/platform/registry_internal.h"
#include "common/platform/utf.h"

namespace m71k {

namespace {

constexpr int kSchemaVersion = 1;
constexpr int kDefaultBusyTimeoutMs = 10000;
// Windows' own limits; they also keep a hostile path from building deep
// recursions or huge statements.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;
constexpr size_t kMaxKeyDepth = 512;
// The root of a hive has no row of its own.
constexpr int64_t kRootId = 0;
// Another user's hive is read by the service on that user's behalf; its
// texts and blobs are the user's to choose, so no value of it may be
// larger than this (far above anything the stack stores per value).
constexpr int kMaxForeignValueBytes = 64 * 1024;

// Modes of what the registry creates. The machine hive is written by the
// service account (and root) only and read by everyone; a user's hive is
// that user's, readable by the service through the users folder's group
// (set-group-id, so each hive takes the folder's group), and closed to
// other users; the folder lets everyone create a file but not list or
// remove others' (sticky).
constexpr mode_t kStateDirMode = 0755;
constexpr mode_t kMachineHiveMode = 0644;
constexpr mode_t kUsersDirMode = 03773;
constexpr mode_t kUserHiveMode = 0640;

std::atomic<int> g_busyTimeoutMs { kDefaultBusyTimeoutMs };

// Ids are never reused (AUTOINCREMENT): a handle to a deleted key must not
// end up writing into a key created later.
constexpr const char *kSchema = "CREATE TABLE IF NOT EXISTS keys("
				"  id INTEGER PRIMARY KEY AUTOINCREMENT,"
				"  parent INTEGER NOT NULL,"
				"  name TEXT NOT NULL,"
				"  name_fold TEXT NOT NULL,"
				"  UNIQUE(parent, name_fold));"
				"CREATE TABLE IF NOT EXISTS vals("
				"  key_id INTEGER NOT NULL,"
				"  name TEXT NOT NULL,"
				"  name_fold TEXT NOT NULL,"
				"  type INTEGER NOT NULL,"
				"  data BLOB NOT NULL,"
				"  PRIMARY KEY(key_id, name_fold)) WITHOUT ROWID;"
				"PRAGMA user_version = 1;";

enum StmtId {
	kFindChild,
	kInsertKey,
	kKeyExists,
	kGetValue,
	kSetValue,
	kDeleteValue,
	kEnumKeys,
	kEnumValues,
	kDeleteTreeValues,
	kDeleteTreeKeys,
	kStmtCount
};

constexpr std::array<const char *, kStmtCount> kSql = {
	"SELECT id FROM keys WHERE parent = ?1 AND name_fold = ?2",
	"INSERT INTO keys(parent, name, name_fold) VALUES(?1, ?2, ?3)",
	"SELECT 1 FROM keys WHERE id = ?1",
	"SELECT type, data FROM vals WHERE key_id = ?1 AND name_fold = ?2",
	// An existing value keeps the spelling of its name.
	"INSERT INTO vals(key_id, name, name_fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
	"ON CONFLICT(key_id, name_fold) DO UPDATE SET type = excluded.type, data = excluded.data",
	"DELETE FROM vals WHERE key_id = ?1 AND name_fold = ?2",
	"SELECT name FROM keys WHERE parent = ?1 ORDER BY name_fold",
	"SELECT name FROM vals WHERE key_id = ?1 ORDER BY name_fold",
	"WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) "
	"DELETE FROM vals WHERE key_id IN sub",
	"WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) "
	"DELETE FROM keys WHERE id IN sub",
};

DWORD FromSqlite(int rc)
{
	switch (rc & 0xFF) {
	case SQLITE_OK:
	case SQLITE_ROW:
	case SQLITE_DONE:
		return ERROR_SUCCESS;
	case SQLITE_READONLY:
	case SQLITE_PERM:
	case SQLITE_AUTH:
	case SQLITE_CANTOPEN:
		return ERROR_ACCESS_DENIED;
	case SQLITE_BUSY:
	case SQLITE_LOCKED:
		return ERROR_BUSY;
	case SQLITE_NOMEM:
		return ERROR_NOT_ENOUGH_MEMORY;
	case SQLITE_TOOBIG:
		return ERROR_INVALID_PARAMETER;
	default:
		return ERROR_GEN_FAILURE;
	}
}

std::string Fold(std::string s)
{
	for (char &c : s) {
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c + 32);
	}
	return s;
}

// A key or value name in the form the database keeps: UTF-8 and its ASCII
// case fold.
struct DbName {
	std::string name;
	std::string fold;
};

bool ToDbName(std::u16string_view in, DbName &out)
{
	if (!Utf16ToUtf8(in, out.name))
		return false;
	out.fold = Fold(out.name);
	return true;
}

DWORD ValueName(std::u16string_view in, DbName &out)
{
	if (in.size() > kMaxValueNameLength || !ToDbName(in, out))
		return ERROR_INVALID_PARAMETER;
	return ERROR_SUCCESS;
}

// Splits "A\B\C" (one leading and one trailing backslash ignored) into its
// key names. Empty, "." and ".." components are refused: they would name a
// different key than the text seems to.
DWORD SplitPath(std::u16string_view path, std::vector<DbName> &parts, std::u16string &normal)
{
	if (path.starts_with(u'\\'))
		path.remove_prefix(1);
	if (path.ends_with(u'\\'))
		path.remove_suffix(1);
	normal = path;
	parts.clear();
	if (path.empty())
		return ERROR_SUCCESS;
	for (;;) {
		const auto sep = path.find(u'\\');
		const std::u16string_view part = path.substr(0, sep);
		if (part.empty() || part == u"." || part == u".." || part.size() > kMaxKeyNameLength)
			return ERROR_INVALID_PARAMETER;
		DbName name;
		if (!ToDbName(part, name) || parts.size() == kMaxKeyDepth)
			return ERROR_INVALID_PARAMETER;
		parts.push_back(std::move(name));
		if (sep == std::u16string_view::npos)
			return ERROR_SUCCESS;
		path.remove_prefix(sep + 1);
	}
}

std::u16string JoinPath(const std::u16string &base, const std::u16string &sub)
{
	if (base.empty())
		return sub;
	if (sub.empty())
		return base;
	return base + u"\\" + sub;
}

} // namespace

// One SQLite connection to one hive, shared by the keys opened through it.
// Which hive file a connection is for, and whose it must be.
struct HiveTarget {
	Hive hive;
	std::string file;
	uid_t owner;  // a user hive must belong to its user
	bool foreign; // another user's hive: read-only, defensive, values capped
};

class RegistryHive
{
public:
	~RegistryHive();

	// create: make the folder and the database file when missing.
	static DWORD Open(const HiveTarget &target, bool create, std::shared_ptr<RegistryHive> &out);

	DWORD Lookup(int64_t from, const std::vector<DbName> &parts, bool create, int64_t &id);
	DWORD GetValue(int64_t key, std::u16string_view name, RegType &type, std::vector<uint8_t> &data);
	DWORD SetValue(int64_t key, std::u16string_view name, RegType type, const void *data, size_t len);
	DWORD DeleteValue(int64_t key, std::u16string_view name);
	DWORD Enum(int64_t key, bool subKeys, std::vector<std::u16string> &names);
	DWORD DeleteTree(int64_t key);
	DWORD Begin();
	DWORD Commit();
	DWORD Rollback();
	std::string IntegrityCheck();

private:
	// A cached statement, reset and unbound again when the scope ends.
	class Stmt
	{
	public:
		Stmt(RegistryHive &hive, StmtId id);
		~Stmt();
		Stmt(const Stmt &) = delete;
		Stmt &operator=(const Stmt &) = delete;
		explicit operator bool() const { return m_stmt != nullptr; }
		sqlite3_stmt *operator*() const { return m_stmt; }
		int Step();

	private:
		sqlite3_stmt *m_stmt;
	};

	RegistryHive() = default;
	static int BusyHandler(void *self, int count);
	DWORD Setup(bool &empty);
	void Harden();
	DWORD Exec(const char *sql);
	DWORD KeyExists(int64_t key);
	DWORD FindChild(int64_t parent, const DbName &name, int64_t &id);
	template <typename Change> DWORD Write(Change change);

	// Guards m_db, the statement cache and m_depth: keys that share this
	// hive may be used from different threads, one thread each.
	std::mutex m_mutex;
	sqlite3 *m_db = nullptr;
	bool m_readOnly = false;
	int m_busyTimeoutMs = kDefaultBusyTimeoutMs;
	std::chrono::steady_clock::time_point m_busyDeadline;
	std::array<sqlite3_stmt *, kStmtCount> m_stmts {};
	// Open BeginTransaction calls: 1 is the outer transaction, more are savepoints.
	int m_depth = 0;
};

RegistryHive::Stmt::Stmt(RegistryHive &hive, StmtId id) : m_stmt(hive.m_stmts[id])
{
	if (!m_stmt &&
	    sqlite3_prepare_v3(hive.m_db, kSql[id], -1, SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr) == SQLITE_OK)
		hive.m_stmts[id] = m_stmt;
}

RegistryHive::Stmt::~Stmt()
{
	if (m_stmt) {
		sqlite3_reset(m_stmt);
		sqlite3_clear_bindings(m_stmt);
	}
}

int RegistryHive::Stmt::Step()
{
	return sqlite3_step(m_stmt);
}

RegistryHive::~RegistryHive()
{
	for (sqlite3_stmt *s : m_stmts)
		sqlite3_finalize(s);
	// Closing with a transaction still open rolls it back, as a crash would.
	sqlite3_close_v2(m_db);
}

// SQLite's own busy wait sleeps in whole milliseconds and soon in tens of
// them; writers of small transactions are done far sooner, so we poll
// finer and stop at the deadline.
int RegistryHive::BusyHandler(void *self, int count)
{
	auto *hive = static_cast<RegistryHive *>(self);
	const auto now = std::chrono::steady_clock::now();
	if (count == 0)
		hive->m_busyDeadline = now + std::chrono::milliseconds(hive->m_busyTimeoutMs);
	if (now >= hive->m_busyDeadline)
		return 0;
	const auto step = std::chrono::microseconds(std::min(20 << std::min(count, 8), 2000));
	std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(step, hive->m_busyDeadline - now));
	return 1;
}

DWORD RegistryHive::Exec(const char *sql)
{
	return FromSqlite(sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr));
}

namespace {

int QueryInt(sqlite3 *db, const char *sql, int &value)
{
	sqlite3_stmt *s = nullptr;
	int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
	if (rc == SQLITE_OK) {
		rc = sqlite3_step(s);
		if (rc == SQLITE_ROW) {
			value = sqlite3_column_int(s, 0);
			rc = SQLITE_OK;
		}
	}
	sqlite3_finalize(s);
	return rc;
}

std::string UserHiveFile(uid_t uid)
{
	return paths::StateDir() + "/users/" + std::to_string(uid) + ".db";
}

HiveTarget TargetOf(Hive hive)
{
	if (hive == Hive::LocalMachine)
		return { hive, paths::StateDir() + "/registry.db", 0, false };
	return { hive, UserHiveFile(::getuid()), ::getuid(), false };
}

// A folder we create gets its mode whatever the umask; one that exists
// keeps the mode its owner (or the packaging) gave it.
bool EnsureFolder(const std::string &dir, mode_t mode)
{
	struct stat st;
	if (::lstat(dir.c_str(), &st) == 0)
		return S_ISDIR(st.st_mode);
	if (!paths::EnsureDir(dir, mode & 0777))
		return false;
	::chmod(dir.c_str(), mode);
	return true;
}

// Creates the hive's folder and an empty database file with the hive's
// mode. SQLite gives its -wal and -shm files the database file's mode.
bool PrepareFile(Hive hive, const std::string &file)
{
	if (!EnsureFolder(paths::StateDir(), kStateDirMode))
		return false;
	if (hive == Hive::CurrentUser && !EnsureFolder(paths::StateDir() + "/users", kUsersDirMode))
		return false;
	const mode_t mode = hive == Hive::LocalMachine ? kMachineHiveMode : kUserHiveMode;
	const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
	if (fd >= 0) {
		::fchmod(fd, mode); // whatever the umask
		::close(fd);
		return true;
	}
	return errno == EEXIST || errno == EACCES || errno == EROFS; // may still be readable
}

// Whether the file at path is a regular file that may serve as the hive:
// a user's hive must belong to that user, or anyone who got to the name
// first could pose as it.
DWORD CheckHiveFile(const HiveTarget &target, bool create, struct stat &st)
{
	if (::lstat(target.file.c_str(), &st) != 0)
		return create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
	if (!S_ISREG(st.st_mode))
		return ERROR_ACCESS_DENIED;
	if (target.hive == Hive::CurrentUser && st.st_uid != target.owner)
		return ERROR_ACCESS_DENIED;
	return ERROR_SUCCESS;
}

} // namespace

DWORD RegistryHive::Setup(bool &empty)
{
	sqlite3_extended_result_codes(m_db, 1);
	m_busyTimeoutMs = g_busyTimeoutMs.load();
	sqlite3_busy_handler(m_db, &RegistryHive::BusyHandler, this);
	m_readOnly = sqlite3_db_readonly(m_db, "main") == 1;

	int version = 0;
	int rc = QueryInt(m_db, "PRAGMA user_version", version);
	if (rc != SQLITE_OK)
		return FromSqlite(rc) == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE;
	empty = version == 0;
	if (m_readOnly)
		return ERROR_SUCCESS;

	// WAL: readers never block the writer, and a committed transaction is
	// in the log before COMMIT returns. synchronous=NORMAL skips the fsync
	// at each commit: a killed process loses nothing it committed (the log
	// is in the page cache), a power cut may lose the last commits but
	// never leaves a damaged database.
	sqlite3_stmt *s = nullptr;
	bool wal = false;
	if (sqlite3_prepare_v2(m_db, "PRAGMA journal_mode", -1, &s, nullptr) == SQLITE_OK &&
	    sqlite3_step(s) == SQLITE_ROW) {
		const auto *mode = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
		wal = mode && std::strcmp(mode, "wal") == 0;
	}
	sqlite3_finalize(s);
	if (!wal && Exec("PRAGMA journal_mode = WAL") != ERROR_SUCCESS)
		return ERROR_GEN_FAILURE;
	if (Exec("PRAGMA synchronous = NORMAL") != ERROR_SUCCESS)
		return ERROR_GEN_FAILURE;
	// Keep the -wal and -shm files after the last writer closes, so that
	// users who may only read the hive can still open it.
	int persist = 1;
	sqlite3_file_control(m_db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
	// Handles are opened and closed for single reads; a checkpoint (with
	// its fsync) each time the last one closes would make every read cost
	// a disk flush. Commits checkpoint the log once it has grown instead.
	sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);

	if (empty) {
		DWORD err = Exec("BEGIN IMMEDIATE");
		if (err == ERROR_SUCCESS) {
			err = Exec(kSchema);
			err = err == ERROR_SUCCESS ? Exec("COMMIT") : err;
			if (err != ERROR_SUCCESS)
				Exec("ROLLBACK");
		}
		if (err != ERROR_SUCCESS)
			return err;
		empty = false;
	} else if (version > kSchemaVersion) {
		// Written by a newer version of the stack: read it, never rewrite it.
		m_readOnly = true;
	}
	return ERROR_SUCCESS;
}

// Limits for a hive whose contents another user chose: nothing in it can
// change what the connection does beyond reading rows, and no value can be
// large.
void RegistryHive::Harden()
{
	sqlite3_db_config(m_db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
	sqlite3_db_config(m_db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
	sqlite3_db_config(m_db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
	sqlite3_db_config(m_db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
	sqlite3_limit(m_db, SQLITE_LIMIT_LENGTH, kMaxForeignValueBytes);
	sqlite3_limit(m_db, SQLITE_LIMIT_SQL_LENGTH, 4096);
	sqlite3_limit(m_db, SQLITE_LIMIT_ATTACHED, 0);
	sqlite3_exec(m_db, "PRAGMA cell_size_check = ON; PRAGMA mmap_size = 0;", nullptr, nullptr, nullptr);
}

DWORD RegistryHive::Open(const HiveTarget &target, bool create, std::shared_ptr<RegistryHive> &out)
{
	if (create && !PrepareFile(target.hive, target.file))
		return ERROR_ACCESS_DENIED;
	struct stat before;
	if (const DWORD err = CheckHiveFile(target, create, before))
		return err;

	std::shared_ptr<RegistryHive> h(new RegistryHive);
	// A write-protected file opens read-only; writes then fail with
	// ERROR_ACCESS_DENIED. Every connection has its own mutex (ours), so
	// SQLite's is not needed.
	const int access = target.foreign ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
	const int rc = sqlite3_open_v2(target.file.c_str(), &h->m_db,
				       access | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
	if (rc != SQLITE_OK)
		return create ? ERROR_ACCESS_DENIED : FromSqlite(rc);
	if (target.foreign)
		h->Harden();
	bool empty = true;
	const DWORD err = h->Setup(empty);
	if (err != ERROR_SUCCESS)
		return err;
	// The file SQLite opened is still the one checked (the users folder is
	// sticky, so only the owner could have swapped it in between).
	struct stat after;
	if (CheckHiveFile(target, false, after) != ERROR_SUCCESS || after.st_dev != before.st_dev ||
	    after.st_ino != before.st_ino)
		return ERROR_ACCESS_DENIED;
	// A hive nobody could ever write holds no keys.
	if (empty)
		return create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
	out = std::move(h);
	return ERROR_SUCCESS;
}

// Runs change inside its own transaction, or inside a savepoint when the
// caller has one open, so a write that fails half way leaves nothing behind.
template <typename Change> DWORD RegistryHive::Write(Change change)
{
	if (m_readOnly)
		return ERROR_ACCESS_DENIED;
	const bool outer = m_depth == 0;
	DWORD err = Exec(outer ? "BEGIN IMMEDIATE" : "SAVEPOINT w");
	if (err != ERROR_SUCCESS)
		return err;
	err = change();
	if (err == ERROR_SUCCESS)
		err = Exec(outer ? "COMMIT" : "RELEASE w");
	if (err != ERROR_SUCCESS)
		Exec(outer ? "ROLLBACK" : "ROLLBACK TO w; RELEASE w");
	return err;
}

DWORD RegistryHive::KeyExists(int64_t key)
{
	if (key == kRootId)
		return ERROR_SUCCESS;
	Stmt s(*this, kKeyExists);
	if (!s)
		return ERROR_GEN_FAILURE;
	sqlite3_bind_int64(*s, 1, key);
	const int rc = s.Step();
	return rc == SQLITE_ROW ? ERROR_SUCCESS : rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : FromSqlite(rc);
}

DWORD RegistryHive::FindChild(int64_t parent, const DbName &name, int64_t &id)
{
	Stmt s(*this, kFindChild);
	if (!s)
		return ERROR_GEN_FAILURE;
	sqlite3_bind_int64(*s, 1, parent);
	sqlite3_bind_text(*s, 2, name.fold.data(), static_cast<int>(name.fold.size()), SQLITE_STATIC);
	const int rc = s.Step();
	if (rc == SQLITE_ROW) {
		id = sqlite3_column_int64(*s, 0);
		return ERROR_SUCCESS;
	}
	return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : FromSqlite(rc);
}

DWORD RegistryHive::Lookup(int64_t from, const std::vector<DbName> &parts, bool create, int64_t &id)
{
	std::lock_guard lock(m_mutex);
	auto find = [&](int64_t &cur, size_t &i) {
		for (cur = from, i = 0; i < parts.size(); i++) {
			int64_t next = 0;
			const DWORD err = FindChild(cur, parts[i], next);
			if (err != ERROR_SUCCESS)
				return err;
			cur = next;
		}
		return KeyExists(cur);
	};
	int64_t cur = 0;
	size_t i = 0;
	DWORD err = find(cur, i);
	if (err != ERROR_FILE_NOT_FOUND || !create) {
		id = cur;
		return err;
	}
	// Look again inside the write transaction: another process may have
	// created or deleted part of the path since.
	err = Write([&]() {
		DWORD e = find(cur, i);
		if (e != ERROR_FILE_NOT_FOUND)
			return e;
		if (i == 0 && KeyExists(from) != ERROR_SUCCESS)
			return ERROR_FILE_NOT_FOUND; // the starting key itself was deleted
		for (; i < parts.size(); i++) {
			Stmt s(*this, kInsertKey);
			if (!s)
				return ERROR_GEN_FAILURE;
			sqlite3_bind_int64(*s, 1, cur);
			sqlite3_bind_text(*s, 2, parts[i].name.data(), static_cast<int>(parts[i].name.size()),
					  SQLITE_STATIC);
			sqlite3_bind_text(*s, 3, parts[i].fold.data(), static_cast<int>(parts[i].fold.size()),
					  SQLITE_STATIC);
			const int rc = s.Step();
			if (rc != SQLITE_DONE)
				return FromSqlite(rc);
			cur = sqlite3_last_insert_rowid(m_db);
		}
		return DWORD { ERROR_SUCCESS };
	});
	id = cur;
	return err;
}

DWORD RegistryHive::GetValue(int64_t key, std::u16string_view name, RegType &type, std::vector<uint8_t> &data)
{
	DbName n;
	if (const DWORD err = ValueName(name, n))
		return err;
	std::lock_guard lock(m_mutex);
	Stmt s(*this, kGetValue);
	if (!s)
		return ERROR_GEN_FAILURE;
	sqlite3_bind_int64(*s, 1, key);
	sqlite3_bind_text(*s, 2, n.fold.data(), static_cast<int>(n.fold.size()), SQLITE_STATIC);
	const int rc = s.Step();
	if ((rc & 0xFF) == SQLITE_TOOBIG)
		return ERROR_INVALID_DATA; // larger than a hive read for someone else may hold
	if (rc != SQLITE_ROW)
		return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : FromSqlite(rc);
	type = static_cast<RegType>(sqlite3_column_int64(*s, 0));
	const auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(*s, 1));
	const int len = sqlite3_column_bytes(*s, 1);
	data.assign(p, p + (p ? len : 0));
	return ERROR_SUCCESS;
}

DWORD RegistryHive::SetValue(int64_t key, std::u16string_view name, RegType type, const void *data, size_t len)
{
	DbName n;
	if (const DWORD err = ValueName(name, n))
		return err;
	if (len > static_cast<size_t>(INT_MAX))
		return ERROR_INVALID_PARAMETER;
	std::lock_guard lock(m_mutex);
	return Write([&]() {
		// A handle to a key that was deleted since must not leave values
		// that belong to no key.
		if (const DWORD err = KeyExists(key))
			return err;
		Stmt s(*this, kSetValue);
		if (!s)
			return ERROR_GEN_FAILURE;
		sqlite3_bind_int64(*s, 1, key);
		sqlite3_bind_text(*s, 2, n.name.data(), static_cast<int>(n.name.size()), SQLITE_STATIC);
		sqlite3_bind_text(*s, 3, n.fold.data(), static_cast<int>(n.fold.size()), SQLITE_STATIC);
		sqlite3_bind_int64(*s, 4, static_cast<int64_t>(type));
		// A zero-length blob must still be a blob, not NULL.
		static const uint8_t kEmpty = 0;
		sqlite3_bind_blob(*s, 5, len ? data : &kEmpty, static_cast<int>(len), SQLITE_STATIC);
		return FromSqlite(s.Step());
	});
}

DWORD RegistryHive::DeleteValue(int64_t key, std::u16string_view name)
{
	DbName n;
	if (const DWORD err = ValueName(name, n))
		return err;
	std::lock_guard lock(m_mutex);
	return Write([&]() {
		Stmt s(*this, kDeleteValue);
		if (!s)
			return ERROR_GEN_FAILURE;
		sqlite3_bind_int64(*s, 1, key);
		sqlite3_bind_text(*s, 2, n.fold.data(), static_cast<int>(n.fold.size()), SQLITE_STATIC);
		const int rc = s.Step();
		if (rc != SQLITE_DONE)
			return FromSqlite(rc);
		return sqlite3_changes(m_db) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
	});
}

DWORD RegistryHive::Enum(int64_t key, bool subKeys, std::vector<std::u16string> &names)
{
	std::lock_guard lock(m_mutex);
	if (const DWORD err = KeyExists(key))
		return err;
	Stmt s(*this, subKeys ? kEnumKeys : kEnumValues);
	if (!s)
		return ERROR_GEN_FAILURE;
	sqlite3_bind_int64(*s, 1, key);
	std::vector<std::u16string> result;
	int rc;
	while ((rc = s.Step()) == SQLITE_ROW) {
		const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(*s, 0));
		const int len = sqlite3_column_bytes(*s, 0);
		result.push_back(ToUtf16Lossy(std::string_view(p ? p : "", p ? static_cast<size_t>(len) : 0)));
	}
	if (rc != SQLITE_DONE)
		return FromSqlite(rc);
	names = std::move(result);
	return ERROR_SUCCESS;
}

DWORD RegistryHive::DeleteTree(int64_t key)
{
	std::lock_guard lock(m_mutex);
	return Write([&]() {
		if (const DWORD err = KeyExists(key))
			return err;
		for (StmtId id : { kDeleteTreeValues, kDeleteTreeKeys }) {
			Stmt s(*this, id);
			if (!s)
				return ERROR_GEN_FAILURE;
			sqlite3_bind_int64(*s, 1, key);
			const int rc = s.Step();
			if (rc != SQLITE_DONE)
				return FromSqlite(rc);
		}
		return DWORD { ERROR_SUCCESS };
	});
}

DWORD RegistryHive::Begin()
{
	std::lock_guard lock(m_mutex);
	if (m_readOnly)
		return ERROR_ACCESS_DENIED;
	// IMMEDIATE takes the write lock now: a transaction that only found
	// out at its first write that another process writes would have to
	// fail instead of waiting.
	const DWORD err = Exec(m_depth == 0 ? "BEGIN IMMEDIATE" : "SAVEPOINT t");
	if (err == ERROR_SUCCESS)
		m_depth++;
	return err;
}

DWORD RegistryHive::Commit()
{
	std::lock_guard lock(m_mutex);
	if (m_depth == 0)
		return ERROR_INVALID_FUNCTION;
	if (m_depth > 1) {
		m_depth--;
		return Exec("RELEASE t");
	}
	m_depth = 0;
	const DWORD err = Exec("COMMIT");
	if (err != ERROR_SUCCESS)
		Exec("ROLLBACK");
	return err;
}

DWORD RegistryHive::Rollback()
{
	std::lock_guard lock(m_mutex);
	if (m_depth == 0)
		return ERROR_INVALID_FUNCTION;
	if (m_depth > 1) {
		m_depth--;
		return Exec("ROLLBACK TO t; RELEASE t");
	}
	m_depth = 0;
	return Exec("ROLLBACK");
}

std::string RegistryHive::IntegrityCheck()
{
	std::lock_guard lock(m_mutex);
	sqlite3_stmt *s = nullptr;
	std::string result;
	if (sqlite3_prepare_v2(m_db, "PRAGMA integrity_check", -1, &s, nullptr) != SQLITE_OK)
		return sqlite3_errmsg(m_db);
	while (sqlite3_step(s) == SQLITE_ROW) {
		const auto *line = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
		result += result.empty() ? "" : "\n";
		result += line ? line : "";
	}
	sqlite3_finalize(s);
	return result;
}

// RegistryKey

RegistryKey::RegistryKey() = default;
RegistryKey::~RegistryKey() = default;
RegistryKey::RegistryKey(RegistryKey &&) noexcept = default;
RegistryKey &RegistryKey::operator=(RegistryKey &&) noexcept = default;

bool RegistryKey::IsOpen() const
{
	return m_hive != nullptr;
}

namespace {

DWORD OpenOrCreate(const HiveTarget &target, std::u16string_view path, bool create, std::shared_ptr<RegistryHive> &h,
		   int64_t &id, std::u16string &normal)
{
	std::vector<DbName> parts;
	if (const DWORD err = SplitPath(path, parts, normal))
		return err;
	if (const DWORD err = RegistryHive::Open(target, create, h))
		return err;
	return h->Lookup(kRootId, parts, create, id);
}

} // namespace

DWORD RegistryKey::Open(Hive hive, std::u16string_view path, RegistryKey &out)
{
	RegistryKey key;
	const DWORD err = OpenOrCreate(TargetOf(hive), path, false, key.m_hive, key.m_id, key.m_path);
	if (err == ERROR_SUCCESS)
		out = std::move(key);
	return err;
}

DWORD RegistryKey::Create(Hive hive, std::u16string_view path, RegistryKey &out)
{
	RegistryKey key;
	const DWORD err = OpenOrCreate(TargetOf(hive), path, true, key.m_hive, key.m_id, key.m_path);
	if (err == ERROR_SUCCESS)
		out = std::move(key);
	return err;
}

DWORD RegistryKey::OpenUserHive(uid_t uid, std::u16string_view path, RegistryKey &out)
{
	RegistryKey key;
	const HiveTarget target { Hive::CurrentUser, UserHiveFile(uid), uid, true };
	const DWORD err = OpenOrCreate(target, path, false, key.m_hive, key.m_id, key.m_path);
	if (err == ERROR_SUCCESS)
		out = std::move(key);
	return err;
}

DWORD RegistryKey::DeleteTree(Hive hive, std::u16string_view path)
{
	std::vector<DbName> parts;
	std::u16string normal;
	if (const DWORD err = SplitPath(path, parts, normal))
		return err;
	// The whole hive is never the target: an empty path built from an
	// unset name must not wipe the machine's configuration.
	if (parts.empty())
		return ERROR_INVALID_PARAMETER;
	std::shared_ptr<RegistryHive> h;
	if (const DWORD err = RegistryHive::Open(TargetOf(hive), false, h))
		return err;
	int64_t id = 0;
	if (const DWORD err = h->Lookup(kRootId, parts, false, id))
		return err;
	return h->DeleteTree(id);
}

DWORD RegistryKey::OpenSubKey(std::u16string_view sub, RegistryKey &out) const
{
	return SubKey(sub, false, out);
}

DWORD RegistryKey::CreateSubKey(std::u16string_view sub, RegistryKey &out) const
{
	return SubKey(sub, true, out);
}

DWORD RegistryKey::SubKey(std::u16string_view sub, bool create, RegistryKey &out) const
{
	if (!m_hive)
		return ERROR_INVALID_HANDLE;
	std::vector<DbName> parts;
	std::u16string normal;
	if (const DWORD err = SplitPath(sub, parts, normal))
		return err;
	RegistryKey key;
	if (const DWORD err = m_hive->Lookup(m_id, parts, create, key.m_id))
		return err;
	key.m_hive = m_hive;
	key.m_path = JoinPath(m_path, normal);
	out = std::move(key);
	return ERROR_SUCCESS;
}

DWORD RegistryKey::GetType(std::u16string_view name, RegType &type) const
{
	if (!m_hive)
		return ERROR_INVALID_HANDLE;
	std::vector<uint8_t> data;
	return m_hive->GetValue(m_id, name, type, data);
}

DWORD RegistryKey::GetDword(std::u16string_view name, uint32_t &value) const
{
	if (!m_hive)
		return ERROR_INVALID_HANDLE;
	RegType type;
	std::vector<uint8_t> data;
	if (const DWORD err = m_hive->GetValue(m_id, name, type, data))
		return err;
	if (type != RegType::Dword || data.size() != 4)
		return ERROR_INVALID_DATA;
	value = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
		static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
	return ERROR_SUCCESS;
}

DWORD RegistryKey::GetString(std::u16string_view name, std::u16string &value) const
{
	if (!m_hive)
		return ERROR_INVALID_HANDLE;
	RegType type;
	std::vector<uint8_t> data;
	if (const DWORD err = m_hive->GetValue(m_id, name, type, data))
		return err;
	if (type != RegType::String)
		return ERROR_INVALID_DATA;
	// Stored as UTF-16LE code units, so any text (also one that is not
	// valid Unicode) comes back exactly as it was written.
	std::u16string s(data.size() / 2, u'\0');
	for (size_t i = 0; i < s.size(); i++)
		s[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
	value = std::move(s);
	return ERROR_SUCCESS;
}

DWORD RegistryKey::GetBinary(std::u16string_view name, std::vector<uint8_t> &value) const
{
	if (!m_hive)
		return ERROR_INVALID_HANDLE;
	RegType type;
	std::vector<uint8_t> data;
	if (const DWORD err = m_hive->GetValue(m_id, name, type, data))
		return err;
	if (type != RegType::Binary)
		return ERROR_INVALID_DATA;
	value = std::move(data);
	return ERROR_SUCCESS;
}

DWORD RegistryKey::SetDword(std::u16string_view name, uint32_t value)
{
	if (!m_hive)
		return ERROR_INVALID_HANDLE;
	const uint8_t data[4] = { static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
				  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24) };
	return m_hive->SetValue(m_id, name, RegType::Dword, data, sizeof data);
}

DWORD RegistryKey::SetString(std::u16string_view name, std::u16string_view value)
{
	if (!m_hive)
		return ERROR_INVALID_HANDLE;
	if (value.size() > static_cast<size_t>(INT_MAX) / 2)
		return ERROR_INVALID_PARAMETER;
	std::vector<uint8_t> data(value.size() * 2);
	for (size_t i = 0; i < value.size(); i++) {
		data[2 * i] = static_cast<uint8_t>(value[i]);
		data[2 * i + 1] = static_cast<uint8_t>(value[i] >> 8);
	}
	return m_hive->SetValue(m_id, name, RegType::String, data.data(), data.size());
}

DWORD RegistryKey::SetBinary(std::u16string_view name, const uint8_t *data, size_t len)
{
	if (!m_hive)
		return ERROR_INVALID_HANDLE;
	if (!data && len)
		return ERROR_INVALID_PARAMETER;
	return m_hive->SetValue(m_id, name, RegType::Binary, data, len);
}

DWORD RegistryKey::DeleteValue(std::u16string_view name)
{
	if (!m_hive)
		return ERROR_INVALID_HANDLE;
	return m_hive->DeleteValue(m_id, name);
}

DWORD RegistryKey::EnumSubKeys(std::vector<std::u16string> &names) const
{
	if (!m_hive)
		return ERROR_INVALID_HANDLE;
	return m_hive->Enum(m_id, true, names);
}

DWORD RegistryKey::EnumValues(std::vector<std::u16string> &names) const
{
	if (!m_hive)
		return ERROR_INVALID_HANDLE;
	return m_hive->Enum(m_id, false, names);
}

DWORD RegistryKey::BeginTransaction()
{
	return m_hive ? m_hive->Begin() : ERROR_INVALID_HANDLE;
}
DWORD RegistryKey::Commit()
{
	return m_hive ? m_hive->Commit() : ERROR_INVALID_HANDLE;
}
DWORD RegistryKey::Rollback()
{
	return m_hive ? m_hive->Rollback() : ERROR_INVALID_HANDLE;
}

std::optional<uint32_t> RegReadDword(Hive hive, std::u16string_view key, std::u16string_view name)
{
	RegistryKey k;
	uint32_t value = 0;
	if (RegistryKey::Open(hive, key, k) != ERROR_SUCCESS || k.GetDword(name, value) != ERROR_SUCCESS)
		return std::nullopt;
	return value;
}

std::optional<std::u16string> RegReadString(Hive hive, std::u16string_view key, std::u16string_view name)
{
	RegistryKey k;
	std::u16string value;
	if (RegistryKey::Open(hive, key, k) != ERROR_SUCCESS || k.GetString(name, value) != ERROR_SUCCESS)
		return std::nullopt;
	return value;
}

namespace registry {

void SetBusyTimeoutMs(int ms)
{
	g_busyTimeoutMs = ms;
}

std::string HivePath(Hive hive)
{
	return TargetOf(hive).file;
}

std::string IntegrityCheck(Hive hive)
{
	std::shared_ptr<RegistryHive> h;
	if (const DWORD err = RegistryHive::Open(TargetOf(hive), false, h))
		return "cannot open hive: error " + std::to_string(err);
	return h->IntegrityCheck();
}

} // namespace registry

} // namespace m71k
