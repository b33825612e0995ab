// Logging state of the command classes: a log name ("Scanner Base",
// "Velant Device") with error, warning and information messages, and the
// data log (the log name + ".Data") for command and block dumps.
//
// A thin face over the module's diagnostic logging (common/diag): a message
// is formatted only when its level is on, so the command path pays one
// relaxed load per disabled message. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/diag/diag.h"

namespace m71k {

class VelantLog
{
public:
	// logName must have static storage.
	explicit VelantLog(std::u16string_view logName) : m_state(logName) {}

	bool DataEnabled() const { return (m_state.GetDataLogLevel() & diag::kLogInfo) && m_state.HasLogObject(); }

	void Error(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
	void Warning(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
	void Info(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
	// One record of the data log, written as it is.
	void Data(const std::string &text) const;

private:
	void Log(uint32_t level, const char *fmt, va_list ap) const;

	// The logging operations of CLogState are not const; logging never
	// changes what a command object does.
	mutable diag::CLogState m_state;
};

} // namespace m71k
