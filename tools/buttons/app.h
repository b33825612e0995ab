// m71k-buttons run: the user's button application. For every scanner the
// machine knows it creates the named events the HAL service's button
// monitor sets (one per function F1..F9, and "Configure"), and when one
// fires it scans with that function's profile by running m71k-scan (the
// program beside this one, by absolute path, an argument vector, no
// shell) into the profile's folder. The outcome goes to a desktop
// notification where a session bus answers, and always to the log
// (standard error, which the user's journal keeps).
//
// It also asks each scanner's display to show this user's profiles (the
// "LCDProfilesUpdate" event) at start and after a profile changed.
//
// Threads: one waiter per event; scans of one scanner run one at a time.
#pragma once

#include <string>

namespace m71k::buttons {

struct AppOptions {
	std::string scanProgram; // absolute path of m71k-scan
};

// Runs until SIGTERM or SIGINT (call it before starting other threads);
// returns the exit code.
int RunApp(const AppOptions &options);

// Tells the running application of every scanner (if any) that the
// profiles changed, so the displays show them again.
void AnnounceProfiles();

} // namespace m71k::buttons
