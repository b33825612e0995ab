#include "lld/session/lld_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace m71k::lld
{

namespace
{

// Until the process-wide diagnostic log is wired in, M71K_LLD_TRACE=1 sends
// the driver's messages to stderr for a person debugging by hand.
bool TraceToStderr()
{
	static const bool on = [] {
		const char *v = std::getenv("M71K_LLD_TRACE");
		return v && *v == '1';
	}();
	return on;
}

void Emit(const std::string &component, const char *level, const char *fmt, va_list ap)
{
	if (!TraceToStderr())
		return;
	char buf[1024];
	std::vsnprintf(buf, sizeof(buf), fmt, ap);
	std::fprintf(stderr, "[%s] %s: %s\n", component.c_str(), level, buf);
}

} // namespace

void LldLog::Error(const char *fmt, ...) const
{
	va_list ap;
	va_start(ap, fmt);
	Emit(m_component, "error", fmt, ap);
	va_end(ap);
}

void LldLog::Warning(const char *fmt, ...) const
{
	va_list ap;
	va_start(ap, fmt);
	Emit(m_component, "warning", fmt, ap);
	va_end(ap);
}

void LldLog::Info(const char *fmt, ...) const
{
	va_list ap;
	va_start(ap, fmt);
	Emit(m_component, "info", fmt, ap);
	va_end(ap);
}

} // namespace m71k::lld
