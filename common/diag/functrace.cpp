/*
 * Writes the trace lines of a function trace: an entry line when the object is built, optional
 * input and output texts on the data channel, and an exit line with the bound result when it
 * closes. Bound variables and output parameters are kept as addresses and read only at close, so
 * the lines show their final values. CFuncTraceHolder builds the trace in its own storage and
 * destroys it by hand, which runs Close. Every write swallows exceptions, so tracing never throws
 * into the traced function.
 */
#include "common/diag/functrace.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "common/diag/internal.h"
#include "common/platform/utf.h"

namespace m71k::diag {

using detail::Format;
using detail::WriteMessage;

namespace {

// Copies the bytes with memcpy rather than dereferencing a cast pointer, so the variable need not
// be aligned for T.
template <class T> T Read(const void *variable)
{
	T value;
	std::memcpy(&value, variable, sizeof(T));
	return value;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

// One output entry with its own format; the format is the caller's constant.
std::string FormatOutput(const char *format, const void *variable, uint32_t kind)
{
	// Narrow types are widened to int or unsigned before they reach the variadic Format, because
	// printf arguments smaller than int are promoted anyway.
	switch (kind) {
	case kOutUInt8:
	case kOutUInt8b:
		return Format(format, static_cast<unsigned>(Read<uint8_t>(variable)));
	case kOutInt8:
		return Format(format, static_cast<int>(Read<int8_t>(variable)));
	case kOutUInt16:
		return Format(format, static_cast<unsigned>(Read<uint16_t>(variable)));
	case kOutInt16:
		return Format(format, static_cast<int>(Read<int16_t>(variable)));
	case kOutInt32:
	case kOutUInt32:
		// Signed and unsigned 32-bit values are read the same way; the caller's format decides,
		// e.g. "%d" prints 0xFFFFFFFF as -1.
		return Format(format, Read<uint32_t>(variable));
	case kOutFloat:
		return Format(format, static_cast<double>(Read<float>(variable)));
	case kOutDouble:
		return Format(format, Read<double>(variable));
	case kOutInt64:
		return Format(format, static_cast<unsigned long long>(Read<uint64_t>(variable)));
	case kOutPointer:
		return Format(format, Read<const void *>(variable));
	case kOutCharPointer: {
		const char *s = Read<const char *>(variable);
		// A null char pointer prints as empty text, so %s never receives null.
		return Format(format, s != nullptr ? s : "");
	}
	case kOutWideString:
		// Here variable is the address of a std::u16string object, not of a pointer; the UTF-8
		// temporary lives until Format returns.
		return Format(format, ToUtf8Lossy(*static_cast<const std::u16string *>(variable)).c_str());
	default:
		return "[Unknown Param Type]";
	}
}

#pragma GCC diagnostic pop

} // namespace

CFuncTrace::CFuncTrace(const char *functionName, std::shared_ptr<CLogInterface> log, std::u16string_view logName,
		       const LevelMask &level, std::u16string_view dataLogName, const LevelMask &dataLevel) noexcept
    : m_functionName(functionName), m_log(std::move(log)), m_logName(logName), m_level(level),
      m_dataLogName(dataLogName), m_dataLevel(dataLevel)
{
	// Only the class mask decides the entry line; a trace opened because of the data mask alone
	// writes no entry but still writes its exit in Close.
	if (m_level.load(std::memory_order_relaxed) & kLogInfo) {
		try {
			WriteMessage(*m_log, kLogInfo, m_logName, std::string(m_functionName) + " Entered.");
		} catch (...) {
		}
	}
}

CFuncTrace::~CFuncTrace()
{
	Close();
}

void CFuncTrace::SetBinding(Binding binding, const void *variable) noexcept
{
	m_binding = binding;
	m_boundVariable = variable;
}

void CFuncTrace::WriteData(const std::string &text) noexcept
{
	// The masks are live references, so the bit is tested at each write and a change of
	// configuration takes effect mid-trace.
	if ((m_dataLevel.load(std::memory_order_relaxed) & kLogInfo) == 0)
		return;
	try {
		WriteMessage(*m_log, kLogInfo, m_dataLogName, std::string(m_functionName) + ": " + text);
	} catch (...) {
	}
}

void CFuncTrace::BindV(Binding binding, const void *variable, const char *input, va_list args) noexcept
{
	SetBinding(binding, variable);
	// The binding is recorded even when data output is off; the input arguments are formatted only
	// when the data mask has the bit.
	if (input == nullptr || (m_dataLevel.load(std::memory_order_relaxed) & kLogInfo) == 0)
		return;
	try {
		WriteData(detail::FormatV(input, args));
	} catch (...) {
	}
}

// value is a reference parameter, so &value is the caller's variable itself: BindResult(hr)
// followed by hr = 0x80004005 gives the exit line ": (0x80004005)".
#define M71K_DEFINE_BIND_(method, type, binding)                                                                       \
	void CFuncTrace::method(type value, const char *input, ...)                                                    \
	{                                                                                                              \
		va_list args;                                                                                          \
		va_start(args, input);                                                                                 \
		BindV(binding, &value, input, args);                                                                   \
		va_end(args);                                                                                          \
	}

M71K_DEFINE_BIND_(BindResult, const int32_t &, Binding::Result)
M71K_DEFINE_BIND_(BindResult, const uint32_t &, Binding::Result)
M71K_DEFINE_BIND_(BindBool, const bool &, Binding::Bool)
M71K_DEFINE_BIND_(BindBool, const uint8_t &, Binding::BoolByte)
M71K_DEFINE_BIND_(BindInt, const int32_t &, Binding::Int)
M71K_DEFINE_BIND_(BindString, const std::u16string &, Binding::U16String)
M71K_DEFINE_BIND_(BindString, char16_t *const &, Binding::U16Pointer)
M71K_DEFINE_BIND_(BindPointerSized, const uintptr_t &, Binding::PointerSized)
M71K_DEFINE_BIND_(BindUInt32, const uint32_t &, Binding::UInt32)
M71K_DEFINE_BIND_(BindUInt16, const uint16_t &, Binding::UInt16)
M71K_DEFINE_BIND_(BindFloat, const float &, Binding::Float)

#undef M71K_DEFINE_BIND_

void CFuncTrace::LogText(const char *format, ...)
{
	if ((m_dataLevel.load(std::memory_order_relaxed) & kLogInfo) == 0)
		return;
	va_list args;
	va_start(args, format);
	try {
		WriteData(detail::FormatV(format, args));
	} catch (...) {
	}
	va_end(args);
}

void CFuncTrace::AddOutput(const char *format, const void *variable, uint32_t kind)
{
	// An empty format or a null variable is dropped silently, as is an entry that push_back cannot
	// store.
	if (format == nullptr || *format == '\0' || variable == nullptr)
		return;
	try {
		m_outputs.push_back(Output { format, variable, kind });
	} catch (...) {
	}
}

std::string CFuncTrace::FormatOutputs() const
{
	std::string text;
	// Entries are joined in registration order, e.g. "hr = 0x00000000, count = 3".
	for (const Output &out : m_outputs) {
		if (!text.empty())
			text += ", ";
		text += FormatOutput(out.format, out.variable, out.kind);
	}
	return text;
}

std::string CFuncTrace::FormatResult() const
{
	const void *v = m_boundVariable;
	switch (m_binding) {
	case Binding::None:
		return ".";
	case Binding::Result:
		// Both BindResult overloads store Binding::Result, so a signed code is shown as its 32-bit
		// pattern.
		return Format(": (0x%08X)", Read<uint32_t>(v));
	case Binding::Bool:
		return Read<bool>(v) ? ": (TRUE)" : ": (FALSE)";
	case Binding::BoolByte:
		return Read<uint8_t>(v) != 0 ? ": (TRUE)" : ": (FALSE)";
	case Binding::Int:
		return Format(": (%d)", Read<int32_t>(v));
	case Binding::U16String:
		return ": (" + ToUtf8Lossy(*static_cast<const std::u16string *>(v)) + ")";
	case Binding::U16Pointer:
		return ": (" + ToUtf8Lossy(U16View(Read<const char16_t *>(v))) + ")";
	case Binding::PointerSized:
		// The whole value: a 64-bit address cut to 32 bits would mislead.
		return Format(": (0x%8llX)", static_cast<unsigned long long>(Read<uintptr_t>(v)));
	case Binding::Pointer:
		return Format(": (0x%8llX)",
			      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(Read<const void *>(v))));
	case Binding::UInt32:
		return Format(": (0x%8X)", Read<uint32_t>(v));
	case Binding::UInt16:
		return Format(": (0x%4X)", static_cast<unsigned>(Read<uint16_t>(v)));
	case Binding::Float:
		return Format(": (%f)", static_cast<double>(Read<float>(v)));
	}
	// Reached only for a Binding value outside the enumerators.
	return ".";
}

void CFuncTrace::Close() noexcept
{
	// When formatting throws, the partial text is retried at error level with " Exception Caught."
	// appended, and if that also fails a fixed error line goes to the class channel.
	if ((m_dataLevel.load(std::memory_order_relaxed) & kLogInfo) && !m_outputs.empty()) {
		std::string text;
		try {
			text = std::string(m_functionName) + ": ";
			text += FormatOutputs();
			WriteMessage(*m_log, kLogInfo, m_dataLogName, text);
		} catch (...) {
			try {
				text += " Exception Caught.";
				WriteMessage(*m_log, kLogError, m_dataLogName, text);
			} catch (...) {
				try {
					WriteMessage(*m_log, kLogError, m_logName,
						     "Unhandled exception while trying to log output paramters");
				} catch (...) {
				}
			}
		}
	}
	// The exit line is written whatever the masks say now: the trace was
	// opened because one of them had the bit, and an entry wants its exit.
	try {
		const std::string exitText = std::string(m_functionName) + " Exited" + FormatResult();
		WriteMessage(*m_log, kLogInfo, m_logName, exitText);
	} catch (...) {
		try {
			WriteMessage(*m_log, kLogError, m_logName,
				     "Unhandled exception while trying to log return code");
		} catch (...) {
		}
	}
	m_outputs.clear();
}

void CFuncTraceHolder::Open(const char *functionName, std::shared_ptr<CLogInterface> log, std::u16string_view logName,
			    const LevelMask &level, std::u16string_view dataLogName, const LevelMask &dataLevel)
{
	// Closing first writes the previous trace's exit line before the new entry line, and frees
	// m_storage for the placement new.
	Close();
	m_trace = new (m_storage) CFuncTrace(functionName, std::move(log), logName, level, dataLogName, dataLevel);
}

bool CFuncTraceHolder::OpenFor(const char *functionName, CLogState &cls)
{
	std::shared_ptr<CLogInterface> log = cls.GetLogObject();
	// Without a log object nothing is constructed, so the holder's bool stays false and operator->
	// must not be used.
	if (log == nullptr)
		return false;
	const LevelMask *level = cls.m_pLevel.load(std::memory_order_acquire);
	const LevelMask *dataLevel = cls.m_pDataLevel.load(std::memory_order_acquire);
	// A class without a mask reference yet gets its default mask, which must outlive the trace
	// like any other mask.
	Open(functionName, std::move(log), cls.GetLogName(), level != nullptr ? *level : cls.DefaultMask(),
	     cls.GetDataLogName(), dataLevel != nullptr ? *dataLevel : cls.DefaultMask());
	return true;
}

} // namespace m71k::diag
