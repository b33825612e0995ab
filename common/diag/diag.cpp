/*
 * Implements the logging core: formatting, the module's level table and log slot, and CLogState,
 * which ties a class to the slot's current log object. A class's first level query or message that
 * finds an object runs SetUp, which makes the data log name and data-file prefix once, then stores
 * pointers to the class's two level-table masks. Level queries read those masks; messages format
 * the text, take a reference to the object and pass it UTF-16 text with time stamp, process and
 * thread id. _LogLargeFile writes a text to its own exclusively created data file and logs the
 * file's name on the data channel.
 */
#include "common/diag/diag.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "common/diag/internal.h"
#include "common/platform/paths.h"
#include "common/platform/utf.h"

namespace m71k::diag {

namespace detail {

std::string FormatV(const char *format, va_list args)
{
	char small[512];
	va_list copy;
	// The first pass works on a copy because vsnprintf consumes the va_list, and args must stay
	// usable for the second pass.
	va_copy(copy, args);
	const int n = std::vsnprintf(small, sizeof(small), format, copy);
	va_end(copy);
	if (n < 0)
		return {};
	// vsnprintf returns the full length it needed, so a result below 512 means the text fit; at
	// 512 or more it was truncated and is formatted again.
	if (static_cast<size_t>(n) < sizeof(small))
		return std::string(small, static_cast<size_t>(n));
	// One extra byte holds the terminator vsnprintf writes; the resize drops it, so a
	// 600-character text ends as a 600-byte string.
	std::string out(static_cast<size_t>(n) + 1, '\0');
	std::vsnprintf(out.data(), out.size(), format, args);
	out.resize(static_cast<size_t>(n));
	return out;
}

std::string Format(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	std::string out = FormatV(format, args);
	va_end(args);
	return out;
}

uint32_t CurrentThreadId() noexcept
{
	// thread_local runs the system call once per thread and caches the kernel thread id for every
	// later message.
	thread_local const uint32_t tid = static_cast<uint32_t>(::syscall(SYS_gettid));
	return tid;
}

void WriteMessage(CLogInterface &log, uint32_t level, std::u16string_view logName, std::string_view text)
{
	const std::u16string stamp = TimeStamp();
	const std::u16string name(logName);
	const std::u16string wide = ToUtf16Lossy(text);
	log.Write(level, static_cast<uint32_t>(::getpid()), CurrentThreadId(), stamp.c_str(), name.c_str(),
		  wide.c_str());
}

} // namespace detail

using detail::Format;

namespace {

struct LevelTable {
	std::mutex lock; // guards entries (last in the order listener, sink, level table)
	// unique_ptr: an entry's address must survive the map's rebalancing.
	// Case-insensitive, as the configuration's keys are.
	std::map<std::u16string, std::unique_ptr<LevelMask>, detail::NoCaseLess> entries;
};

// Never destroyed: classes with static storage keep references into it
// until the very end of the process.
LevelTable &Table()
{
	static LevelTable *table = new LevelTable;
	return *table;
}

// A text that goes into a data file name: no folder separators and no
// control characters, so a tag can never leave the data folder.
std::string FileNamePart(std::string_view in)
{
	std::string out(in);
	for (char &c : out) {
		const auto u = static_cast<unsigned char>(c);
		// Each slash or control byte becomes an underscore, so "x/y" becomes "x_y"; other bytes,
		// including UTF-8 sequences, pass unchanged.
		if (c == '/' || u < 0x20 || u == 0x7F)
			c = '_';
	}
	return out;
}

bool WriteAll(int fd, const char *data, size_t size)
{
	while (size > 0) {
		const ssize_t n = ::write(fd, data, size);
		// A write interrupted by a signal is retried; a partial write advances data and loops for
		// the rest; an error or zero bytes returns false.
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		data += n;
		size -= static_cast<size_t>(n);
	}
	return true;
}

// How many taken numbers a data file skips before giving up.
constexpr uint32_t kMaxDataFileTries = 1000;
// Longest data file name, as the system's readers expect.
constexpr size_t kMaxDataFileName = 2048;

} // namespace

LevelMask &LevelTableEntry(std::u16string_view logName)
{
	LevelTable &t = Table();
	std::lock_guard<std::mutex> guard(t.lock);
	auto it = t.entries.find(logName);
	if (it == t.entries.end())
		it = t.entries.emplace(std::u16string(logName), std::make_unique<LevelMask>(0)).first;
	return *it->second;
}

void LevelTableClear()
{
	LevelTable &t = Table();
	std::lock_guard<std::mutex> guard(t.lock);
	// Entries are zeroed, not erased, because classes keep pointers to them for the module's life.
	for (auto &entry : t.entries)
		entry.second->store(0, std::memory_order_relaxed);
}

CLogInterface::~CLogInterface() = default;

LevelMask &CLogInterface::LevelReference(std::u16string_view logName)
{
	return LevelTableEntry(logName);
}

std::string CLogInterface::DataFolder() const
{
	return paths::LogDir();
}

CLogInterfacePtr::~CLogInterfacePtr() = default;

std::shared_ptr<CLogInterface> CLogInterfacePtr::Get() const
{
	std::lock_guard<std::mutex> guard(m_lock);
	return m_obj;
}

void CLogInterfacePtr::Set(std::shared_ptr<CLogInterface> obj)
{
	std::shared_ptr<CLogInterface> old;
	{
		std::lock_guard<std::mutex> guard(m_lock);
		old = std::move(m_obj);
		m_obj = std::move(obj);
		m_raw.store(m_obj.get(), std::memory_order_relaxed);
	}
	// old is released outside the lock: its destructor may unload emitters.
}

CLogInterfacePtr &ModuleLogSlot()
{
	static CLogInterfacePtr *slot = new CLogInterfacePtr;
	return *slot;
}

std::u16string TimeStamp()
{
	timespec now {};
	::clock_gettime(CLOCK_REALTIME, &now);
	tm local {};
	::localtime_r(&now.tv_sec, &local);
	char buf[40];
	// Milliseconds come from the nanoseconds: tv_nsec 123456789 gives 123, printed as three
	// digits.
	std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d:%03d", local.tm_year + 1900, local.tm_mon + 1,
		      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
		      static_cast<int>(now.tv_nsec / 1000000));
	return std::u16string(buf, buf + std::strlen(buf));
}

std::string U8(std::u16string_view text)
{
	return ToUtf8Lossy(text);
}

std::string U8(const char16_t *text)
{
	return ToUtf8Lossy(U16View(text));
}

CLogState::~CLogState() = default;

void CLogState::SetLogObject2(CLogInterfacePtr &slot)
{
	std::lock_guard<std::mutex> guard(m_setUpLock);
	// Clearing both references makes the next level query or message run SetUp against the new
	// slot's object; names and the data-file prefix already made are kept.
	m_pLevel.store(nullptr, std::memory_order_release);
	m_pDataLevel.store(nullptr, std::memory_order_release);
	m_pLogSlot.store(&slot, std::memory_order_release);
}

bool CLogState::SetUp(const std::shared_ptr<CLogInterface> &obj) noexcept
{
	try {
		std::lock_guard<std::mutex> guard(m_setUpLock);
		// The lock lets one thread set up; a thread arriving after it finds the class reference
		// and returns at once.
		if (m_pLevel.load(std::memory_order_relaxed) != nullptr)
			return true;
		// Names and the data-file prefix are made once and kept for the
		// object's life, so readers never see them change.
		if (!m_namesReady.load(std::memory_order_relaxed)) {
			m_dataLogName = std::u16string(m_logName) + u".Data";
			// An empty folder leaves m_dataFolderReady false, so _LogLargeFile never writes files
			// for this class.
			std::string folder = obj->DataFolder();
			if (!folder.empty()) {
				if (folder.back() != '/')
					folder += '/';
				const time_t now = ::time(nullptr);
				tm utc {};
				::gmtime_r(&now, &utc);
				// The prefix is the folder with a trailing slash plus the UTC set-up time, so
				// folder "logs" gives "logs/" followed by the time; files of one class differ only
				// by number.
				m_dataFilePrefix = folder + Format("%04d-%02d-%02d %02d.%02d.%02d", utc.tm_year + 1900,
								   utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
								   utc.tm_sec);
				m_dataFolderReady = true;
			}
			m_namesReady.store(true, std::memory_order_release);
		}
		LevelMask &level = obj->LevelReference(m_logName);
		LevelMask &dataLevel = obj->LevelReference(m_dataLogName);
		// The data reference first: a reader that sees the class reference
		// finds the data reference in place too.
		m_pDataLevel.store(&dataLevel, std::memory_order_release);
		m_pLevel.store(&level, std::memory_order_release);
		return true;
	} catch (...) {
		// Any failure, such as an allocation or a log object's exception, reports false so callers
		// fall back to the default mask.
		return false;
	}
}

uint32_t CLogState::SetUpAndRead(bool data) noexcept
{
	CLogInterfacePtr *slot = Slot();
	if (!slot->HasObject())
		return m_defaultMask.load(std::memory_order_relaxed);
	try {
		std::shared_ptr<CLogInterface> obj = slot->Get();
		if (obj == nullptr || !SetUp(obj))
			return m_defaultMask.load(std::memory_order_relaxed);
	} catch (...) {
		return m_defaultMask.load(std::memory_order_relaxed);
	}
	const LevelMask *p = (data ? m_pDataLevel : m_pLevel).load(std::memory_order_acquire);
	return p != nullptr ? p->load(std::memory_order_relaxed) : m_defaultMask.load(std::memory_order_relaxed);
}

std::shared_ptr<CLogInterface> CLogState::GetLogObject()
{
	std::shared_ptr<CLogInterface> obj = Slot()->Get();
	// SetUp's result is ignored: the object is returned even if set-up failed, and a later call
	// tries set-up again.
	if (obj != nullptr && m_pLevel.load(std::memory_order_acquire) == nullptr)
		SetUp(obj);
	return obj;
}

bool CLogState::HasLogObject() noexcept
{
	CLogInterfacePtr *slot = Slot();
	if (!slot->HasObject())
		return false;
	if (m_pLevel.load(std::memory_order_acquire) != nullptr)
		return true;
	try {
		return GetLogObject() != nullptr;
	} catch (...) {
		return false;
	}
}

std::u16string_view CLogState::GetDataLogName() const noexcept
{
	// The acquire load pairs with SetUp's release store, so m_dataLogName is completely written
	// before it is read; until then an empty name is returned.
	if (!m_namesReady.load(std::memory_order_acquire))
		return {};
	return m_dataLogName;
}

void CLogState::LogV(uint32_t level, bool dataChannel, const char *format, va_list args) noexcept
{
	// opName only names the operation in the stderr line printed when formatting or writing
	// throws; the level itself is passed on unchanged.
	const char *opName = "_LogFmtInfo";
	switch (level) {
	case kLogError:
		opName = dataChannel ? "_LogDataFmtError" : "_LogFmtError";
		break;
	case kLogWarning:
		opName = dataChannel ? "_LogDataFmtWarn" : "_LogFmtWarn";
		break;
	default:
		opName = dataChannel ? "_LogDataFmtInfo" : "_LogFmtInfo";
		break;
	}
	LogCaught(level, dataChannel, opName, format, args);
}

void CLogState::LogCaught(uint32_t level, bool data, const char *opName, const char *format, va_list args) noexcept
{
	try {
		const std::string text = detail::FormatV(format, args);
		std::shared_ptr<CLogInterface> obj = GetLogObject();
		if (obj == nullptr)
			return;
		detail::WriteMessage(*obj, level, data ? GetDataLogName() : m_logName, text);
	} catch (...) {
		std::fprintf(stderr, "Unhandled exception in %s\n", opName);
	}
}

// Each generated operation passes its own name as opName and forwards its va_list to LogCaught
// without testing the level bit; callers test it first.
#define M71K_DEFINE_LOG_OP_(op, level, data)                                                                           \
	void CLogState::op(const char *format, ...)                                                                    \
	{                                                                                                              \
		va_list args;                                                                                          \
		va_start(args, format);                                                                                \
		LogCaught(level, data, #op, format, args);                                                             \
		va_end(args);                                                                                          \
	}

M71K_DEFINE_LOG_OP_(_LogFmtError, kLogError, false)
M71K_DEFINE_LOG_OP_(_LogFmtWarn, kLogWarning, false)
M71K_DEFINE_LOG_OP_(_LogFmtInfo, kLogInfo, false)
M71K_DEFINE_LOG_OP_(_LogDataFmtError, kLogError, true)
M71K_DEFINE_LOG_OP_(_LogDataFmtWarn, kLogWarning, true)
M71K_DEFINE_LOG_OP_(_LogDataFmtInfo, kLogInfo, true)

#undef M71K_DEFINE_LOG_OP_

void CLogState::_LogLargeFile(const char *tag, std::u16string_view text, const char *extension, uint32_t entryClass)
{
	const std::string narrow = ToUtf8Lossy(text);
	_LogLargeFile(tag, narrow.c_str(), extension, entryClass);
}

void CLogState::_LogLargeFile(const char *tag, const char16_t *text, const char *extension, uint32_t entryClass)
{
	if (text == nullptr)
		return;
	_LogLargeFile(tag, U16View(text), extension, entryClass);
}

void CLogState::_LogLargeFile(const char *tag, const char *text, const char *extension, uint32_t entryClass)
{
	if (tag == nullptr || text == nullptr || extension == nullptr)
		return;
	// Without a log object there is no configuration and so no data file.
	if (GetLogObject() == nullptr || !m_namesReady.load(std::memory_order_acquire) || !m_dataFolderReady)
		return;

	std::string fileName;
	if (*text != '\0') {
		try {
			const std::string logName = FileNamePart(ToUtf8Lossy(m_logName));
			const std::string tagPart = FileNamePart(tag);
			const std::string extPart = FileNamePart(extension);
			const size_t size = std::strlen(text);
			const uint32_t first = m_dataFileCounter.fetch_add(1, std::memory_order_relaxed);
			// Another object of this class (or another process) may have
			// set up in the same second: take the next free number.
			for (uint32_t n = first; n < first + kMaxDataFileTries; n++) {
				// With n 3, log name Scan, tag req and extension xml this gives the prefix
				// followed by "-0003-Scan-req.xml".
				std::string name = Format("%s-%04u-%s-%s.%s", m_dataFilePrefix.c_str(), n,
							  logName.c_str(), tagPart.c_str(), extPart.c_str());
				if (name.size() > kMaxDataFileName)
					break;
				// The first candidate is kept so the reference still names a file when none could
				// be created, as with a missing folder.
				if (fileName.empty())
					fileName = name;
				// O_EXCL fails on an existing file, so no data file is overwritten, and O_NOFOLLOW
				// refuses a symbolic link at the name.
				const int fd = ::open(name.c_str(),
						      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
				if (fd < 0 && errno == EEXIST)
					continue;
				if (fd < 0)
					break; // no folder, no room: the file is skipped
				const bool ok = WriteAll(fd, text, size);
				::close(fd);
				(void)ok; // a short file is still the best we have
				fileName = name;
				// The counter is raised to n + 1 when below it, so the next file starts after the
				// number just taken; a failed compare-exchange reloads cur and the loop stops once
				// another thread has moved it past.
				uint32_t cur = m_dataFileCounter.load(std::memory_order_relaxed);
				while (cur < n + 1 &&
				       !m_dataFileCounter.compare_exchange_weak(cur, n + 1, std::memory_order_relaxed))
					;
				break;
			}
		} catch (...) {
			std::fprintf(stderr, "Unhandled exception in _LogLargeFile\n");
		}
	} else if ((GetLogLevel() & kLogInfo) && HasLogObject()) {
		_LogFmtInfo("<NULLSTRING>");
	}

	// The reference is logged on the data channel whatever the data level mask, since these
	// operations send unconditionally; any other entryClass logs nothing.
	switch (entryClass) {
	case kLogError:
		_LogDataFmtError("LARGE FILE %s", fileName.c_str());
		break;
	case kLogWarning:
		_LogDataFmtWarn("LARGE FILE %s", fileName.c_str());
		break;
	case kLogInfo:
		_LogDataFmtInfo("LARGE FILE %s", fileName.c_str());
		break;
	default:
		break;
	}
}

} // namespace m71k::diag
