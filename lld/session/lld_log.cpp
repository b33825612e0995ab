/*
 * Each level method gathers its variable arguments into a va_list and hands it, with that level's
 * bit, to Emit. It then ends the list itself once Emit returns, because va_start and va_end must
 * be paired in the same function.
 */
#include "lld/session/lld_log.h"

#include <cstdarg>

namespace m71k::lld {

namespace {

void Emit(diag::CLogState &state, uint32_t level, const char *fmt, va_list ap)
{
	if ((state.GetLogLevel() & level) && state.HasLogObject())
		state.LogV(level, false, fmt, ap);
}

} // namespace

void LldLog::Error(const char *fmt, ...) const
{
	va_list ap;
	va_start(ap, fmt);
	Emit(*m_state, diag::kLogError, fmt, ap);
	va_end(ap);
}

void LldLog::Warning(const char *fmt, ...) const
{
	va_list ap;
	va_start(ap, fmt);
	Emit(*m_state, diag::kLogWarning, fmt, ap);
	va_end(ap);
}

void LldLog::Info(const char *fmt, ...) const
{
	va_list ap;
	va_start(ap, fmt);
	Emit(*m_state, diag::kLogInfo, fmt, ap);
	va_end(ap);
}

} // namespace m71k::lld
