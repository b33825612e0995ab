/*
 * Reports seat0's active logind session id, or kNoConsole when there is none.
 */
#include "halsvc/console_session.h"

#include <cstdlib>
#include <systemd/sd-login.h>

namespace m71k::halsvc {

std::string LogindConsoleSession::ActiveSession() const
{
	char *session = nullptr;
	if (::sd_seat_get_active("seat0", &session, nullptr) < 0 || !session)
		return std::string(kNoConsole);
	std::string id(session);
	// sd-login allocates the id; it is freed after being copied.
	std::free(session);
	return id.empty() ? std::string(kNoConsole) : id;
}

} // namespace m71k::halsvc
