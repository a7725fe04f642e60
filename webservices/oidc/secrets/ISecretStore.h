// Where the OpenID Connect backend keeps what must survive a restart and must not be readable by
// anyone else: refresh tokens, client secrets given at run time. An entry is named by three
// attributes (service: what the secret is, e.g. "refresh-token"; issuer; subject) and holds
// arbitrary bytes. Implementations: SecretServiceStore (the desktop keyring over D-Bus) and
// FileSecretStore (an encrypted file in the per-user state folder); OpenSecretStore picks one.
// Error texts name what failed and why (paths, the store's own reason) and never contain a
// secret. Every operation returns within a limit the implementation documents, also when the
// store behind it does not answer.
// Thread-safety: every implementation may be called from any thread, by several at once.
#pragma once

#include <string>

namespace Quorvane {
namespace Secrets {

// The name of one entry. `service` must not be empty; issuer and subject may be.
struct SecretAttributes {
    std::string service;
    std::string issuer;
    std::string subject;
};

enum class LookupResult {
    kFound,     // `secret` holds the bytes
    kNotFound,  // no entry with these attributes
    kError,     // the store could not be asked: `error` says why
};

class ISecretStore {
public:
    virtual ~ISecretStore() = default;

    // Creates or replaces the entry. False with the reason in `error` (may be null); then the
    // store holds what it held before. True when the store holds the new entry; `error` may then
    // hold a warning (the entry is there but may not survive a crash of the system).
    virtual bool Store(const SecretAttributes& attributes, const std::string& secret, std::string* error) = 0;

    // Reads the entry into `secret` (cleared unless kFound).
    virtual LookupResult Lookup(const SecretAttributes& attributes, std::string* secret,
                                std::string* error) = 0;

    // Removes the entry; true also when there was none. False with the reason in `error`.
    virtual bool Clear(const SecretAttributes& attributes, std::string* error) = 0;

    // "secret-service" or "file".
    virtual std::string Name() const = 0;

    // Where the secrets are, for a person: "the default keyring of the Secret Service", or the
    // path of the file.
    virtual std::string Location() const = 0;
};

}  // namespace Secrets
}  // namespace Quorvane
