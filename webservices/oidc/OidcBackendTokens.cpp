// The OpenID Connect backend: the account's tokens as products see them (the legacy access
// token and the OAuth2 tokens per token spec), refresh with its retry schedule, the end of a
// sign-in and the sign-out.
#include "webservices/oidc/OidcBackend.h"

#include "webservices/common/Log.h"
#include "webservices/common/Text.h"
#include "webservices/common/TokenSpecs.h"

#include <QString>

#include <algorithm>
#include <ctime>
#include <utility>

namespace Quorvane {
namespace WebServices {

using Common::Callback;
using Common::CopyToBuffer;
using Common::Utf8;
using Common::Wide;
using Common::LogInfo;
using Common::LogWarn;
using Common::WideFromUtf8;

namespace {

// The reason of the last failed token call, per calling thread, so that concurrent requests of
// several products each read their own.
thread_local std::string failureReason;

constexpr const char* kNotSignedIn = "nobody is signed in at the identity provider";
constexpr const char* kOAuth2Off = "OAuth2 is not switched on for this product";
constexpr const char* kUnknownClient = "the product is not registered with the web services";

}  // namespace

void OidcBackend::SetFailureReason(const std::string& reason) {
    failureReason = reason;
}

std::string OidcBackend::LastFailureReason() {
    return failureReason;
}

std::string OidcBackend::SecretStoreDescription() {
    if (!options.secretStore)
        return "none";
    return options.secretStoreDescription.empty() ? std::string("a store given by the host")
                                                  : options.secretStoreDescription;
}

// ---------------------------------------------------------------- token specs

StdUtil::RetrySchedule OidcBackend::DefaultSchedule() {
    // Fallback of ScheduleLocked for a token spec without a schedule of its own, and the starting
    // value of RenewTokens until a client with a schedule is found.
    StdUtil::RetrySchedule schedule;
    schedule.maxRetryPeriod = 600000;
    schedule.steps.push_back({60000, 5000});
    schedule.steps.push_back({600000, 30000});
    return schedule;
}

// The caller holds the mutex, since c is an entry of clients. A null spec asks for what the client
// gets by default. The stored default spec is passed on only once EnableOAuth2 has set one, so an
// unset default is told apart from an empty one.
OAuth2TokenSpec OidcBackend::EffectiveSpecLocked(const Client& c, const OAuth2TokenSpec* spec) const {
    return Common::EffectiveTokenSpec(spec, c.hasDefaultSpec ? &c.defaultSpec : nullptr, c.configuration);
}

Oidc::TokenRequest OidcBackend::RequestFor(const OAuth2TokenSpec& spec) const {
    return Oidc::ResolveTokenRequest(config, Utf8(spec.GetName()), Utf8(spec.GetScope()),
                                     Utf8(spec.GetAudience()), Utf8(spec.GetResource()));
}

// Returns a copy, so the schedule can still be used after the caller has released the mutex and
// the client may have changed. The spec has to be the effective one, because
// SetOAuth2TokenRefreshRetrySchedule stores under the key of the effective spec.
StdUtil::RetrySchedule OidcBackend::ScheduleLocked(const Client& c, const OAuth2TokenSpec& spec) const {
    auto it = c.retrySchedules.find(Common::TokenSpecKey(spec));
    return it == c.retrySchedules.end() ? DefaultSchedule() : it->second;
}

Oidc::OidcError OidcBackend::FetchToken(const OAuth2TokenSpec& spec, bool forceRefresh,
                                        const StdUtil::RetrySchedule* retry, Oidc::AccessToken& token) {
    Oidc::TokenOptions tokenOptions;
    tokenOptions.forceRefresh = forceRefresh;
    tokenOptions.retry = retry;
    const Oidc::OidcError error = grants->GetAccessToken(RequestFor(spec), token, tokenOptions);
    SetFailureReason(error.Ok() ? std::string() : error.message);
    if (error.kind == Oidc::OidcErrorKind::kInvalidGrant || error.identityMismatch) {
        // A refused grant, or a renewed ID token for another subject or issuer (the grant is
        // dead then too): the user is signed out at once, unless a new grant took its place.
        std::lock_guard<std::mutex> guard(mutex);
        if (grants->IsDead()) {
            LogWarn(error.identityMismatch
                        ? "The identity provider's renewal answered for another account (" + error.message +
                              "): signing out"
                        : "The identity provider no longer accepts the sign-in (" + error.message + "): signing out");
            SignOutLocked(false);
        } else if (error.identityMismatch) {
            LogWarn("No access token from the identity provider: " + error.message);
        }
    } else if (!error.Ok() && error.kind != Oidc::OidcErrorKind::kCancelled) {
        LogWarn("No access token from the identity provider: " + error.message);
    }
    return error;
}

// ---------------------------------------------------------------- legacy token

bool OidcBackend::IsTokenAvailable(const QString& clientKey) {
    std::lock_guard<std::mutex> guard(mutex);
    const Client* c = FindClientLocked(Wide(clientKey));
    // Tells whether the token was announced to this client, not whether it is still fresh: the
    // flag is set at a sign-in or a successful legacy refresh and stays set past the expiry until
    // the sign-out.
    return c != nullptr && signIn.active && c->legacyTokenAnnounced;
}

// An unknown client and a signed-out account both count as expired, so a caller that tests this
// first is led to a refresh. The client only gates the answer; the expiry is that of the account's
// grant and is the same for all clients.
bool OidcBackend::IsTokenExpired(const QString& clientKey) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        const Client* c = FindClientLocked(Wide(clientKey));
        if (c == nullptr || !signIn.active)
            return true;
    }
    const Oidc::Grant grant = grants->Snapshot();
    // The second of the expiry itself already counts as expired: with an expiry of 1000 the token
    // is good at 999 and expired at 1000.
    return grant.accessToken.empty() || Now() >= grant.accessTokenExpiresAt;
}

// Zero stands for no date: unknown client, nobody signed in, or a grant without an access token.
// It follows the same path as IsTokenExpired, with the mutex released before the grant is copied.
uint32_t OidcBackend::GetTokenExpiryDate(const QString& clientKey) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        const Client* c = FindClientLocked(Wide(clientKey));
        if (c == nullptr || !signIn.active)
            return 0;
    }
    const Oidc::Grant grant = grants->Snapshot();
    return grant.accessToken.empty() ? 0 : Common::DateSeconds(grant.accessTokenExpiresAt);
}

int OidcBackend::GetAccessToken(const QString& clientKey, wchar_t* buffer, int size,
                                bool waitToGetValidToken) {
    const std::wstring key = Wide(clientKey);
    const OAuth2TokenSpec main;  // the account's main token
    Oidc::AccessToken token;
    SetFailureReason(std::string());
    {
        std::lock_guard<std::mutex> guard(mutex);
        Client* c = FindClientLocked(key);
        if (c == nullptr) {
            SetFailureReason(kUnknownClient);
            return CopyToBuffer(std::wstring(), buffer, size);
        }
        if (!signIn.active) {
            SetFailureReason(kNotSignedIn);
            if (waitToGetValidToken)
                NotifyTokenLocked(Callback::TokenQueryFailed, *c);
            return CopyToBuffer(std::wstring(), buffer, size);
        }
    }
    if (grants->CachedAccessToken(RequestFor(main), token))
        return CopyToBuffer(WideFromUtf8(token.token), buffer, size);
    if (!waitToGetValidToken) {
        // The caller does not wait: nothing stale is handed out, the refresh runs meanwhile.
        SetFailureReason("the token is being renewed; ask again shortly");
        RefreshInBackground(key, nullptr, true);
        return CopyToBuffer(std::wstring(), buffer, size);
    }
    if (!RefreshNow(key, nullptr, true, false))
        return CopyToBuffer(std::wstring(), buffer, size);
    if (!grants->CachedAccessToken(RequestFor(main), token))
        return CopyToBuffer(std::wstring(), buffer, size);
    return CopyToBuffer(WideFromUtf8(token.token), buffer, size);
}

bool OidcBackend::RefreshToken(const QString& clientKey, bool waitToFinish) {
    const std::wstring key = Wide(clientKey);
    SetFailureReason(std::string());
    {
        std::lock_guard<std::mutex> guard(mutex);
        Client* c = FindClientLocked(key);
        if (c == nullptr) {
            SetFailureReason(kUnknownClient);
            return false;
        }
        if (!signIn.active) {
            SetFailureReason(kNotSignedIn);
            NotifyTokenLocked(Callback::TokenQueryFailed, *c);
            return false;
        }
    }
    if (!waitToFinish) {
        RefreshInBackground(key, nullptr, true);
        return true;
    }
    return RefreshNow(key, nullptr, true, false);
}

// ---------------------------------------------------------------- OAuth2 tokens

bool OidcBackend::IsOAuth2Enabled(const QString& clientKey) {
    std::lock_guard<std::mutex> guard(mutex);
    const Client* c = FindClientLocked(Wide(clientKey));
    return c != nullptr && c->oauth2Enabled;
}

// Stores the spec as the client's default and then enables OAuth2 with it. The name is required,
// so a null spec or an empty name changes nothing. The lock ends before the other overload is
// called, as that one takes the mutex too.
bool OidcBackend::EnableOAuth2(const QString& clientKey, const OAuth2TokenSpec* spec) {
    const std::wstring key = Wide(clientKey);
    {
        std::lock_guard<std::mutex> guard(mutex);
        Client* c = FindClientLocked(key);
        if (c == nullptr || spec == nullptr || spec->GetName()[0] == L'\0')
            return false;
        c->defaultSpec = *spec;
        c->hasDefaultSpec = true;
    }
    return EnableOAuth2(clientKey, true);
}

// Switches the client's OAuth2 tokens on or off. The default spec and the retry schedules survive
// switching off, so enabling again later picks up the same effective spec.
bool OidcBackend::EnableOAuth2(const QString& clientKey, bool enable) {
    const std::wstring key = Wide(clientKey);
    OAuth2TokenSpec effective;
    {
        std::lock_guard<std::mutex> guard(mutex);
        Client* c = FindClientLocked(key);
        if (c == nullptr)
            return false;
        if (!enable) {
            c->oauth2Enabled = false;
            // Discarding is announced only if there was something to discard, so disabling twice
            // sends one callback. A fetch still under way sees the cleared flag when it ends and
            // drops its token.
            if (!c->oauth2Tokens.empty()) {
                c->oauth2Tokens.clear();
                NotifyOAuth2Locked(Callback::OAuth2TokenDiscarded, *c);
            }
            return true;
        }
        c->oauth2Enabled = true;
        effective = EffectiveSpecLocked(*c, nullptr);
        // Signed out, the flag alone is enough: AnnounceSignIn obtains the tokens of enabled
        // clients at the next sign-in. A token already recorded for this spec needs no second
        // announcement.
        if (!signIn.active || c->oauth2Tokens.count(Common::TokenSpecKey(effective)) != 0)
            return true;
    }
    // The client's token is obtained as at a sign-in, and announced when it is there.
    tasks.Post([this, key, effective] {
        // The task holds copies of the key and the spec rather than a pointer to the client, which
        // may be gone by the time it runs. The token is asked for without force, so a cached one
        // will do.
        Oidc::AccessToken token;
        const Oidc::OidcError error = FetchToken(effective, false, nullptr, token);
        std::lock_guard<std::mutex> guard(mutex);
        Client* c = FindClientLocked(key);
        // The mutex was free during the fetch, so everything is checked again. If another call
        // recorded this spec meanwhile, that call has announced it, and announcing here would send
        // the news twice.
        if (c == nullptr || !c->oauth2Enabled || !signIn.active ||
            c->oauth2Tokens.count(Common::TokenSpecKey(effective)) != 0)
            return;
        if (!error.Ok()) {
            NotifyOAuth2Locked(Callback::OAuth2TokenQueryFailed, *c);
            return;
        }
        c->oauth2Tokens[Common::TokenSpecKey(effective)] = {effective, token.expiresAt};
        NotifyOAuth2Locked(Callback::OAuth2TokenAvailable, *c);
    });
    return true;
}

bool OidcBackend::GetOAuth2AccessToken(OAuth2Token& token, const QString& clientKey,
                                       const OAuth2TokenSpec* spec, SignDataCallbackFunc /*signData*/,
                                       bool queryIfNotAvailable) {
    token.Clear();
    const std::wstring key = Wide(clientKey);
    OAuth2TokenSpec effective;
    bool had = false;
    SetFailureReason(std::string());
    {
        std::lock_guard<std::mutex> guard(mutex);
        Client* c = FindClientLocked(key);
        if (c == nullptr || !c->oauth2Enabled) {
            SetFailureReason(c == nullptr ? kUnknownClient : kOAuth2Off);
            return false;
        }
        effective = EffectiveSpecLocked(*c, spec);
        had = c->oauth2Tokens.count(Common::TokenSpecKey(effective)) != 0;
        if (!signIn.active || (!had && !queryIfNotAvailable)) {
            SetFailureReason(!signIn.active ? kNotSignedIn
                                            : "no token of this token spec yet, and the request does not ask "
                                              "for one (QueryIfNotAvailable)");
            if (queryIfNotAvailable || had)
                NotifyOAuth2Locked(Callback::OAuth2TokenQueryFailed, *c);
            return false;
        }
    }
    Oidc::AccessToken access;
    const Oidc::OidcError error = FetchToken(effective, false, nullptr, access);
    std::lock_guard<std::mutex> guard(mutex);
    Client* c = FindClientLocked(key);
    if (c == nullptr) {
        SetFailureReason(kUnknownClient);
        return false;
    }
    if (!error.Ok()) {
        if (signIn.active)
            NotifyOAuth2Locked(Callback::OAuth2TokenQueryFailed, *c);
        return false;
    }
    const bool known = c->oauth2Tokens.count(Common::TokenSpecKey(effective)) != 0;
    c->oauth2Tokens[Common::TokenSpecKey(effective)] = {effective, access.expiresAt};
    if (!known)
        NotifyOAuth2Locked(Callback::OAuth2TokenAvailable, *c);
    else if (!access.fromCache)
        NotifyOAuth2Locked(Callback::OAuth2TokenRefreshed, *c);
    token.SetToken(WideFromUtf8(access.token).c_str());
    token.SetSpec(effective);
    token.SetExpiryTime(access.expiresAt);
    return true;
}

// Judged by the expiry recorded in oauth2Tokens, without asking the grant manager. A spec for
// which no token was obtained counts as expired, as does an unknown client.
bool OidcBackend::IsOAuth2TokenExpired(const QString& clientKey, const OAuth2TokenSpec* spec) {
    std::lock_guard<std::mutex> guard(mutex);
    const Client* c = FindClientLocked(Wide(clientKey));
    if (c == nullptr)
        return true;
    auto it = c->oauth2Tokens.find(Common::TokenSpecKey(EffectiveSpecLocked(*c, spec)));
    return it == c->oauth2Tokens.end() || Now() >= it->second.expiresAt;
}

uint32_t OidcBackend::GetOAuth2TokenExpiryDate(const QString& clientKey, const OAuth2TokenSpec* spec) {
    std::lock_guard<std::mutex> guard(mutex);
    const Client* c = FindClientLocked(Wide(clientKey));
    if (c == nullptr)
        return 0;
    auto it = c->oauth2Tokens.find(Common::TokenSpecKey(EffectiveSpecLocked(*c, spec)));
    return it == c->oauth2Tokens.end() ? 0 : Common::DateSeconds(it->second.expiresAt);
}

// Presence is what counts, not freshness: a recorded token past its expiry is still available here
// while IsOAuth2TokenExpired says true.
bool OidcBackend::IsOAuth2TokenAvailable(const QString& clientKey, const OAuth2TokenSpec* spec) {
    std::lock_guard<std::mutex> guard(mutex);
    const Client* c = FindClientLocked(Wide(clientKey));
    return c != nullptr && c->oauth2Tokens.count(Common::TokenSpecKey(EffectiveSpecLocked(*c, spec))) != 0;
}

bool OidcBackend::RefreshOAuth2Token(const QString& clientKey, const OAuth2TokenSpec* spec,
                                     bool waitToFinish) {
    const std::wstring key = Wide(clientKey);
    OAuth2TokenSpec effective;
    SetFailureReason(std::string());
    {
        std::lock_guard<std::mutex> guard(mutex);
        Client* c = FindClientLocked(key);
        if (c == nullptr || !c->oauth2Enabled) {
            SetFailureReason(c == nullptr ? kUnknownClient : kOAuth2Off);
            return false;
        }
        if (!signIn.active) {
            SetFailureReason(kNotSignedIn);
            NotifyOAuth2Locked(Callback::OAuth2TokenQueryFailed, *c);
            return false;
        }
        effective = EffectiveSpecLocked(*c, spec);
    }
    if (!waitToFinish) {
        RefreshInBackground(key, &effective, false);
        return true;
    }
    return RefreshNow(key, &effective, false, false);
}

// Must not lock the mutex, because RefreshNow calls it with the mutex held. The spec is copied,
// since the caller's object may not live until the task runs, and hasSpec keeps the difference
// between a null and an empty spec.
void OidcBackend::RefreshInBackground(const std::wstring& key, const OAuth2TokenSpec* spec, bool legacy,
                                      int64_t delayMs) {
    const bool hasSpec = spec != nullptr;
    const OAuth2TokenSpec copy = hasSpec ? *spec : OAuth2TokenSpec();
    refresher.Post([this, key, hasSpec, copy, legacy, delayMs] {
        // The wait ends early with true when the backend stops, and the refresh is then dropped,
        // so a long retry delay does not hold up the shutdown.
        if (stopping.WaitFor(delayMs))
            return;
        RefreshNow(key, hasSpec ? &copy : nullptr, legacy, true);
    });
}

bool OidcBackend::RefreshNow(const std::wstring& key, const OAuth2TokenSpec* spec, bool legacy,
                             bool useSchedule) {
    const OAuth2TokenSpec main;
    const OAuth2TokenSpec& wanted = spec != nullptr ? *spec : main;
    StdUtil::RetrySchedule schedule;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> guard(mutex);
        const Client* c = FindClientLocked(key);
        if (c == nullptr || !signIn.active) {
            SetFailureReason(c == nullptr ? kUnknownClient : kNotSignedIn);
            return false;
        }
        schedule = ScheduleLocked(*c, wanted);
        generation = signIn.generation;
    }
    Oidc::AccessToken token;
    const Oidc::OidcError error = FetchToken(wanted, true, useSchedule ? &schedule : nullptr, token);
    std::lock_guard<std::mutex> guard(mutex);
    Client* c = FindClientLocked(key);
    if (c == nullptr || !signIn.active || signIn.generation != generation) {
        if (error.Ok())
            SetFailureReason(c == nullptr ? kUnknownClient : "the account signed out or changed meanwhile");
        return false;
    }
    if (!error.Ok()) {
        if (legacy)
            NotifyTokenLocked(Callback::TokenQueryFailed, *c);
        else
            NotifyOAuth2Locked(Callback::OAuth2TokenQueryFailed, *c);
        // A refresh the caller waited for was one attempt; the schedule's retries go on behind it.
        const int64_t firstRetryMs = Oidc::GrantManager::RetryDelayMs(schedule, 0);
        if (!useSchedule && error.Retryable() && firstRetryMs >= 0)
            RefreshInBackground(key, spec, legacy, firstRetryMs);
        return false;
    }
    if (legacy) {
        NotifyTokenLocked(c->legacyTokenAnnounced ? Callback::TokenRefreshed : Callback::TokenAvailable, *c);
        c->legacyTokenAnnounced = true;
        return true;
    }
    const bool had = c->oauth2Tokens.count(Common::TokenSpecKey(wanted)) != 0;
    c->oauth2Tokens[Common::TokenSpecKey(wanted)] = {wanted, token.expiresAt};
    NotifyOAuth2Locked(had ? Callback::OAuth2TokenRefreshed : Callback::OAuth2TokenAvailable, *c);
    return true;
}

StdUtil::RetrySchedule OidcBackend::GetActiveOAuth2TokenRefreshRetrySchedule(const QString& clientKey,
                                                                             const OAuth2TokenSpec* spec) {
    std::lock_guard<std::mutex> guard(mutex);
    const Client* c = FindClientLocked(Wide(clientKey));
    if (c == nullptr)
        return DefaultSchedule();
    return ScheduleLocked(*c, EffectiveSpecLocked(*c, spec));
}

// An invalid schedule is refused before anything is stored, so lookups find a valid one or the
// default. No token needs to exist yet: the schedule is kept under the spec's key and used by
// later refreshes.
bool OidcBackend::SetOAuth2TokenRefreshRetrySchedule(const QString& clientKey, const OAuth2TokenSpec* spec,
                                                     const StdUtil::RetrySchedule& schedule) {
    if (!Common::IsValidRetrySchedule(schedule))
        return false;
    std::lock_guard<std::mutex> guard(mutex);
    Client* c = FindClientLocked(Wide(clientKey));
    if (c == nullptr)
        return false;
    c->retrySchedules[Common::TokenSpecKey(EffectiveSpecLocked(*c, spec))] = schedule;
    return true;
}

// ---------------------------------------------------------------- sign-in and sign-out

bool OidcBackend::CompleteSignIn(const Oidc::TokenResponse& tokens, std::string& error) {
    Oidc::Grant replaced;
    const Oidc::OidcError taken = grants->SetGrant(tokens, &replaced);
    if (!taken.Ok()) {
        if (taken.kind != Oidc::OidcErrorKind::kStore) {
            error = taken.message;
            return false;
        }
        error = "The sign-in was not taken because it cannot be kept for the next start: " + taken.message;
        LogWarn(error);
        // The grant manager holds no grant now: an account signed in before is signed out.
        std::lock_guard<std::mutex> guard(mutex);
        SignOutLocked(true, &replaced);
        return false;
    }
    const uint64_t generation = grants->Snapshot().generation;
    const User user = FetchUser(tokens.idClaims, tokens.accessToken);
    if (!AnnounceSignIn(user, tokens.expiresAt, &replaced, generation, false)) {
        error = "The sign-in was replaced by another sign-in or a sign-out before it was complete";
        return false;
    }
    return true;
}

// Combines the userinfo answer with the ID token's claims. Userinfo is optional: without such an
// endpoint, or when the request fails, the claims alone are used and the sign-in goes on. It sends
// a request, so it is called without the mutex.
OidcBackend::User OidcBackend::FetchUser(const Oidc::IdTokenClaims& claims, const std::string& accessToken) {
    Oidc::UserInfo info;
    bool hasInfo = false;
    const std::shared_ptr<const Oidc::ProviderMetadata> md = client->Metadata();
    if (md && !md->userinfoEndpoint.empty()) {
        const Oidc::OidcError fetched = client->FetchUserInfo(accessToken, claims.subject, info);
        if (fetched.Ok()) {
            grants->SetUserInfo(info);
            hasInfo = true;
        } else {
            LogWarn("The user's data comes from the ID token only: " + fetched.message);
        }
    }
    // Decided field by field: a non-empty userinfo value wins, an empty one falls back to the
    // claim.
    auto pick = [hasInfo](const std::string& fromInfo, const std::string& fromToken) {
        return WideFromUtf8(hasInfo && !fromInfo.empty() ? fromInfo : fromToken);
    };
    User user;
    // The subject goes the other way round: the verified ID token comes first, and userinfo fills
    // in only when the claims have none.
    user.userId = WideFromUtf8(claims.subject.empty() && hasInfo ? info.subject : claims.subject);
    user.userName = pick(info.preferredUsername, claims.preferredUsername);
    user.email = pick(info.email, claims.email);
    user.firstName = pick(info.givenName, claims.givenName);
    user.lastName = pick(info.familyName, claims.familyName);
    // Has to come before the display name, whose last fallback is this user name. The order here
    // is email, then user ID.
    if (user.userName.empty())
        user.userName = user.email.empty() ? user.userId : user.email;
    user.displayName = pick(info.name, claims.name);
    // The space is added only between two non-empty parts: \"Ana\" with no last name gives \"Ana\"
    // without a trailing space. If both are empty the result is empty and the user name is taken
    // next.
    if (user.displayName.empty())
        user.displayName =
            user.firstName + (user.firstName.empty() || user.lastName.empty() ? L"" : L" ") + user.lastName;
    if (user.displayName.empty())
        user.displayName = user.userName;
    return user;
}

bool OidcBackend::AnnounceSignIn(const User& user, int64_t mainExpiresAt, const Oidc::Grant* replaced,
                                 uint64_t grantGeneration, bool restored) {
    // Clients with a token spec of their own get its token before the sign-in is announced,
    // so that every client hears of its token in the order a sign-in sends the news.
    std::vector<std::pair<std::wstring, OAuth2TokenSpec>> own;
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (auto& entry : clients) {
            if (!entry.second.oauth2Enabled)
                continue;
            const OAuth2TokenSpec spec = EffectiveSpecLocked(entry.second, nullptr);
            if (!RequestFor(spec).IsDefault())
                own.emplace_back(entry.first, spec);
        }
    }
    std::map<std::wstring, std::pair<bool, int64_t>> fetched;  // spec key -> got it, expiry
    for (const auto& o : own) {
        Oidc::AccessToken token;
        const bool ok = grants->GetAccessToken(RequestFor(o.second), token).Ok();
        fetched[Common::TokenSpecKey(o.second)] = {ok, token.expiresAt};
    }

    std::lock_guard<std::mutex> guard(mutex);
    renewalChanged.notify_all();  // the renewal thread takes the new expiry
    if (grants->Snapshot().generation != grantGeneration)
        return false;  // the grant was replaced or signed out meanwhile: it is not announced
    if (restored && signIn.active)
        return true;  // someone signed in while the sign-in of the earlier run was restored
    if (signIn.active && signIn.user.userId == user.userId) {
        signIn.user = user;  // the same account signed in again: new tokens, no news
        return true;
    }
    // Another account signed in: the previous one signs out, its grant (already replaced)
    // revoked.
    if (signIn.active)
        SignOutLocked(true, replaced);
    signIn.active = true;
    signIn.user = user;
    signIn.loginTime = Now();
    ++signIn.generation;
    NotifyLocked(Callback::LoggedIn);
    for (auto& entry : clients) {
        Client& c = entry.second;
        for (auto& cache : c.caches)
            cache.second.invalidated = false;
        c.legacyTokenAnnounced = true;
        NotifyTokenLocked(Callback::TokenAvailable, c);
        if (!c.oauth2Enabled)
            continue;
        const OAuth2TokenSpec spec = EffectiveSpecLocked(c, nullptr);
        auto it = fetched.find(Common::TokenSpecKey(spec));
        if (it == fetched.end()) {
            c.oauth2Tokens[Common::TokenSpecKey(spec)] = {spec, mainExpiresAt};
        } else if (it->second.first) {
            c.oauth2Tokens[Common::TokenSpecKey(spec)] = {spec, it->second.second};
        } else {
            NotifyOAuth2Locked(Callback::OAuth2TokenQueryFailed, c);
            continue;
        }
        NotifyOAuth2Locked(Callback::OAuth2TokenAvailable, c);
    }
    LogInfo("Signed in at the identity provider as " + Utf8(user.userName) +
            (restored ? " (restored from the earlier run)" : ""));
    return true;
}

bool OidcBackend::SignOut(bool revoke) {
    std::lock_guard<std::mutex> guard(mutex);
    return SignOutLocked(revoke);
}

bool OidcBackend::SignOutLocked(bool revoke, const Oidc::Grant* replaced, LogoutReport* report) {
    if (!signIn.active)
        return false;
    const Oidc::Grant grant = replaced != nullptr ? *replaced : grants->Clear();
    if (grantStore) {
        // The grant's generations end now: a refresh of it still storing is refused or takes
        // its entry out again, and the removal below follows any store in progress. A new
        // sign-in of the same account meanwhile keeps its own grant (a later generation).
        grantStore->EndGenerations(grant.generation);
        const std::string subject = Utf8(signIn.user.userId);
        const uint64_t ended = grant.generation;
        tasks.Post([this, subject, ended] {
            std::string reason;
            if (!grantStore->Forget(subject, ended, reason))
                LogWarn("The signed-out grant could not be removed from the secret store: " + reason);
        });
    }
    NotifyLocked(Callback::AboutToLogout);
    NotifyLocked(Callback::LoggingOut);
    for (auto& entry : clients) {
        Client& c = entry.second;
        if (!c.oauth2Tokens.empty())
            NotifyOAuth2Locked(Callback::OAuth2TokenDiscarded, c);
        c.oauth2Tokens.clear();
        c.legacyTokenAnnounced = false;
        c.twoStepPending = false;
        c.twoStep = Oidc::AuthorizationRequest();
    }
    const uint64_t generation = signIn.generation + 1;
    signIn = SignIn();
    signIn.generation = generation;
    LogInfo("Signed out");
    const std::string refreshToken = revoke ? grant.refreshToken : std::string();
    const std::string accessToken = revoke ? grant.accessToken : std::string();
    if (refreshToken.empty() && accessToken.empty()) {
        NotifyLocked(Callback::LoggedOut);
        return true;
    }
    // The provider forgets the grant before observers hear that the sign-out is complete;
    // whatever happens meanwhile is heard after that.
    const uint64_t signOut = nextSignOut++;
    Common::Notification loggedOut;
    loggedOut.callback = Callback::LoggedOut;
    held.push_back({loggedOut, signOut, false});
    LogoutReport done;
    if (report != nullptr)
        done.swap(*report);
    tasks.Post([this, refreshToken, accessToken, signOut, done] {
        const std::string notRevoked = RevokeAtProvider(refreshToken, accessToken);
        {
            std::lock_guard<std::mutex> guard(mutex);
            ReleaseLocked(signOut);
        }
        if (done)
            done(true, notRevoked);
    });
    return true;
}

std::string OidcBackend::RevokeAtProvider(const std::string& refreshToken, const std::string& accessToken) {
    static const char* const kStaysValid = "the last access token stays valid until it expires";
    struct Revocation {
        const std::string& token;
        const char* hint;
        const char* what;
    };
    const Revocation revocations[] = {{refreshToken, "refresh_token", "the refresh token"},
                                      {accessToken, "access_token", "the access token"}};
    std::string notRevoked;
    bool accessTokenRevoked = accessToken.empty();
    for (const Revocation& r : revocations) {
        if (r.token.empty())
            continue;
        const Oidc::OidcError revoked = client->Revoke(r.token, r.hint);
        if (revoked.Ok()) {
            accessTokenRevoked = accessTokenRevoked || &r.token == &accessToken;
            continue;
        }
        if (revoked.kind == Oidc::OidcErrorKind::kConfig) {
            // No revocation endpoint (or no discovery): nothing else can be revoked either.
            notRevoked = "Not revoked at the identity provider: " + revoked.message + "; " + kStaysValid;
            LogWarn(notRevoked);
            return notRevoked;
        }
        notRevoked += (notRevoked.empty() ? "Not revoked at the identity provider: " : "; ") + std::string(r.what) +
                      " (" + revoked.message + ")";
    }
    if (notRevoked.empty()) {
        LogInfo("The identity provider revoked the sign-in");
        return notRevoked;
    }
    if (!accessTokenRevoked)
        notRevoked += std::string("; ") + kStaysValid;
    LogWarn(notRevoked);
    return notRevoked;
}

}  // namespace WebServices
}  // namespace Quorvane
