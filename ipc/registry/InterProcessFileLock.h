// One acquisition of an inter-process lock file: an exclusive POSIX record lock on the whole
// file, held through its own open file description (F_OFD_SETLK). Every acquisition is a
// separate lock owner, so two threads of one process exclude each other as two processes do,
// and the kernel releases the lock of a holder that dies. Ordinary fcntl/lockf record locks of
// other programs on the same file conflict with it.
// An object is created locked by Acquire() and released by Unlock() or its destructor; it is
// used by one thread at a time. A process that forks while holding it shares the hold with the
// child until both have released it (the descriptor is closed on exec).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <sys/types.h>

namespace Quorvane {
namespace StdUtil {

class InterProcessFileLock {
public:
    enum class Result {
        kLocked,
        kTimedOut,  // another holder kept it until the deadline
        kError,     // the file could not be opened, created or locked; see `error`
    };

    // Which file a timed-out acquisition waited on, so that only that file is removed.
    struct FileId {
        dev_t device = 0;
        ino_t inode = 0;
        bool known = false;
    };

    // Opens or creates `name` in the directory `dirFd` (never following a symbolic link) and
    // locks it, polling until `deadline`; one attempt is always made, even past the deadline.
    // On kError, `error` says what failed and `errorCode` holds the system error number (or 0).
    static Result Acquire(int dirFd, const std::string& name, std::chrono::steady_clock::time_point deadline,
                          std::shared_ptr<InterProcessFileLock>& lock, FileId& waitedOn, std::string& error,
                          int& errorCode);

    // Removes `name` from `dirFd` if it is still the file `waitedOn` (or unconditionally when that
    // is unknown). True when the file is gone afterwards.
    static bool Remove(int dirFd, const std::string& name, const FileId& waitedOn, std::string& error);

    ~InterProcessFileLock();
    InterProcessFileLock(const InterProcessFileLock&) = delete;
    InterProcessFileLock& operator=(const InterProcessFileLock&) = delete;

    void Unlock();

private:
    explicit InterProcessFileLock(int fd) : fd(fd) {}
    int fd;
};

}  // namespace StdUtil
}  // namespace Quorvane
