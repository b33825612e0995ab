// Logging state of the scan pipeline: the scanner object's log name and the
// three message levels over the process's diagnostic log (common/diag).
// Formatting happens only when the level is on and a log object exists.
// Any thread.
#pragma once

#include "common/diag/diag.h"

namespace m71k::pipeline {

class PipelineLog
{
public:
	explicit PipelineLog(const char16_t *logName = u"CScannerLLD") : m_state(logName) {}
	void Error(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
	void Info(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));

private:
	mutable diag::CLogState m_state;
};

} // namespace m71k::pipeline
