/*
 * Keeps secrets in one sealed file, with its key in a separately configured folder, and reads both
 * afresh for each operation. Open prepares the folders: it removes leftovers, moves aside a file
 * that its key does not open, makes a missing key, and then tries a whole Begin. Store, Lookup and
 * Clear take the mutex and call Begin, which locks the state folder and unseals the entries into a
 * Transaction; changes go back through Commit, which replaces the whole file. The mutex orders
 * threads sharing one store, the lock file orders stores over the same folder.
 */
#include "webservices/oidc/secrets/FileSecretStore.h"

#include "crypto/KeyMaterial.h"
#include "webservices/oidc/secrets/PrivateDirectory.h"
#include "webservices/oidc/secrets/SealedSecrets.h"
#include "webservices/oidc/secrets/SecretsInternal.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <ctime>

#include <pwd.h>
#include <unistd.h>

namespace Quorvane {
namespace Secrets {

using Internal::SetError;
using Internal::Wipe;

namespace {

constexpr const char* kFolderWhat = "secrets folder";
constexpr const char* kKeyFolderWhat = "key folder";
constexpr const char* kFileWhat = "secrets file";
constexpr const char* kKeyWhat = "secrets key";
// The file holds a few tokens per account; a megabyte is far beyond any real one.
constexpr size_t kFileLimit = 1024 * 1024;
constexpr size_t kAttributeLimit = 4096;
constexpr size_t kSecretLimit = 64 * 1024;

// The three fields together identify a secret: one service and issuer with two subjects gives two
// entries, while storing again under the same three replaces the old value.
SecretEntries::Key KeyOf(const SecretAttributes& attributes) {
    return SecretEntries::Key(attributes.service, attributes.issuer, attributes.subject);
}

// Only the service is mandatory; issuer and subject may be empty. The limit holds for each field
// and is inclusive, so 4096 bytes pass and 4097 fail.
bool CheckAttributes(const SecretAttributes& attributes, std::string* error) {
    if (attributes.service.empty()) {
        SetError(error, "A secret needs a service name");
        return false;
    }
    if (attributes.service.size() > kAttributeLimit || attributes.issuer.size() > kAttributeLimit ||
        attributes.subject.size() > kAttributeLimit) {
        SetError(error, "A secret's service, issuer or subject is longer than " +
                            std::to_string(kAttributeLimit) + " bytes");
        return false;
    }
    return true;
}

}  // namespace

// Without a state home the result stays empty instead of becoming "/qvsso" at the root, and Open
// turns that into an error.
std::string DefaultSecretStateDirectory() {
    const std::string stateHome = Quorvane::Crypto::UserStateHome();
    return stateHome.empty() ? std::string() : stateHome + "/qvsso";
}

std::string DefaultSecretKeyDirectory() {
    if (const char* env = std::getenv("QVSSO_KEY_DIR"); env && *env)
        return env;
    return Crypto::DefaultKeyDirectory();
}

// What one operation works on. Begin fills it and takes the folder lock through `state`, so it has
// to live until Commit has replaced the file. The destructor wipes the key on every return path, a
// failed Begin included.
struct FileSecretStore::Transaction {
    explicit Transaction(IFileSystem& files) : state(files) {}

    PrivateDirectory state;
    std::string key;
    SecretEntries entries;

    ~Transaction() { Wipe(&key); }
};

FileSecretStore::FileSecretStore(std::string stateDirectory, std::string keyDirectory, IFileSystem& files)
    : stateDirectory(std::move(stateDirectory)), keyDirectory(std::move(keyDirectory)), files(files) {}

std::string FileSecretStore::FilePath() const {
    return stateDirectory + "/" + kFileName;
}
std::string FileSecretStore::KeyPath() const {
    return keyDirectory + "/" + kKeyFileName;
}

std::unique_ptr<FileSecretStore> FileSecretStore::Open(const std::string& stateDirectory,
                                                       const std::string& keyDirectory, std::string* error,
                                                       IFileSystem& files) {
    const std::string state = stateDirectory.empty() ? DefaultSecretStateDirectory() : stateDirectory;
    const std::string keys = keyDirectory.empty() ? DefaultSecretKeyDirectory() : keyDirectory;
    if (state.empty() || keys.empty()) {
        SetError(error, "There is no home folder for the secrets file and its key");
        return nullptr;
    }
    std::unique_ptr<FileSecretStore> store(new FileSecretStore(state, keys, files));
    std::lock_guard<std::mutex> lock(store->mutex);
    PrivateDirectory stateFolder(files);
    if (!stateFolder.Open(store->stateDirectory, PrivateDirectory::Kind::kPrivate, kFolderWhat, error) ||
        !stateFolder.Lock(kLockFileName, kLockLimitMs, error))
        return nullptr;
    // Holding the lock, every temporary file is one that an interrupted write left.
    stateFolder.RemoveTemporaries(kFileName);
    // The order matters: a file whose key is missing must be moved aside first, because EnsureKey
    // refuses to make a key while a secrets file is present. Both run under the state folder's
    // lock.
    if (!store->SetAsideUnreadable(stateFolder, error) || !store->EnsureKey(stateFolder, error))
        return nullptr;
    // Begin takes the same lock through a PrivateDirectory of its own, so this one is let go
    // first. The trial Begin makes an unusable key or file fail here rather than at the first
    // Store or Lookup.
    stateFolder.Unlock();
    Transaction check(files);
    if (!store->Begin(&check, error))
        return nullptr;
    return store;
}

bool FileSecretStore::EnsureKey(const PrivateDirectory& state, std::string* error) const {
    PrivateDirectory keyFolder(files);
    // Stores over other state folders share the key folder: its own lock orders their sweeps and
    // key creations, so that no sweep removes the temporary key file another store is creating.
    if (!keyFolder.Open(keyDirectory, PrivateDirectory::Kind::kShared, kKeyFolderWhat, error) ||
        !keyFolder.Lock(kKeyLockFileName, kLockLimitMs, error))
        return false;
    keyFolder.RemoveTemporaries(kKeyFileName);
    std::string key;
    const FileRead read = keyFolder.Read(kKeyFileName, kFileKeyBytes, kKeyWhat, &key, error);
    // Only a missing key leads on to making one. A key that could be read is kept whatever its
    // length, which Begin checks, and a read error fails the call.
    if (read != FileRead::kMissing) {
        Wipe(&key);
        return read == FileRead::kRead;
    }

    // A new key would make an existing file unreadable for good; leave both for the person to sort out.
    std::string existing;
    std::string ignored;
    // A read error counts as an existing file too, so a key is made only when the file is known to
    // be absent.
    if (state.Read(kFileName, kFileLimit, kFileWhat, &existing, &ignored) != FileRead::kMissing) {
        SetError(error, "The secrets file " + FilePath() + " exists but its key " + KeyPath() +
                            " is missing; neither is used (move the secrets file away to start afresh)");
        return false;
    }
    key.resize(kFileKeyBytes);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&key[0]), static_cast<int>(key.size())) != 1) {
        SetError(error, "Cannot make a random secrets key");
        return false;
    }
    bool exists = false;
    // If another creator was first, `exists` turns the failure into success. The local copy can be
    // wiped either way, because Begin reads the key from disk.
    const bool created = keyFolder.CreateNew(kKeyFileName, key, kKeyWhat, &exists, error);
    Wipe(&key);
    return created || exists;
}

// True means that opening may go on: there is no file, the file opens, the key has the wrong
// length, or the file was moved aside. False means that a folder, a read or the rename failed.
// Open calls this with the state folder locked.
bool FileSecretStore::SetAsideUnreadable(const PrivateDirectory& state, std::string* error) {
    std::string sealed;
    const FileRead fileRead = state.Read(kFileName, kFileLimit, kFileWhat, &sealed, error);
    if (fileRead != FileRead::kRead)
        return fileRead == FileRead::kMissing;
    PrivateDirectory keyFolder;
    if (!keyFolder.Open(keyDirectory, PrivateDirectory::Kind::kShared, kKeyFolderWhat, error))
        return false;
    std::string key;
    const FileRead keyRead = keyFolder.Read(kKeyFileName, kFileKeyBytes, kKeyWhat, &key, error);
    if (keyRead == FileRead::kError)
        return false;
    std::string reason;
    if (keyRead == FileRead::kMissing) {
        reason = "its key is missing";
    } else if (key.size() != kFileKeyBytes) {
        // A damaged key is the key's problem, not the file's: Begin() refuses it by name.
        Wipe(&key);
        return true;
    } else {
        SecretEntries entries;
        const bool opens = UnsealSecretEntries(sealed, key, &entries, &reason);
        Wipe(&key);
        if (opens)
            return true;
    }
    Wipe(&sealed);

    // The format yields 16 characters plus the terminator, well within 32 bytes.
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = std::string(kFileName) + ".unreadable-" + stamp;
    // Two starts within one second each keep their file.
    for (int n = 1; n <= 100; ++n) {
        // The first try is the bare stamped name; while names are taken, the suffixes -2 to -100
        // follow.
        const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
        bool exists = false;
        if (state.RenameNew(kFileName, name, kFileWhat, &exists, error)) {
            setAside = "The secrets file " + FilePath() + " does not open with the key " + KeyPath() + " (" +
                       reason + "): moved aside to " + state.PathOf(name) +
                       ", and the saved sign-in is not used";
            return true;
        }
        // A failure with the name not taken is a real error that another suffix would not cure, so
        // the loop ends with RenameNew's message.
        if (!exists)
            return false;
    }
    SetError(error, "The secrets file " + FilePath() + " does not open with the key " + KeyPath() + " (" + reason +
                        ") and cannot be moved aside: too many files named " + state.PathOf(base) + "*");
    return false;
}

// On success the transaction holds the lock, the key and the unsealed entries. The lock is
// deliberately not released here, so no other store that takes it can write between this read and
// the Commit that follows. Callers already hold the mutex.
bool FileSecretStore::Begin(Transaction* transaction, std::string* error) const {
    PrivateDirectory* state = &transaction->state;
    std::string* key = &transaction->key;
    PrivateDirectory keyFolder(files);
    if (!state->Open(stateDirectory, PrivateDirectory::Kind::kPrivate, kFolderWhat, error) ||
        !keyFolder.Open(keyDirectory, PrivateDirectory::Kind::kShared, kKeyFolderWhat, error) ||
        !state->Lock(kLockFileName, kLockLimitMs, error))
        return false;
    const FileRead keyRead = keyFolder.Read(kKeyFileName, kFileKeyBytes, kKeyWhat, key, error);
    if (keyRead == FileRead::kMissing)
        SetError(error, "The secrets key " + KeyPath() + " is missing");
    if (keyRead != FileRead::kRead)
        return false;
    if (key->size() != kFileKeyBytes) {
        SetError(error, "The secrets key " + KeyPath() + " is not " + std::to_string(kFileKeyBytes) +
                            " bytes long; it is not used");
        return false;
    }
    std::string sealed;
    const FileRead fileRead = state->Read(kFileName, kFileLimit, kFileWhat, &sealed, error);
    // A missing file is an empty store: the result is true with no entries, and the first Commit
    // creates the file.
    if (fileRead != FileRead::kRead)
        return fileRead == FileRead::kMissing;
    std::string reason;
    if (!UnsealSecretEntries(sealed, *key, &transaction->entries, &reason)) {
        SetError(error, "The secrets file " + FilePath() + " cannot be used: " + reason +
                            " (move it away to start afresh)");
        return false;
    }
    return true;
}

// Seals all entries again even when one changed. It needs a transaction that Begin filled and
// whose lock is still held, or another store's change could be overwritten.
bool FileSecretStore::Commit(const Transaction& transaction, std::string* error) const {
    std::string sealed;
    if (!SealSecretEntries(transaction.entries, transaction.key, &sealed, error))
        return false;
    // Measured on the sealed bytes against the same limit that Begin passes when reading, so that
    // a file too large to read back is not written.
    if (sealed.size() > kFileLimit) {
        SetError(error, "The secrets file " + FilePath() + " would grow beyond " +
                            std::to_string(kFileLimit) + " bytes; the secret is not stored");
        return false;
    }
    // Once the new file is in place the store holds the change, synced or not: success, with the
    // warning left in `error`.
    return transaction.state.Replace(kFileName, sealed, kFileWhat, error) != FileWrite::kFailed;
}

bool FileSecretStore::Store(const SecretAttributes& attributes, const std::string& secret,
                            std::string* error) {
    if (!CheckAttributes(attributes, error))
        return false;
    if (secret.size() > kSecretLimit) {
        SetError(error, "A secret is longer than " + std::to_string(kSecretLimit) + " bytes");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    Transaction transaction(files);
    if (!Begin(&transaction, error))
        return false;
    transaction.entries.items[KeyOf(attributes)] = secret;
    return Commit(transaction, error);
}

LookupResult FileSecretStore::Lookup(const SecretAttributes& attributes, std::string* secret,
                                     std::string* error) {
    // Emptied before any check, so that after kNotFound or kError the caller does not find an old
    // value in it.
    secret->clear();
    if (!CheckAttributes(attributes, error))
        return LookupResult::kError;
    std::lock_guard<std::mutex> lock(mutex);
    Transaction transaction(files);
    if (!Begin(&transaction, error))
        return LookupResult::kError;
    const auto found = transaction.entries.items.find(KeyOf(attributes));
    if (found == transaction.entries.items.end())
        return LookupResult::kNotFound;
    *secret = found->second;
    return LookupResult::kFound;
}

bool FileSecretStore::Clear(const SecretAttributes& attributes, std::string* error) {
    if (!CheckAttributes(attributes, error))
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    Transaction transaction(files);
    if (!Begin(&transaction, error))
        return false;
    const auto found = transaction.entries.items.find(KeyOf(attributes));
    // Clearing a secret that is not there succeeds without rewriting the file.
    if (found == transaction.entries.items.end())
        return true;
    // Wiped before the erase, which would free the memory without overwriting it.
    Wipe(&found->second);
    transaction.entries.items.erase(found);
    return Commit(transaction, error);
}

}  // namespace Secrets
}  // namespace Quorvane
