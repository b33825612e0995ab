/*
 * Sets up and tears down a private temporary tree for one test process and offers the helpers
 * tests share. InitTempRoot makes a mkdtemp folder under $TMPDIR (or /tmp), creates four
 * subfolders in it, points the M71K_RUNTIME, STATE, CONFIG and LOG directory variables at them and
 * clears M71K_EMU_DIR; the other helpers build on the root it records. RemoveTempRoot deletes the
 * whole tree unless M71K_KEEP_TEST_DIRS is set. ForkChild and WaitChild run code in a child
 * process, and Pipe lets the two sides wait for each other.
 */
#include "tests/support/testenv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace m71k::test {

namespace {

// The root is a function-local static, so it exists before any caller uses it. It stays empty
// until InitTempRoot has run.
std::string &Root()
{
	static std::string root;
	return root;
}

} // namespace

const std::string &TempRoot()
{
	return Root();
}

void InitTempRoot()
{
	const char *base = std::getenv("TMPDIR");
	// An unset or empty TMPDIR falls back to /tmp. For example, TMPDIR=/var/t gives
	// /var/t/m71k-test-XXXXXX, and mkdtemp rewrites the six Xs in place, which is why it gets the
	// string's writable buffer.
	std::string tmpl = std::string(base && *base ? base : "/tmp") + "/m71k-test-XXXXXX";
	if (!::mkdtemp(tmpl.data()))
		throw std::runtime_error("mkdtemp failed");
	Root() = tmpl;
	for (const char *sub : { "runtime", "state", "config", "log" })
		::mkdir((tmpl + "/" + sub).c_str(), 0700);
	::setenv("M71K_RUNTIME_DIR", (tmpl + "/runtime").c_str(), 1);
	::setenv("M71K_STATE_DIR", (tmpl + "/state").c_str(), 1);
	::setenv("M71K_CONFIG_DIR", (tmpl + "/config").c_str(), 1);
	::setenv("M71K_LOG_DIR", (tmpl + "/log").c_str(), 1);
	::unsetenv("M71K_EMU_DIR");
}

void RemoveTempRoot()
{
	// With no root, or with M71K_KEEP_TEST_DIRS set to any value, the tree stays on disk.
	if (Root().empty() || std::getenv("M71K_KEEP_TEST_DIRS"))
		return;
	const std::string cmd = "rm -rf '" + Root() + "'";
	// The root is our own mkdtemp name: no quoting issues.
	if (std::system(cmd.c_str()) != 0)
		std::fprintf(stderr, "could not remove %s\n", Root().c_str());
}

std::string MakeTempDir(const std::string &label)
{
	// Needs InitTempRoot first. For example, label "emu" gives <root>/emu-XXXXXX.
	std::string tmpl = Root() + "/" + label + "-XXXXXX";
	if (!::mkdtemp(tmpl.data()))
		throw std::runtime_error("mkdtemp failed");
	return tmpl;
}

void WriteFile(const std::string &path, const std::string &bytes)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	// One check after the write covers a failed open as well as a failed write.
	if (!f)
		throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::ostringstream ss;
	// An unreadable or missing file gives an empty string, not an error.
	ss << f.rdbuf();
	return ss.str();
}

pid_t ForkChild(const std::function<int()> &fn)
{
	// Flushing first keeps output still buffered in the parent from being copied into the child
	// and written twice.
	std::fflush(nullptr);
	const pid_t pid = ::fork();
	if (pid == 0) {
		int rc = 1;
		try {
			rc = fn();
		} catch (...) {
			// An escaping exception exits with 99. _exit skips atexit handlers and static
			// destructors, so the child never returns into main.
			rc = 99;
		}
		::_exit(rc);
	}
	return pid;
}

int WaitChild(pid_t pid)
{
	int status = 0;
	// A wait interrupted by a signal is retried. Any other failure gives -1000, outside both exit
	// codes and negated signals.
	while (::waitpid(pid, &status, 0) < 0) {
		if (errno != EINTR)
			return -1000;
	}
	// A killed child gives the negated signal, for example -9 for SIGKILL.
	if (WIFSIGNALED(status))
		return -WTERMSIG(status);
	return WEXITSTATUS(status);
}

Pipe::Pipe()
{
	if (::pipe(m_fd) != 0)
		throw std::runtime_error("pipe failed");
}

Pipe::~Pipe()
{
	::close(m_fd[0]);
	::close(m_fd[1]);
}

void Pipe::Signal()
{
	const char c = 1;
	// Each Signal writes one byte, so it releases exactly one WaitSignal.
	while (::write(m_fd[1], &c, 1) < 0 && errno == EINTR) {
	}
}

bool Pipe::WaitSignal(int timeoutMs)
{
	struct pollfd p = { m_fd[0], POLLIN, 0 };
	int r;
	// Each retry after EINTR starts the full timeout again.
	while ((r = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
	}
	if (r <= 0)
		return false;
	char c;
	// Consumes the byte, so the next WaitSignal needs a new Signal.
	return ::read(m_fd[0], &c, 1) == 1;
}

} // namespace m71k::test
