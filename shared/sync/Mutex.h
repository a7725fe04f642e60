// Mutexes the thread-safety analysis knows (ThreadAnnotations.h), with the scoped locks to take
// them: Mutex and RecursiveMutex wrap the standard ones; MutexLock holds a lock for a scope;
// UniqueLock may also give it up and take it again within the scope, and lends the standard lock
// to a std::condition_variable (Native()). A condition's predicate that reads guarded members is
// a lambda annotated REQUIRES(the mutex): the wait calls it with the lock held.
// Thread-safety: as the standard mutexes; a scoped lock is used by the thread that made it.
#pragma once

#include "shared/sync/ThreadAnnotations.h"

#include <mutex>

namespace Quorvane {
namespace Sync {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { native.lock(); }
    void unlock() RELEASE() { native.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return native.try_lock(); }

    // The standard mutex, for a UniqueLock's condition waits.
    std::mutex& Native() { return native; }

private:
    std::mutex native;
};

// Taken again by the thread that holds it. The analysis does not follow a nested acquisition
// within one function; across functions it checks that each one holds the lock where it reads
// what the lock guards.
class CAPABILITY("mutex") RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock() ACQUIRE() { native.lock(); }
    void unlock() RELEASE() { native.unlock(); }

private:
    std::recursive_mutex native;
};

template <typename M>
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(M& mutex) ACQUIRE(mutex) : mutex(mutex) { mutex.lock(); }
    ~MutexLock() RELEASE() { mutex.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    M& mutex;
};

class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock(mutex.Native()) {}
    ~UniqueLock() RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void Unlock() RELEASE() { lock.unlock(); }
    void Lock() ACQUIRE() { lock.lock(); }
    // For std::condition_variable waits, which give the lock up and take it back.
    std::unique_lock<std::mutex>& Native() { return lock; }

private:
    std::unique_lock<std::mutex> lock;
};

}  // namespace Sync
}  // namespace Quorvane
