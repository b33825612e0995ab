// Which login session has the machine's console (seat0's active session):
// a client may lock the scanner only from the session that was on the
// console when it introduced itself (code 35), so a user who walks away
// from the desk does not keep the scanner from the next one.
//
// Sessions are logind's session ids; kNoConsole stands for "no seat" (a
// headless machine), where every client shares the one answer and the rule
// allows the lock. Any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace m71k::halsvc {

inline constexpr std::string_view kNoConsole = "none";

class IConsoleSession
{
public:
	virtual ~IConsoleSession() = default;
	virtual std::string ActiveSession() const = 0;
};

// logind's answer for seat0 (sd-login); kNoConsole when there is no seat0
// or no session on it.
class LogindConsoleSession final : public IConsoleSession
{
public:
	std::string ActiveSession() const override;
};

// A session set by its owner (tests; a host without logind).
class FixedConsoleSession final : public IConsoleSession
{
public:
	explicit FixedConsoleSession(std::string session = std::string(kNoConsole)) : m_session(std::move(session)) {}
	std::string ActiveSession() const override
	{
		std::lock_guard lock(m_mutex);
		return m_session;
	}
	void Set(std::string session)
	{
		std::lock_guard lock(m_mutex);
		m_session = std::move(session);
	}

private:
	mutable std::mutex m_mutex;
	std::string m_session;
};

} // namespace m71k::halsvc
