// The secret store in the desktop's Secret Service, through libsecret: entries are items of the
// default collection (the user's login keyring) under our schema kSchemaName with the string
// attributes service, issuer and subject, labelled "QvSSO <service> for <subject> at <issuer>"
// (an empty subject or issuer left out), holding the secret as binary data. Reading and removing
// search with unlocking, so that an entry of a locked keyring is an error, never "not found".
// Every operation opens a connection to the service of its own and closes it when done.
// When no Secret Service can be used (no session bus, no service on it, no default collection,
// a locked collection that did not unlock, no answer in time), errors name that cause in plain
// words ("The Secret Service cannot be used: there is no session bus (...)") instead of giving
// the D-Bus error. A session bus is never started (no X11 autolaunch).
// Limits: each operation runs the blocking libsecret call on a worker thread of its own and
// waits at most `limitMs` (a keyring prompt that nobody answers, a service that hangs); then it
// cancels the call, waits kCancelGraceMs more for the worker and returns an error either way. A
// worker that outlives that is left to finish alone; after kMaxStuckWorkers of those, further
// calls fail at once until one ends.
// Thread-safety: any thread, several at once; the object holds no mutable state.
#pragma once

#include "webservices/oidc/secrets/ISecretStore.h"

#include <memory>
#include <string>

namespace Quorvane {
namespace Secrets {

class SecretServiceStore : public ISecretStore {
public:
    static constexpr const char* kSchemaName = "com.quorvane.qvsso.Grant";
    // Long enough for a person to answer an unlock prompt.
    static constexpr int kDefaultLimitMs = 20000;
    static constexpr int kCancelGraceMs = 2000;
    static constexpr int kMaxStuckWorkers = 4;

    // Connects to the Secret Service on the session bus and checks that its default collection
    // exists and is unlocked, asking the service to unlock it when it is locked (which may show
    // a prompt), all within `limitMs`. Null when it cannot be used, with the cause in `reason` as
    // a phrase ("there is no session bus (...)", "no Secret Service runs on the session bus",
    // "the default keyring is locked and was not unlocked", "the Secret Service did not answer
    // within 20 s (...)").
    static std::unique_ptr<SecretServiceStore> Open(int limitMs, std::string* reason);

    bool Store(const SecretAttributes& attributes, const std::string& secret, std::string* error) override;
    LookupResult Lookup(const SecretAttributes& attributes, std::string* secret, std::string* error) override;
    bool Clear(const SecretAttributes& attributes, std::string* error) override;
    std::string Name() const override { return "secret-service"; }
    std::string Location() const override { return "the default keyring of the Secret Service"; }

private:
    explicit SecretServiceStore(int limitMs) : limitMs(limitMs) {}

    const int limitMs;
};

}  // namespace Secrets
}  // namespace Quorvane
