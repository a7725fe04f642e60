// The account's grant between runs of the OpenID Connect backend, kept in a secret store: the
// entry (service "qvsso", issuer, subject) holds the grant ({"refreshToken": ...} as JSON), and
// the entry (service "qvsso", issuer, no subject) names the subject signed in, so that a new run
// finds the grant without knowing the account. A save writes the grant before the name; each
// entry is replaced as a whole by the store, so a crash leaves either the old or the new token.
// Generations (GrantManager's): a sign-out ends the generations of its grant (Forget or
// EndGenerations), and so does a save of a newer generation; from then on a save begun in one of them is refused; a save that was
// writing while they ended finds that out before it returns and takes its entry out again, so
// that no refresh token of a signed-out grant stays in the store.
// Thread-safety: any thread. `mutex` orders the operations (it is held across the store's calls,
// which are bounded by the store's own limits) and guards `named` and `savedIn`; `ended` is
// atomic so that a sign-out can end generations under its own locks without waiting for a store
// call.
#pragma once

#include "webservices/oidc/secrets/ISecretStore.h"

#include <atomic>
#include <cstdint>
#include <map>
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

    // Keeps `refreshToken` as the grant of `subject`, begun in `generation` (the GrantManager's
    // store callback). False with a reason in `error`: the store's, or that the generation has
    // ended (the account signed out); then the store holds what it held.
    bool Save(const std::string& subject, const std::string& refreshToken, uint64_t generation,
              std::string& error);

    enum class Loaded { kFound, kNone, kError };
    // The grant of the subject signed in at the end of an earlier run.
    Loaded Load(std::string& subject, std::string& refreshToken, std::string& error);

    // Ends every generation up to `generation`: their saves are refused from now on. Never
    // waits (no store call).
    void EndGenerations(uint64_t generation);

    // Ends every generation up to `endedGeneration` and removes the grant of `subject` (and the
    // name, when it names `subject`), unless `subject` saved a grant in a later generation (it
    // signed in again meanwhile).
    bool Forget(const std::string& subject, uint64_t endedGeneration, std::string& error);

    std::string StoreName() const { return store->Name(); }

private:
    Secrets::SecretAttributes Attributes(const std::string& subject) const;
    bool RemoveLocked(const std::string& subject, std::string& error);

    const std::shared_ptr<Secrets::ISecretStore> store;
    const std::string issuer;
    const std::string service;
    std::mutex mutex;
    std::string named;  // the subject the name entry holds, as far as this run knows; empty: unknown
    std::map<std::string, uint64_t> savedIn;  // subject -> generation of its last save in this run
    std::atomic<uint64_t> ended{0};           // saves of this generation and older are refused
};

}  // namespace Oidc
}  // namespace Quorvane
