// Lock rules the compiler checks: clang's thread-safety analysis
// (-Wthread-safety, switched on in cmake/ when the compiler is clang). Under
// other compilers the macros are empty and Mutex is a plain std::mutex.
//
// A lock whose comment names what it guards is a Mutex; the fields it
// guards carry GUARDED_BY(lock), a function that expects it held carries
// REQUIRES(lock), and a lock order is written ACQUIRED_BEFORE(other) on the
// outer lock. A condition-variable predicate that reads guarded fields is a
// lambda marked REQUIRES(lock): the wait calls it with the lock held.
#pragma once

#include <mutex>

#if defined(__clang__)
#define M71K_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define M71K_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) M71K_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY M71K_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) M71K_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) M71K_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) M71K_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) M71K_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) M71K_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) M71K_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) M71K_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) M71K_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS M71K_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace m71k {

// A std::mutex the analysis knows as a lock.
class CAPABILITY("mutex") Mutex
{
public:
	void lock() ACQUIRE() { m_mutex.lock(); }
	void unlock() RELEASE() { m_mutex.unlock(); }
	// For MutexLocker only: condition variables wait on the std::mutex.
	std::mutex &Native() { return m_mutex; }

private:
	std::mutex m_mutex;
};

// Holds a Mutex for its scope (std::unique_lock underneath, so that a
// condition variable can wait on Native()).
class SCOPED_CAPABILITY MutexLocker
{
public:
	explicit MutexLocker(Mutex &mutex) ACQUIRE(mutex) : m_lock(mutex.Native()) {}
	~MutexLocker() RELEASE() {}
	MutexLocker(const MutexLocker &) = delete;
	MutexLocker &operator=(const MutexLocker &) = delete;

	// Lets go before the end of the scope.
	void Unlock() RELEASE() { m_lock.unlock(); }
	// The lock to hand to std::condition_variable's waits.
	std::unique_lock<std::mutex> &Native() { return m_lock; }

private:
	std::unique_lock<std::mutex> m_lock;
};

} // namespace m71k
