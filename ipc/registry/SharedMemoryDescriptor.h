// Names one shared-memory region in the shared directory and owns the inter-process lock
// that every reader and writer of it holds ("<region name>.lock"): an exclusive POSIX
// record lock on that file, taken through a fresh open file description per acquisition, so
// it serialises threads of this process as well as other processes, and a holder that dies
// releases it. A holder stuck for longer than the time limit is broken by removing the lock
// file and locking a fresh one.
// The descriptor also keeps the first Error line reported since ClearErrors(), so that a caller
// can say why an operation failed without a logger of its own.
// Threads: Lock()/Unlock() may be called from any thread; `lockMutex` guards `lock` (the
// held acquisition), never the time the lock is held. Waiting for the lock happens outside it.
// `errorMutex` guards `firstError`.
#pragma once

#include "ipc/registry/InterProcessFileLock.h"
#include "shared/qvlog/ILogger.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Quorvane {
namespace StdUtil {

class SharedMemoryDescriptor {
public:
    static constexpr uint32_t kRegistrySize = 131072;
    static constexpr std::chrono::milliseconds kLockTimeLimit{10000};

    SharedMemoryDescriptor(const std::string& name, uint32_t requiredSize,
                           std::shared_ptr<Log::ILogger> logger);
    ~SharedMemoryDescriptor();
    SharedMemoryDescriptor(const SharedMemoryDescriptor&) = delete;
    SharedMemoryDescriptor& operator=(const SharedMemoryDescriptor&) = delete;

    const std::string& Name() const { return name; }
    const std::string& MessageName() const { return messageName; }
    std::string LockName() const { return name + ".lock"; }
    uint32_t RequiredSize() const { return requiredSize; }
    const std::shared_ptr<Log::ILogger>& Logger() const { return logger; }

    // Takes the region's lock, waiting up to the time limit; then removes a lock that is still
    // held and tries once more. A shared folder that cannot be opened fails at once: there is
    // no lock to wait for or to remove. False when the lock is not held on return (logged at
    // Error).
    // REQUIRES: the calling thread does not hold this lock already.
    bool Lock();
    // Releases the lock taken by Lock(); does nothing when it is not held.
    void Unlock();

    // Logs `text` at Error and keeps it when it is the first since ClearErrors().
    void ReportError(const std::string& text) const;
    std::string FirstError() const;
    void ClearErrors();

    // For tests: a shorter wait than kLockTimeLimit before the lock is broken.
    void SetLockTimeLimit(std::chrono::milliseconds limit) { lockTimeLimit = limit; }

private:
    // One acquisition attempt until `deadline` (at least one try); stores the lock when taken.
    // `noFolder` tells that the shared folder itself could not be opened; `unusable` (if given)
    // gets what is wrong with a lock file that cannot be opened or locked at all.
    bool TryLock(std::chrono::steady_clock::time_point deadline, InterProcessFileLock::FileId& waitedOn,
                 bool& noFolder, std::string* unusable = nullptr);

    std::string name;
    std::string messageName;
    uint32_t requiredSize;
    std::recursive_mutex lockMutex;
    std::shared_ptr<InterProcessFileLock> lock;  // guarded by lockMutex
    std::shared_ptr<Log::ILogger> logger;
    std::chrono::milliseconds lockTimeLimit = kLockTimeLimit;
    mutable std::mutex errorMutex;
    mutable std::string firstError;  // guarded by errorMutex
};

}  // namespace StdUtil
}  // namespace Quorvane
