#include "common/diag/installer_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "common/diag/internal.h"
#include "common/platform/paths.h"

namespace m71k::diag {

std::string InstallerLogPath()
{
	return paths::LogDir() + "/CoInstaller.log";
}

void WriteInstallerLog(const char *format, ...)
{
	try {
		const time_t now = ::time(nullptr);
		tm local {};
		::localtime_r(&now, &local);
		// Numbers only (no locale-dependent conversions), so the line is
		// the same under any locale.
		std::string line =
			detail::Format("%d/%02d/%02d %02d:%02d:%02d:%03d PID:%08X TID:%08X ", local.tm_year + 1900,
				       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, 0,
				       static_cast<unsigned>(::getpid()), detail::CurrentThreadId());
		va_list args;
		va_start(args, format);
		line += detail::FormatV(format, args);
		va_end(args);
		line += "\r\n";

		const int fd = ::open(InstallerLogPath().c_str(),
				      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
		if (fd < 0)
			return;
		ssize_t n;
		do {
			n = ::write(fd, line.data(), line.size());
		} while (n < 0 && errno == EINTR);
		::close(fd);
	} catch (...) {
		// The installer log is best effort; it never fails its caller.
	}
}

} // namespace m71k::diag
