// The recording emitter the diag tests load from their emitter folder. The
// library keeps every Emit call in memory; a test reaches the records
// through TestEmitter, which opens the same library file (the dynamic
// loader hands back the instance the listener loaded).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace m71k::test {

struct EmitRecord {
	std::u16string maker;
	uint32_t level;
	uint32_t pid;
	uint32_t tid;
	std::u16string timeStamp;
	std::u16string source;
	std::u16string message;
};

// Exported by the library with C linkage (C++ types: same compiler).
using SnapshotFn = void(std::vector<EmitRecord> *out);
using ClearFn = void();

} // namespace m71k::test
