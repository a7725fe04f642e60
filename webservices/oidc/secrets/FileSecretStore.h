// The secret store for machines without a reachable Secret Service: one file, secrets.enc, in the
// per-user state folder (DefaultSecretStateDirectory(): 0700, created when missing), holding every
// entry, sealed with AES-256-GCM (SealedSecrets) under a 32-byte key in its own file,
// secrets-key.bin, beside the key material (DefaultSecretKeyDirectory()). The key is made from
// fresh random bytes when neither it nor the secrets file exists (its folder too, 0700, when
// missing). Files are 0600 and refused (never read, never replaced) when they are links, belong
// to another user or are open to group or others; so is the state folder, and a key folder that
// others may write to.
// A secrets file that does not open under the key when the store opens (the key missing or
// another one, the file damaged or of an unknown format) cannot be read by anyone: Open() moves
// it aside to secrets.enc.unreadable-<UTC time> (kept as it was, 0600) and starts empty,
// saying so in SetAside(). Files refused for their owner, mode or type are never moved.
// Every change rewrites the whole file atomically (temporary file, fsync, rename): a failed write
// (a full disk) reports failure and leaves the previous file as it was; a write whose rename took
// effect but whose folder could not be synced reports success (the file holds the change) with
// a warning in `error`. Temporary files that an interrupted write left are removed when the store
// opens: the secrets file's under secrets.lock, the key's under secrets-key.lock in the key folder,
// which stores over other state folders share.
// Limits: an operation waits at most kLockLimitMs for another process's operation on the same
// file; apart from that it is local file work.
// Thread-safety: any thread, several at once: `mutex` orders this object's operations and an
// advisory lock on secrets.lock (in the state folder) orders them with other objects and processes.
#pragma once

#include "webservices/oidc/secrets/IFileSystem.h"
#include "webservices/oidc/secrets/ISecretStore.h"

#include <memory>
#include <mutex>
#include <string>

namespace Quorvane {
namespace Secrets {

class PrivateDirectory;

// $XDG_STATE_HOME/qvsso when XDG_STATE_HOME is absolute, else $HOME/.local/state/qvsso (the home
// folder from the user database when HOME is unset); empty when there is no home folder.
std::string DefaultSecretStateDirectory();

// $QVSSO_KEY_DIR when set, else the per-user default key directory; empty when neither exists.
std::string DefaultSecretKeyDirectory();

class FileSecretStore : public ISecretStore {
public:
    static constexpr const char* kFileName = "secrets.enc";
    static constexpr const char* kLockFileName = "secrets.lock";
    static constexpr const char* kKeyFileName = "secrets-key.bin";
    static constexpr const char* kKeyLockFileName = "secrets-key.lock";
    static constexpr int kLockLimitMs = 5000;

    // Opens the store over absolute folders (empty: the defaults above) and checks what is there
    // now: folders, key (created when missing as described above) and, when present, that the
    // secrets file opens under the key (moved aside when it does not, see above). Null with a
    // one-line reason in `error` when refused. Files are written through `files`, which outlives
    // the store.
    static std::unique_ptr<FileSecretStore> Open(const std::string& stateDirectory,
                                                 const std::string& keyDirectory, std::string* error,
                                                 IFileSystem& files = PosixFiles());

    bool Store(const SecretAttributes& attributes, const std::string& secret, std::string* error) override;
    LookupResult Lookup(const SecretAttributes& attributes, std::string* secret, std::string* error) override;
    bool Clear(const SecretAttributes& attributes, std::string* error) override;
    std::string Name() const override { return "file"; }
    std::string Location() const override { return FilePath(); }

    std::string FilePath() const;
    std::string KeyPath() const;

    // When Open() moved an unreadable secrets file aside: one line naming the file, its key, the
    // reason and where the file went; empty otherwise. Set once, before Open() returns.
    const std::string& SetAside() const { return setAside; }

private:
    FileSecretStore(std::string stateDirectory, std::string keyDirectory, IFileSystem& files);

    // One operation's view: the state folder with the file lock held, the key, the entries.
    struct Transaction;

    // Opens both folders, takes the file lock and reads the key and the entries.
    bool Begin(Transaction* transaction, std::string* error) const;
    // Writes the transaction's entries back.
    bool Commit(const Transaction& transaction, std::string* error) const;
    bool EnsureKey(const PrivateDirectory& state, std::string* error) const;
    // Moves the secrets file aside when it does not open under the key (or the key is missing),
    // filling `setAside`. False only when the folders, the key or the file cannot be read at all.
    // REQUIRES: `state` holds the file lock.
    bool SetAsideUnreadable(const PrivateDirectory& state, std::string* error);

    const std::string stateDirectory;
    const std::string keyDirectory;
    std::string setAside;
    IFileSystem& files;
    std::mutex mutex;
};

}  // namespace Secrets
}  // namespace Quorvane
