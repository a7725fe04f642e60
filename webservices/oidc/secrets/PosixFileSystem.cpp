/*
 * Forwards each file call of the interface straight to the system and leaves errno as the call set
 * it. Nothing is retried: an interrupted or short write reaches the caller, which has to continue
 * it.
 */
#include "webservices/oidc/secrets/IFileSystem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace Quorvane {
namespace Secrets {

namespace {

class PosixFileSystem : public IFileSystem {
public:
    int OpenAt(int folder, const char* name, int flags, mode_t mode) override {
        return ::openat(folder, name, flags, mode);
    }
    ssize_t Write(int file, const void* data, size_t size) override { return ::write(file, data, size); }
    int SyncFile(int file) override { return ::fsync(file); }
    int SyncFolder(int folder) override { return ::fsync(folder); }
    int Close(int file) override { return ::close(file); }
    int RenameAt(int fromFolder, const char* from, int toFolder, const char* to) override {
        return ::renameat(fromFolder, from, toFolder, to);
    }
    int LinkAt(int fromFolder, const char* from, int toFolder, const char* to) override {
        // With flags 0, a symbolic link given as `from` is linked itself, not its target.
        return ::linkat(fromFolder, from, toFolder, to, 0);
    }
    int UnlinkAt(int folder, const char* name) override { return ::unlinkat(folder, name, 0); }
};

}  // namespace

IFileSystem& PosixFiles() {
    // Built once, on the first call, even when several threads make it together.
    static PosixFileSystem files;
    return files;
}

}  // namespace Secrets
}  // namespace Quorvane
