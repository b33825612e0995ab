/*
 * Each message level goes through one va_list helper, which formats only when its level bit is set
 * and a log object exists. Data records pass as one "%s" argument, so their text is never read as
 * a format.
 */
#include "lld/velant/velant_log.h"

#include <cstdarg>

namespace m71k {

void VelantLog::Log(uint32_t level, const char *fmt, va_list ap) const
{
	if ((m_state.GetLogLevel() & level) && m_state.HasLogObject())
		m_state.LogV(level, false, fmt, ap);
}

void VelantLog::Error(const char *fmt, ...) const
{
	va_list ap;
	va_start(ap, fmt);
	Log(diag::kLogError, fmt, ap);
	va_end(ap);
}

void VelantLog::Warning(const char *fmt, ...) const
{
	va_list ap;
	va_start(ap, fmt);
	Log(diag::kLogWarning, fmt, ap);
	va_end(ap);
}

void VelantLog::Info(const char *fmt, ...) const
{
	va_list ap;
	va_start(ap, fmt);
	Log(diag::kLogInfo, fmt, ap);
	va_end(ap);
}

void VelantLog::Data(const std::string &text) const
{
	// The gate is DataEnabled, not the message level; dumps check it first to skip building the
	// string.
	if (DataEnabled())
		m_state._LogDataFmtInfo("%s", text.c_str());
}

} // namespace m71k
