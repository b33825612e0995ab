// Diagnostic logging: levels, the module's log object and the per-class
// logging state every working class carries.
//
// Each deliverable (.so or program) is one module: the static library is
// linked into it with hidden visibility, so the level table, the log slot
// and the listener (listener.h) exist once per deliverable. A message goes
// to the module's current log object (a CLogInterface held in the slot
// ModuleLogSlot()); without one nothing is logged. In production the object
// is the sink that the diagnostic listener publishes while diag.conf exists.
//
// A class's level is a 32-bit mask kept in the module's level table; a
// message of level L is produced only when the mask has bit L. Callers test
// the bit before formatting, which makes a disabled message cost one relaxed
// atomic load and a bit test:
//
//     if ((GetLogLevel() & kLogError) && GetLogObject())
//             _LogFmtError("Open failed because %s", why);
//
// or, shorter, M71K_LOG_ERROR("Open failed because %s", why). The message
// operations themselves send unconditionally.
//
// Formats are narrow printf formats (checked by the compiler); the texts are
// UTF-8 and reach the log object as UTF-16. Pass UTF-16 arguments through
// U8(): _LogFmtInfo("name %s", U8(bstr).c_str()).
//
// Threads: every operation may be called from any thread at any time.
// Logging never throws and never changes what an operation does.
//
// Tests of other components may publish their own CLogInterface in
// ModuleLogSlot() and set masks with LevelTableEntry(name).store(...).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace m71k::diag {

// The message levels (the values of LogEntryClass) and their mask bits.
enum class LogEntryClass : uint32_t { Error = 1, Warning = 2, Info = 4 };
inline constexpr uint32_t kLogError = 1;
inline constexpr uint32_t kLogWarning = 2;
inline constexpr uint32_t kLogInfo = 4;

// A level mask in the module's level table. Read with relaxed loads: a
// refresh may change it at any moment, which only decides whether the next
// message is produced.
using LevelMask = std::atomic<uint32_t>;

// The module's level-table entry for a log name, created with 0 when new.
// Entries are never removed while the module is loaded, so the reference
// stays valid for the module's life. Takes the level-table lock (the last
// lock in the order listener lock, sink lock, level-table lock).
LevelMask &LevelTableEntry(std::u16string_view logName);
// Sets every entry of the table to 0 (nothing configured any more).
void LevelTableClear();

// Abstract log object. Write is called concurrently from any thread and
// must not block for long; it takes no lock of ours.
class CLogInterface
{
public:
	virtual ~CLogInterface();
	// All texts are UTF-16 and null-terminated; they are borrowed for the call.
	virtual void Write(uint32_t level, uint32_t pid, uint32_t tid, const char16_t *timeStamp,
			   const char16_t *logName, const char16_t *text) = 0;
	// The mask of the log name in the module's level table (created with
	// 0). A log object that knows the configured level stores it first.
	virtual LevelMask &LevelReference(std::u16string_view logName);
	// Absolute folder for data files, or empty when data files are off.
	// The folder is never created by the logging.
	virtual std::string DataFolder() const;
};

// The slot holding the module's current log object, or nothing. Classes
// refer to the slot rather than to an object, so an object published later
// is seen by all of them at once. A caller that uses the object holds its
// own reference (Get), so replacing or clearing the slot never destroys an
// object that a message or an open function trace is still using.
class CLogInterfacePtr
{
public:
	CLogInterfacePtr() = default;
	CLogInterfacePtr(const CLogInterfacePtr &) = delete;
	CLogInterfacePtr &operator=(const CLogInterfacePtr &) = delete;
	~CLogInterfacePtr();

	std::shared_ptr<CLogInterface> Get() const;
	// Cheap test without taking a reference (a relaxed load).
	bool HasObject() const noexcept { return m_raw.load(std::memory_order_relaxed) != nullptr; }
	void Set(std::shared_ptr<CLogInterface> obj);
	void Reset() { Set(nullptr); }

private:
	mutable std::mutex m_lock; // guards m_obj; held only to copy or swap it
	std::shared_ptr<CLogInterface> m_obj;
	std::atomic<CLogInterface *> m_raw { nullptr }; // m_obj.get(), for HasObject
};

// This module's slot. Never destroyed before the module's last static
// destructor has run, so classes with static storage may log in theirs.
CLogInterfacePtr &ModuleLogSlot();

// Local time as "%Y-%m-%d %H:%M:%S:mmm", the time stamp of every message.
std::u16string TimeStamp();
// UTF-8 form of a UTF-16 text for %s arguments (lossy; for messages only).
std::string U8(std::u16string_view text);
std::string U8(const char16_t *text);

// The per-class logging state with the class logging operations. Derive
// from it (or hold it as a member) and pass the class's log name, a string
// with static storage such as u"LYN Base LLD"; the data log name is the log
// name + ".Data". Names, level references and the data-file prefix are set
// up at the first use that finds a log object, and kept for the object's
// life (SetLogObject2 makes the next use set up the references again).
class CLogState
{
public:
	explicit CLogState(std::u16string_view logName, CLogInterfacePtr &slot = ModuleLogSlot()) noexcept
	    : m_pLogSlot(&slot), m_logName(logName)
	{
	}
	CLogState(const CLogState &other) noexcept : CLogState(other.m_logName, *other.Slot()) {}
	// An assigned object keeps its own logging state.
	CLogState &operator=(const CLogState &) noexcept { return *this; }
	virtual ~CLogState();

	// Uses this slot from now on (the panel logs through its host's slot).
	void SetLogObject2(CLogInterfacePtr &slot);

	void _LogFmtError(const char *format, ...) __attribute__((format(printf, 2, 3)));
	void _LogFmtWarn(const char *format, ...) __attribute__((format(printf, 2, 3)));
	void _LogFmtInfo(const char *format, ...) __attribute__((format(printf, 2, 3)));
	void _LogDataFmtError(const char *format, ...) __attribute__((format(printf, 2, 3)));
	void _LogDataFmtWarn(const char *format, ...) __attribute__((format(printf, 2, 3)));
	void _LogDataFmtInfo(const char *format, ...) __attribute__((format(printf, 2, 3)));

	uint32_t GetLogLevel() noexcept
	{
		const LevelMask *p = m_pLevel.load(std::memory_order_acquire);
		if (p != nullptr) [[likely]]
			return p->load(std::memory_order_relaxed);
		// No log object (no configuration): the common case when logging
		// is off, answered without a call.
		if (!Slot()->HasObject())
			return m_defaultMask.load(std::memory_order_relaxed);
		return SetUpAndRead(false);
	}
	uint32_t GetDataLogLevel() noexcept
	{
		const LevelMask *p = m_pDataLevel.load(std::memory_order_acquire);
		if (p != nullptr) [[likely]]
			return p->load(std::memory_order_relaxed);
		// No log object (no configuration): the common case when logging
		// is off, answered without a call.
		if (!Slot()->HasObject())
			return m_defaultMask.load(std::memory_order_relaxed);
		return SetUpAndRead(true);
	}
	// The current log object, or null (sets up on first use).
	std::shared_ptr<CLogInterface> GetLogObject();
	// Like GetLogObject() != nullptr, without taking a reference.
	bool HasLogObject() noexcept;
	std::u16string_view GetLogName() const noexcept { return m_logName; }
	// Empty until set up.
	std::u16string_view GetDataLogName() const noexcept;

	// Writes text to a data file "<prefix>-NNNN-<log name>-<tag>.<ext>" in
	// the data folder and logs "LARGE FILE <file name>" on the data channel
	// at the level entryClass (1, 2 or 4; other values log no reference).
	// Nothing happens without a log object or a data folder, or when tag,
	// text or extension is null. An empty text writes no file, logs
	// "<NULLSTRING>" when the information bit is on, and a reference with
	// an empty name. A folder that does not exist writes no file but still
	// logs the name. Names never collide: the file is created exclusively
	// and the next free number is taken.
	void _LogLargeFile(const char *tag, const char *text, const char *extension, uint32_t entryClass);
	void _LogDataFile(const char *tag, const char *text, uint32_t entryClass)
	{
		_LogLargeFile(tag, text, "txt", entryClass);
	}
	void _LogDataFileXML(const char *tag, const char *text, uint32_t entryClass)
	{
		_LogLargeFile(tag, text, "xml", entryClass);
	}
	// UTF-16 texts (XML documents, BSTRs) are written as UTF-8.
	void _LogLargeFile(const char *tag, std::u16string_view text, const char *extension, uint32_t entryClass);
	void _LogDataFile(const char *tag, std::u16string_view text, uint32_t entryClass)
	{
		_LogLargeFile(tag, text, "txt", entryClass);
	}
	void _LogDataFileXML(const char *tag, std::u16string_view text, uint32_t entryClass)
	{
		_LogLargeFile(tag, text, "xml", entryClass);
	}
	// A null BSTR is a missing text: nothing happens.
	void _LogLargeFile(const char *tag, const char16_t *text, const char *extension, uint32_t entryClass);
	void _LogDataFile(const char *tag, const char16_t *text, uint32_t entryClass)
	{
		_LogLargeFile(tag, text, "txt", entryClass);
	}
	void _LogDataFileXML(const char *tag, const char16_t *text, uint32_t entryClass)
	{
		_LogLargeFile(tag, text, "xml", entryClass);
	}

	// Formats and writes one message; the va_list forms of the operations above.
	void LogV(uint32_t level, bool dataChannel, const char *format, va_list args) noexcept;

	// The mask a trace uses in place of a level reference not set up yet.
	const LevelMask &DefaultMask() const noexcept { return m_defaultMask; }

private:
	friend class CFuncTraceHolder;
	uint32_t SetUpAndRead(bool data) noexcept;
	bool SetUp(const std::shared_ptr<CLogInterface> &obj) noexcept;
	void LogCaught(uint32_t level, bool data, const char *opName, const char *format, va_list args) noexcept;

	CLogInterfacePtr *Slot() const noexcept { return m_pLogSlot.load(std::memory_order_acquire); }

	std::atomic<CLogInterfacePtr *> m_pLogSlot; // a slot of module lifetime; never owned
	LevelMask m_defaultMask { 0 };
	// Level-table entries (valid while the module is loaded); null until set up.
	std::atomic<const LevelMask *> m_pLevel { nullptr };
	std::atomic<const LevelMask *> m_pDataLevel { nullptr };
	std::u16string_view m_logName; // static storage, given by the class

	std::mutex m_setUpLock;			  // guards the fields below while they are first filled in
	std::atomic<bool> m_namesReady { false }; // set once, after the fields below
	std::u16string m_dataLogName;
	std::string m_dataFilePrefix; // "<folder>/YYYY-MM-DD HH.MM.SS" (UTC at set-up)
	bool m_dataFolderReady = false;
	std::atomic<uint32_t> m_dataFileCounter { 0 };
};

} // namespace m71k::diag

// Messages inside a member function of a class derived from CLogState: the
// level bit is tested first, so arguments are formatted only when it is on.
#define M71K_LOG_IMPL_(level, op, ...)                                                                                 \
	do {                                                                                                           \
		if ((GetLogLevel() & (level)) && HasLogObject())                                                       \
			op(__VA_ARGS__);                                                                               \
	} while (0)
#define M71K_LOG_DATA_IMPL_(level, op, ...)                                                                            \
	do {                                                                                                           \
		if ((GetDataLogLevel() & (level)) && HasLogObject())                                                   \
			op(__VA_ARGS__);                                                                               \
	} while (0)
#define M71K_LOG_ERROR(...) M71K_LOG_IMPL_(::m71k::diag::kLogError, _LogFmtError, __VA_ARGS__)
#define M71K_LOG_WARN(...) M71K_LOG_IMPL_(::m71k::diag::kLogWarning, _LogFmtWarn, __VA_ARGS__)
#define M71K_LOG_INFO(...) M71K_LOG_IMPL_(::m71k::diag::kLogInfo, _LogFmtInfo, __VA_ARGS__)
#define M71K_LOG_DATA_ERROR(...) M71K_LOG_DATA_IMPL_(::m71k::diag::kLogError, _LogDataFmtError, __VA_ARGS__)
#define M71K_LOG_DATA_WARN(...) M71K_LOG_DATA_IMPL_(::m71k::diag::kLogWarning, _LogDataFmtWarn, __VA_ARGS__)
#define M71K_LOG_DATA_INFO(...) M71K_LOG_DATA_IMPL_(::m71k::diag::kLogInfo, _LogDataFmtInfo, __VA_ARGS__)
