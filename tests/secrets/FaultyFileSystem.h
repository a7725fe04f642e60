// A file system for the secret-store tests: the system's calls, except that a chosen call fails
// with a chosen error (a full disk, a failed fsync, a rename or link refused), once or from then
// on, and that a hook may run just before a chosen call. Counts the calls it sees.
// Thread-safety: any thread; the plan is set before the calls it is meant for.
#pragma once

#include "webservices/oidc/secrets/IFileSystem.h"

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>

namespace SecretsTest {

class FaultyFileSystem : public Quorvane::Secrets::IFileSystem {
public:
    enum class Call { kOpen, kWrite, kSyncFile, kSyncFolder, kClose, kRename, kLink, kUnlink };

    // The next call of `call` (after `skip` more) fails with `err`; with `sticky`, every one after too.
    void Fail(Call call, int err, int skip = 0, bool sticky = false) {
        std::lock_guard<std::mutex> lock(mutex);
        plans[call] = Plan{err, skip, sticky};
    }
    // Runs `hook` once, just before the next call of `call`.
    void Before(Call call, std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(mutex);
        hooks[call] = std::move(hook);
    }
    int Count(Call call) {
        std::lock_guard<std::mutex> lock(mutex);
        return counts[call];
    }

    int OpenAt(int folder, const char* name, int flags, mode_t mode) override {
        return Enter(Call::kOpen) ? Real().OpenAt(folder, name, flags, mode) : -1;
    }
    ssize_t Write(int file, const void* data, size_t size) override {
        return Enter(Call::kWrite) ? Real().Write(file, data, size) : -1;
    }
    int SyncFile(int file) override { return Enter(Call::kSyncFile) ? Real().SyncFile(file) : -1; }
    int SyncFolder(int folder) override { return Enter(Call::kSyncFolder) ? Real().SyncFolder(folder) : -1; }
    int Close(int file) override {
        // The descriptor is closed either way, as close() does when it reports an error.
        const bool ok = Enter(Call::kClose);
        const int saved = errno;
        const int rc = Real().Close(file);
        errno = saved;
        return ok ? rc : -1;
    }
    int RenameAt(int fromFolder, const char* from, int toFolder, const char* to) override {
        return Enter(Call::kRename) ? Real().RenameAt(fromFolder, from, toFolder, to) : -1;
    }
    int LinkAt(int fromFolder, const char* from, int toFolder, const char* to) override {
        return Enter(Call::kLink) ? Real().LinkAt(fromFolder, from, toFolder, to) : -1;
    }
    int UnlinkAt(int folder, const char* name) override {
        return Enter(Call::kUnlink) ? Real().UnlinkAt(folder, name) : -1;
    }

private:
    struct Plan {
        int err = 0;
        int skip = 0;
        bool sticky = false;
    };

    static Quorvane::Secrets::IFileSystem& Real() { return Quorvane::Secrets::PosixFiles(); }

    // False (errno set) when this call is to fail.
    bool Enter(Call call) {
        std::function<void()> hook;
        int err = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++counts[call];
            const auto h = hooks.find(call);
            if (h != hooks.end()) {
                hook = std::move(h->second);
                hooks.erase(h);
            }
            const auto p = plans.find(call);
            if (p != plans.end()) {
                if (p->second.skip > 0) {
                    --p->second.skip;
                } else {
                    err = p->second.err;
                    if (!p->second.sticky)
                        plans.erase(p);
                }
            }
        }
        if (hook)
            hook();
        if (err != 0) {
            errno = err;
            return false;
        }
        return true;
    }

    std::mutex mutex;
    std::map<Call, Plan> plans;
    std::map<Call, std::function<void()>> hooks;
    std::map<Call, int> counts;
};

}  // namespace SecretsTest
