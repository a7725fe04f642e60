/*
 * Does file work in one folder held by descriptor, so that the checks made on opening stay tied to
 * that folder even if its path is renamed later. Open() must succeed before files are read,
 * written or locked. Reads examine the opened file before taking bytes; writes fill and sync a
 * temporary file, give it its final name by rename or link, and sync the folder last. Helpers pass
 * errno values back through `err`, since cleanup calls can overwrite errno, and the public methods
 * turn them into one line of text. The lock lives on a second descriptor of its own.
 */
#include "webservices/oidc/secrets/PrivateDirectory.h"

#include "webservices/oidc/secrets/SecretsInternal.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorvane {
namespace Secrets {

using Internal::SetError;

namespace {

// A temporary name is the file's name, this infix and six random letters or digits, e.g.
// "secrets.enc.tmp.aB3x9Z". RemoveTemporaries() recognises leftovers by the same infix and length,
// so the two sides must change together.
constexpr const char* kTemporaryInfix = ".tmp.";
constexpr size_t kTemporarySuffixLength = 6;
constexpr int kLockPollMs = 10;

// Lets one `what` serve inside a sentence and at its start: "lock file" becomes "Lock file". Only
// ASCII a to z is changed.
std::string Capitalised(const std::string& what) {
    std::string text = what;
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

std::string ModeText(mode_t mode) {
    // The mask keeps 12 bits, which is four octal digits, so text and terminator take 5 of the 8
    // bytes; a regular file's 0100640 prints as "0640".
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Refuses what another user owns or may read (or, with `writeOnly`, may change).
bool CheckOwnerAndMode(const struct stat& info, bool writeOnly, const std::string& what,
                       const std::string& path, std::string* error) {
    if (info.st_uid != ::geteuid()) {
        SetError(error, Capitalised(what) + " " + path + " belongs to another user (uid " +
                            std::to_string(info.st_uid) + "); it is not used");
        return false;
    }
    // A folder of mode 0755 passes with `writeOnly`, having no write bit for group or others, and
    // is refused without it, since 0755 & 0077 leaves 0055.
    const mode_t others = writeOnly ? (S_IWGRP | S_IWOTH) : (S_IRWXG | S_IRWXO);
    if ((info.st_mode & others) != 0) {
        SetError(error, Capitalised(what) + " " + path + (writeOnly ? " may be changed" : " is accessible") +
                            " by group or others (mode " + ModeText(info.st_mode) + "); it is not used");
        return false;
    }
    return true;
}

std::string ErrnoText(int err) {
    return std::strerror(err);
}

// Missing folders of `path` are created 0700, as the per-user folders should be.
bool MakeDirectories(const std::string& path, std::string* failed, int* err) {
    // Tries each prefix in turn: /home/u/state gives /home, /home/u and /home/u/state. The search
    // starts at 1 to skip the leading slash, and after the last slash npos makes substr() return
    // the whole path. EEXIST counts as success, also when another process creates the folder at
    // the same moment; whether the last one is really a folder shows when it is opened.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            *failed = prefix;
            *err = errno;
            return false;
        }
        if (slash == std::string::npos)
            return true;
    }
}

// Letters and digits only, and exactly six: "secrets.enc.tmp.backup1" has a suffix of seven and is
// not taken for a leftover.
bool IsTemporarySuffix(const char* suffix) {
    size_t length = 0;
    for (; suffix[length] != '\0'; ++length) {
        const char c = suffix[length];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return length == kTemporarySuffixLength;
}

bool TemporaryName(const std::string& name, std::string* temporary) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[kTemporarySuffixLength];
    if (RAND_bytes(random, sizeof random) != 1)
        return false;
    *temporary = name + kTemporaryInfix;
    // sizeof counts the terminator too, 63 in all, so the index runs from 0 to 61.
    for (unsigned char r : random)
        *temporary += kAlphabet[r % (sizeof kAlphabet - 1)];
    return true;
}

bool WriteAll(IFileSystem& files, int fd, const std::string& bytes, int* err) {
    // A write may take fewer bytes than offered: when 4096 of 10000 are taken, the next call
    // starts at offset 4096 with 5904 left. Empty `bytes` succeeds without a call.
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = files.Write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes nothing yet reports no error sets no errno, so it is treated as a
        // full disk; counting it as progress would loop forever.
        if (n <= 0) {
            *err = n < 0 ? errno : ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

PrivateDirectory::~PrivateDirectory() {
    Unlock();
    if (fd >= 0)
        ::close(fd);
}

bool PrivateDirectory::Open(const std::string& directory, Kind kind, const std::string& what,
                            std::string* error) {
    if (directory.empty() || directory[0] != '/') {
        SetError(error, Capitalised(what) + " \"" + directory + "\" is not an absolute path");
        return false;
    }
    // Reopening drops the old folder and its lock first. A path that is not absolute has been
    // refused before this point and leaves the object unchanged.
    Unlock();
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    path = directory;
    // "/a/b/" becomes "/a/b", and a lone "/" stays. With a trailing slash the system could follow
    // a link in the last place in spite of O_NOFOLLOW.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::string failed;
    int err = 0;
    if (!MakeDirectories(path, &failed, &err)) {
        SetError(error, "Cannot create the " + what + " " + failed + ": " + ErrnoText(err));
        return false;
    }
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // Which of the two errors a link gives depends on the system, so one text covers both
        // cases.
        if (err == ELOOP || err == ENOTDIR)
            SetError(error, Capitalised(what) + " " + path + " is a link or not a folder; it is not used");
        else
            SetError(error, "Cannot open the " + what + " " + path + ": " + ErrnoText(err));
        return false;
    }
    // Inspected through the descriptor, not the path, so the folder that is checked is the one
    // later calls work in.
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0;
    if (!ok)
        SetError(error, "Cannot inspect the " + what + " " + path + ": " + ErrnoText(errno));
    ok = ok && CheckOwnerAndMode(info, kind == Kind::kShared, what, path, error);
    if (!ok) {
        ::close(fd);
        fd = -1;
    }
    return ok;
}

std::string PrivateDirectory::PathOf(const std::string& name) const {
    return path + "/" + name;
}

FileRead PrivateDirectory::Read(const std::string& name, size_t limit, const std::string& what,
                                std::string* bytes, std::string* error) const {
    bytes->clear();
    // Non-blocking, so that a FIFO put in the file's place cannot stall the open.
    const int file = ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
        const int err = errno;
        // A missing file is an ordinary answer: `error` stays untouched and the caller decides
        // what it means.
        if (err == ENOENT)
            return FileRead::kMissing;
        SetError(error, err == ELOOP
                            ? Capitalised(what) + " " + PathOf(name) + " is a link; it is not used"
                            : "Cannot open the " + what + " " + PathOf(name) + ": " + ErrnoText(err));
        return FileRead::kError;
    }
    struct stat info {};
    bool ok = ::fstat(file, &info) == 0;
    if (!ok || !S_ISREG(info.st_mode)) {
        SetError(error, Capitalised(what) + " " + PathOf(name) + " is not a regular file; it is not used");
        ok = false;
    }
    ok = ok && CheckOwnerAndMode(info, false, what, PathOf(name), error);
    // Refuses early by the reported size. The loop below counts again, because the file may grow
    // after this check.
    if (ok && static_cast<unsigned long long>(info.st_size) > limit) {
        SetError(error, Capitalised(what) + " " + PathOf(name) + " is larger than " + std::to_string(limit) +
                            " bytes; it is not used");
        ok = false;
    }
    char buffer[4096];
    while (ok) {
        const ssize_t n = ::read(file, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SetError(error, "Cannot read the " + what + " " + PathOf(name) + ": " + ErrnoText(errno));
            ok = false;
        } else if (n == 0) {
            break;
        } else if (bytes->size() + static_cast<size_t>(n) > limit) {
            SetError(error, Capitalised(what) + " " + PathOf(name) + " is larger than " +
                                std::to_string(limit) + " bytes; it is not used");
            ok = false;
        } else {
            bytes->append(buffer, static_cast<size_t>(n));
        }
    }
    // The buffer may still hold secret bytes; unlike a plain memset before the end of a function,
    // this call is not optimised away.
    OPENSSL_cleanse(buffer, sizeof buffer);
    ::close(file);
    // What was read before a failure is wiped, so the caller does not receive part of a file.
    if (!ok) {
        Internal::Wipe(bytes);
        return FileRead::kError;
    }
    return FileRead::kRead;
}

// Writes `bytes` to a fresh 0600 temporary file beside `name` and makes it durable. On failure
// nothing is left and `err` holds the cause.
bool PrivateDirectory::WriteTemporary(const std::string& name, const std::string& bytes,
                                      std::string* temporary, int* err) const {
    // The random generator does not report through errno, so EIO stands for its failure.
    if (!TemporaryName(name, temporary)) {
        *err = EIO;
        return false;
    }
    // O_EXCL turns a clash of random names into an error instead of writing into another writer's
    // file.
    const int file =
        files->OpenAt(fd, temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) {
        *err = errno;
        return false;
    }
    // The umask can take bits away from the mode given at creation; this sets exactly 0600.
    bool ok = ::fchmod(file, 0600) == 0;
    if (!ok)
        *err = errno;
    ok = ok && WriteAll(*files, file, bytes, err);
    // The data has to be on disk before the file gets its final name, or a crash could leave that
    // name on an empty or partial file.
    if (ok && files->SyncFile(file) != 0) {
        *err = errno;
        ok = false;
    }
    // A network file system may report a failed write only here.
    if (files->Close(file) != 0 && ok) {
        *err = errno;
        ok = false;
    }
    // `err` already holds the first cause, so this call may change errno freely.
    if (!ok)
        files->UnlinkAt(fd, temporary->c_str());
    return ok;
}

FileWrite PrivateDirectory::Replace(const std::string& name, const std::string& bytes, const std::string& what,
                                    std::string* error) const {
    std::string temporary;
    int err = 0;
    bool ok = WriteTemporary(name, bytes, &temporary, &err);
    // Both names are in one folder, so the rename swaps the file in a single step: a reader
    // opening `name` gets the old content or the new, not a mixture.
    if (ok && files->RenameAt(fd, temporary.c_str(), fd, name.c_str()) != 0) {
        err = errno;
        files->UnlinkAt(fd, temporary.c_str());
        ok = false;
    }
    if (!ok) {
        SetError(error, "Cannot write the " + what + " " + PathOf(name) + ": " + ErrnoText(err));
        return FileWrite::kFailed;
    }
    // The rename is durable only once the folder is; it has taken effect already, though.
    if (files->SyncFolder(fd) != 0) {
        SetError(error, Capitalised(what) + " " + PathOf(name) + " was written, but its folder cannot be synced (" +
                            ErrnoText(errno) + "): the change may be lost if the system stops now");
        return FileWrite::kDurabilityUnknown;
    }
    return FileWrite::kDurable;
}

bool PrivateDirectory::CreateNew(const std::string& name, const std::string& bytes, const std::string& what,
                                 bool* exists, std::string* error) const {
    *exists = false;
    std::string temporary;
    int err = 0;
    bool ok = WriteTemporary(name, bytes, &temporary, &err);
    if (ok) {
        // A link, unlike a rename, never replaces a file that another writer created meanwhile.
        if (files->LinkAt(fd, temporary.c_str(), fd, name.c_str()) != 0) {
            err = errno;
            ok = false;
            *exists = err == EEXIST;
        }
        // Needed after success as well: the content then lives on under `name`, and the temporary
        // name is surplus.
        files->UnlinkAt(fd, temporary.c_str());
    }
    if (ok && files->SyncFolder(fd) != 0) {
        err = errno;
        ok = false;
    }
    // When the name was taken, no text is written, so callers must look at `exists` before they
    // report `error`.
    if (!ok && !*exists)
        SetError(error, "Cannot create the " + what + " " + PathOf(name) + ": " + ErrnoText(err));
    return ok;
}

bool PrivateDirectory::RenameNew(const std::string& name, const std::string& newName, const std::string& what,
                                 bool* exists, std::string* error) const {
    *exists = false;
    // A link and an unlink, unlike a rename, never replace a file of the new name.
    int err = 0;
    bool ok = files->LinkAt(fd, name.c_str(), fd, newName.c_str()) == 0;
    if (!ok) {
        err = errno;
        *exists = err == EEXIST;
    } else if (files->UnlinkAt(fd, name.c_str()) != 0) {
        err = errno;
        // The old name could not be removed, so the new one is taken back rather than leaving the
        // file under both names.
        files->UnlinkAt(fd, newName.c_str());
        ok = false;
    }
    if (ok && files->SyncFolder(fd) != 0) {
        err = errno;
        ok = false;
    }
    if (!ok && !*exists)
        SetError(error, "Cannot rename the " + what + " " + PathOf(name) + " to " + PathOf(newName) + ": " +
                            ErrnoText(err));
    return ok;
}

void PrivateDirectory::RemoveTemporaries(const std::string& name) const {
    // closedir() closes the descriptor it works on, so a duplicate keeps `fd` open. The two share
    // one read position, hence the rewind below: a second listing would otherwise begin where the
    // last one ended.
    const int listFd = ::dup(fd);
    if (listFd < 0)
        return;
    DIR* listing = ::fdopendir(listFd);
    if (!listing) {
        ::close(listFd);
        return;
    }
    ::rewinddir(listing);
    const std::string prefix = name + kTemporaryInfix;
    while (const dirent* entry = ::readdir(listing)) {
        // The suffix is looked at only once the prefix has matched, which keeps the pointer inside
        // the entry's name.
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0 &&
            IsTemporarySuffix(entry->d_name + prefix.size()))
            files->UnlinkAt(fd, entry->d_name);
    }
    ::closedir(listing);
}

bool PrivateDirectory::Lock(const std::string& name, int limitMs, std::string* error) {
    // flock() locks of two separate opens conflict even within one process, so an object that kept
    // its old descriptor would wait for itself.
    Unlock();
    lockFd = ::openat(fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat info {};
    if (lockFd < 0 || ::fstat(lockFd, &info) != 0 || !S_ISREG(info.st_mode)) {
        SetError(error, "Cannot open the lock file " + PathOf(name) + ": " +
                            (lockFd < 0 ? ErrnoText(errno) : std::string("not a regular file")));
        // Also closes a descriptor that was opened but turned out not to be a regular file.
        Unlock();
        return false;
    }
    if (!CheckOwnerAndMode(info, false, "lock file", PathOf(name), error)) {
        Unlock();
        return false;
    }
    // The steady clock keeps the wait bounded when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        // flock() has no time limit of its own, so it is polled without blocking. The attempt
        // comes before the deadline check: a limit of 0 still tries once, and one of 5000 ms tries
        // at most about 500 times.
        if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            SetError(error, "Cannot lock " + PathOf(name) + ": " + ErrnoText(errno));
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            SetError(error, "Another process has held the lock " + PathOf(name) + " for more than " +
                                std::to_string(limitMs) + " ms");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kLockPollMs));
    }
    Unlock();
    return false;
}

// Closing the descriptor gives up the lock; without one this does nothing. The lock file stays in
// place, because after a removal one process could hold the old file while another locks a new one
// of the same name.
void PrivateDirectory::Unlock() {
    if (lockFd >= 0)
        ::close(lockFd);
    lockFd = -1;
}

}  // namespace Secrets
}  // namespace Quorvane
