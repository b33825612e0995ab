// The registry of open scanners: turns the opaque handle a caller holds
// into the scanner object, and keeps one exclusive caller per scanner.
//
// Handles are 64-bit numbers counted up from a start value and never
// reused, so a stale handle can never reach another caller's scanner. The
// registry owns the objects through shared pointers; a caller that has
// taken a scanner holds a reference for the duration of its call, so an
// object is destroyed only after its last caller left, and never under the
// registry lock.
//
// Holders: at most one exclusive holder (every code without the shared
// bit) plus any number of shared holders (the session-event code). A
// close, made by the exclusive holder, first marks the entry closing (no
// new holder enters), waits for the shared holders to leave, and removes
// the entry; the caller then closes and destroys the object outside the
// lock.
//
// Thread-safe; m_lock guards the entry list and is the outermost lock of
// the driver (nothing is held while taking it; no I/O runs under it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "lld/session/scanner_lld.h"

namespace m71k::lld {

class DeviceRegistry
{
public:
	// What one call holds: the handle, the object and how it was taken.
	// The hold gives itself back when it goes out of scope, also when an
	// exception leaves the call, so a scanner is never left held.
	class Hold
	{
	public:
		Hold() = default;
		~Hold() { Release(); }
		Hold(Hold &&other) noexcept { *this = std::move(other); }
		Hold &operator=(Hold &&other) noexcept;
		Hold(const Hold &) = delete;
		Hold &operator=(const Hold &) = delete;

		// Gives the scanner back now; 0, or 0x8003 when nothing is held.
		uint32_t Release();
		explicit operator bool() const { return scanner != nullptr; }

		uint64_t handle = 0;
		std::shared_ptr<CVUVOVovezeLLD> scanner;
		bool shared = false;

	private:
		friend class DeviceRegistry;
		// The registry it was taken from; registries outlive every call.
		DeviceRegistry *m_registry = nullptr;
	};

	// Adds an open scanner and answers its new handle.
	uint64_t Add(std::shared_ptr<CVUVOVovezeLLD> scanner);
	// 0, 0x8003 (unknown, closing or null handle) or 0x8008 (held).
	uint32_t LockScannerClass(uint64_t handle, bool shared, Hold &out);
	// 0, or 0x8003 when the hold is not in the registry. The hold is
	// emptied.
	uint32_t UnlockScannerClass(Hold &hold);
	// Removes the entry of an exclusive hold (waiting for shared holders to
	// leave) and hands back the object; the hold is emptied.
	std::shared_ptr<CVUVOVovezeLLD> Remove(Hold &hold);
	// Every remaining object, removed (library unload).
	std::vector<std::shared_ptr<CVUVOVovezeLLD>> RemoveAll();
	bool Empty();

	static constexpr uint64_t kFirstHandle = 0x4C4C440000000001ull;

private:
	// The release behind Hold::Release.
	uint32_t Unlock(Hold &hold);

	struct Entry {
		uint64_t handle;
		std::shared_ptr<CVUVOVovezeLLD> scanner;
		bool exclusive = false;
		int sharedHolders = 0;
		bool closing = false;
	};

	std::mutex m_lock;
	std::condition_variable m_sharedLeft;
	std::list<Entry> m_entries;
	uint64_t m_nextHandle = kFirstHandle;
};

} // namespace m71k::lld
