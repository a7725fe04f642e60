// Simulated web-services library: the legacy access token and the OAuth2 tokens of each
// client, their expiry and refresh, and the refresh retry schedules.
#include "webservices/sim/SimLibrary.h"

#include "webservices/common/TokenSpecs.h"
#include "webservices/sim/SimCrypto.h"
#include "webservices/sim/SimSigning.h"
#include "webservices/sim/SimText.h"

namespace Quorvane {
namespace WebServices {
namespace Sim {

namespace {

// Issues, hands out and renews two kinds of token per client: one legacy token and a map of OAuth2
// tokens keyed by effective token spec. Specs pass through EffectiveSpecLocked before they become
// a key, so issuing, lookup, refresh and retry schedules agree on the entry meant. The public
// methods take the library's mutex and look the client up anew; the Locked methods expect it to be
// held already. Refreshes without waiting are posted to the worker, which calls the public refresh
// method again with wait set, and callbacks report the outcome.
StdUtil::RetrySchedule DefaultRetrySchedule() {
    StdUtil::RetrySchedule schedule;
    schedule.maxRetryPeriod = 3600000;
    schedule.steps.push_back({60000, 5000});
    schedule.steps.push_back({600000, 60000});
    return schedule;
}

}  // namespace

// Writes to the token only after both random strings exist, so a false result leaves the old text,
// secret and expiry together as they were. The refresh methods rely on this.
bool SimLibrary::IssueTokenLocked(Token& token, const char* prefix, size_t randomBytes) {
    const std::string text = RandomToken(prefix, randomBytes);
    const std::string secret = RandomToken("", 16);
    if (text.empty() || secret.empty())
        return false;
    token.text = WideFromUtf8(text);
    token.secret = WideFromUtf8(secret);
    token.expiry = Now() + tokenLifetime;
    return true;
}

OAuth2TokenSpec SimLibrary::EffectiveSpecLocked(const Client& client, const OAuth2TokenSpec* spec) const {
    // The client's default goes in as null until one has been set, so that an unset default is not
    // taken for a real spec.
    return Common::EffectiveTokenSpec(spec, client.hasDefaultSpec ? &client.defaultSpec : nullptr,
                                      client.configuration);
}

namespace {

// Short tokens fit one RSA block of a 1024-bit key after PKCS#1 padding.
const char* OAuth2Prefix(const OAuth2TokenSpec& spec) {
    return spec.GetType() == OAuth2TokenShort ? "qvs." : "qvo2.";
}

size_t OAuth2RandomBytes(const OAuth2TokenSpec& spec) {
    // 18 bytes stay well below the 117 that PKCS#1 v1.5 padding leaves of a 128-byte block: even
    // written as hex they would give 36 characters, 40 with the prefix.
    return spec.GetType() == OAuth2TokenShort ? 18 : 48;
}

}  // namespace

// Replaces the legacy token and the default spec's OAuth2 token whatever their expiry; tokens of
// other specs stay. The two are independent: a failure of the first does not stop the second.
void SimLibrary::IssueClientTokensLocked(Client& client, bool notify) {
    if (IssueTokenLocked(client.legacyToken, "qvat.", 24)) {
        client.hasLegacyToken = true;
        if (notify) {
            NotifyTokenLocked(Callback::TokenAvailable, client);
        }
    }
    if (!client.oauth2Enabled)
        return;
    const OAuth2TokenSpec spec = EffectiveSpecLocked(client, nullptr);
    // Filled aside and stored only on success, so a failure neither adds a blank entry nor harms
    // an existing one.
    OAuth2Entry entry;
    entry.spec = spec;
    if (IssueTokenLocked(entry.token, OAuth2Prefix(spec), OAuth2RandomBytes(spec))) {
        client.oauth2Tokens[Common::TokenSpecKey(spec)] = entry;
        if (notify) {
            NotifyOAuth2Locked(Callback::OAuth2TokenAvailable, client);
        }
    }
}

// Expiry plays no part here: a token that is held but expired still counts as available.
bool SimLibrary::IsTokenAvailable(const std::wstring& clientId) {
    std::lock_guard<std::mutex> guard(lock);
    const Client* client = FindClientLocked(clientId);
    return client != nullptr && client->hasLegacyToken;
}

// An unknown client or a missing token counts as expired, and so does a token at the exact instant
// of its expiry.
bool SimLibrary::IsTokenExpired(const std::wstring& clientId) {
    std::lock_guard<std::mutex> guard(lock);
    const Client* client = FindClientLocked(clientId);
    return client == nullptr || !client->hasLegacyToken || Now() >= client->legacyToken.expiry;
}

uint32_t SimLibrary::TokenExpiryDate(const std::wstring& clientId) {
    std::lock_guard<std::mutex> guard(lock);
    const Client* client = FindClientLocked(clientId);
    return client != nullptr && client->hasLegacyToken ? Common::DateSeconds(client->legacyToken.expiry) : 0;
}

// The callback depends on whether a token was held before, expired or not, so that is read before
// the flag is set. A failure sends no callback and keeps the old token.
bool SimLibrary::RenewLegacyTokenLocked(Client& client) {
    const bool had = client.hasLegacyToken;
    if (!IssueTokenLocked(client.legacyToken, "qvat.", 24))
        return false;
    client.hasLegacyToken = true;
    NotifyTokenLocked(had ? Callback::TokenRefreshed : Callback::TokenAvailable, client);
    return true;
}

// A token that has not expired is returned without looking at the login, which matters only once a
// new one is needed. With wait set the renewal happens within this call; otherwise the caller gets
// false and has to ask again later.
bool SimLibrary::AccessToken(const std::wstring& clientId, bool wait, std::wstring& token) {
    token.clear();
    std::lock_guard<std::mutex> guard(lock);
    Client* client = FindClientLocked(clientId);
    if (client == nullptr)
        return false;
    if (client->hasLegacyToken && Now() < client->legacyToken.expiry) {
        token = client->legacyToken.text;
        return true;
    }
    if (!LoginValidLocked()) {
        // Without wait an invalid login fails silently here, whereas RefreshToken reports it in
        // both modes.
        if (wait) {
            NotifyTokenLocked(Callback::TokenQueryFailed, *client);
        }
        return false;
    }
    if (!wait) {
        // The caller does not wait: hand out nothing stale and refresh in the background.
        worker.Post([this, clientId] { RefreshToken(clientId, true); });
        return false;
    }
    if (!RenewLegacyTokenLocked(*client))
        return false;
    token = client->legacyToken.text;
    return true;
}

// Renews even a token that has not expired. Without wait, true means only that the work was
// queued; the login is checked now and again when that work runs.
bool SimLibrary::RefreshToken(const std::wstring& clientId, bool wait) {
    std::lock_guard<std::mutex> guard(lock);
    Client* client = FindClientLocked(clientId);
    if (client == nullptr)
        return false;
    if (!LoginValidLocked()) {
        NotifyTokenLocked(Callback::TokenQueryFailed, *client);
        return false;
    }
    if (!wait) {
        // The id is captured by value because the work outlives this call. The client is looked up
        // again then, so one that has gone in between just yields false.
        worker.Post([this, clientId] { RefreshToken(clientId, true); });
        return true;
    }
    if (!RenewLegacyTokenLocked(*client))
        return false;
    return true;
}

bool SimLibrary::IsOAuth2Enabled(const std::wstring& clientId) {
    std::lock_guard<std::mutex> guard(lock);
    const Client* client = FindClientLocked(clientId);
    return client != nullptr && client->oauth2Enabled;
}

// A given spec becomes the client's default and switches OAuth2 on even if enable is false, so
// switching off takes a null spec. The default survives switching off and applies again at the
// next enabling.
bool SimLibrary::EnableOAuth2(const std::wstring& clientId, const OAuth2TokenSpec* spec, bool enable) {
    std::lock_guard<std::mutex> guard(lock);
    Client* client = FindClientLocked(clientId);
    if (client == nullptr)
        return false;
    if (spec != nullptr) {
        if (spec->GetName()[0] == L'\0')
            return false;
        client->defaultSpec = *spec;
        client->hasDefaultSpec = true;
        enable = true;
    }
    if (!enable) {
        client->oauth2Enabled = false;
        if (!client->oauth2Tokens.empty()) {
            client->oauth2Tokens.clear();
            NotifyOAuth2Locked(Callback::OAuth2TokenDiscarded, *client);
        }
        return true;
    }
    client->oauth2Enabled = true;
    const OAuth2TokenSpec effective = EffectiveSpecLocked(*client, nullptr);
    // Enabling succeeds without a sign-in too, but then no token is issued. An entry already held
    // is kept even if expired; the access and refresh methods renew it.
    if (signIn.active && client->oauth2Tokens.count(Common::TokenSpecKey(effective)) == 0) {
        OAuth2Entry entry;
        entry.spec = effective;
        if (IssueTokenLocked(entry.token, OAuth2Prefix(effective), OAuth2RandomBytes(effective))) {
            client->oauth2Tokens[Common::TokenSpecKey(effective)] = entry;
            NotifyOAuth2Locked(Callback::OAuth2TokenAvailable, *client);
        }
    }
    return true;
}

// Works in three stages: a held token that has not expired is returned; an expired one is renewed
// under the same lock, whatever query says and without a signature; a spec with no token goes on
// to the signed query, provided query is set.
bool SimLibrary::OAuth2AccessToken(OAuth2Token& token, const std::wstring& clientId,
                                   const OAuth2TokenSpec* spec, SignDataCallbackFunc signData, bool query) {
    token.Clear();
    auto fill = [&token](const OAuth2Entry& entry) {
        token.SetToken(entry.token.text.c_str());
        token.SetSpec(entry.spec);
        token.SetExpiryTime(entry.token.expiry);
    };
    OAuth2TokenSpec effective;
    {
        std::lock_guard<std::mutex> guard(lock);
        Client* client = FindClientLocked(clientId);
        if (client == nullptr || !client->oauth2Enabled)
            return false;
        effective = EffectiveSpecLocked(*client, spec);
        auto it = client->oauth2Tokens.find(Common::TokenSpecKey(effective));
        if (it != client->oauth2Tokens.end() && Now() < it->second.token.expiry) {
            fill(it->second);
            return true;
        }
        const bool refresh = it != client->oauth2Tokens.end();
        // No entry and no query is a mere lookup, so it fails without a callback. An invalid login
        // is reported if a query was wanted or an expired token needed renewal.
        if (!LoginValidLocked() || (!refresh && !query)) {
            if (query || refresh) {
                NotifyOAuth2Locked(Callback::OAuth2TokenQueryFailed, *client);
            }
            return false;
        }
        if (refresh) {
            if (!IssueTokenLocked(it->second.token, OAuth2Prefix(effective), OAuth2RandomBytes(effective)))
                return false;
            NotifyOAuth2Locked(Callback::OAuth2TokenRefreshed, *client);
            fill(it->second);
            return true;
        }
    }
    // A new token is asked for: the query is signed by the caller, outside the lock.
    std::string nonce = RandomToken("", 12);
    std::string signature;
    // The mutex is not recursive, so a callback that used the library while it was held would
    // deadlock. For client c1 and spec s1 the signed text is oauth2-token-request:c1:s1: followed
    // by the nonce.
    const bool signedOk = CallSignData(
        signData, "oauth2-token-request:" + Utf8(clientId) + ":" + Utf8(effective.GetName()) + ":" + nonce,
        signature);
    std::lock_guard<std::mutex> guard(lock);
    // The client may have gone, OAuth2 been disabled or the login run out while the callback ran,
    // so everything is looked up and checked again. Only the effective spec is carried over, as a
    // copy.
    Client* client = FindClientLocked(clientId);
    if (client == nullptr)
        return false;
    if (!signedOk || !client->oauth2Enabled || !LoginValidLocked()) {
        NotifyOAuth2Locked(Callback::OAuth2TokenQueryFailed, *client);
        return false;
    }
    OAuth2Entry& entry = client->oauth2Tokens[Common::TokenSpecKey(effective)];
    // Blank text marks an entry just created by the map access. If another thread issued the token
    // in the meantime, that one is returned without a second callback.
    if (entry.token.text.empty() || Now() >= entry.token.expiry) {
        entry.spec = effective;
        if (!IssueTokenLocked(entry.token, OAuth2Prefix(effective), OAuth2RandomBytes(effective))) {
            // IsOAuth2TokenAvailable only counts entries, so a blank one left behind would pass
            // for a token.
            client->oauth2Tokens.erase(Common::TokenSpecKey(effective));
            return false;
        }
        NotifyOAuth2Locked(Callback::OAuth2TokenAvailable, *client);
    }
    fill(entry);
    return true;
}

bool SimLibrary::IsOAuth2TokenExpired(const std::wstring& clientId, const OAuth2TokenSpec* spec) {
    std::lock_guard<std::mutex> guard(lock);
    const Client* client = FindClientLocked(clientId);
    if (client == nullptr)
        return true;
    auto it = client->oauth2Tokens.find(Common::TokenSpecKey(EffectiveSpecLocked(*client, spec)));
    return it == client->oauth2Tokens.end() || Now() >= it->second.token.expiry;
}

uint32_t SimLibrary::OAuth2TokenExpiryDate(const std::wstring& clientId, const OAuth2TokenSpec* spec) {
    std::lock_guard<std::mutex> guard(lock);
    const Client* client = FindClientLocked(clientId);
    if (client == nullptr)
        return 0;
    auto it = client->oauth2Tokens.find(Common::TokenSpecKey(EffectiveSpecLocked(*client, spec)));
    return it == client->oauth2Tokens.end() ? 0 : Common::DateSeconds(it->second.token.expiry);
}

bool SimLibrary::IsOAuth2TokenAvailable(const std::wstring& clientId, const OAuth2TokenSpec* spec) {
    std::lock_guard<std::mutex> guard(lock);
    const Client* client = FindClientLocked(clientId);
    return client != nullptr &&
           client->oauth2Tokens.count(Common::TokenSpecKey(EffectiveSpecLocked(*client, spec))) != 0;
}

// Renews a token before its expiry too, and issues one for a spec that has none yet, without the
// signed query of OAuth2AccessToken.
bool SimLibrary::RefreshOAuth2Token(const std::wstring& clientId, const OAuth2TokenSpec* spec, bool wait) {
    std::lock_guard<std::mutex> guard(lock);
    Client* client = FindClientLocked(clientId);
    if (client == nullptr || !client->oauth2Enabled)
        return false;
    if (!LoginValidLocked()) {
        NotifyOAuth2Locked(Callback::OAuth2TokenQueryFailed, *client);
        return false;
    }
    const OAuth2TokenSpec effective = EffectiveSpecLocked(*client, spec);
    if (!wait) {
        // Captures the resolved spec by value, since the caller's pointer may no longer be valid
        // when the work runs.
        worker.Post([this, clientId, effective] { RefreshOAuth2Token(clientId, &effective, true); });
        return true;
    }
    // Has to be read before the map access below, which creates the entry and would make the
    // answer true in every case.
    const bool had = client->oauth2Tokens.count(Common::TokenSpecKey(effective)) != 0;
    OAuth2Entry& entry = client->oauth2Tokens[Common::TokenSpecKey(effective)];
    entry.spec = effective;
    if (!IssueTokenLocked(entry.token, OAuth2Prefix(effective), OAuth2RandomBytes(effective))) {
        if (!had)
            client->oauth2Tokens.erase(Common::TokenSpecKey(effective));
        return false;
    }
    const Callback c = had ? Callback::OAuth2TokenRefreshed : Callback::OAuth2TokenAvailable;
    NotifyOAuth2Locked(c, *client);
    return true;
}

StdUtil::RetrySchedule SimLibrary::RetrySchedule(const std::wstring& clientId, const OAuth2TokenSpec* spec) {
    std::lock_guard<std::mutex> guard(lock);
    const Client* client = FindClientLocked(clientId);
    if (client == nullptr)
        return DefaultRetrySchedule();
    auto it = client->retrySchedules.find(Common::TokenSpecKey(EffectiveSpecLocked(*client, spec)));
    return it == client->retrySchedules.end() ? DefaultRetrySchedule() : it->second;
}

// Schedules are kept apart from the tokens, so one can be set before a token exists or while
// OAuth2 is off. An invalid schedule or unknown client changes nothing.
bool SimLibrary::SetRetrySchedule(const std::wstring& clientId, const OAuth2TokenSpec* spec,
                                  const StdUtil::RetrySchedule& schedule) {
    if (!Common::IsValidRetrySchedule(schedule))
        return false;
    std::lock_guard<std::mutex> guard(lock);
    Client* client = FindClientLocked(clientId);
    if (client == nullptr)
        return false;
    client->retrySchedules[Common::TokenSpecKey(EffectiveSpecLocked(*client, spec))] = schedule;
    return true;
}

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
