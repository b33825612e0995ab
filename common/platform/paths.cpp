/*
 * Returns the stack's directories from environment variables, or fixed defaults when a variable is
 * unset or empty, and creates a directory with its missing parents. Nothing is cached.
 */
#include "common/platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace m71k::paths {

namespace {

std::string FromEnv(const char *name, const char *fallback)
{
	const char *v = std::getenv(name);
	// An empty value counts as unset.
	if (v && *v)
		return v;
	return fallback;
}

} // namespace

std::string RuntimeDir()
{
	return FromEnv("M71K_RUNTIME_DIR", "/run/m71k");
}
std::string StateDir()
{
	return FromEnv("M71K_STATE_DIR", "/var/lib/m71k");
}
std::string ConfigDir()
{
	return FromEnv("M71K_CONFIG_DIR", "/etc/m71k");
}
std::string LogDir()
{
	return FromEnv("M71K_LOG_DIR", "/var/log/m71k");
}

std::optional<std::string> EmulatorDir()
{
	const char *v = std::getenv("M71K_EMU_DIR");
	if (!v || !*v)
		return std::nullopt;
	return std::string(v);
}

bool EnsureDir(const std::string &dir, unsigned mode)
{
	if (dir.empty())
		return false;
	struct stat st;
	if (::stat(dir.c_str(), &st) == 0)
		return S_ISDIR(st.st_mode);
	const auto slash = dir.find_last_of('/');
	// Parents are made first; recursion stops at a name with no slash or only a leading one, as in
	// "/a".
	if (slash != std::string::npos && slash > 0 && !EnsureDir(dir.substr(0, slash), mode))
		return false;
	// EEXIST is accepted because another process may create it meanwhile; the final stat confirms
	// a directory.
	if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
		return false;
	return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace m71k::paths
