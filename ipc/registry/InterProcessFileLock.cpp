/*
 * Takes an exclusive lock on a whole file by polling and hands it out as an object that gives the
 * lock up when its descriptor is closed. Acquire() opens the file, tries the lock and then checks
 * that the name still leads to the same inode, starting again with a fresh descriptor if it does
 * not. After a timeout the caller holds the identity of the file it waited on; passing that to
 * Remove() keeps a file that has already taken its place from being unlinked, and Acquire() can
 * then be called again.
 */
#include "ipc/registry/InterProcessFileLock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorvane {
namespace StdUtil {
namespace {

// The waits double from here up to kMaxPoll: 1, 2, 4, 8, 16, then 20 ms each time.
constexpr std::chrono::milliseconds kFirstPoll{1};
constexpr std::chrono::milliseconds kMaxPoll{20};
constexpr int kMaxReplacements = 100;

// `what` and the system error, as "<what>: <message>"; the number goes to `code`.
std::string ErrnoText(const std::string& what, int& code) {
    // Saved first, because building the strings below may itself change errno.
    code = errno;
    return what + ": " + std::strerror(code);
}

// One non-blocking attempt: 1 locked, 0 held by someone else, -1 error (errno set).
int TryLockWholeFile(int fd) {
    // The zero initialisation matters: open file description locks require l_pid to be 0.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // Length 0 reaches to the end of the file however far it grows, so an empty lock file is
    // covered too.
    fl.l_len = 0;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0)
            return 1;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EACCES)
            return 0;
        return -1;
    }
}

}  // namespace

InterProcessFileLock::Result InterProcessFileLock::Acquire(int dirFd, const std::string& name,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           std::shared_ptr<InterProcessFileLock>& lock,
                                                           FileId& waitedOn, std::string& error,
                                                           int& errorCode) {
    // Stays 0 for failures that have no system error, such as a file of another user or one that
    // is replaced too often.
    errorCode = 0;
    lock.reset();
    waitedOn = FileId();
    auto poll = kFirstPoll;
    int replacements = 0;
    for (;;) {
        // A write lock needs a descriptor open for writing, hence O_RDWR although nothing is
        // written.
        const int fd = ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = ErrnoText("Cannot open or create " + name, errorCode);
            return Result::kError;
        }
        // Owns the descriptor from here on, so each error return, the timeout and another round of
        // the outer loop close it.
        std::unique_ptr<InterProcessFileLock> holder(new InterProcessFileLock(fd));
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            error = ErrnoText("Cannot inspect " + name, errorCode);
            return Result::kError;
        }
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            error = "Lock file " + name + " is not a regular file of the current user";
            return Result::kError;
        }
        // Set anew in each round, so a timeout names the file opened last and not one replaced
        // earlier.
        waitedOn.device = st.st_dev;
        waitedOn.inode = st.st_ino;
        waitedOn.known = true;

        for (;;) {
            const int rc = TryLockWholeFile(fd);
            if (rc < 0) {
                error = ErrnoText("Cannot lock " + name, errorCode);
                return Result::kError;
            }
            if (rc == 1) {
                // A holder that broke a stuck lock may have replaced the file meanwhile; a lock
                // on the old file excludes nobody.
                struct stat now {};
                // A name that no longer exists counts as replaced as well: the lock is then on an
                // unlinked file that later openers cannot reach.
                if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                    now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
                    lock = std::shared_ptr<InterProcessFileLock>(holder.release());
                    return Result::kLocked;
                }
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return Result::kTimedOut;
            // The last sleep is cut to the time left: with 5 ms to go and a poll of 20 ms it
            // sleeps 5 ms, then tries once more before giving up.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
            poll = std::min(poll * 2, kMaxPoll);
        }
        // The count covers all rounds of this call; 100 replacements are tolerated and the next
        // one is an error.
        if (++replacements > kMaxReplacements) {
            error = "Lock file " + name + " keeps being replaced";
            return Result::kError;
        }
    }
}

bool InterProcessFileLock::Remove(int dirFd, const std::string& name, const FileId& waitedOn,
                                  std::string& error) {
    int code = 0;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return true;
        error = ErrnoText("Cannot inspect " + name, code);
        return false;
    }
    // Someone else already replaced it: the file we waited on is gone.
    if (waitedOn.known && (st.st_dev != waitedOn.device || st.st_ino != waitedOn.inode))
        return true;
    // ENOENT here means that someone else removed the file after the check above, which is the
    // result wanted.
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
        error = ErrnoText("Cannot remove " + name, code);
        return false;
    }
    return true;
}

InterProcessFileLock::~InterProcessFileLock() {
    Unlock();
}

void InterProcessFileLock::Unlock() {
    // The -1 set below lets the destructor follow an explicit Unlock(); a second close could hit a
    // descriptor that has since been given the same number.
    if (fd >= 0) {
        // Closing the only descriptor of the open file description releases its lock.
        ::close(fd);
        fd = -1;
    }
}

}  // namespace StdUtil
}  // namespace Quorvane
