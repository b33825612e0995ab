// Function traces: " Entered." and " Exited" lines around an operation,
// with its input text, its output parameters and its result.
//
// Call pattern (the holder closes the trace on every path, exceptions
// included; the variables a trace reads must be declared before the holder
// so they are still alive when it closes):
//
//     HRESULT hr = S_OK;
//     BSTR bstrOut = nullptr;
//     CFuncTraceHolder trace;
//     if (trace.Open("CLYNHALServiceModuleT::HandlerEx", *this)) {
//             trace->BindResult(hr, "DWORD dwOpcode = 0x%08X", dwOpcode);
//             trace->AddOutput("hr = 0x%08X", hr);
//     }
//
// Open tests the information bit of the class mask and the data mask first,
// so a disabled trace costs two relaxed loads and allocates nothing.
//
// Lines written, all at level 4 unless said otherwise:
//   open    "<name> Entered."                 class channel, class mask bit 4
//   bind    "<name>: <input text>"            data channel, data mask bit 4
//   close   "<name>: <out>, <out>, ..."       data channel, data mask bit 4
//           "<name> Exited: (<result>)"       class channel, always
//
// A trace keeps the log object it was opened with alive until it closes, so
// stopping the listener while a trace is open is safe. One thread owns a
// trace; it is neither copyable nor movable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/diag/diag.h"

namespace m71k::diag {

// Kinds of output-parameter entries: how the referenced variable is read.
enum OutputKind : uint32_t {
	kOutUInt8 = 0,
	kOutInt8 = 1,
	kOutUInt8b = 2,
	kOutUInt16 = 3,
	kOutInt32 = 4, // any 32-bit value
	kOutInt16 = 5,
	kOutUInt32 = 6,
	kOutFloat = 7, // passed to the format as double
	kOutDouble = 8,
	kOutInt64 = 9, // any 64-bit value
	kOutPointer = 10,
	kOutWideString = 11,  // a std::u16string; its text is passed as UTF-8 (%s)
	kOutCharPointer = 12, // a const char * variable (%s)
};

class CFuncTrace
{
public:
	// level and dataLevel are the class's masks, or its default mask where
	// it has no reference yet; they, the names and the function name must
	// outlive the trace. log must not be null.
	CFuncTrace(const char *functionName, std::shared_ptr<CLogInterface> log, std::u16string_view logName,
		   const LevelMask &level, std::u16string_view dataLogName, const LevelMask &dataLevel) noexcept;
	CFuncTrace(const CFuncTrace &) = delete;
	CFuncTrace &operator=(const CFuncTrace &) = delete;
	// Closes the trace.
	~CFuncTrace();

	// Bind the variable holding the result; its value at close goes into
	// the exit line. An optional input text (printf format and arguments)
	// goes to the data channel. Exit texts: result code ": (0x%08X)",
	// truth value ": (TRUE)"/": (FALSE)", integer ": (%d)", string
	// ": (%s)", pointer-sized and 32-bit unsigned ": (0x%8X)", 16-bit
	// unsigned ": (0x%4X)", float ": (%f)"; none ".".
	void BindResult(const int32_t &hr, const char *input = nullptr, ...) __attribute__((format(printf, 3, 4)));
	void BindResult(const uint32_t &code, const char *input = nullptr, ...) __attribute__((format(printf, 3, 4)));
	void BindBool(const bool &value, const char *input = nullptr, ...) __attribute__((format(printf, 3, 4)));
	void BindBool(const uint8_t &value, const char *input = nullptr, ...) __attribute__((format(printf, 3, 4)));
	void BindInt(const int32_t &value, const char *input = nullptr, ...) __attribute__((format(printf, 3, 4)));
	void BindString(const std::u16string &value, const char *input = nullptr, ...)
		__attribute__((format(printf, 3, 4)));
	// A BSTR or other char16_t pointer variable (null prints as empty).
	void BindString(char16_t *const &value, const char *input = nullptr, ...) __attribute__((format(printf, 3, 4)));
	void BindPointerSized(const uintptr_t &value, const char *input = nullptr, ...)
		__attribute__((format(printf, 3, 4)));
	template <class T> void BindPointer(T *const &value) { SetBinding(Binding::Pointer, &value); }
	void BindUInt32(const uint32_t &value, const char *input = nullptr, ...) __attribute__((format(printf, 3, 4)));
	void BindUInt16(const uint16_t &value, const char *input = nullptr, ...) __attribute__((format(printf, 3, 4)));
	void BindFloat(const float &value, const char *input = nullptr, ...) __attribute__((format(printf, 3, 4)));

	// "<name>: <text>" on the data channel when the data mask has bit 4.
	void LogText(const char *format, ...) __attribute__((format(printf, 2, 3)));

	// Registers an output parameter: at close its current value is
	// formatted with format. The variable must outlive the trace. A kind
	// outside OutputKind prints "[Unknown Param Type]".
	void AddOutput(const char *format, const void *variable, uint32_t kind);
	template <class T> void AddOutput(const char *format, const T &variable)
	{
		AddOutput(format, &variable, KindOf<T>());
	}

	const char *FunctionName() const noexcept { return m_functionName; }

private:
	enum class Binding {
		None,
		Result,
		Bool,
		BoolByte,
		Int,
		U16String,
		U16Pointer,
		PointerSized,
		Pointer,
		UInt32,
		UInt16,
		Float
	};
	struct Output {
		const char *format;
		const void *variable;
		uint32_t kind;
	};

	template <class T> static constexpr uint32_t KindOf()
	{
		using U = std::remove_cv_t<T>;
		if constexpr (std::is_same_v<U, std::u16string>)
			return kOutWideString;
		else if constexpr (std::is_same_v<U, const char *> || std::is_same_v<U, char *>)
			return kOutCharPointer;
		else if constexpr (std::is_pointer_v<U>)
			return kOutPointer;
		else if constexpr (std::is_same_v<U, float>)
			return kOutFloat;
		else if constexpr (std::is_same_v<U, double>)
			return kOutDouble;
		else if constexpr (std::is_same_v<U, bool>)
			return kOutUInt8;
		else if constexpr (std::is_integral_v<U> && sizeof(U) == 1)
			return std::is_signed_v<U> ? kOutInt8 : kOutUInt8;
		else if constexpr (std::is_integral_v<U> && sizeof(U) == 2)
			return std::is_signed_v<U> ? kOutInt16 : kOutUInt16;
		else if constexpr ((std::is_integral_v<U> || std::is_enum_v<U>)&&sizeof(U) == 4)
			return kOutInt32;
		else if constexpr (std::is_integral_v<U> && sizeof(U) == 8)
			return kOutInt64;
		else
			static_assert(sizeof(U) == 0, "no output kind for this type");
	}

	void SetBinding(Binding binding, const void *variable) noexcept;
	void BindV(Binding binding, const void *variable, const char *input, va_list args) noexcept;
	void WriteData(const std::string &text) noexcept;
	void Close() noexcept;
	std::string FormatOutputs() const;
	std::string FormatResult() const;

	const char *m_functionName;
	std::shared_ptr<CLogInterface> m_log; // kept alive until the trace closes
	std::u16string_view m_logName;
	const LevelMask &m_level;
	std::u16string_view m_dataLogName;
	const LevelMask &m_dataLevel;
	Binding m_binding = Binding::None;
	const void *m_boundVariable = nullptr;
	std::vector<Output> m_outputs;
};

// Holds at most one trace on the stack and closes it when the scope ends.
class CFuncTraceHolder
{
public:
	CFuncTraceHolder() noexcept = default;
	CFuncTraceHolder(const CFuncTraceHolder &) = delete;
	CFuncTraceHolder &operator=(const CFuncTraceHolder &) = delete;
	~CFuncTraceHolder() { Close(); }

	// Opens a trace for the class when its class mask or data mask has
	// bit 4 and a log object exists; false (nothing opened) otherwise.
	bool Open(const char *functionName, CLogState &cls)
	{
		if (((cls.GetLogLevel() | cls.GetDataLogLevel()) & kLogInfo) == 0)
			return false;
		return OpenFor(functionName, cls);
	}
	// The explicit form: opens unconditionally (log must not be null).
	void Open(const char *functionName, std::shared_ptr<CLogInterface> log, std::u16string_view logName,
		  const LevelMask &level, std::u16string_view dataLogName, const LevelMask &dataLevel);

	explicit operator bool() const noexcept { return m_trace != nullptr; }
	CFuncTrace *operator->() noexcept { return m_trace; }
	CFuncTrace &operator*() noexcept { return *m_trace; }
	// Closes the trace now (the destructor does it otherwise).
	void Close() noexcept
	{
		if (m_trace != nullptr) {
			m_trace->~CFuncTrace();
			m_trace = nullptr;
		}
	}

private:
	bool OpenFor(const char *functionName, CLogState &cls);

	// The trace lives in place, so opening one allocates nothing here. Raw
	// storage rather than std::optional: the compiler zero-fills an
	// optional's whole storage at construction, which alone would be most
	// of the cost of a disabled trace.
	CFuncTrace *m_trace = nullptr; // points into m_storage while open
	alignas(CFuncTrace) unsigned char m_storage[sizeof(CFuncTrace)];
};

} // namespace m71k::diag
