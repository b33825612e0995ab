/*
 * Tracks each open scanner as an entry guarded by m_lock, counting one exclusive holder and any
 * number of shared ones. LockScannerClass fills a Hold and raises a count. Hold::Release, reached
 * from UnlockScannerClass, a move-assignment or the destructor, calls the private Unlock to lower
 * that count. Remove marks the entry closing, waits on m_sharedLeft for the shared holders to
 * leave, then erases the entry and hands the scanner out.
 */
#include "lld/entry/device_registry.h"

#include "lld/session/result_codes.h"

namespace m71k::lld {

DeviceRegistry::Hold &DeviceRegistry::Hold::operator=(Hold &&other) noexcept
{
	if (this != &other) {
		// Gives back this hold's old count first; otherwise that count would stay raised.
		Release();
		handle = other.handle;
		scanner = std::move(other.scanner);
		shared = other.shared;
		m_registry = other.m_registry;
		// The moved-from hold is emptied so its destructor finds no registry and gives nothing
		// back a second time.
		other.handle = 0;
		other.shared = false;
		other.m_registry = nullptr;
	}
	return *this;
}

uint32_t DeviceRegistry::Hold::Release()
{
	if (!m_registry)
		return kLldBadHandle;
	DeviceRegistry *registry = m_registry;
	// Cleared before Unlock, so a second Release answers kLldBadHandle instead of lowering a count
	// again.
	m_registry = nullptr;
	return registry->Unlock(*this);
}

uint64_t DeviceRegistry::Add(std::shared_ptr<CVUVOVovezeLLD> scanner)
{
	std::lock_guard<std::mutex> lock(m_lock);
	const uint64_t handle = m_nextHandle++;
	m_entries.push_back(Entry { handle, std::move(scanner) });
	return handle;
}

uint32_t DeviceRegistry::LockScannerClass(uint64_t handle, bool shared, Hold &out)
{
	out = Hold();
	if (handle == 0)
		return kLldBadHandle;
	std::lock_guard<std::mutex> lock(m_lock);
	for (auto &e : m_entries) {
		if (e.handle != handle)
			continue;
		if (e.closing)
			return kLldBadHandle;
		if (shared) {
			++e.sharedHolders;
		} else {
			// Shared holders do not block the exclusive one, and the exclusive one does not block
			// shared holders; only a second exclusive caller gets kLldInUse.
			if (e.exclusive)
				return kLldInUse;
			e.exclusive = true;
		}
		out.handle = handle;
		out.scanner = e.scanner;
		out.shared = shared;
		out.m_registry = this;
		return 0;
	}
	return kLldBadHandle;
}

uint32_t DeviceRegistry::UnlockScannerClass(Hold &hold)
{
	return hold.Release();
}

uint32_t DeviceRegistry::Unlock(Hold &hold)
{
	std::unique_lock<std::mutex> lock(m_lock);
	uint32_t rc = kLldBadHandle;
	for (auto &e : m_entries) {
		if (e.handle != hold.handle)
			continue;
		if (hold.shared) {
			// The last shared holder to leave wakes a Remove waiting on this entry.
			if (--e.sharedHolders == 0)
				m_sharedLeft.notify_all();
		} else {
			e.exclusive = false;
		}
		rc = 0;
		break;
	}
	lock.unlock();
	// Drop the reference outside the lock: it may be the last one.
	hold.scanner.reset();
	hold.handle = 0;
	hold.shared = false;
	return rc;
}

std::shared_ptr<CVUVOVovezeLLD> DeviceRegistry::Remove(Hold &hold)
{
	std::unique_lock<std::mutex> lock(m_lock);
	std::shared_ptr<CVUVOVovezeLLD> scanner;
	for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
		if (it->handle != hold.handle)
			continue;
		it->closing = true;
		// Setting closing first turns new holders away; wait drops m_lock while blocked, so shared
		// holders can still reach Unlock.
		m_sharedLeft.wait(lock, [&] { return it->sharedHolders == 0; });
		scanner = std::move(it->scanner);
		m_entries.erase(it);
		break;
	}
	lock.unlock();
	// Removed: there is nothing left to give back.
	hold.m_registry = nullptr;
	hold.scanner.reset();
	hold.handle = 0;
	return scanner;
}

std::vector<std::shared_ptr<CVUVOVovezeLLD>> DeviceRegistry::RemoveAll()
{
	std::vector<std::shared_ptr<CVUVOVovezeLLD>> all;
	std::lock_guard<std::mutex> lock(m_lock);
	for (auto &e : m_entries)
		all.push_back(std::move(e.scanner));
	m_entries.clear();
	return all;
}

bool DeviceRegistry::Empty()
{
	std::lock_guard<std::mutex> lock(m_lock);
	return m_entries.empty();
}

} // namespace m71k::lld
