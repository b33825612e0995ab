// Programs of the stack as child processes, the way systemd runs them:
// started with extra environment and an optional passed socket, their
// standard error read until a line appears, stopped with SIGTERM, and
// readiness taken from their own NOTIFY_SOCKET. Waits are bounded by
// kWaitMs against a hung program; they never pace a test.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/platform/unique_fd.h"
#include "emulator/server/emulator_server.h"

namespace m71k::e2e {

inline constexpr int kWaitMs = 60000;

// An emulator in this process with its sockets in dir (not standing in for
// a service: the presence event is the service's); null after a failed
// test assertion.
std::unique_ptr<emu::EmulatorServer> StartEmulator(const std::string &dir, const std::string &serial = "EMU0001");

// A datagram socket that takes sd_notify's messages.
class NotifySocket
{
public:
	explicit NotifySocket(const std::string &path);
	~NotifySocket();
	const std::string &Path() const { return m_path; }
	// The next message; empty after the bound.
	std::string Next();

private:
	std::string m_path;
	UniqueFd m_fd;
};

// A running program with its standard error readable.
struct Process {
	pid_t pid = -1;
	int err = -1;
	std::string text; // read but not yet consumed by WaitFor

	// Reads standard error until it holds what (false when the program
	// ended or the bound passed first); consumes up to its end.
	bool WaitFor(const std::string &what);
	// SIGTERM, then its exit code.
	int Stop();
	~Process();
};

// Starts program with args; env entries "NAME=value" are added; listenFd,
// when valid, becomes its fd 3 with LISTEN_FDS=1 naming it.
std::unique_ptr<Process> Spawn(const std::string &program, std::vector<std::string> args,
			       std::vector<std::string> env = {}, int listenFd = -1);
// m71k-halsvc run for instance (DDDD_N) over device and the driver at lld,
// once it says it is serving; null (after a failed expectation naming what
// it said) when it ended first.
std::unique_ptr<Process> StartHalService(const std::string &program, const std::string &instance,
					 const std::string &device, const std::string &lld);
// Runs program to its end: exit code, standard output in out.
int RunToEnd(const std::string &program, std::vector<std::string> args, std::string &out);

} // namespace m71k::e2e
