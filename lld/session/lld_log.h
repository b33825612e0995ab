// The driver classes' logging state: a log name and the three message
// levels, over the process's diagnostic log (common/diag).
//
// Formatting happens only when the class's level has the bit and a log
// object exists. Any thread.
#pragma once

#include <memory>
#include <string_view>

#include "common/diag/diag.h"

namespace m71k::lld {

class LldLog
{
public:
	// logName has static storage (u"LYN Base LLD").
	explicit LldLog(const char16_t *logName) : m_state(std::make_unique<diag::CLogState>(logName)) {}

	// The derived classes log under their own names.
	void SetLogName(const char16_t *logName) { m_state = std::make_unique<diag::CLogState>(logName); }
	diag::CLogState &State() const { return *m_state; }

	void Error(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
	void Warning(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
	void Info(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));

private:
	std::unique_ptr<diag::CLogState> m_state;
};

} // namespace m71k::lld
