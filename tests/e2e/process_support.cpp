/*
 * Forks and execs the stack's programs for the end-to-end tests and talks to them the way systemd
 * would. Spawn points the child's standard error at a close-on-exec pipe, and Process::WaitFor
 * reads that pipe bit by bit, keeping unconsumed text so successive waits see the output in order.
 * Stop and the destructor each reap the child, and pid set to -1 keeps it from being signalled or
 * waited on twice. NotifySocket binds the datagram socket a child finds through a NOTIFY_SOCKET
 * entry passed in env, and RunToEnd captures standard output instead and blocks until the child
 * ends.
 */
#include "tests/e2e/process_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/support/testenv.h"

namespace m71k::e2e {

namespace {

// In a forked child: becomes the program args[0] names.
[[noreturn]] void Exec(std::vector<std::string> &args)
{
	// argv points into the strings of args, so args must stay alive until execv; execv returns
	// only on failure, which the child reports as exit code 127.
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	::execv(argv[0], argv.data());
	::_exit(127);
}

} // namespace

std::unique_ptr<emu::EmulatorServer> StartEmulator(const std::string &dir, const std::string &serial)
{
	emu::EmulatorOptions o;
	o.dir = dir;
	o.serial = serial;
	auto e = std::make_unique<emu::EmulatorServer>(o);
	std::string error;
	const bool started = e->Start(&error);
	EXPECT_TRUE(started) << error;
	return started ? std::move(e) : nullptr;
}

NotifySocket::NotifySocket(const std::string &path) : m_path(path)
{
	m_fd.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
	EXPECT_EQ(::bind(m_fd.Get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
}

NotifySocket::~NotifySocket()
{
	::unlink(m_path.c_str());
}

std::string NotifySocket::Next()
{
	pollfd p { m_fd.Get(), POLLIN, 0 };
	// Bounded by kWaitMs, so a test comparing the result with "READY=1" fails with an empty string
	// instead of hanging.
	if (::poll(&p, 1, kWaitMs) != 1)
		return {};
	char buf[512];
	const ssize_t n = ::recv(m_fd.Get(), buf, sizeof buf, 0);
	return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

bool Process::WaitFor(const std::string &what)
{
	char buf[512];
	while (text.find(what) == std::string::npos) {
		pollfd p { err, POLLIN, 0 };
		if (::poll(&p, 1, kWaitMs) != 1)
			return false;
		const ssize_t n = ::read(err, buf, sizeof buf);
		if (n <= 0)
			return false;
		text.append(buf, size_t(n));
	}
	// Drops everything up to the end of the match, so a later WaitFor for the same text needs a
	// new occurrence.
	text.erase(0, text.find(what) + what.size());
	return true;
}
int Process::Stop()
{
	// Never kill(-1): that is every process this user may signal.
	if (pid <= 0)
		return -1;
	::kill(pid, SIGTERM);
	const int rc = test::WaitChild(pid);
	pid = -1;
	return rc;
}
Process::~Process()
{
	if (pid > 0) {
		::kill(pid, SIGKILL);
		test::WaitChild(pid);
	}
	if (err >= 0)
		::close(err);
}

std::unique_ptr<Process> Spawn(const std::string &program, std::vector<std::string> args, std::vector<std::string> env,
			       int listenFd)
{
	auto s = std::make_unique<Process>();
	int err[2];
	// Both ends are close-on-exec; dup2 onto fd 2 makes a copy without that flag, so only standard
	// error reaches the exec'd program.
	EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
	args.insert(args.begin(), program);
	s->pid = ::fork();
	if (s->pid == 0) {
		::dup2(err[1], 2);
		for (const auto &e : env)
			::putenv(const_cast<char *>(e.c_str()));
		// LISTEN_PID is set after fork to the child's own pid, which exec keeps, because
		// sd_listen_fds accepts passed sockets only when LISTEN_PID equals the caller's pid.
		if (listenFd >= 0) {
			::dup2(listenFd, 3); // dup2 clears close-on-exec
			::setenv("LISTEN_FDS", "1", 1);
			::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
		}
		Exec(args);
	}
	::close(err[1]);
	s->err = err[0];
	return s;
}

std::unique_ptr<Process> StartHalService(const std::string &program, const std::string &instance,
					 const std::string &device, const std::string &lld)
{
	auto s = Spawn(program, { "run", "--instance", instance, "--device", device, "--lld", lld });
	// False either when standard error reached end of file or after kWaitMs with no new output.
	if (!s->WaitFor("serving")) {
		ADD_FAILURE() << "the service ended before serving: " << s->text;
		return nullptr;
	}
	return s;
}

int RunToEnd(const std::string &program, std::vector<std::string> args, std::string &out)
{
	int pipeOut[2];
	EXPECT_EQ(::pipe2(pipeOut, O_CLOEXEC), 0);
	args.insert(args.begin(), program);
	const pid_t pid = ::fork();
	if (pid == 0) {
		::dup2(pipeOut[1], 1);
		Exec(args);
	}
	::close(pipeOut[1]);
	char buf[256];
	ssize_t n;
	// End of file comes only when every write end is closed, which is why the parent closed its
	// copy first; after that it normally means the child has exited.
	while ((n = ::read(pipeOut[0], buf, sizeof buf)) > 0)
		out.append(buf, size_t(n));
	::close(pipeOut[0]);
	return test::WaitChild(pid);
}

} // namespace m71k::e2e
