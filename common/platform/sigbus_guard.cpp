#include "common/platform/sigbus_guard.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace m71k::platform {

namespace {

// Far more named objects than any of our processes opens at once; the
// table is static so the signal handler never follows a pointer that could
// be freed under it.
constexpr int kSlots = 4096;

enum SlotState : uint32_t { kFree = 0, kClaimed = 1, kArmed = 2 };

struct Slot {
	std::atomic<uint32_t> state { kFree };
	std::atomic<uintptr_t> begin { 0 };
	std::atomic<uintptr_t> end { 0 };
	std::atomic<uint32_t> broken { 0 };
};

Slot g_slots[kSlots];
struct sigaction g_previous;
std::once_flag g_installed;

void ChainToPrevious(int sig, siginfo_t *info, void *ctx)
{
	if (g_previous.sa_flags & SA_SIGINFO) {
		if (g_previous.sa_sigaction)
			g_previous.sa_sigaction(sig, info, ctx);
		return;
	}
	if (g_previous.sa_handler == SIG_IGN)
		return;
	if (g_previous.sa_handler == SIG_DFL) {
		// Returning re-runs the faulting access, which now meets the
		// default action and ends the process as it would have without us.
		::signal(sig, SIG_DFL);
		if (info->si_code <= 0)
			::raise(sig);
		return;
	}
	g_previous.sa_handler(sig);
}

// Async-signal-safe: atomics and one mmap.
void OnSigbus(int sig, siginfo_t *info, void *ctx)
{
	const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
	if (info->si_code > 0) {
		for (Slot &slot : g_slots) {
			if (slot.state.load(std::memory_order_acquire) != kArmed)
				continue;
			const uintptr_t begin = slot.begin.load(std::memory_order_relaxed);
			if (addr < begin || addr >= slot.end.load(std::memory_order_relaxed))
				continue;
			const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
			void *at = reinterpret_cast<void *>(addr & ~(page - 1));
			if (::mmap(at, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
			    MAP_FAILED)
				break;
			slot.broken.store(1, std::memory_order_release);
			return;
		}
	}
	ChainToPrevious(sig, info, ctx);
}

void Install()
{
	struct sigaction sa = {};
	sa.sa_sigaction = OnSigbus;
	sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
	sigemptyset(&sa.sa_mask);
	::sigaction(SIGBUS, &sa, &g_previous);
}

} // namespace

bool SigbusGuard::Arm(void *addr, size_t len)
{
	Disarm();
	std::call_once(g_installed, Install);
	for (int i = 0; i < kSlots; ++i) {
		uint32_t expected = kFree;
		if (!g_slots[i].state.compare_exchange_strong(expected, kClaimed))
			continue;
		g_slots[i].broken.store(0, std::memory_order_relaxed);
		g_slots[i].begin.store(reinterpret_cast<uintptr_t>(addr), std::memory_order_relaxed);
		g_slots[i].end.store(reinterpret_cast<uintptr_t>(addr) + len, std::memory_order_relaxed);
		g_slots[i].state.store(kArmed, std::memory_order_release);
		m_slot = i;
		return true;
	}
	return false;
}

void SigbusGuard::Disarm()
{
	if (m_slot < 0)
		return;
	g_slots[m_slot].state.store(kFree, std::memory_order_release);
	m_slot = -1;
}

bool SigbusGuard::Broken() const
{
	return m_slot >= 0 && g_slots[m_slot].broken.load(std::memory_order_acquire) != 0;
}

} // namespace m71k::platform
