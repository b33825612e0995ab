// A recording emitter for the diag tests (built as a shared library).
#include <mutex>
#include <type_traits>

#include "common/diag/emitter.h"
#include "tests/common/diag/test_emitter.h"

namespace {

// The records live in the library's own globals, so they are shared by every caller that reaches
// this loaded instance.
std::mutex g_lock; // guards g_records
std::vector<m71k::test::EmitRecord> g_records;

} // namespace

extern "C" {

__attribute__((visibility("default"))) void Emit(const char16_t *maker, uint32_t level, uint32_t pid, uint32_t tid,
						 const char16_t *timeStamp, const char16_t *source,
						 const char16_t *message)
{
	// Copies each string into the record at once, since the pointers are only borrowed for the
	// duration of the call.
	m71k::test::EmitRecord r { maker, level, pid, tid, timeStamp, source, message };
	std::lock_guard<std::mutex> guard(g_lock);
	g_records.push_back(std::move(r));
}

// Replaces the contents of *out with a copy of every record so far, taken under the lock.
__attribute__((visibility("default"))) void TestEmitterSnapshot(std::vector<m71k::test::EmitRecord> *out)
{
	std::lock_guard<std::mutex> guard(g_lock);
	*out = g_records;
}

__attribute__((visibility("default"))) void TestEmitterClear()
{
	std::lock_guard<std::mutex> guard(g_lock);
	g_records.clear();
}

} // extern "C"

// Fails the build if Emit's signature drifts from the function type declared in the emitter
// header.
static_assert(std::is_same_v<decltype(Emit), M71kEmitFn>, "Emit must match the ABI header");
