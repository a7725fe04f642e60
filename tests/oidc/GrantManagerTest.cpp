// The grant manager against a scripted token endpoint that rotates refresh tokens the way
// providers do (a reused one is an error): one refresh at a time with every caller getting its
// result, the new refresh token stored before any access token is handed out, a failing store,
// invalid_grant, the per-request cache, retries on the schedule, and sign-out in the middle.
#include "webservices/oidc/GrantManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <set>
#include <thread>

namespace {

using namespace Quorvane::Oidc;
using Quorvane::StdUtil::RetrySchedule;

// Exercises GrantManager with a token endpoint, clock, sleep and token store that are all held in
// memory. FakeEndpoint accepts only its current refresh token and replaces it on success,
// numbering the results so that a test can tell which call produced a token: "rt-1" comes with
// "at-1[scope]", and an exchange gives "x-1[audience]". Fixture connects these parts to a manager,
// and its clock moves only when a test moves it. Tests that depend on the order of threads stop a
// call at a Gate, act while it waits, then open the gate. This constant is the life of issued
// tokens in seconds.
constexpr int64_t kLifetime = 300;

// A gate a test opens when it wants a blocked call to go on.
class Gate {
public:
    // The flag stays set, so a call that reaches Pass after the gate was opened goes straight
    // through. A gate cannot be closed again.
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition guards against false wake-ups and against an Open that came first. After
        // 30 seconds the call goes on anyway, so a mistake in a test leads to a failed check
        // rather than a hang.
        cv.wait_for(lock, std::chrono::seconds(30), [this] { return open; });
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
};

class FakeEndpoint : public ITokenEndpoint {
public:
    std::atomic<int64_t>* now = nullptr;
    std::deque<OidcError> failures;  // returned, in order, before the endpoint works again
    std::string idSubject;           // when set, refreshes return ID claims for this subject
    std::string idIssuer;            // and this issuer
    Gate* gate = nullptr;            // when set, each call waits for it
    // Fulfilled by the first call that arrives, then set to null.
    std::promise<void>* entered = nullptr;

    OidcError Refresh(const std::string& refreshToken, const TokenRequest& request,
                      TokenResponse& out) override {
        Enter();
        OidcError result;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++refreshCalls;
            if (!failures.empty()) {
                result = failures.front();
                failures.pop_front();
            } else if (refreshToken != current) {
                // A provider revokes the whole grant when a rotated refresh token comes back.
                reuseSeen = true;
                current = "revoked";
                result =
                    OidcError::Make(OidcErrorKind::kInvalidGrant,
                                    "token endpoint answered HTTP 400: invalid_grant", "invalid_grant", 400);
            } else {
                current = "rt-" + std::to_string(++issued);
                out.refreshToken = current;
                out.accessToken = "at-" + std::to_string(issued) + "[" + request.ScopeText() + "]";
                out.expiresIn = kLifetime;
                out.expiresAt = *now + kLifetime;
                out.scope = request.ScopeText();
                if (!idSubject.empty()) {
                    out.hasIdClaims = true;
                    out.idClaims.subject = idSubject;
                    out.idClaims.issuer = idIssuer;
                }
            }
        }
        Leave();
        return result;
    }

    // An exchange neither uses nor replaces the refresh token and ignores the scripted failures.
    // It records the access token it was given, so that a test can see which one the manager
    // presented.
    OidcError ExchangeToken(const std::string& subjectToken, const TokenRequest& request,
                            TokenResponse& out) override {
        Enter();
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++exchangeCalls;
            exchangedSubjects.push_back(subjectToken);
            out.accessToken = "x-" + std::to_string(exchangeCalls) + "[" + request.audience + "]";
            out.expiresAt = *now + kLifetime;
        }
        Leave();
        return OidcError();
    }

    std::string Current() {
        std::lock_guard<std::mutex> lock(mutex);
        return current;
    }

    std::mutex mutex;
    std::string current = "rt-0";
    int issued = 0;
    int refreshCalls = 0;
    int exchangeCalls = 0;
    std::vector<std::string> exchangedSubjects;
    bool reuseSeen = false;
    int running = 0;
    // The highest number of calls that were inside the endpoint together. A value of 1 after a run
    // with many threads shows that none overlapped.
    int maxRunning = 0;

private:
    void Enter() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Counted before the gate and with the lock released again at the end of this block.
            // If the lock were held while waiting, a second call could not get in and an overlap
            // would go unseen.
            maxRunning = std::max(maxRunning, ++running);
        }
        if (entered) {
            entered->set_value();
            // A promise can be fulfilled once only, and a second set_value would throw. Clearing
            // the pointer makes later calls skip this step.
            entered = nullptr;
        }
        if (gate)
            gate->Pass();
    }
    void Leave() {
        std::lock_guard<std::mutex> lock(mutex);
        --running;
    }
};

struct Fixture {
    // Atomic because the manager reads the clock from the threads that tests start while the test
    // itself may move it.
    std::atomic<int64_t> now{1700000000};
    // Declared before the manager, which holds a reference to it, so that it is destroyed after
    // the manager.
    FakeEndpoint endpoint;
    std::mutex storeMutex;
    std::vector<std::string> stored;
    bool storeFails = false;
    std::function<void()> duringStore;
    std::vector<int64_t> sleeps;
    std::unique_ptr<GrantManager> manager;

    explicit Fixture(int64_t storeWaitMs = 10000) {
        endpoint.now = &now;
        GrantManagerOptions options;
        options.storeWaitMs = storeWaitMs;
        options.now = [this] { return now.load(); };
        options.sleep = [this](int64_t ms, const Cancellation* cancel) {
            sleeps.push_back(ms);
            return cancel && cancel->IsCancelled();
        };
        manager.reset(new GrantManager(
            endpoint,
            [this](const std::string&, const std::string& token, uint64_t, std::string& error) {
                if (duringStore)
                    duringStore();
                std::lock_guard<std::mutex> lock(storeMutex);
                if (storeFails) {
                    error = "the key ring is locked";
                    return false;
                }
                stored.push_back(token);
                return true;
            },
            options));
    }

    // Makes the endpoint's calls wait for `gate`; `entered` is set when the first one waits.
    Gate gate;
    std::promise<void> entered;
    // To be called after SignedIn and before any thread asks for a token, since the endpoint reads
    // both pointers without a lock.
    void HoldEndpoint() {
        endpoint.gate = &gate;
        endpoint.entered = &entered;
    }

    // A signed-in account whose main token has expired.
    void SignedIn() {
        TokenResponse signIn;
        signIn.accessToken = "at-0";
        signIn.refreshToken = "rt-0";
        signIn.expiresAt = now + kLifetime;
        // SetGrant stores the refresh token as well, which is why `stored` begins with "rt-0" in
        // tests that use this method.
        ASSERT_TRUE(manager->SetGrant(signIn).Ok());
        // Moves the clock exactly to the expiry, so that "at-0" can no longer be handed out and
        // the next request for the main token has to refresh.
        now += kLifetime;
    }
};

TokenRequest Spec(const std::string& scope) {
    TokenRequest r;
    r.scopes = {scope};
    return r;
}

using Answer = std::pair<OidcError, AccessToken>;

// GetAccessToken for the main token on a thread of its own.
std::future<Answer> AskForMainToken(GrantManager& manager) {
    // The async policy forces a real thread. A deferred call would not start until get(), and a
    // test waiting for it to reach the endpoint would wait forever. The manager is captured by
    // reference and must outlive the call.
    return std::async(std::launch::async, [&manager] {
        AccessToken t;
        OidcError e = manager.GetAccessToken(TokenRequest(), t);
        return std::make_pair(e, t);
    });
}

TEST(GrantManagerTest, ConcurrentCallersShareOneRefresh) {
    Fixture f;
    f.SignedIn();
    f.HoldEndpoint();

    auto first = AskForMainToken(*f.manager);
    // Makes sure that the first caller is inside the endpoint before the other seven start, so
    // that they meet a refresh already under way.
    f.entered.get_future().wait();
    std::vector<std::future<Answer>> others;
    for (int i = 0; i < 7; ++i)
        others.push_back(AskForMainToken(*f.manager));
    f.gate.Open();
    std::set<std::string> tokens;
    auto r = first.get();
    ASSERT_TRUE(r.first.Ok()) << r.first.message;
    tokens.insert(r.second.token);
    for (auto& o : others) {
        auto x = o.get();
        ASSERT_TRUE(x.first.Ok()) << x.first.message;
        tokens.insert(x.second.token);
    }
    // Holds whichever way the threads ran: a caller that came during the refresh shares its
    // result, and one that came later finds "at-1[]" in the cache.
    EXPECT_EQ(f.endpoint.refreshCalls, 1);
    EXPECT_EQ(tokens, (std::set<std::string>{"at-1[]"}));
    EXPECT_EQ(f.stored, (std::vector<std::string>{"rt-0", "rt-1"}));
    EXPECT_EQ(f.manager->Snapshot().refreshToken, "rt-1");
}

TEST(GrantManagerTest, RefreshesForSeveralSpecsRunOneAtATimeAndNeverReuseARotatedToken) {
    Fixture f;
    f.SignedIn();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 24; ++i) {
        threads.emplace_back([&, i] {
            // The 24 threads divide into the main token and two scopes, eight each. Every even
            // number forces a refresh, which makes twelve forced calls spread over all three,
            // while the others may use the cache.
            const TokenRequest request = i % 3 == 0 ? TokenRequest() : Spec("scope" + std::to_string(i % 3));
            TokenOptions options;
            options.forceRefresh = i % 2 == 0;
            AccessToken t;
            if (!f.manager->GetAccessToken(request, t, options).Ok() || t.token.empty())
                ++failures;
        });
    }
    // All threads must have ended before the checks, which read the endpoint's counters and the
    // stored tokens without a lock.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(f.endpoint.reuseSeen);
    EXPECT_EQ(f.endpoint.maxRunning, 1);
    // Every rotated token was stored, in order, and the manager holds the provider's current one.
    EXPECT_EQ(f.stored.size(), static_cast<size_t>(f.endpoint.issued + 1));
    EXPECT_EQ(f.stored.back(), f.endpoint.Current());
    EXPECT_EQ(f.manager->Snapshot().refreshToken, f.endpoint.Current());
}

TEST(GrantManagerTest, NewRefreshTokenIsStoredBeforeTheAccessTokenIsHandedOut) {
    Fixture f;
    f.SignedIn();
    Gate storeGate;
    std::promise<void> inStore;
    bool signalled = false;
    // Set after SignedIn, so the sign-in's own store does not trigger it. The flag keeps a later
    // store from blocking or fulfilling the promise twice.
    f.duringStore = [&] {
        if (!signalled) {
            signalled = true;
            inStore.set_value();
            storeGate.Pass();
        }
    };
    auto refresh = AskForMainToken(*f.manager);
    inStore.get_future().wait();
    // While the store runs, nobody gets the new access token, and a second caller waits.
    AccessToken peek;
    // At this point the endpoint has issued "at-1[]" but the store has not finished. Handing the
    // token out now could leave a caller with access while the only valid refresh token is lost.
    EXPECT_FALSE(f.manager->CachedAccessToken(TokenRequest(), peek));
    auto second = AskForMainToken(*f.manager);
    storeGate.Open();
    auto a = refresh.get();
    auto b = second.get();
    ASSERT_TRUE(a.first.Ok());
    ASSERT_TRUE(b.first.Ok());
    EXPECT_EQ(a.second.token, "at-1[]");
    EXPECT_EQ(b.second.token, "at-1[]");
    EXPECT_EQ(f.endpoint.refreshCalls, 1);
}

TEST(GrantManagerTest, FailingStoreFailsTheRefreshButKeepsTheNewToken) {
    Fixture f;
    f.SignedIn();
    f.storeFails = true;
    AccessToken t;
    OidcError e = f.manager->GetAccessToken(TokenRequest(), t);
    // The endpoint has already moved on to "rt-1" when the store fails. The caller gets the
    // store's error and no token, although the provider's answer was good.
    EXPECT_EQ(e.kind, OidcErrorKind::kStore);
    EXPECT_NE(e.message.find("key ring is locked"), std::string::npos);
    EXPECT_TRUE(t.token.empty());
    AccessToken peek;
    EXPECT_FALSE(f.manager->CachedAccessToken(TokenRequest(), peek));

    // The next refresh presents the rotated token (the old one is dead) and stores its successor.
    f.storeFails = false;
    // Presenting "rt-0" again would set reuseSeen and end in invalid_grant. "at-2[]" shows that
    // the manager kept "rt-1" in memory and used it.
    e = f.manager->GetAccessToken(TokenRequest(), t);
    ASSERT_TRUE(e.Ok()) << e.message;
    EXPECT_EQ(t.token, "at-2[]");
    EXPECT_FALSE(f.endpoint.reuseSeen);
    EXPECT_EQ(f.stored.back(), "rt-2");

    // A sign-in whose refresh token cannot be stored is not taken.
    f.storeFails = true;
    TokenResponse signIn;
    signIn.accessToken = "at-new";
    signIn.refreshToken = "rt-new";
    EXPECT_EQ(f.manager->SetGrant(signIn).kind, OidcErrorKind::kStore);
    // The account had a working grant before this sign-in. After the failure that grant is gone
    // too, so the user is signed out and not put back to the earlier state.
    EXPECT_FALSE(f.manager->HasGrant());
}

TEST(GrantManagerTest, InvalidGrantMarksTheGrantDead) {
    Fixture f;
    f.SignedIn();
    f.endpoint.failures.push_back(OidcError::Make(
        OidcErrorKind::kInvalidGrant, "token endpoint answered HTTP 400: invalid_grant", "invalid_grant"));
    AccessToken t;
    // The refusal comes for one scope, but it concerns the refresh token that every request
    // depends on. The whole grant is therefore marked dead, as the request for the main token
    // below shows.
    EXPECT_EQ(f.manager->GetAccessToken(Spec("a"), t).kind, OidcErrorKind::kInvalidGrant);
    EXPECT_TRUE(f.manager->IsDead());
    // Later calls say so without asking the provider again, cached tokens included.
    EXPECT_EQ(f.manager->GetAccessToken(TokenRequest(), t).kind, OidcErrorKind::kInvalidGrant);
    EXPECT_EQ(f.endpoint.refreshCalls, 1);
    // A fresh sign-in revives the account.
    f.endpoint.current = "rt-9";
    TokenResponse signIn;
    signIn.accessToken = "at-9";
    signIn.refreshToken = "rt-9";
    signIn.expiresAt = f.now + kLifetime;
    ASSERT_TRUE(f.manager->SetGrant(signIn).Ok());
    EXPECT_TRUE(f.manager->GetAccessToken(TokenRequest(), t).Ok());
    EXPECT_EQ(t.token, "at-9");
}

// A renewal that answers for someone else ends the grant: an ID token for another subject or
// issuer than the sign-in's, or one the client refused for naming another issuer.
TEST(GrantManagerTest, RenewedIdTokenForAnotherSubjectOrIssuerEndsTheGrant) {
    struct Case {
        const char* name;
        const char* subject;  // of the renewed ID token
        const char* issuer;
        bool refusedByTheClient;
    };
    const Case cases[] = {
        {"another subject", "user-2", "https://id.example.test", false},
        {"another issuer", "user-1", "https://other.example.test", false},
        {"refused for its issuer", "user-1", "https://id.example.test", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        TokenResponse signIn;
        signIn.accessToken = "at-0";
        signIn.refreshToken = "rt-0";
        signIn.hasIdClaims = true;
        signIn.idClaims.subject = "user-1";
        signIn.idClaims.issuer = "https://id.example.test";
        ASSERT_TRUE(f.manager->SetGrant(signIn).Ok());
        TokenOptions force;
        force.forceRefresh = true;
        AccessToken t;
        f.endpoint.idSubject = "user-1";
        f.endpoint.idIssuer = "https://id.example.test";
        ASSERT_TRUE(f.manager->GetAccessToken(TokenRequest(), t, force).Ok());
        f.endpoint.idSubject = c.subject;
        f.endpoint.idIssuer = c.issuer;
        if (c.refusedByTheClient) {
            OidcError refused = OidcError::Make(OidcErrorKind::kProtocol, "the ID token is from issuer x");
            refused.identityMismatch = true;
            f.endpoint.failures.push_back(refused);
        }
        const OidcError e = f.manager->GetAccessToken(TokenRequest(), t, force);
        EXPECT_EQ(e.kind, OidcErrorKind::kProtocol);
        EXPECT_TRUE(e.identityMismatch);
        EXPECT_TRUE(t.token.empty());
        EXPECT_TRUE(f.manager->IsDead());
        EXPECT_EQ(f.manager->Snapshot().idClaims.subject, "user-1");
        EXPECT_EQ(f.manager->GetAccessToken(TokenRequest(), t).kind, OidcErrorKind::kInvalidGrant);
    }
    // A protocol failure that names nobody else (a bad answer) leaves the grant alive.
    Fixture f;
    f.SignedIn();
    f.endpoint.failures.push_back(OidcError::Make(OidcErrorKind::kProtocol, "the answer is not JSON"));
    AccessToken t;
    EXPECT_EQ(f.manager->GetAccessToken(TokenRequest(), t).kind, OidcErrorKind::kProtocol);
    EXPECT_FALSE(f.manager->IsDead());
}

TEST(GrantManagerTest, TokensAreCachedPerRequestUntilShortlyBeforeExpiry) {
    Fixture f;
    f.SignedIn();
    AccessToken t;
    ASSERT_TRUE(f.manager->GetAccessToken(Spec("files"), t).Ok());
    EXPECT_EQ(t.token, "at-1[files]");
    EXPECT_FALSE(t.fromCache);
    // Kept aside because `t` is overwritten by the calls that follow, while the steps below are
    // measured from this first token's expiry.
    const int64_t expiry = t.expiresAt;
    ASSERT_TRUE(f.manager->GetAccessToken(Spec("mail"), t).Ok());
    EXPECT_EQ(t.token, "at-2[mail]");

    struct Step {
        int64_t secondsBeforeExpiry;
        const char* token;
        bool fromCache;
    };
    // Lifetime 300 s, margin 60 s.
    const Step steps[] = {{200, "at-1[files]", true}, {61, "at-1[files]", true}, {60, "at-3[files]", false}};
    // The margin itself no longer counts as valid: with 61 seconds left the cached token is used,
    // with 60 a new one is fetched. It is number 3 because all requests share the endpoint's
    // counter and "mail" took number 2.
    for (const Step& s : steps) {
        f.now = expiry - s.secondsBeforeExpiry;
        ASSERT_TRUE(f.manager->GetAccessToken(Spec("files"), t).Ok());
        EXPECT_EQ(t.token, s.token) << s.secondsBeforeExpiry;
        EXPECT_EQ(t.fromCache, s.fromCache) << s.secondsBeforeExpiry;
    }
    // Tokens for specs never replace the main one.
    EXPECT_EQ(f.manager->Snapshot().accessToken, "at-0");

    TokenOptions force;
    force.forceRefresh = true;
    const int calls = f.endpoint.refreshCalls;
    ASSERT_TRUE(f.manager->GetAccessToken(Spec("files"), t, force).Ok());
    // The token fetched in the last step is still fresh, so only the force option can account for
    // this extra call.
    EXPECT_EQ(f.endpoint.refreshCalls, calls + 1);
}

TEST(GrantManagerTest, TokenExchangeUsesAValidMainToken) {
    Fixture f;
    f.SignedIn();  // main token expired
    TokenRequest api;
    api.audience = "api://x";
    api.grant = TokenGrant::kTokenExchange;
    AccessToken t;
    ASSERT_TRUE(f.manager->GetAccessToken(api, t).Ok());
    EXPECT_EQ(t.token, "x-1[api://x]");
    // The expired "at-0" must not be presented. The manager first refreshes the main token and
    // then exchanges the new one, so a single request makes two calls to the endpoint.
    EXPECT_EQ(f.endpoint.exchangedSubjects, (std::vector<std::string>{"at-1[]"}));
    ASSERT_TRUE(f.manager->GetAccessToken(api, t).Ok());
    EXPECT_TRUE(t.fromCache);
    // The exchanged token is cached under its own request, and asking again does not lead to a
    // second exchange.
    EXPECT_EQ(f.endpoint.exchangeCalls, 1);
}

TEST(GrantManagerTest, RetriesFollowTheSchedule) {
    struct Case {
        const char* name;
        std::vector<OidcError> failures;
        bool withSchedule;
        OidcErrorKind result;
        size_t sleeps;
    };
    const OidcError down = OidcError::Make(OidcErrorKind::kNetwork, "connection refused");
    const OidcError busy = OidcError::Make(OidcErrorKind::kServer, "HTTP 503", "", 503);
    const OidcError refused =
        OidcError::Make(OidcErrorKind::kProvider, "HTTP 400: invalid_scope", "invalid_scope", 400);
    const std::vector<Case> cases = {
        {"network then 5xx, retried", {down, busy}, true, OidcErrorKind::kNone, 2},
        {"no schedule, one attempt", {down}, false, OidcErrorKind::kNetwork, 0},
        {"a refusal is not retried", {refused}, true, OidcErrorKind::kProvider, 0},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.SignedIn();
        f.endpoint.failures.assign(c.failures.begin(), c.failures.end());
        RetrySchedule schedule;
        schedule.maxRetryPeriod = 60000;
        // Each step is a time limit and the pause used up to it, both in milliseconds. The first
        // case fails twice and so pauses twice; one earlier pause of 1000 is still below the limit
        // of 10000, and both pauses last 1000.
        schedule.steps = {{10000, 1000}, {60000, 5000}};
        TokenOptions options;
        // Without a schedule the call is tried once and its error is returned.
        options.retry = c.withSchedule ? &schedule : nullptr;
        AccessToken t;
        EXPECT_EQ(f.manager->GetAccessToken(TokenRequest(), t, options).kind, c.result) << c.name;
        EXPECT_EQ(f.sleeps.size(), c.sleeps) << c.name;
        for (int64_t ms : f.sleeps)
            EXPECT_EQ(ms, 1000) << c.name;
    }

    RetrySchedule s;
    s.maxRetryPeriod = 600000;
    s.steps = {{60000, 5000}, {300000, 60000}};
    // The second argument is the time already spent. 59999 is below the first limit and gives
    // 5000; 60000 has reached it and gives the next step's 60000.
    EXPECT_EQ(GrantManager::RetryDelayMs(s, 0), 5000);
    EXPECT_EQ(GrantManager::RetryDelayMs(s, 59999), 5000);
    EXPECT_EQ(GrantManager::RetryDelayMs(s, 60000), 60000);
    EXPECT_EQ(GrantManager::RetryDelayMs(s, 400000), 60000);  // past the steps: the last interval
    // Once the whole retry period is used up, -1 says that no further attempt is to be made. A
    // schedule without any settings gives the same answer from the start.
    EXPECT_EQ(GrantManager::RetryDelayMs(s, 600000), -1);
    EXPECT_EQ(GrantManager::RetryDelayMs(RetrySchedule(), 0), -1);
    s.steps = {{60000, 0}};
    // An interval of zero is raised to 1 ms, so that retries do not follow each other without any
    // pause.
    EXPECT_EQ(GrantManager::RetryDelayMs(s, 0), 1);
}

TEST(GrantManagerTest, SignOutDuringARefreshDropsItsAnswer) {
    Fixture f;
    f.SignedIn();
    f.HoldEndpoint();
    auto refresh = AskForMainToken(*f.manager);
    f.entered.get_future().wait();
    // Called while the refresh is held inside the endpoint. Clear must not wait for it, as the
    // gate opens only afterwards.
    const Grant old = f.manager->Clear();
    EXPECT_EQ(old.refreshToken, "rt-0");  // for revocation
    f.gate.Open();
    // The endpoint does answer with a new token, but the grant it belonged to is gone. The waiting
    // caller is told that the request was cancelled, and the account is not brought back.
    EXPECT_EQ(refresh.get().first.kind, OidcErrorKind::kCancelled);
    EXPECT_EQ(f.stored, (std::vector<std::string>{"rt-0"}));  // the answer's token was not stored
    EXPECT_FALSE(f.manager->HasGrant());
    AccessToken t;
    // With no grant at all the error is kConfig, which differs from the kInvalidGrant of a grant
    // that the provider has refused.
    EXPECT_EQ(f.manager->GetAccessToken(TokenRequest(), t).kind, OidcErrorKind::kConfig);
}

// A sign-out that lands while a refresh stores its rotated token: the caller waiting to refresh
// another scope must not refresh with that token under the new generation, a caller coming after
// the sign-out finds no grant, and the storing refresh hands out nothing. The store outlasts
// the sign-out's wait (0 ms here), as a slow keyring would.
TEST(GrantManagerTest, SignOutWhileARotatedTokenIsStoredIsFinal) {
    Fixture f(0);
    f.SignedIn();
    Gate storeGate;
    std::promise<void> inStore;
    std::atomic<int> stores{0};
    f.duringStore = [&] {
        if (stores++ == 0) {
            inStore.set_value();
            storeGate.Pass();
        }
    };
    auto first = std::async(std::launch::async, [&] {
        AccessToken t;
        OidcError e = f.manager->GetAccessToken(Spec("a"), t);
        return std::make_pair(e, t);
    });
    inStore.get_future().wait();
    auto waiting = std::async(std::launch::async, [&] {
        AccessToken t;
        OidcError e = f.manager->GetAccessToken(Spec("b"), t);
        return std::make_pair(e, t);
    });
    const Grant old = f.manager->Clear();
    EXPECT_EQ(old.refreshToken, "rt-1");  // the rotated token, for revocation
    const Answer other = waiting.get();
    AccessToken late;
    EXPECT_EQ(f.manager->GetAccessToken(Spec("c"), late).kind, OidcErrorKind::kConfig);
    storeGate.Open();
    const Answer stored = first.get();

    EXPECT_EQ(stored.first.kind, OidcErrorKind::kCancelled);
    EXPECT_TRUE(stored.second.token.empty());
    EXPECT_FALSE(other.first.Ok());
    EXPECT_TRUE(other.second.token.empty());
    EXPECT_TRUE(late.token.empty());
    EXPECT_EQ(f.endpoint.refreshCalls, 1);  // nobody refreshed with the rotated token afterwards
    EXPECT_EQ(stores.load(), 1);
    EXPECT_FALSE(f.manager->HasGrant());
    EXPECT_GT(f.manager->Snapshot().generation, old.generation);
}

TEST(GrantManagerTest, RestoredGrantRefreshesFirst) {
    Fixture f;
    f.manager->Restore("rt-0", nullptr);
    EXPECT_TRUE(f.manager->HasGrant());
    // Only the refresh token is restored, so there is no access token whose expiry could be
    // counted from. Zero lies before any clock value and makes the refresh due at once.
    EXPECT_EQ(f.manager->RefreshDueAt(), 0);
    AccessToken t;
    ASSERT_TRUE(f.manager->GetAccessToken(TokenRequest(), t).Ok());
    EXPECT_EQ(t.token, "at-1[]");
    // "rt-0" is missing here, unlike after a sign-in: Restore takes a token that was stored before
    // and does not write it again.
    EXPECT_EQ(f.stored, (std::vector<std::string>{"rt-1"}));
}

}  // namespace
