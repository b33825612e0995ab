// The installer log: plain text lines appended to CoInstaller.log in the log
// folder ($M71K_LOG_DIR), used by the service's stop procedure.
//
// Each line: "YYYY/MM/DD HH:MM:SS:000 PID:%08X TID:%08X <message>\r\n" in
// local time (the millisecond field always reads 000, as readers of this
// file expect). The folder is never created here; when the file cannot be
// opened the line is dropped. One write per line, appended, so lines of
// concurrent writers never interleave. Any thread.
#pragma once

#include <string>

namespace m71k::diag {

void WriteInstallerLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The file the lines go to.
std::string InstallerLogPath();

} // namespace m71k::diag
