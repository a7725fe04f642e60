// Chooses and opens the secret store for the OpenID Connect backend, as the host's
// --secret-store option asks: "secret-service" or "file" forces one and fails clearly when it
// cannot be used; "auto" takes the Secret Service when it can be used and the encrypted file
// otherwise. The result says which store is used and why, in one sentence for the caller to log
// once (at Warn when auto fell back to the file, Info otherwise), and a line about a secrets file
// that was moved aside, for the caller to log at Warn; the unit itself logs nothing.
// Thread-safety: reentrant; may block up to the Secret Service limit of the options.
#pragma once

#include "webservices/oidc/secrets/ISecretStore.h"
#include "webservices/oidc/secrets/SecretServiceStore.h"

#include <memory>
#include <string>

namespace Quorvane {
namespace Secrets {

enum class SecretStoreChoice { kAuto, kSecretService, kFile };

// "auto", "secret-service" or "file". False with a one-line reason in `error` otherwise.
bool ParseSecretStoreChoice(const std::string& text, SecretStoreChoice* choice, std::string* error);

struct SecretStoreOptions {
    std::string stateDirectory;  // folder of the secrets file; empty: DefaultSecretStateDirectory()
    std::string keyDirectory;    // folder of its key; empty: DefaultSecretKeyDirectory()
    int secretServiceLimitMs = SecretServiceStore::kDefaultLimitMs;  // per Secret Service call
};

struct OpenedSecretStore {
    std::unique_ptr<ISecretStore> store;  // null when no store could be opened
    // Which store holds the secrets and why, e.g. "Secrets are kept in the encrypted file
    // <path>: no Secret Service is reachable (there is no session bus (...))". Empty on failure.
    std::string description;
    bool fellBack = false;  // auto chose the file: log `description` at Warn
    // When the file store moved an unreadable secrets file aside (FileSecretStore::SetAside()):
    // the line to log at Warn; empty otherwise.
    std::string setAside;
    std::string error;      // when `store` is null: one line saying why
};

OpenedSecretStore OpenSecretStore(SecretStoreChoice choice, const SecretStoreOptions& options);

}  // namespace Secrets
}  // namespace Quorvane
