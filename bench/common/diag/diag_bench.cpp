// What logging costs when it is off: a message whose level bit is clear
// and a function trace whose masks lack the information bit, with and
// without a log object. Allocations are counted with a replaced operator
// new; the "allocs/iter" counter must read 0 for the disabled paths.
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <new>

#include "common/diag/diag.h"
#include "common/diag/functrace.h"

namespace {

std::atomic<uint64_t> g_allocations { 0 };

} // namespace

// malloc and free behind new and delete: the pairing is ours to keep.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void *operator new(std::size_t size)
{
	g_allocations.fetch_add(1, std::memory_order_relaxed);
	if (void *p = std::malloc(size != 0 ? size : 1))
		return p;
	throw std::bad_alloc();
}
void operator delete(void *p) noexcept
{
	std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
	std::free(p);
}

namespace m71k::diag {
namespace {

// A log object that drops everything: measures our side only.
class CNullLog : public CLogInterface
{
public:
	void Write(uint32_t, uint32_t, uint32_t, const char16_t *, const char16_t *, const char16_t *) override {}
};

class CBenchClass : public CLogState
{
public:
	CBenchClass() : CLogState(u"Bench Class") {}

	void Message(int i) { M71K_LOG_INFO("iteration %d of %s", i, "the benchmark"); }
	int32_t Traced(uint32_t dwIn)
	{
		int32_t hr = 0;
		CFuncTraceHolder trace;
		if (trace.Open("CBenchClass::Traced", *this)) {
			trace->BindResult(hr, "DWORD dwIn = 0x%08X", dwIn);
			trace->AddOutput("hr = 0x%08X", hr);
		}
		hr = static_cast<int32_t>(dwIn);
		return hr;
	}
};

enum class Setup { NoLogObject, LevelOff, LevelOn };

void Prepare(Setup setup)
{
	ModuleLogSlot().Reset();
	LevelTableClear();
	if (setup != Setup::NoLogObject)
		ModuleLogSlot().Set(std::make_shared<CNullLog>());
	if (setup == Setup::LevelOn) {
		LevelTableEntry(u"Bench Class").store(kLogInfo);
		LevelTableEntry(u"Bench Class.Data").store(kLogInfo);
	}
}

template <class Body> void Run(benchmark::State &state, Setup setup, Body body)
{
	Prepare(setup);
	CBenchClass cls;
	body(cls, 0); // set-up happens once per object, outside the measurement
	const uint64_t before = g_allocations.load();
	int i = 0;
	for (auto _ : state)
		body(cls, i++);
	state.counters["allocs/iter"] =
		benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(i));
	Prepare(Setup::NoLogObject);
}

void BM_Message(benchmark::State &state, Setup setup)
{
	Run(state, setup, [](CBenchClass &cls, int i) { cls.Message(i); });
}

void BM_FuncTrace(benchmark::State &state, Setup setup)
{
	Run(state, setup,
	    [](CBenchClass &cls, int i) { benchmark::DoNotOptimize(cls.Traced(static_cast<uint32_t>(i))); });
}

BENCHMARK_CAPTURE(BM_Message, disabled_no_log_object, Setup::NoLogObject);
BENCHMARK_CAPTURE(BM_Message, disabled_level_off, Setup::LevelOff);
BENCHMARK_CAPTURE(BM_FuncTrace, disabled_no_log_object, Setup::NoLogObject);
BENCHMARK_CAPTURE(BM_FuncTrace, disabled_level_off, Setup::LevelOff);
// For contrast: what an enabled message and trace cost with a log object
// that drops the text.
BENCHMARK_CAPTURE(BM_Message, enabled_null_log, Setup::LevelOn);
BENCHMARK_CAPTURE(BM_FuncTrace, enabled_null_log, Setup::LevelOn);

} // namespace
} // namespace m71k::diag

BENCHMARK_MAIN();
