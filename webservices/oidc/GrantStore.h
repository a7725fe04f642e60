// The account's grant between runs of the OpenID Connect backend, kept in a secret store: the
// entry (service "qvsso", issuer, subject) holds the grant ({"refreshToken": ...} as JSON), and
// the entry (service "qvsso", issuer, no subject) names the subject signed in, so that a new run
// finds the grant without knowing the account. A save writes the grant before the name; each
// entry is replaced as a whole by the store, so a crash leaves either the old or the new token.
// Thread-safety: any thread. `mutex` orders the operations (it is held across the store's calls,
// which are bounded by the store's own limits) and guards `subject`; `saves` is atomic so that it
// can be read under the caller's locks without waiting for a store call.
#pragma once

#include "webservices/oidc/secrets/ISecretStore.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Quorvane {
namespace Oidc {

class GrantStore {
public:
    static constexpr const char* kService = "qvsso";

    // `service` names the entries: kService for the unnamed account, another name per named
    // account, so that two accounts at one provider keep apart.
    GrantStore(std::shared_ptr<Secrets::ISecretStore> store, std::string issuer, std::string service = kService);

    // The account that the next Save belongs to.
    void SetSubject(const std::string& subject);

    // Keeps `refreshToken` as the grant of the current subject (the GrantManager's store
    // callback). False with the store's reason in `error`; then the store holds what it held.
    bool Save(const std::string& refreshToken, std::string& error);

    enum class Loaded { kFound, kNone, kError };
    // The grant of the subject signed in at the end of an earlier run.
    Loaded Load(std::string& subject, std::string& refreshToken, std::string& error);

    // How many saves have completed; a sign-out passes it to Forget.
    uint64_t Saves() const { return saves.load(); }

    // Removes the grant of `subject` (and the name, when it names `subject`), unless that
    // subject saved a grant again after Saves() was `savesSeen` (it signed in again meanwhile).
    bool Forget(const std::string& subject, uint64_t savesSeen, std::string& error);

    std::string StoreName() const { return store->Name(); }

private:
    Secrets::SecretAttributes Attributes(const std::string& subject) const;

    const std::shared_ptr<Secrets::ISecretStore> store;
    const std::string issuer;
    const std::string service;
    std::mutex mutex;
    std::string subject;
    std::string named;  // the subject the name entry holds, as far as this run knows; empty: unknown
    std::atomic<uint64_t> saves{0};
};

}  // namespace Oidc
}  // namespace Quorvane
