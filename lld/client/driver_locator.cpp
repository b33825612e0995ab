/*
 * Lists the absolute places to look for a file, fixed by the running program's location and a
 * build-time path, and returns the first that exists and passes the trust check. DriverCandidates
 * feeds CandidatePaths into FindTrustedFile.
 */
#include "lld/client/driver_locator.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/trusted_file.h"

#ifndef M71K_LLD_BUILD_PATH
#define M71K_LLD_BUILD_PATH ""
#endif

namespace m71k::lldclient {

std::string ProgramFolder()
{
	char buf[PATH_MAX];
	const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
	if (n <= 0)
		return {};
	const std::string exe(buf, static_cast<size_t>(n));
	const size_t slash = exe.rfind('/');
	// A program at the root (for example "/prog") gives slash 0, so it yields no folder and no
	// candidates beside it.
	return slash == std::string::npos || slash == 0 ? std::string() : exe.substr(0, slash);
}

std::vector<std::string> CandidatePaths(const std::string &name, const std::string &besideSubfolder,
					const std::string &buildPath)
{
	std::vector<std::string> out;
	const std::string dir = ProgramFolder();
	if (!dir.empty()) {
		out.push_back(dir + "/" + name);
		if (!besideSubfolder.empty()) {
			// Resolved, so that the trust check looks at the real folder.
			char real[PATH_MAX];
			const std::string sub = dir + "/" + besideSubfolder;
			if (::realpath(sub.c_str(), real))
				out.push_back(std::string(real) + "/" + name);
		}
	}
	// A relative build path is skipped because it would resolve against the current folder; the
	// default empty path adds nothing.
	if (!buildPath.empty() && buildPath.front() == '/')
		out.push_back(buildPath);
	return out;
}

std::string FindTrustedFile(const std::vector<std::string> &candidates, std::string &error)
{
	std::string tried;
	for (const auto &c : candidates) {
		struct stat st {
		};
		// lstat succeeds on a dangling link, so the trust check reports it rather than "not
		// found".
		if (::lstat(c.c_str(), &st) != 0) {
			tried += "\n  " + c + " (not found)";
			continue;
		}
		if (!platform::IsTrustedFile(c)) {
			tried += "\n  " + c + " (not trusted: a link, or it or its folder is writable by others)";
			continue;
		}
		return c;
	}
	// With no candidates at all the message reads "tried: nothing".
	error = "tried:" + (tried.empty() ? std::string(" nothing") : tried);
	return {};
}

std::vector<std::string> DriverCandidates()
{
	return CandidatePaths("libM71kLld.so", "../lib", M71K_LLD_BUILD_PATH);
}

} // namespace m71k::lldclient
