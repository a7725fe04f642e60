#include "webservices/oidc/GrantManager.h"

#include <algorithm>
#include <chrono>

namespace Quorvane {
namespace Oidc {

namespace {

using SteadyClock = std::chrono::steady_clock;

}  // namespace

// One token call in flight; its callers wait for `done` under the manager's mutex.
struct GrantManager::InFlight {
    bool done = false;
    OidcError error;
    AccessToken token;
    // Ends the waits between this call's attempts; raised when the grant is replaced.
    Cancellation cancel;
};

GrantManager::GrantManager(ITokenEndpoint& endpoint, StoreRefreshToken store,
                           const GrantManagerOptions& options)
    : endpoint(endpoint), store(std::move(store)), options(options) {}

GrantManager::~GrantManager() {
    Sync::MutexLock lock(mutex);
    for (auto& entry : inFlight)
        entry.second->cancel.Cancel();
}

// Wall-clock seconds, because token expiry is an absolute time; waits and retry periods use the
// steady clock instead, so that setting the system clock does not disturb them.
int64_t GrantManager::Now() const {
    if (options.now)
        return options.now();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Each step's maxPeriod counts from the first attempt, not from the end of the step before. With
// steps of 1000 ms until 10000 and 5000 ms until 60000, and maxRetryPeriod 120000, an elapsed 5000
// gives 1000, 10000 gives 5000, 90000 still gives 5000 from the last step, and 120000 gives -1,
// which means stop.
int64_t GrantManager::RetryDelayMs(const StdUtil::RetrySchedule& schedule, int64_t elapsedMs) {
    if (schedule.steps.empty() || elapsedMs >= schedule.maxRetryPeriod)
        return -1;
    for (const StdUtil::RetryStep& step : schedule.steps) {
        // At least 1 ms, so that an interval of 0 does not become a loop without any pause.
        if (elapsedMs < step.maxPeriod)
            return std::max<int64_t>(1, step.interval);
    }
    return std::max<int64_t>(1, schedule.steps.back().interval);
}

bool GrantManager::ValidLocked(const CachedToken& cached) const {
    if (cached.token.token.empty())
        return false;
    const int64_t lifetime = cached.token.expiresAt - cached.issuedAt;
    // The margin is capped at half the lifetime; otherwise a token living shorter than the margin
    // would count as expired from the start. With a margin of 300 s, a 3600 s token is used for
    // 3300 s and a 100 s token for 50 s.
    const int64_t margin = std::min(options.expiryMarginSeconds, std::max<int64_t>(0, lifetime / 2));
    return Now() < cached.token.expiresAt - margin;
}

// Starts a new generation: calls in flight are cancelled and detached (they finish on their
// own, and their answers are dropped), the grant and the cache are emptied, and a store
// callback of an earlier generation is given storeWaitMs to return. The grant is emptied
// before the wait releases the lock, so that a caller woken meanwhile finds nothing to
// refresh with.
void GrantManager::NewGenerationLocked(Sync::UniqueLock& lock) {
    ++generation;
    for (auto& entry : inFlight)
        entry.second->cancel.Cancel();
    inFlight.clear();
    refreshRunning = false;
    grant = Grant();
    grant.generation = generation;
    cache.clear();
    changed.notify_all();
    const uint64_t mine = generation;
    changed.wait_for(lock.Native(), std::chrono::milliseconds(std::max<int64_t>(0, options.storeWaitMs)),
                     [this, mine]() REQUIRES(mutex) { return storing == 0 || generation != mine; });
}

std::string GrantManager::SubjectLocked() const {
    return grant.hasIdClaims ? grant.idClaims.subject : std::string();
}

OidcError GrantManager::SetGrant(const TokenResponse& tokens, Grant* replaced) {
    Sync::UniqueLock lock(mutex);
    if (replaced)
        *replaced = grant;
    if (tokens.accessToken.empty())
        return OidcError::Make(OidcErrorKind::kConfig, "the sign-in gave no access token");
    NewGenerationLocked(lock);
    const uint64_t mine = generation;
    if (!tokens.refreshToken.empty()) {
        ++storing;
        lock.Unlock();
        std::string reason;
        const bool stored =
            store(tokens.hasIdClaims ? tokens.idClaims.subject : std::string(), tokens.refreshToken, mine, reason);
        lock.Lock();
        --storing;
        changed.notify_all();
        if (generation != mine)
            return OidcError::Make(OidcErrorKind::kCancelled,
                                   "the sign-in was replaced before it was stored");
        if (!stored)
            return OidcError::Make(OidcErrorKind::kStore, "the refresh token could not be stored: " + reason);
    }
    grant.refreshToken = tokens.refreshToken;
    grant.accessToken = tokens.accessToken;
    const int64_t now = Now();
    grant.accessTokenExpiresAt =
        tokens.expiresAt > 0 ? tokens.expiresAt : now + options.defaultLifetimeSeconds;
    grant.scope = tokens.scope;
    grant.idToken = tokens.idToken;
    grant.hasIdClaims = tokens.hasIdClaims;
    grant.idClaims = tokens.idClaims;
    CachedToken& main = cache[TokenRequest().CacheKey()];
    main.token.token = grant.accessToken;
    main.token.expiresAt = grant.accessTokenExpiresAt;
    main.token.scope = grant.scope;
    main.issuedAt = now;
    return OidcError();
}

void GrantManager::Restore(const std::string& refreshToken, const IdTokenClaims* claims) {
    Sync::UniqueLock lock(mutex);
    NewGenerationLocked(lock);
    grant.refreshToken = refreshToken;
    if (claims) {
        grant.hasIdClaims = true;
        grant.idClaims = *claims;
    }
}

void GrantManager::SetUserInfo(const UserInfo& info) {
    Sync::MutexLock lock(mutex);
    grant.hasUserInfo = true;
    grant.userInfo = info;
}

Grant GrantManager::Clear() {
    Sync::UniqueLock lock(mutex);
    Grant old = grant;
    NewGenerationLocked(lock);
    return old;
}

Grant GrantManager::Snapshot() const {
    Sync::MutexLock lock(mutex);
    return grant;
}

bool GrantManager::HasGrant() const {
    Sync::MutexLock lock(mutex);
    return !grant.refreshToken.empty() || !grant.accessToken.empty();
}

bool GrantManager::IsDead() const {
    Sync::MutexLock lock(mutex);
    return grant.dead;
}

bool GrantManager::CachedAccessToken(const TokenRequest& request, AccessToken& token) const {
    Sync::MutexLock lock(mutex);
    if (grant.dead)
        return false;
    auto it = cache.find(request.CacheKey());
    if (it == cache.end() || !ValidLocked(it->second))
        return false;
    token = it->second.token;
    token.fromCache = true;
    return true;
}

int64_t GrantManager::RefreshDueAt() const {
    Sync::MutexLock lock(mutex);
    auto it = cache.find(TokenRequest().CacheKey());
    if (it == cache.end() || it->second.token.token.empty())
        return 0;
    const CachedToken& main = it->second;
    const int64_t lifetime = main.token.expiresAt - main.issuedAt;
    return main.token.expiresAt - std::min(options.expiryMarginSeconds, std::max<int64_t>(0, lifetime / 2));
}

OidcError GrantManager::GetAccessToken(const TokenRequest& request, AccessToken& token,
                                       const TokenOptions& opts) {
    token = AccessToken();
    const std::string key = request.CacheKey();
    const bool isRefresh = request.grant == TokenGrant::kRefresh;
    const SteadyClock::time_point deadline = SteadyClock::now() + std::chrono::milliseconds(opts.waitLimitMs);
    const OidcError waitedTooLong =
        OidcError::Make(OidcErrorKind::kTimeout, "another refresh of this account's token is still running");

    Sync::UniqueLock lock(mutex);
    for (;;) {
        if (grant.dead)
            return OidcError::Make(OidcErrorKind::kInvalidGrant,
                                   "the provider no longer accepts this account's grant; sign in again",
                                   "invalid_grant");
        if (grant.refreshToken.empty() && grant.accessToken.empty())
            return OidcError::Make(OidcErrorKind::kConfig, "no account is signed in");
        if (!opts.forceRefresh) {
            auto cached = cache.find(key);
            if (cached != cache.end() && ValidLocked(cached->second)) {
                token = cached->second.token;
                token.fromCache = true;
                return OidcError();
            }
        }
        auto running = inFlight.find(key);
        if (running != inFlight.end()) {
            std::shared_ptr<InFlight> op = running->second;
            if (!changed.wait_until(lock.Native(), deadline, [&op] { return op->done; }))
                return waitedTooLong;
            token = op->token;
            return op->error;
        }
        if (isRefresh && refreshRunning) {
            if (!changed.wait_until(lock.Native(), deadline, [this]() REQUIRES(mutex) { return !refreshRunning; }))
                return waitedTooLong;
            continue;
        }
        break;
    }

    // This caller runs the call; others for the same request wait for `op`.
    auto op = std::make_shared<InFlight>();
    inFlight[key] = op;
    if (isRefresh)
        refreshRunning = true;
    const uint64_t mine = generation;
    const std::string refreshToken = grant.refreshToken;
    lock.Unlock();

    TokenResponse response;
    OidcError error;
    if (isRefresh) {
        if (refreshToken.empty())
            error = OidcError::Make(OidcErrorKind::kInvalidGrant,
                                    "the account has no refresh token; sign in again", "invalid_grant");
        else
            error = Perform(request, refreshToken, std::string(), opts, op->cancel, response);
    } else {
        AccessToken main;
        TokenOptions mainOptions = opts;
        mainOptions.forceRefresh = false;
        error = GetAccessToken(TokenRequest(), main, mainOptions);
        if (error.Ok())
            error = Perform(request, std::string(), main.token, opts, op->cancel, response);
    }

    lock.Lock();
    if (generation != mine) {
        error = OidcError::Make(OidcErrorKind::kCancelled,
                                "the account was signed out while its token was renewed");
    } else if (isRefresh && (error.kind == OidcErrorKind::kInvalidGrant || error.identityMismatch)) {
        grant.dead = true;
        cache.clear();
    } else if (error.Ok()) {
        error = PublishLocked(lock, request, mine, response, token);
    }
    op->done = true;
    op->error = error;
    op->token = error.Ok() ? token : AccessToken();
    if (!error.Ok())
        token = AccessToken();
    auto entry = inFlight.find(key);
    if (entry != inFlight.end() && entry->second == op)
        inFlight.erase(entry);
    if (isRefresh && generation == mine)
        refreshRunning = false;
    changed.notify_all();
    return error;
}

OidcError GrantManager::Perform(const TokenRequest& request, const std::string& refreshToken,
                                const std::string& subjectToken, const TokenOptions& opts,
                                const Cancellation& cancel, TokenResponse& response) {
    const SteadyClock::time_point start = SteadyClock::now();
    for (;;) {
        OidcError error = request.grant == TokenGrant::kRefresh
                              ? endpoint.Refresh(refreshToken, request, response)
                              : endpoint.ExchangeToken(subjectToken, request, response);
        // Without a schedule there is a single attempt; errors that are not retryable end the loop
        // at once.
        if (error.Ok() || !error.Retryable() || !opts.retry)
            return error;
        const int64_t elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
        const int64_t delay = RetryDelayMs(*opts.retry, elapsed);
        if (delay < 0)
            return error;
        // Either way of sleeping returns true when cancelled. Cancelling cuts this pause short,
        // but an endpoint call already under way is not passed the flag.
        const bool cancelled = options.sleep ? options.sleep(delay, &cancel) : cancel.WaitFor(delay);
        if (cancelled)
            return OidcError::Make(OidcErrorKind::kCancelled, "the token renewal was cancelled");
    }
}

OidcError GrantManager::PublishLocked(Sync::UniqueLock& lock, const TokenRequest& request,
                                      uint64_t mine, const TokenResponse& response, AccessToken& token) {
    if (response.hasIdClaims && grant.hasIdClaims &&
        (response.idClaims.subject != grant.idClaims.subject ||
         (!grant.idClaims.issuer.empty() && response.idClaims.issuer != grant.idClaims.issuer))) {
        // Nothing of this answer is trusted, its refresh token included: the grant is over.
        grant.dead = true;
        cache.clear();
        OidcError error = OidcError::Make(OidcErrorKind::kProtocol,
                                          "the renewed ID token is for another subject or issuer than the account's");
        error.identityMismatch = true;
        return error;
    }
    if (!response.refreshToken.empty() && response.refreshToken != grant.refreshToken) {
        // The old refresh token is dead from now on: keep the new one even if it cannot be
        // stored, and store it before anything of this answer is handed out.
        grant.refreshToken = response.refreshToken;
        const std::string subject = SubjectLocked();
        ++storing;
        lock.Unlock();
        std::string reason;
        const bool stored = store(subject, response.refreshToken, mine, reason);
        lock.Lock();
        --storing;
        changed.notify_all();
        if (generation != mine)
            return OidcError::Make(OidcErrorKind::kCancelled,
                                   "the account was signed out while its token was renewed");
        if (!stored)
            return OidcError::Make(OidcErrorKind::kStore,
                                   "the renewed refresh token could not be stored: " + reason);
    }
    const int64_t now = Now();
    CachedToken cached;
    cached.token.token = response.accessToken;
    cached.token.expiresAt =
        response.expiresAt > 0 ? response.expiresAt : now + options.defaultLifetimeSeconds;
    cached.token.scope = response.scope;
    cached.issuedAt = now;
    cache[request.CacheKey()] = cached;
    if (request.IsDefault()) {
        grant.accessToken = cached.token.token;
        grant.accessTokenExpiresAt = cached.token.expiresAt;
        if (!response.scope.empty())
            grant.scope = response.scope;
    }
    if (response.hasIdClaims) {
        grant.idToken = response.idToken;
        grant.hasIdClaims = true;
        grant.idClaims = response.idClaims;
    }
    token = cached.token;
    token.fromCache = false;
    return OidcError();
}

}  // namespace Oidc
}  // namespace Quorvane
