/*
 * Starts the scanner emulator as a child process for m71k-scan and cleans up after it. Start finds
 * the emulator program, makes a private temporary folder, points the driver's environment
 * variables there, forks and execs the emulator, and waits for it to print its device path on a
 * pipe. If sheets are asked for, LoadSheets then sends a "sheets N" command to the emulator's
 * control socket. Stop ends the child, reaps it and removes the folders; the destructor calls it,
 * and a second call does nothing.
 */
#include "tools/scan/scanner_access.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/platform/usb/device_path.h"
#include "common/platform/usb/usb_backend.h"
#include "lld/client/driver_locator.h"

#ifndef M71K_EMU_BUILD_PATH
#define M71K_EMU_BUILD_PATH ""
#endif

namespace m71k::scan {

namespace {

constexpr char kSerial[] = "EMU0001";
constexpr int kStartTimeoutMs = 15000;

// Only unlinks entries and never recurses, so rmdir succeeds only once any subfolders are already
// gone; Stop therefore removes folders deepest first.
void RemoveFolder(const std::string &dir)
{
	// Only what the emulator and the driver made: sockets and small files.
	if (DIR *d = ::opendir(dir.c_str())) {
		while (const dirent *e = ::readdir(d)) {
			const std::string name = e->d_name;
			if (name != "." && name != "..")
				::unlink((dir + "/" + name).c_str());
		}
		::closedir(d);
	}
	::rmdir(dir.c_str());
}

// One line from fd, waiting at most timeoutMs in all.
bool ReadLine(int fd, std::string &line, int timeoutMs)
{
	line.clear();
	// The deadline is fixed once, so the whole line, and not each byte, must arrive within
	// timeoutMs.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
	for (;;) {
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			deadline - std::chrono::steady_clock::now());
		pollfd p { fd, POLLIN, 0 };
		if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
			return false;
		char c;
		// Reads one byte at a time so nothing after the newline is taken from the descriptor.
		const ssize_t n = ::read(fd, &c, 1);
		if (n <= 0)
			return false;
		if (c == '\n')
			return true;
		// Lines longer than about 4 KiB count as failure.
		if (line.size() > 4096)
			return false;
		line += c;
	}
}

} // namespace

bool EmulatorChild::Start(unsigned sheets, std::string &error)
{
	std::string why;
	const std::string program =
		lldclient::FindTrustedFile(lldclient::CandidatePaths("m71k-scanner-emu", "", M71K_EMU_BUILD_PATH), why);
	if (program.empty()) {
		error = "cannot find m71k-scanner-emu beside this program; " + why;
		return false;
	}
	const char *tmp = ::getenv("TMPDIR");
	// TMPDIR is used only when it is an absolute path; mkdtemp replaces the XXXXXX in place.
	std::string tmpl = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/m71k-scan-XXXXXX";
	if (!::mkdtemp(tmpl.data())) {
		error = std::string("cannot make a temporary folder: ") + std::strerror(errno);
		return false;
	}
	m_root = tmpl;
	m_emuDir = m_root + "/emu";
	::mkdir(m_emuDir.c_str(), 0700);
	// The driver in this process finds the instance there; its named
	// objects and registry go with it unless the caller chose folders.
	::setenv("M71K_EMU_DIR", m_emuDir.c_str(), 1);
	for (const auto &[var, sub] : { std::pair { "M71K_RUNTIME_DIR", "/run" }, { "M71K_STATE_DIR", "/state" } }) {
		// Folders the caller already chose through these variables are kept, and Stop removes only
		// the ones it made.
		if (!::getenv(var)) {
			const std::string dir = m_root + sub;
			::mkdir(dir.c_str(), 0700);
			::setenv(var, dir.c_str(), 1);
		}
	}

	int out[2];
	if (::pipe2(out, O_CLOEXEC) != 0) {
		error = std::string("cannot start the emulator: ") + std::strerror(errno);
		return false;
	}
	std::vector<std::string> args = { program, "--dir", m_emuDir, "--present", "--serial", kSerial };
	// Built before fork, because the child may not allocate memory before exec.
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	const pid_t parent = ::getpid();
	m_pid = ::fork();
	if (m_pid == 0) {
		// Only async-signal-safe calls until exec.
		::setpgid(0, 0);
		::prctl(PR_SET_PDEATHSIG, SIGTERM);
		// If the parent died before prctl ran, the death signal would never come, so the child
		// exits instead.
		if (::getppid() != parent)
			::_exit(127);
		::dup2(out[1], 1);
		const int null = ::open("/dev/null", O_RDONLY);
		if (null >= 0)
			::dup2(null, 0);
		::execv(argv[0], argv.data());
		::_exit(127);
	}
	::close(out[1]);
	// The write end is already closed here, so once the child exits, ReadLine sees end of file
	// rather than waiting out the full timeout.
	if (m_pid < 0) {
		::close(out[0]);
		error = std::string("cannot start the emulator: ") + std::strerror(errno);
		return false;
	}
	// It prints its device path once its sockets are up.
	const bool ready = ReadLine(out[0], m_path, kStartTimeoutMs);
	::close(out[0]);
	if (!ready || m_path.empty()) {
		error = "the emulator did not start";
		Stop();
		return false;
	}
	return sheets == 0 || LoadSheets(sheets, error);
}

bool EmulatorChild::LoadSheets(unsigned sheets, std::string &error)
{
	const std::string ctl =
		m_emuDir + "/" + usb::EmulatorControlName(usb::kModelVendorId, usb::kModelProductId, kSerial);
	sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	// The path must leave room for its terminating NUL; for example, a path of exactly
	// sizeof(sun_path) bytes is refused.
	if (ctl.size() >= sizeof(addr.sun_path)) {
		error = "the emulator's control socket path is too long: " + ctl;
		return false;
	}
	std::memcpy(addr.sun_path, ctl.c_str(), ctl.size() + 1);
	const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
	const std::string command = "sheets " + std::to_string(sheets) + "\n";
	std::string answer;
	// The && chain stops at the first failed step. MSG_NOSIGNAL turns a closed socket into a
	// failed send instead of SIGPIPE. The reply must begin with "OK".
	ok = ok && ::send(fd, command.data(), command.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(command.size()) &&
	     ReadLine(fd, answer, kStartTimeoutMs) && answer.rfind("OK", 0) == 0;
	if (fd >= 0)
		::close(fd);
	if (!ok)
		error = "the emulator did not take the sheets" + (answer.empty() ? std::string() : ": " + answer);
	return ok;
}

void EmulatorChild::Stop()
{
	if (m_pid > 0) {
		::kill(m_pid, SIGTERM);
		int status;
		// Retries only when interrupted by a signal, so the child is reaped.
		while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
		}
		m_pid = -1;
	}
	if (!m_root.empty()) {
		// Deepest first, ending with m_root itself ("").
		for (const char *sub : { "/emu", "/run/xproc", "/run", "/state/users", "/state", "" })
			RemoveFolder(m_root + sub);
		m_root.clear();
	}
}

} // namespace m71k::scan
