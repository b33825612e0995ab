// Per-process test environment.
//
// The test main creates a private temporary tree and points every
// M71K_*_DIR variable into it before any test runs, so tests never touch
// /run, /etc or /var and ctest -j is safe; TMPDIR points into it too, and
// the main fails a program that leaves anything there. ctest runs each test case in a
// process of its own, so each case starts from empty folders.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace m71k::test {

// Root of this process's temporary tree.
const std::string &TempRoot();
// What the program left in its temporary directory ($TMPDIR, which the
// test main points into the root): every name there is a file or folder a
// test, or a process it started, made and did not remove.
std::vector<std::string> LeftInTmp();
// A fresh empty folder below the root.
std::string MakeTempDir(const std::string &label);
void WriteFile(const std::string &path, const std::string &bytes);
std::string ReadFile(const std::string &path);

// Runs fn in a forked child process and returns its pid. The child exits
// with fn's return value (and never returns into the test framework).
pid_t ForkChild(const std::function<int()> &fn);
// Waits for the child and returns its exit status (-signal when killed).
int WaitChild(pid_t pid);

// A pipe to synchronise with a child: one side writes a byte when it has
// reached a point, the other blocks until it arrives (no sleeps).
class Pipe
{
public:
	Pipe();
	~Pipe();
	void Signal();
	// false on EOF (the other side died) or after timeoutMs.
	bool WaitSignal(int timeoutMs = 10000);

private:
	int m_fd[2];
};

} // namespace m71k::test
