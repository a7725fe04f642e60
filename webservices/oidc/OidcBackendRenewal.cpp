// The OpenID Connect backend's renewal thread: it restores the sign-in of an earlier run from
// the secret store, then renews the tokens shortly before they expire, without a product asking.
#include "webservices/oidc/OidcBackend.h"

#include "webservices/common/Log.h"
#include "webservices/common/Text.h"
#include "webservices/common/TokenSpecs.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace Quorvane {
namespace WebServices {

using Common::Callback;
using Common::LogWarn;
using Common::WideFromUtf8;

namespace {

// The renewal thread looks again at least this often (a wait has a limit).
constexpr int64_t kRenewalLookMs = 60000;
// After a renewal that failed once its retry schedule ended, the next try waits this long.
constexpr int64_t kRenewalPauseSeconds = 60;

}  // namespace

void OidcBackend::RunRenewal() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!renewalStop) {
        if (restorePending) {
            restorePending = false;
            restoring = true;
            lock.unlock();
            RestoreFromStore();
            lock.lock();
            restoring = false;
            renewalChanged.notify_all();
            continue;
        }
        int64_t waitMs = kRenewalLookMs;
        const int64_t dueAt = signIn.active ? grants->RefreshDueAt() : 0;
        if (dueAt != 0)
            waitMs = std::min(waitMs, std::max<int64_t>(0, (std::max(dueAt, renewNotBefore) - Now()) * 1000));
        if (waitMs > 0) {
            renewalChanged.wait_for(lock, std::chrono::milliseconds(waitMs));
            continue;
        }
        const uint64_t generation = signIn.generation;
        lock.unlock();
        const bool renewed = RenewTokens(generation);
        lock.lock();
        // At most one renewal a second, also for tokens that are due as soon as they come.
        renewNotBefore = Now() + (renewed ? 1 : kRenewalPauseSeconds);
    }
}

void OidcBackend::RestoreFromStore() {
    std::string subject;
    std::string refreshToken;
    std::string reason;
    switch (grantStore->Load(subject, refreshToken, reason)) {
        case Oidc::GrantStore::Loaded::kNone:
            return;
        case Oidc::GrantStore::Loaded::kError: {
            LogWarn("The sign-in of the earlier run cannot be read from the secret store: " + reason);
            std::lock_guard<std::mutex> guard(mutex);
            savedSignInUnreadable = reason;
            return;
        }
        case Oidc::GrantStore::Loaded::kFound:
            break;
    }
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (renewalStop || signIn.active)
            return;
        // A renewed ID token for another subject ends the grant.
        Oidc::IdTokenClaims claims;
        claims.subject = subject;
        grants->Restore(refreshToken, &claims);
        generation = grants->Snapshot().generation;
    }
    const StdUtil::RetrySchedule schedule = DefaultSchedule();
    Oidc::TokenOptions tokenOptions;
    tokenOptions.forceRefresh = true;
    tokenOptions.retry = &schedule;
    Oidc::AccessToken token;
    const Oidc::OidcError error = grants->GetAccessToken(Oidc::TokenRequest(), token, tokenOptions);
    if (!error.Ok()) {
        if (error.kind == Oidc::OidcErrorKind::kCancelled)
            return;
        if (error.kind == Oidc::OidcErrorKind::kInvalidGrant || error.identityMismatch) {
            LogWarn("The identity provider no longer accepts the sign-in of the earlier run (" + error.message +
                    "): signed out");
            const Oidc::Grant refused = grants->Clear();
            if (refused.generation == generation && !grantStore->Forget(subject, generation, reason))
                LogWarn("The refused grant could not be removed from the secret store: " + reason);
            return;
        }
        // Kept in the store: the next start (or RestoreLogin with ForceReload) tries again.
        LogWarn("The sign-in of the earlier run could not be renewed: " + error.message);
        std::lock_guard<std::mutex> guard(mutex);
        if (grants->Snapshot().generation == generation)
            grants->Clear();  // not a sign-in that took its place meanwhile
        return;
    }
    const Oidc::Grant grant = grants->Snapshot();
    const User user = FetchUser(grant.idClaims, token.token);
    AnnounceSignIn(user, token.expiresAt, nullptr, generation, true);
}

bool OidcBackend::RenewTokens(uint64_t generation) {
    StdUtil::RetrySchedule schedule = DefaultSchedule();
    std::map<std::wstring, OAuth2TokenSpec> own;  // by spec key
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!signIn.active || signIn.generation != generation)
            return true;
        bool scheduled = false;
        for (const auto& entry : clients) {
            const Client& c = entry.second;
            const OAuth2TokenSpec spec = EffectiveSpecLocked(c, nullptr);
            auto set = c.retrySchedules.find(Common::TokenSpecKey(spec));
            if (!scheduled && set != c.retrySchedules.end()) {
                schedule = set->second;
                scheduled = true;
            }
            if (c.oauth2Enabled && !RequestFor(spec).IsDefault() &&
                c.oauth2Tokens.count(Common::TokenSpecKey(spec)) != 0)
                own[Common::TokenSpecKey(spec)] = spec;
        }
    }
    Oidc::AccessToken main;
    const Oidc::OidcError error = FetchToken(OAuth2TokenSpec(), true, &schedule, main);
    std::map<std::wstring, std::pair<bool, int64_t>> renewed;  // spec key -> renewed, expiry
    if (error.Ok()) {
        for (const auto& o : own) {
            Oidc::AccessToken token;
            const bool ok = FetchToken(o.second, true, &schedule, token).Ok();
            renewed[o.first] = {ok, token.expiresAt};
        }
    }
    std::lock_guard<std::mutex> guard(mutex);
    if (!signIn.active || signIn.generation != generation)
        return true;  // signed out meanwhile (the grant may have been refused)
    for (auto& entry : clients) {
        Client& c = entry.second;
        if (c.legacyTokenAnnounced)
            NotifyTokenLocked(error.Ok() ? Callback::TokenRefreshed : Callback::TokenQueryFailed, c);
        if (!c.oauth2Enabled)
            continue;
        const OAuth2TokenSpec spec = EffectiveSpecLocked(c, nullptr);
        auto handed = c.oauth2Tokens.find(Common::TokenSpecKey(spec));
        if (handed == c.oauth2Tokens.end())
            continue;
        std::pair<bool, int64_t> result = {error.Ok(), main.expiresAt};
        if (!RequestFor(spec).IsDefault())
            result = renewed[Common::TokenSpecKey(spec)];
        if (!result.first) {
            NotifyOAuth2Locked(Callback::OAuth2TokenQueryFailed, c);
            continue;
        }
        handed->second.expiresAt = result.second;
        NotifyOAuth2Locked(Callback::OAuth2TokenRefreshed, c);
    }
    return error.Ok();
}

}  // namespace WebServices
}  // namespace Quorvane
