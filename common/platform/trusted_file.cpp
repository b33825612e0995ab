/*
 * Trusts a path only when both the file and the folder that directly holds it pass TrustedMode;
 * any stat or lstat failure counts as untrusted.
 */
#include "common/platform/trusted_file.h"

#include <unistd.h>

namespace m71k::platform {

bool TrustedMode(const struct stat &st)
{
	return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsTrustedFile(const std::string &path)
{
	if (path.empty() || path.front() != '/')
		return false;
	const size_t slash = path.rfind('/');
	const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
	struct stat st {
	};
	if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !TrustedMode(st))
		return false;
	// lstat does not follow links, so a symbolic link fails S_ISREG even when its target is a
	// regular file.
	return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && TrustedMode(st);
}

} // namespace m71k::platform
