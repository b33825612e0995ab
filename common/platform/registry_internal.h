// Hooks into the registry for tests and maintenance tools. Not part of the
// platform layer's interface.
#pragma once

#include <string>

#include "common/platform/registry.h"

namespace m71k::registry {

// How long a connection opened after this call waits for another writer
// before a write fails with ERROR_BUSY. The production value is 10 s; tests
// inject a small one.
void SetBusyTimeoutMs(int ms);

// The database file of a hive.
std::string HivePath(Hive hive);

// SQLite's integrity check of a hive: "ok" when sound, otherwise its
// findings (or the reason the hive could not be opened).
std::string IntegrityCheck(Hive hive);

} // namespace m71k::registry
