// Parts of a test that must run as another user: a peer outside the
// service's group, a client who may only read an object, a hive owned by
// someone else. Only root can switch users; without root these parts are
// skipped or arranged through configuration instead.
#pragma once

#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/testenv.h"

namespace m71k::test {

// The traditional unprivileged account; nothing of the test belongs to it.
inline constexpr uid_t kOtherUid = 65534;
inline constexpr gid_t kOtherGid = 65534;

inline bool CanSwitchUsers()
{
	return ::geteuid() == 0;
}

// In a forked child: become uid/gid with exactly these supplementary
// groups, for good (the saved ids too). false when any step fails.
inline bool BecomeUser(uid_t uid, gid_t gid, const std::vector<gid_t> &groups)
{
	return ::setgroups(groups.size(), groups.data()) == 0 && ::setresgid(gid, gid, gid) == 0 &&
	       ::setresuid(uid, uid, uid) == 0 && ::geteuid() == uid;
}

// Lets members of the temp tree's group (root's group when run as root)
// walk from the temp root down to the stack's folders, as the service's
// group may in production.
inline void OpenTempTreeToGroup()
{
	for (const std::string &dir : { TempRoot(), TempRoot() + "/runtime", TempRoot() + "/state" })
		::chmod(dir.c_str(), 0750);
}

} // namespace m71k::test
