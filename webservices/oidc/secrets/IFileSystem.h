// The file calls through which the secret stores write durably: each one as POSIX defines it
// (-1 with errno on failure), relative to an open folder. Production passes PosixFiles(); a test
// passes a file system that fails a chosen call, so that a full disk, a failed fsync or a rename
// that took effect before the failure are ordinary unit tests.
// Thread-safety: an implementation may be called from any thread, by several at once.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace Quorvane {
namespace Secrets {

class IFileSystem {
public:
    virtual ~IFileSystem() = default;

    virtual int OpenAt(int folder, const char* name, int flags, mode_t mode) = 0;
    virtual ssize_t Write(int file, const void* data, size_t size) = 0;
    // Makes a file's data durable.
    virtual int SyncFile(int file) = 0;
    // Makes a folder's entries (a rename, a link) durable.
    virtual int SyncFolder(int folder) = 0;
    virtual int Close(int file) = 0;
    virtual int RenameAt(int fromFolder, const char* from, int toFolder, const char* to) = 0;
    virtual int LinkAt(int fromFolder, const char* from, int toFolder, const char* to) = 0;
    virtual int UnlinkAt(int folder, const char* name) = 0;
};

// The system's own calls; lives for the whole process.
IFileSystem& PosixFiles();

}  // namespace Secrets
}  // namespace Quorvane
