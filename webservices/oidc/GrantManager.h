// One account's grant at the provider and the access tokens it yields: the refresh token, the
// main access token with its expiry, the ID token's claims and the user info, and a cache of
// one access token per token request (token spec) until shortly before it expires.
// Refresh tokens rotate: every refresh may return a new one and the old one is then dead (a
// provider revokes the whole grant when it sees it again). So:
//  - at most one refresh_token grant runs at a time for the account, whatever the token spec;
//    a caller asking for the same request as the one running waits for it and gets its
//    result; a caller for another request waits until it is done and then uses the new token;
//  - a new refresh token is handed to the store callback BEFORE any access token from that
//    answer is handed out; when the store fails, the call fails with kStore (the new refresh
//    token is still kept in memory, since the old one is dead, and the next refresh stores
//    again);
//  - an "invalid_grant" answer marks the grant dead: that call and every later one return
//    kInvalidGrant without asking the provider, until SetGrant/Restore. The backend signs the
//    user out on it. A renewed ID token for another subject (kProtocol) marks it dead too.
// Retries: a call given a RetrySchedule retries network, time-out and 5xx failures on it
// (RetryDelayMs); Clear() cancels the waits.
// Generations: every SetGrant, Restore and Clear starts a new generation, and nothing begun in
// an earlier one (a refresh, a waiting caller) publishes a token or reaches the grant after
// it: the grant and the cache are emptied before the lock is first released, and each call
// checks its generation when it takes the lock again. The store callback is told the subject
// and the generation of what it stores, so that a store that completes after a sign-out can be
// refused or undone by its owner (GrantStore::Forget fences older generations).
// Thread-safety: every operation may be called from any thread at once. `mutex` guards all
// members; it is never held across a network call or the store callback (a `storing` count and
// the in-flight entries carry the state across them). Callers wait on `changed`, each wait
// limited (TokenOptions::waitLimitMs). REQUIRES: the store callback does not call into this
// object; no operation runs while the object is destroyed.
#pragma once

#include "shared/sync/Mutex.h"
#include "webservices/RetrySchedule.h"
#include "webservices/oidc/Cancellation.h"
#include "webservices/oidc/ITokenEndpoint.h"
#include "webservices/oidc/OidcClient.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Quorvane {
namespace Oidc {

// A snapshot of the grant. Tokens are secrets.
struct Grant {
    std::string refreshToken;
    std::string accessToken;  // the main access token (default request); empty: none yet
    int64_t accessTokenExpiresAt = 0;
    std::string scope;
    std::string idToken;
    bool hasIdClaims = false;
    IdTokenClaims idClaims;
    bool hasUserInfo = false;
    UserInfo userInfo;
    bool dead = false;  // an invalid_grant answer was seen
    uint64_t generation = 0;  // the generation the snapshot was taken in
};

struct AccessToken {
    std::string token;      // a secret
    int64_t expiresAt = 0;  // seconds since the epoch
    std::string scope;
    bool fromCache = false;  // true when no call to the provider was made for it
};

struct TokenOptions {
    bool forceRefresh = false;                      // ignore a cached token (still joins a refresh in flight)
    const StdUtil::RetrySchedule* retry = nullptr;  // null: one attempt
    int64_t waitLimitMs = 60000;                    // how long to wait for another caller's refresh
};

struct GrantManagerOptions {
    // A token is used until this long before its expiry (at most half its lifetime).
    int64_t expiryMarginSeconds = 60;
    // Lifetime assumed when the provider gives no expires_in.
    int64_t defaultLifetimeSeconds = 300;
    // How long SetGrant/Restore/Clear wait for a store callback of an earlier generation to
    // return before they go on without it (its answer is then dropped by the generation check).
    int64_t storeWaitMs = 10000;
    std::function<int64_t()> now;  // seconds since the epoch; the system clock by default
    // Retry waits; true when cancelled. Default: Cancellation::WaitFor.
    std::function<bool(int64_t ms, const Cancellation* cancel)> sleep;
};

class GrantManager {
public:
    // Persists a new refresh token of the grant of `subject` (empty: the grant names none),
    // begun in `generation`; false with a reason (no token in it) when it could not.
    using StoreRefreshToken = std::function<bool(const std::string& subject, const std::string& refreshToken,
                                                 uint64_t generation, std::string& error)>;

    // `endpoint` must outlive this object.
    GrantManager(ITokenEndpoint& endpoint, StoreRefreshToken store,
                 const GrantManagerOptions& options = GrantManagerOptions());
    ~GrantManager();
    GrantManager(const GrantManager&) = delete;
    GrantManager& operator=(const GrantManager&) = delete;

    // Takes the tokens of a sign-in (code exchange, device flow). Its refresh token, when there
    // is one, is stored first; kStore when that fails (the manager then holds no grant).
    // Replaces any previous grant (calls in flight for it are cancelled) and empties the
    // token cache. `replaced`, when given, receives the grant it replaced (also on failure).
    OidcError SetGrant(const TokenResponse& tokens, Grant* replaced = nullptr);
    // Takes a refresh token stored by an earlier run (not stored again); the first token call
    // refreshes. `claims` may be null.
    void Restore(const std::string& refreshToken, const IdTokenClaims* claims);
    void SetUserInfo(const UserInfo& info);

    // Forgets the grant (sign-out) and returns what it was, for revocation. A refresh in flight
    // is cancelled: its answer is dropped and not stored, and its callers get kCancelled; a
    // caller waiting for another request's refresh finds no grant. Waits (up to storeWaitMs)
    // for a store callback in progress; one that outlasts the wait is for the returned
    // generation, which the owner of the store fences.
    Grant Clear();

    Grant Snapshot() const;
    bool HasGrant() const;  // a refresh token or a main access token is held
    bool IsDead() const;

    // An access token for `request`: the cached one while it is valid, else from the provider
    // (refresh grant or token exchange, as the request says; a token exchange first gets a
    // valid main access token). Errors: kInvalidGrant (grant dead), kStore, kCancelled,
    // kTimeout (waited too long for another caller), kConfig (no grant), and the endpoint's.
    OidcError GetAccessToken(const TokenRequest& request, AccessToken& token,
                             const TokenOptions& options = TokenOptions());

    // The cached token for `request` when it is valid, without any call.
    bool CachedAccessToken(const TokenRequest& request, AccessToken& token) const;

    // When the main access token should be refreshed (its expiry less the margin); 0 when
    // there is none.
    int64_t RefreshDueAt() const;

    // Milliseconds to wait before the next retry after failures that have lasted `elapsedMs`:
    // the interval of the first step whose maxPeriod is above `elapsedMs` (the last step's
    // interval past all steps); -1 once `elapsedMs` reaches maxRetryPeriod or the schedule has
    // no step. Intervals below 1 ms count as 1 ms.
    static int64_t RetryDelayMs(const StdUtil::RetrySchedule& schedule, int64_t elapsedMs);

private:
    struct InFlight;
    struct CachedToken {
        AccessToken token;
        int64_t issuedAt = 0;
    };

    bool ValidLocked(const CachedToken& cached) const REQUIRES(mutex);
    OidcError Perform(const TokenRequest& request, const std::string& refreshToken,
                      const std::string& subjectToken, const TokenOptions& options,
                      const Cancellation& cancel, TokenResponse& response);
    // Both release `lock` for a while (the store callback, a wait on `changed`) and take it
    // again before they return, which the analysis cannot follow inside them.
    OidcError PublishLocked(Sync::UniqueLock& lock, const TokenRequest& request, uint64_t mine,
                            const TokenResponse& response, AccessToken& token) REQUIRES(mutex)
        NO_THREAD_SAFETY_ANALYSIS;
    void NewGenerationLocked(Sync::UniqueLock& lock) REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS;
    // The grant's subject; empty when its claims are unknown.
    std::string SubjectLocked() const REQUIRES(mutex);
    int64_t Now() const;

    ITokenEndpoint& endpoint;
    StoreRefreshToken store;
    GrantManagerOptions options;

    mutable Sync::Mutex mutex;
    std::condition_variable changed;
    Grant grant GUARDED_BY(mutex);
    // CacheKey -> token; the default request too.
    std::map<std::string, CachedToken> cache GUARDED_BY(mutex);
    // CacheKey -> running call.
    std::map<std::string, std::shared_ptr<InFlight>> inFlight GUARDED_BY(mutex);
    bool refreshRunning GUARDED_BY(mutex) = false;  // a refresh_token grant is in flight
    int storing GUARDED_BY(mutex) = 0;              // store callbacks running, of any generation
    uint64_t generation GUARDED_BY(mutex) = 0;      // bumped by SetGrant/Restore/Clear
};

}  // namespace Oidc
}  // namespace Quorvane
