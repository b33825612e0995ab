// m71k-emuctl: sends control commands to a running m71k-scanner-emu.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <iostream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "common/platform/paths.h"
#include "emulator/server/emulator_server.h"

namespace {

void Usage(FILE *out)
{
	std::fprintf(out,
		     "Usage: m71k-emuctl [--dir DIR] [--serial S | --socket PATH] [COMMAND [ARG...]]\n"
		     "\n"
		     "Sends one control command to an emulator instance and prints its answer; with no\n"
		     "COMMAND, reads commands from standard input, one per line. Exit status: 0 when\n"
		     "every answer was OK, 1 when one was ERR, 2 when the instance cannot be reached.\n"
		     "\n"
		     "Options:\n"
		     "  --dir DIR      the emulator's socket folder; default $M71K_EMU_DIR.\n"
		     "  --serial S     the instance (its serial); default: the only instance in DIR.\n"
		     "  --socket PATH  the control socket itself (<vid>-<pid>-<serial>.ctl).\n"
		     "  --version      the program's version.\n"
		     "  --help         this text.\n"
		     "\n"
		     "Commands (\"help\" asks the running instance for its own list):\n%s",
		     m71k::emu::EmulatorServer::FullControlHelp().c_str());
}

bool EndsWith(const std::string &s, const std::string &suffix)
{
	return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int Connect(const std::string &path)
{
	sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	if (path.size() >= sizeof(addr.sun_path))
		return -1;
	std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
	const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
		::close(fd);
		return -1;
	}
	// Talk only to an emulator of our own user (or root).
	ucred cred {};
	socklen_t len = sizeof(cred);
	if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != ::getuid() && cred.uid != 0)) {
		::close(fd);
		errno = EACCES;
		return -1;
	}
	return fd;
}

// Sends one line, prints the answer; 0 OK, 1 ERR, 2 connection lost.
int Run(int fd, std::string line, std::string &pending)
{
	line += '\n';
	if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size()))
		return 2;
	for (;;) {
		size_t nl;
		while ((nl = pending.find('\n')) != std::string::npos) {
			const std::string answer = pending.substr(0, nl);
			pending.erase(0, nl + 1);
			std::printf("%s\n", answer.c_str());
			if (answer.rfind("OK", 0) == 0)
				return 0;
			if (answer.rfind("ERR", 0) == 0)
				return 1;
		}
		char buf[4096];
		const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
		if (n <= 0)
			return 2;
		pending.append(buf, size_t(n));
	}
}

} // namespace

int main(int argc, char **argv)
{
	std::string dir, serial, socketPath;
	std::vector<std::string> words;
	for (int i = 1; i < argc; ++i) {
		const std::string a = argv[i];
		if (!words.empty()) {
			words.push_back(a);
			continue;
		}
		auto value = [&]() -> std::string {
			if (i + 1 >= argc) {
				std::fprintf(stderr, "m71k-emuctl: %s needs a value (see --help)\n", a.c_str());
				std::exit(2);
			}
			return argv[++i];
		};
		if (a == "--help" || a == "-h") {
			Usage(stdout);
			return 0;
		} else if (a == "--version") {
			std::printf("%s %s\n", "m71k-emuctl", M71K_VERSION);
			return 0;
		} else if (a == "--dir") {
			dir = value();
		} else if (a == "--serial") {
			serial = value();
		} else if (a == "--socket") {
			socketPath = value();
		} else if (a.rfind("--", 0) == 0) {
			std::fprintf(stderr, "m71k-emuctl: unknown option '%s' (see --help)\n", a.c_str());
			return 2;
		} else {
			words.push_back(a);
		}
	}
	if (socketPath.empty()) {
		if (dir.empty()) {
			const auto emuDir = m71k::paths::EmulatorDir();
			if (!emuDir) {
				std::fprintf(stderr, "m71k-emuctl: give --dir or set M71K_EMU_DIR\n");
				return 2;
			}
			dir = *emuDir;
		}
		std::vector<std::string> found;
		if (DIR *d = ::opendir(dir.c_str())) {
			while (dirent *e = ::readdir(d)) {
				const std::string name = e->d_name;
				if (EndsWith(name, ".ctl") && (serial.empty() || EndsWith(name, "-" + serial + ".ctl")))
					found.push_back(name);
			}
			::closedir(d);
		}
		if (found.size() != 1) {
			std::fprintf(stderr, "m71k-emuctl: %s in %s; use --serial or --socket\n",
				     found.empty() ? "no emulator instance" : "several emulator instances",
				     dir.c_str());
			return 2;
		}
		socketPath = dir + "/" + found[0];
	}
	const int fd = Connect(socketPath);
	if (fd < 0) {
		std::fprintf(stderr, "m71k-emuctl: cannot connect to %s: %s\n", socketPath.c_str(),
			     std::strerror(errno));
		return 2;
	}
	std::string pending;
	int status = 0;
	if (!words.empty()) {
		std::string line;
		for (const auto &w : words)
			line += (line.empty() ? "" : " ") + w;
		status = Run(fd, line, pending);
	} else {
		std::string line;
		while (status != 2 && std::getline(std::cin, line)) {
			if (line.empty())
				continue;
			const int rc = Run(fd, line, pending);
			status = std::max(status, rc);
		}
	}
	::close(fd);
	if (status == 2)
		std::fprintf(stderr, "m71k-emuctl: the emulator closed the connection\n");
	return status;
}
