// Where a program finds the driver library (and its companion programs):
// only at absolute places fixed by the program's own location or by the
// build, never through a search path a user controls (no PATH, no
// LD_LIBRARY_PATH, no current folder).
//
// The places, in order: the program's own folder, ../lib beside it (the
// installed bin/ + lib/ layout), and the build tree's file when the
// program was built together with the driver. A candidate is taken only
// when platform::IsTrustedFile accepts it (owned by root or the running
// user, not writable by others, not a symbolic link). Pure functions over
// the file system; any thread.
#pragma once

#include <string>
#include <vector>

namespace m71k::lldclient {

// The folder of the running program ("/proc/self/exe"), empty if unknown.
std::string ProgramFolder();

// The absolute places a file named `name` is looked for: beside the
// program, in `besideSubfolder` relative to it (for example "../lib"), then
// buildPath when it is not empty.
std::vector<std::string> CandidatePaths(const std::string &name, const std::string &besideSubfolder,
					const std::string &buildPath);

// The first candidate that exists and is trusted; empty with a message
// listing what was tried (and why each was passed over) otherwise.
std::string FindTrustedFile(const std::vector<std::string> &candidates, std::string &error);

// The candidates for libM71kLld.so.
std::vector<std::string> DriverCandidates();

} // namespace m71k::lldclient
