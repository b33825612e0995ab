// The driver's one way to log: a log name ("LYN Base LLD", "Velant Device",
// "CScannerLLD") with error, warning and information messages, and the data
// log (the log name + ".Data") for command and block dumps, over the
// process's diagnostic log (common/diag).
//
// A message is formatted only when its level is on and a log object exists,
// so a disabled message costs one relaxed load. Any thread; logging never
// changes what the logging object does, hence the const operations.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>

#include "common/diag/diag.h"

namespace m71k::lld {

class DriverLog
{
public:
	// logName has static storage.
	explicit DriverLog(std::u16string_view logName) : m_state(std::make_unique<diag::CLogState>(logName)) {}

	// A derived class logs under its own name; call before other threads log.
	void SetLogName(std::u16string_view logName) { m_state = std::make_unique<diag::CLogState>(logName); }
	diag::CLogState &State() const { return *m_state; }

	void Error(const char *fmt, ...) const __attribute__((format(printf, 2, 3)))
	{
		va_list ap;
		va_start(ap, fmt);
		Emit(diag::kLogError, fmt, ap);
		va_end(ap);
	}
	void Warning(const char *fmt, ...) const __attribute__((format(printf, 2, 3)))
	{
		va_list ap;
		va_start(ap, fmt);
		Emit(diag::kLogWarning, fmt, ap);
		va_end(ap);
	}
	void Info(const char *fmt, ...) const __attribute__((format(printf, 2, 3)))
	{
		va_list ap;
		va_start(ap, fmt);
		Emit(diag::kLogInfo, fmt, ap);
		va_end(ap);
	}

	// Whether data records are written: build a dump only when this holds.
	bool DataEnabled() const { return (m_state->GetDataLogLevel() & diag::kLogInfo) && m_state->HasLogObject(); }
	// One record of the data log, written as it is.
	void Data(const std::string &text) const
	{
		if (DataEnabled())
			m_state->_LogDataFmtInfo("%s", text.c_str());
	}

private:
	void Emit(uint32_t level, const char *fmt, va_list ap) const
	{
		if ((m_state->GetLogLevel() & level) && m_state->HasLogObject())
			m_state->LogV(level, false, fmt, ap);
	}

	std::unique_ptr<diag::CLogState> m_state;
};

} // namespace m71k::lld
