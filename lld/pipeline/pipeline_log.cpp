/*
 * Writes error and info messages to the diagnostic log. Each call returns before its va_list is
 * started when the level's bit is off in the log level or no log object exists.
 */
#include "lld/pipeline/pipeline_log.h"

#include <cstdarg>

namespace m71k::pipeline {

void PipelineLog::Error(const char *fmt, ...) const
{
	if (!(m_state.GetLogLevel() & diag::kLogError) || !m_state.HasLogObject())
		return;
	va_list ap;
	va_start(ap, fmt);
	m_state.LogV(diag::kLogError, false, fmt, ap);
	va_end(ap);
}

void PipelineLog::Info(const char *fmt, ...) const
{
	if (!(m_state.GetLogLevel() & diag::kLogInfo) || !m_state.HasLogObject())
		return;
	va_list ap;
	va_start(ap, fmt);
	m_state.LogV(diag::kLogInfo, false, fmt, ap);
	va_end(ap);
}

} // namespace m71k::pipeline
