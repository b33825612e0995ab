// Whether a file may be loaded as code (or believed as configuration) by a
// program that other users cannot control: it and its folder belong to root
// or to the running user and neither is writable by group or others. Used
// before every dlopen of a library found by path (driver, log emitters,
// panel plug-in). Pure checks on the file system, any thread.
#pragma once

#include <string>
#include <sys/stat.h>

namespace m71k::platform {

// Owner root or the effective user, no group or other write bit.
bool TrustedMode(const struct stat &st);

// path is an absolute path to a regular file (not a symbolic link) whose own
// mode and whose folder's mode are trusted.
bool IsTrustedFile(const std::string &path);

} // namespace m71k::platform
