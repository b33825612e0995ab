// The stack's directories, from the environment with fixed defaults.
//
// Read at every call (cheap), so that tests can point each process at its
// own temporary folders.
#pragma once

#include <optional>
#include <string>

namespace m71k::paths {

std::string RuntimeDir(); // M71K_RUNTIME_DIR, default /run/m71k
std::string StateDir();	  // M71K_STATE_DIR, default /var/lib/m71k
std::string ConfigDir();  // M71K_CONFIG_DIR, default /etc/m71k
std::string LogDir();	  // M71K_LOG_DIR, default /var/log/m71k
// M71K_EMU_DIR; no emulator devices when unset or empty.
std::optional<std::string> EmulatorDir();

// Creates dir and its missing parents with the given mode; true when it
// exists as a directory afterwards.
bool EnsureDir(const std::string &dir, unsigned mode = 0770);

} // namespace m71k::paths
