// The driver classes' logging state: a component name and the three
// message levels. Messages go to the diagnostic log of the process.
//
// Formatting happens only when a level is enabled. Any thread.
#pragma once

#include <string>

namespace m71k::lld
{

class LldLog
{
public:
	explicit LldLog(const char *component) : m_component(component) {}

	const std::string &Component() const { return m_component; }
	void SetComponent(const char *component) { m_component = component; }

	void Error(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
	void Warning(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
	void Info(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));

private:
	std::string m_component;
};

} // namespace m71k::lld
