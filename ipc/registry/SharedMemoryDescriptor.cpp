#include "ipc/registry/SharedMemoryDescriptor.h"

#include "ipc/registry/InterProcessFileLock.h"
#include "ipc/registry/SharedDirectory.h"
#include "shared/qvlog/LogFormat.h"

#include <boost/format.hpp>

#include <iostream>
#include <locale>

#include <unistd.h>

namespace Quorvane {
namespace StdUtil {
namespace {

// The recovery lines go to standard output, where the host's operators look for them.
void WriteLine(const std::string& line) {
    // std::endl flushes, so the line is visible even while Lock() goes on waiting.
    std::cout << line << std::endl;
}

}  // namespace

constexpr uint32_t SharedMemoryDescriptor::kRegistrySize;
// Before C++17 a static constexpr member needs a definition outside the class once a reference
// binds to it, as happens when `lockTimeLimit` is copied from this one.
constexpr std::chrono::milliseconds SharedMemoryDescriptor::kLockTimeLimit;

SharedMemoryDescriptor::SharedMemoryDescriptor(const std::string& name, uint32_t requiredSize,
                                               std::shared_ptr<Log::ILogger> logger)
    : name(name), messageName(name), requiredSize(requiredSize), logger(std::move(logger)) {}

SharedMemoryDescriptor::~SharedMemoryDescriptor() {
    Unlock();
}

bool SharedMemoryDescriptor::TryLock(std::chrono::steady_clock::time_point deadline,
                                     InterProcessFileLock::FileId& waitedOn, bool& noFolder,
                                     std::string* unusable) {
    std::string directory, error;
    int errorCode = 0;
    std::shared_ptr<InterProcessFileLock> acquired;
    InterProcessFileLock::Result result = InterProcessFileLock::Result::kError;
    const int dirFd = Ipc::OpenSharedDirectory(directory, error, &errorCode);
    noFolder = dirFd < 0;
    if (dirFd >= 0) {
        result =
            InterProcessFileLock::Acquire(dirFd, LockName(), deadline, acquired, waitedOn, error, errorCode);
        ::close(dirFd);
    }
    if (result == InterProcessFileLock::Result::kError) {
        if (unusable != nullptr)
            *unusable = error;
        ReportError((boost::format("Failed to open or create named_mutex %1%. Error: %2%: %3%") % LockName() %
                     errorCode % error)
                        .str());
        return false;
    }
    if (result != InterProcessFileLock::Result::kLocked)
        return false;
    std::lock_guard<std::recursive_mutex> guard(lockMutex);
    lock = std::move(acquired);
    return true;
}

bool SharedMemoryDescriptor::Lock() {
    const auto deadline = std::chrono::steady_clock::now() + lockTimeLimit;
    InterProcessFileLock::FileId waitedOn;
    bool noFolder = false;
    std::string unusable;
    if (TryLock(deadline, waitedOn, noFolder, &unusable))
        return true;
    if (noFolder)
        return false;

    // The holder is stuck, or the lock file is unusable (then the line says what is wrong with
    // it, since no time was waited): break the lock by replacing its file.
    WriteLine("Failed to lock inter-process mutex " + LockName() +
              (unusable.empty() ? std::string(" in 10 secs") : ": " + unusable) +
              ". Removing the mutex to unlock it.");
    std::string directory, error;
    bool removed = false;
    const int dirFd = Ipc::OpenSharedDirectory(directory, error);
    if (dirFd >= 0) {
        removed = InterProcessFileLock::Remove(dirFd, LockName(), waitedOn, error);
        ::close(dirFd);
    }
    if (!removed) {
        WriteLine("Failed to remove inter-process mutex");
        ReportError(
            (boost::format("Failed to remove inter-process mutex %1%. Error: %2%") % LockName() % error)
                .str());
        return false;
    }
    WriteLine("Removed inter-process mutex. Trying to lock again.");
    {
        std::lock_guard<std::recursive_mutex> guard(lockMutex);
        lock.reset();
    }
    // The deadline has passed: only a lock that is free at once is taken.
    if (TryLock(deadline, waitedOn, noFolder)) {
        WriteLine("Locked inter-process mutex successfully");
        return true;
    }
    WriteLine("Failed second time to lock inter-process mutex in 10 secs");
    return false;
}

// Logs before taking `errorMutex`, so the logger never runs under it. After reports "A" and then
// "B", FirstError() gives "A" until ClearErrors() is called.
void SharedMemoryDescriptor::ReportError(const std::string& text) const {
    Log::LogUtf8(logger.get(), Log::kLevelError, text);
    std::lock_guard<std::mutex> guard(errorMutex);
    if (firstError.empty())
        firstError = text;
}

std::string SharedMemoryDescriptor::FirstError() const {
    std::lock_guard<std::mutex> guard(errorMutex);
    return firstError;
}

void SharedMemoryDescriptor::ClearErrors() {
    std::lock_guard<std::mutex> guard(errorMutex);
    firstError.clear();
}

// The lock is moved out under the mutex and released outside it. A second call finds `lock` empty
// and does nothing, which also lets the destructor call this unconditionally.
void SharedMemoryDescriptor::Unlock() {
    std::shared_ptr<InterProcessFileLock> held;
    {
        std::lock_guard<std::recursive_mutex> guard(lockMutex);
        held = std::move(lock);
        lock.reset();
    }
    if (held)
        held->Unlock();
}

}  // namespace StdUtil
}  // namespace Quorvane
