// What the whole-process benchmarks of m71k-scan share: clocks and medians,
// temporary folders, running a program to its end with its figures, and
// an m71k-scanner-emu child driven through its control socket. Header only;
// one benchmark program includes it once.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace m71k::bench {

inline double Now()
{
	timespec ts {};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline double Median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	const size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline std::string ReadAll(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::ostringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

inline void RemoveTree(const std::string &path)
{
	if (DIR *d = ::opendir(path.c_str())) {
		while (const dirent *e = ::readdir(d)) {
			const std::string n = e->d_name;
			if (n != "." && n != "..")
				RemoveTree(path + "/" + n);
		}
		::closedir(d);
		::rmdir(path.c_str());
	} else {
		::unlink(path.c_str());
	}
}

inline std::vector<std::string> Files(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = ::opendir(dir.c_str())) {
		while (const dirent *e = ::readdir(d))
			if (e->d_name[0] != '.')
				names.push_back(e->d_name);
		::closedir(d);
	}
	std::sort(names.begin(), names.end());
	return names;
}

struct Run {
	double wall = 0, cpu = 0;
	long maxRssKiB = 0;
	int exit = -1;
	std::string out; // standard output
};

// Runs a program to its end: wall time, its own CPU time and peak memory
// (not its children's), standard error into errFile.
inline Run Spawn(const std::vector<std::string> &args, const std::string &errFile)
{
	int out[2];
	if (::pipe2(out, O_CLOEXEC) != 0)
		return {};
	std::vector<char *> argv;
	for (const auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	Run r;
	const double start = Now();
	const pid_t pid = ::fork();
	if (pid == 0) {
		::dup2(out[1], 1);
		const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (err >= 0)
			::dup2(err, 2);
		::execv(argv[0], argv.data());
		::_exit(127);
	}
	::close(out[1]);
	char buf[4096];
	ssize_t n;
	while ((n = ::read(out[0], buf, sizeof(buf))) > 0)
		r.out.append(buf, static_cast<size_t>(n));
	::close(out[0]);
	int status = 0;
	rusage ru {};
	while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
	}
	r.wall = Now() - start;
	r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
		static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
	r.maxRssKiB = ru.ru_maxrss;
	r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
	return r;
}

// ---- the emulator -----------------------------------------------------

class Emulator
{
public:
	explicit Emulator(std::string serial) : m_serial(std::move(serial)) {}
	bool Start(const std::string &dir)
	{
		m_dir = dir;
		int out[2];
		if (::pipe2(out, O_CLOEXEC) != 0)
			return false;
		m_pid = ::fork();
		if (m_pid == 0) {
			::prctl(PR_SET_PDEATHSIG, SIGTERM); // goes with this program however it ends
			::dup2(out[1], 1);
			::execl(M71K_EMU_PROGRAM, M71K_EMU_PROGRAM, "--dir", dir.c_str(), "--present", "--serial",
				m_serial.c_str(), static_cast<char *>(nullptr));
			::_exit(127);
		}
		::close(out[1]);
		char c;
		std::string line;
		while (::read(out[0], &c, 1) == 1 && c != '\n')
			line += c;
		::close(out[0]);
		m_path = line;
		return !line.empty();
	}
	~Emulator() { Stop(); }
	void Stop()
	{
		if (m_pid > 0) {
			::kill(m_pid, SIGTERM);
			::waitpid(m_pid, nullptr, 0);
		}
		m_pid = -1;
	}
	// A freshly started emulator (its page stamps count sheets from its
	// start, so every run gets the same pixels) with `sheets` sheets and
	// the given pace.
	bool Fresh(unsigned sheets, uint64_t pace = 0)
	{
		Stop();
		return Start(m_dir) && (pace == 0 || Control("pace " + std::to_string(pace))) &&
		       Control("sheets " + std::to_string(sheets));
	}
	// Whether the job has delivered its last block: the last sheet is out
	// of the feeder and its scan has ended.
	bool LastBlockServed()
	{
		std::string state;
		return Control("state", &state) && state.find("\nscanning=0") != std::string::npos &&
		       state.find("\nfeeder=0") != std::string::npos;
	}
	// One control command; true on an OK answer.
	bool Control(const std::string &command, std::string *answerText = nullptr)
	{
		DIR *d = ::opendir(m_dir.c_str());
		std::string sock;
		while (const dirent *e = d ? ::readdir(d) : nullptr) {
			const std::string n = e->d_name;
			if (n.size() > 4 && n.compare(n.size() - 4, 4, ".ctl") == 0)
				sock = m_dir + "/" + n;
		}
		if (d)
			::closedir(d);
		sockaddr_un addr {};
		addr.sun_family = AF_UNIX;
		std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
		const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
		const std::string line = command + "\n";
		ok = ok && ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
		std::string answer;
		char buf[1024];
		ssize_t n = 0;
		while (ok && answer.find("OK") == std::string::npos && answer.find("ERR") == std::string::npos &&
		       (n = ::recv(fd, buf, sizeof(buf), 0)) > 0)
			answer.append(buf, static_cast<size_t>(n));
		if (fd >= 0)
			::close(fd);
		if (answerText)
			*answerText = answer;
		return ok && answer.find("ERR") == std::string::npos && answer.find("OK") != std::string::npos;
	}

	// The device path the emulator printed when it started.
	const std::string &DevicePath() const { return m_path; }

private:
	std::string m_serial;
	std::string m_dir;
	std::string m_path;
	pid_t m_pid = -1;
};

} // namespace m71k::bench
