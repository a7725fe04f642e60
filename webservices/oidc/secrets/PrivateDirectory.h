// A folder that holds files only this user may read, opened once by descriptor so that every
// file operation below it is relative to that descriptor and never follows a link: reading a
// file whole (refused unless it is a regular file of this user with no access for group or
// others), replacing one atomically (temporary file, fsync, rename, fsync of the folder), creating
// one that must not exist yet, renaming one to a name that must not exist yet, an advisory lock file with a bounded wait, and removing the
// temporary files that an interrupted replacement left behind.
// Writes go through an IFileSystem (the system's calls unless another is given).
// Thread-safety: an object is used by one thread at a time; distinct objects (also over the same
// folder, in this or another process) may be used at once, and Lock() is what orders them.
#pragma once

#include "webservices/oidc/secrets/IFileSystem.h"

#include <string>

namespace Quorvane {
namespace Secrets {

enum class FileRead { kRead, kMissing, kError };

enum class FileWrite {
    kDurable,          // written and synced
    kDurabilityUnknown,  // the new file is in place, but syncing its folder failed: it holds the
                         // new bytes now, and may not after a crash of the system
    kFailed,           // not written; what was there before is unchanged
};

class PrivateDirectory {
public:
    enum class Kind {
        kPrivate,  // refused when group or others have access
        kShared,   // refused when group or others may write to it
    };

    // `files` outlives the object.
    explicit PrivateDirectory(IFileSystem& files = PosixFiles()) : files(&files) {}
    ~PrivateDirectory();
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;

    // Opens `path` (absolute), which must be a directory of this user and not a link; when it
    // is missing, it and its missing parents are created 0700. `what` names it in error texts
    // ("secrets folder"). False with a one-line reason in `error`.
    bool Open(const std::string& path, Kind kind, const std::string& what, std::string* error);

    const std::string& Path() const { return path; }
    std::string PathOf(const std::string& name) const;

    // Reads `name` whole into `bytes` (at most `limit` bytes). `what` names it in error texts.
    FileRead Read(const std::string& name, size_t limit, const std::string& what, std::string* bytes,
                  std::string* error) const;

    // Replaces `name` by a 0600 file holding `bytes`, atomically: on a failure before the rename
    // the old file stays as it was (kFailed) and no temporary file is left. When the rename took
    // effect but the folder could not be synced, the result is kDurabilityUnknown and `error`
    // says so.
    FileWrite Replace(const std::string& name, const std::string& bytes, const std::string& what,
                      std::string* error) const;

    // Creates `name` (0600) holding `bytes`, complete or not at all. False with `exists` set when
    // a file of that name is already there (not overwritten).
    bool CreateNew(const std::string& name, const std::string& bytes, const std::string& what, bool* exists,
                   std::string* error) const;

    // Renames `name` to `newName` in this folder, never replacing a file of that name: false with
    // `exists` set when `newName` is already there (then `name` is left as it was).
    bool RenameNew(const std::string& name, const std::string& newName, const std::string& what, bool* exists,
                   std::string* error) const;

    // Removes the temporary files that Replace() or CreateNew() of `name` left when interrupted.
    // REQUIRES: the caller holds the lock that orders the writers of `name`.
    void RemoveTemporaries(const std::string& name) const;

    // An exclusive advisory lock on the 0600 file `name`, held until Unlock() or destruction.
    // Waits at most `limitMs` for another holder.
    bool Lock(const std::string& name, int limitMs, std::string* error);
    void Unlock();

private:
    bool WriteTemporary(const std::string& name, const std::string& bytes, std::string* temporary,
                        int* err) const;

    IFileSystem* files;
    std::string path;
    int fd = -1;
    int lockFd = -1;
};

}  // namespace Secrets
}  // namespace Quorvane
