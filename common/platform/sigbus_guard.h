// Survives shared file mappings that another process cuts short.
//
// A MAP_SHARED mapping of a file that someone truncates raises SIGBUS at the
// next access to a page past the new end. For files that other users may
// write (the named objects of xproc.h), that would let any member of their
// group kill every holder. A guarded mapping is registered here; the
// process's SIGBUS handler, installed at the first Arm(), maps an anonymous
// page over the faulting page of a guarded mapping, marks it broken and lets
// the access complete on the private page. The owner checks Broken() after
// each access and fails the operation. Faults elsewhere go on to the handler
// that was installed before ours (or the default action).
//
// Arm and Disarm may be called from any thread; Broken() is a lock-free
// load. Disarm before unmapping. Internal to the platform layer.
#pragma once

#include <cstddef>

namespace m71k::platform {

class SigbusGuard
{
public:
	SigbusGuard() = default;
	~SigbusGuard() { Disarm(); }
	SigbusGuard(const SigbusGuard &) = delete;
	SigbusGuard &operator=(const SigbusGuard &) = delete;

	// Guards [addr, addr + len); addr is page aligned. false when the
	// process has too many guarded mappings already.
	bool Arm(void *addr, size_t len);
	void Disarm();
	// Whether an access to the mapping has faulted since Arm.
	bool Broken() const;

private:
	int m_slot = -1;
};

} // namespace m71k::platform
