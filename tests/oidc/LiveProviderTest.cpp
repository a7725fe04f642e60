// The protocol units against the real local provider: code flow for both clients (RS256 and
// ES256 ID tokens), a pasted redirect, refused sign-ins, refresh with rotation and concurrent
// callers, a narrower scope, the device flow, revocation and sign-out, the provider down
// (refused, failing, too slow) and signing key rotation.
#include "webservices/oidc/GrantManager.h"
#include "webservices/oidc/HttpClient.h"
#include "webservices/oidc/OidcClient.h"
#include "webservices/oidc/RedirectListener.h"

#include "OidcTestProvider.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

namespace {

using namespace Quorvane::Oidc;
using QvTest::OidcTestAccount;
using QvTest::OidcTestProvider;

// Upper bound for a whole browser sign-in, 90 s. It is reached only if the driver neither delivers
// a redirect nor exits with a failure, because a non-zero exit cancels the listener at once.
constexpr int64_t kRedirectWaitMs = 90000;

// Keeps the outcome of each stage, so a test can look at a failed sign-in from several sides. When
// no code arrives, error is kDenied whatever the reason; redirect.outcome tells a provider refusal
// from a cancelled wait. The tokens are filled only by a code exchange.
struct SignInResult {
    OidcError error;
    RedirectResult redirect;
    TokenResponse tokens;
    QvTest::BrowserRun browser;
};

// One interactive sign-in: listener, authorization URL, the browser driver as the person, and
// the code exchange. A driver that gives up cancels the listener.
SignInResult SignIn(OidcClient& client, const OidcTestProvider& provider, const OidcTestAccount& account,
                    const std::string& password = std::string(),
                    const std::vector<std::string>& options = {}) {
    SignInResult r;
    RedirectListener listener;
    std::string error;
    // Start has to succeed before BeginAuthorization, because the listener's redirect URI becomes
    // part of the authorization URL.
    if (!listener.Start(error)) {
        r.error = OidcError::Make(OidcErrorKind::kConfig, error);
        return r;
    }
    AuthorizationRequest request;
    r.error = client.BeginAuthorization(listener.RedirectUri(), request);
    if (!r.error.Ok())
        return r;
    std::vector<std::string> args = {"--user", account.user, "--password",
                                     password.empty() ? account.password : password};
    // The options go before the URL, which stays the last argument to the driver.
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(request.url);
    // The driver needs its own thread because Wait blocks this one. It captures args and listener
    // by reference; both outlive it, since get() below joins the run before the function returns.
    auto browser = std::async(std::launch::async, [&] {
        QvTest::BrowserRun run = provider.RunBrowser(args);
        if (run.status != 0)
            listener.Cancel();
        return run;
    });
    // The provider names itself in its answers (RFC 9207): the listener holds it to that.
    RedirectExpectations expected;
    // Ties the redirect to this attempt: state was made by BeginAuthorization for this request.
    expected.state = request.state;
    const std::shared_ptr<const ProviderMetadata> md = client.Metadata();
    // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns a result. That is also why md is tested again before it is
    // dereferenced.
    EXPECT_TRUE(md && md->authorizationResponseIssParameterSupported);
    if (md) {
        expected.issuer = md->issuer;
        expected.issuerRequired = md->authorizationResponseIssParameterSupported;
    }
    // Wait comes before get(), so the redirect is received while the driver is still running.
    // Collecting the run afterwards gives its exit status and error output for failed sign-ins
    // too.
    r.redirect = listener.Wait(expected, kRedirectWaitMs);
    r.browser = browser.get();
    // The exchange takes the same request that built the URL, since that holds the code verifier
    // and the nonce the answer is checked against.
    if (r.redirect.outcome == RedirectResult::Outcome::kCode)
        r.error = client.ExchangeCode(request, r.redirect.code, r.tokens);
    else
        r.error = OidcError::Make(OidcErrorKind::kDenied, r.redirect.message);
    return r;
}

// The defaults describe the public native client, which has no secret. Passing a client id and a
// secret together gives the confidential one.
OidcProviderConfig Config(const OidcTestProvider& provider,
                          const std::string& clientId = QvTest::kOidcNativeClientId,
                          const std::string& secret = std::string()) {
    OidcProviderConfig config;
    config.issuer = provider.Issuer();
    config.clientId = clientId;
    config.clientSecret = secret;
    config.scopes = DefaultScopes();
    return config;
}

// A grant manager whose store keeps every refresh token it is given.
struct StoredGrant {
    // Guards stored, because the store callback may run on whichever thread performs the refresh.
    std::mutex mutex;
    // In order of arrival and with duplicates kept, so a token stored twice shows up as a
    // difference between this list and a set made from it.
    std::vector<std::string> stored;
    // Declared last and so destroyed first: the callback inside the manager uses the mutex and the
    // list above.
    std::unique_ptr<GrantManager> manager;

    // The callback captures this, so the object must stay where it was built. The mutex member
    // already rules out copying and moving.
    explicit StoredGrant(ITokenEndpoint& endpoint) {
        manager.reset(new GrantManager(endpoint, [this](const std::string&, const std::string& token, uint64_t, std::string&) {
            std::lock_guard<std::mutex> lock(mutex);
            stored.push_back(token);
            return true;
        }));
    }
};

// One provider process serves the whole suite, so what a test changes through Control, such as
// rotated keys or an unused scripted failure, carries over to later tests. The HTTP client and the
// OIDC client are made anew for each test and start with nothing learned from an earlier one.
class LiveProviderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        provider = new OidcTestProvider();
        if (!provider->Start())
            startError = provider->Error();
    }
    static void TearDownTestSuite() {
        delete provider;
        provider = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // provider that did not start.
        ASSERT_TRUE(startError.empty()) << startError;
        http = std::make_shared<HttpClient>();
        client.reset(new OidcClient(Config(*provider), http));
    }

    static OidcTestProvider* provider;
    static std::string startError;
    std::shared_ptr<HttpClient> http;
    std::unique_ptr<OidcClient> client;
};

OidcTestProvider* LiveProviderTest::provider = nullptr;
std::string LiveProviderTest::startError;

TEST_F(LiveProviderTest, CodeFlowForBothClients) {
    QvTest::OidcTestProviderOptions es256;
    es256.idTokenAlgorithm = "ES256";
    // The signing algorithm is chosen when the provider is built, so ES256 needs a second provider
    // beside the shared one. It lives only as long as this test.
    OidcTestProvider ecProvider(es256);
    ASSERT_TRUE(ecProvider.Start()) << ecProvider.Error();
    struct Case {
        const char* name;
        const OidcTestProvider* provider;
        std::string clientId;
        std::string secret;
        const OidcTestAccount* account;
    };
    const Case cases[] = {
        {"public client, RS256", provider, QvTest::kOidcNativeClientId, "", &QvTest::kOidcAlice},
        {"confidential client, ES256", &ecProvider, QvTest::kOidcConfidentialClientId,
         QvTest::kOidcConfidentialClientSecret, &QvTest::kOidcBob},
    };
    for (const Case& c : cases) {
        // A client is bound to one provider configuration, so each case builds its own; they share
        // only the HTTP client.
        OidcClient oidc(Config(*c.provider, c.clientId, c.secret), http);
        const SignInResult r = SignIn(oidc, *c.provider, *c.account);
        ASSERT_TRUE(r.error.Ok()) << c.name << ": " << r.error.message << " / " << r.browser.errorOutput;
        EXPECT_EQ(r.browser.status, 0) << r.browser.errorOutput;
        EXPECT_TRUE(r.tokens.hasIdClaims);
        EXPECT_EQ(r.tokens.idClaims.subject, c.account->sub) << c.name;
        EXPECT_FALSE(r.tokens.refreshToken.empty()) << c.name;  // offline_access with prompt=consent
        EXPECT_GT(r.tokens.expiresAt, 0);
        UserInfo info;
        // Passing the subject from the ID token makes the call check that the access token belongs
        // to the same account.
        const OidcError e = oidc.FetchUserInfo(r.tokens.accessToken, r.tokens.idClaims.subject, info);
        ASSERT_TRUE(e.Ok()) << c.name << ": " << e.message;
        EXPECT_EQ(info.preferredUsername, c.account->user);
        EXPECT_EQ(info.email, c.account->email);
        EXPECT_EQ(info.givenName, c.account->givenName);
        EXPECT_EQ(info.familyName, c.account->familyName);
    }
}

TEST_F(LiveProviderTest, PastedRedirectUrl) {
    AuthorizationRequest request;
    // No listener runs here. The address only has to be a redirect URI the provider accepts, since
    // the driver prints the redirect and the test parses that text as if a person had pasted it.
    ASSERT_TRUE(client->BeginAuthorization("http://127.0.0.1:9/callback", request).Ok());
    const QvTest::BrowserRun run =
        provider->RunBrowser({"--user", QvTest::kOidcAlice.user, "--password", QvTest::kOidcAlice.password,
                              "--print-redirect", request.url});
    ASSERT_EQ(run.status, 0) << run.errorOutput;
    RedirectParameters pasted;
    ASSERT_TRUE(OidcClient::ParseRedirect(run.output, pasted)) << run.output;
    // Without a listener nobody else compares the state, so a caller handling a pasted URL has to
    // do it before the exchange, as here.
    EXPECT_EQ(pasted.state, request.state);
    TokenResponse tokens;
    const OidcError e = client->ExchangeCode(request, pasted.code, tokens);
    ASSERT_TRUE(e.Ok()) << e.message;
    EXPECT_EQ(tokens.idClaims.subject, QvTest::kOidcAlice.sub);
    // A code works once.
    EXPECT_EQ(client->ExchangeCode(request, pasted.code, tokens).kind, OidcErrorKind::kInvalidGrant);
}

TEST_F(LiveProviderTest, RefusedSignIns) {
    // The user denies consent: the provider's error reaches the listener.
    SignInResult r = SignIn(*client, *provider, QvTest::kOidcAlice, std::string(), {"--deny"});
    EXPECT_EQ(r.redirect.outcome, RedirectResult::Outcome::kProviderError) << r.redirect.message;
    EXPECT_EQ(r.redirect.error, "access_denied");
    // SignIn sets this error itself for any redirect without a code; the provider's own reason is
    // in redirect.error.
    EXPECT_FALSE(r.error.Ok());
    // A wrong password never gets to the callback; the flow ends when the driver gives up.
    r = SignIn(*client, *provider, QvTest::kOidcAlice, "wrong-password");
    // The non-zero status is what makes SignIn cancel the listener, which is why the outcome below
    // is kCancelled and comes before the 90 s limit.
    EXPECT_NE(r.browser.status, 0);
    EXPECT_EQ(r.redirect.outcome, RedirectResult::Outcome::kCancelled) << r.redirect.message;
}

TEST_F(LiveProviderTest, RefreshRotatesAndConcurrentCallersShareOneRefresh) {
    const SignInResult r = SignIn(*client, *provider, QvTest::kOidcAlice);
    ASSERT_TRUE(r.error.Ok()) << r.error.message;
    StoredGrant grant(*client);
    ASSERT_TRUE(grant.manager->SetGrant(r.tokens).Ok());
    // Kept to show that the token changed, and replayed at the end as a spent one.
    const std::string first = r.tokens.refreshToken;

    // Two products ask for a refresh at the same moment, twice over.
    for (int round = 0; round < 2; ++round) {
        TokenOptions force;
        // The token from the sign-in is still fresh, so an ordinary request could be answered
        // without going to the provider.
        force.forceRefresh = true;
        std::promise<void> go;
        // A starting gate: both threads block on the shared future until set_value, which brings
        // their calls as close together as the scheduler allows.
        std::shared_future<void> start = go.get_future().share();
        auto ask = [&] {
            start.wait();
            AccessToken t;
            const OidcError e = grant.manager->GetAccessToken(TokenRequest(), t, force);
            return std::make_pair(e, t);
        };
        auto a = std::async(std::launch::async, ask);
        auto b = std::async(std::launch::async, ask);
        go.set_value();
        const auto ra = a.get();
        const auto rb = b.get();
        ASSERT_TRUE(ra.first.Ok()) << ra.first.message;
        ASSERT_TRUE(rb.first.Ok()) << rb.first.message;
    }
    const Grant now = grant.manager->Snapshot();
    EXPECT_NE(now.refreshToken, first);
    // Read without the mutex: both callers of the last round have finished, so nothing is adding
    // to the list.
    const std::set<std::string> distinct(grant.stored.begin(), grant.stored.end());
    EXPECT_EQ(distinct.size(), grant.stored.size());  // every refresh rotated the token
    // Three is the token from SetGrant plus one refresh for each of the two rounds. It is a lower
    // bound because two callers that miss each other would each refresh, giving up to five.
    EXPECT_GE(grant.stored.size(), 3u);
    EXPECT_EQ(grant.stored.back(), now.refreshToken);

    // The main token works at the provider; a narrower scope gives a token for that scope only.
    UserInfo info;
    ASSERT_TRUE(client->FetchUserInfo(now.accessToken, QvTest::kOidcAlice.sub, info).Ok());
    EXPECT_EQ(info.givenName, QvTest::kOidcAlice.givenName);
    TokenRequest emailOnly;
    // Leaves out the profile scope, so the provider should release the email but no names to this
    // token.
    emailOnly.scopes = {"openid", "email"};
    AccessToken narrow;
    OidcError e = grant.manager->GetAccessToken(emailOnly, narrow);
    ASSERT_TRUE(e.Ok()) << e.message;
    ASSERT_TRUE(client->FetchUserInfo(narrow.token, QvTest::kOidcAlice.sub, info).Ok());
    EXPECT_EQ(info.email, QvTest::kOidcAlice.email);
    // The same info object held Alice's given name after the earlier call, so this also shows that
    // old claims do not survive a new fetch.
    EXPECT_TRUE(info.givenName.empty());
    AccessToken again;
    ASSERT_TRUE(grant.manager->GetAccessToken(emailOnly, again).Ok());
    EXPECT_TRUE(again.fromCache);
    EXPECT_EQ(again.token, narrow.token);

    // What the single flight prevents: a spent refresh token revokes the whole grant.
    TokenResponse reused;
    // Goes straight to the client, past the manager, which would no longer send this token.
    e = client->Refresh(first, TokenRequest(), reused);
    EXPECT_EQ(e.kind, OidcErrorKind::kInvalidGrant) << e.message;
    TokenOptions force;
    force.forceRefresh = true;
    // The manager's own refresh token was never spent, yet it is refused now because the provider
    // revoked everything descended from the sign-in. The manager marks the grant dead on that
    // answer.
    e = grant.manager->GetAccessToken(TokenRequest(), again, force);
    EXPECT_EQ(e.kind, OidcErrorKind::kInvalidGrant) << e.message;
    EXPECT_TRUE(grant.manager->IsDead());
}

TEST_F(LiveProviderTest, DeviceFlow) {
    DeviceAuthorization device;
    OidcError e = client->StartDeviceAuthorization(device);
    ASSERT_TRUE(e.Ok()) << e.message;
    EXPECT_FALSE(device.userCode.empty());
    // Approval must happen while PollDeviceToken blocks this thread. The lambda reads device by
    // reference, so device may be refilled only after get() has joined the run.
    auto browser = std::async(std::launch::async, [&] {
        return provider->RunBrowser({"--device", "--user-code", device.userCode, "--user",
                                     QvTest::kOidcBob.user, "--password", QvTest::kOidcBob.password,
                                     device.verificationUri});
    });
    TokenResponse tokens;
    Cancellation cancel;
    e = client->PollDeviceToken(device, &cancel, tokens);
    // Joined before the assertion, so a failed poll can be reported with what the driver printed.
    const QvTest::BrowserRun run = browser.get();
    ASSERT_TRUE(e.Ok()) << e.message << " / " << run.errorOutput;
    EXPECT_TRUE(tokens.hasIdClaims);
    EXPECT_EQ(tokens.idClaims.subject, QvTest::kOidcBob.sub);
    EXPECT_FALSE(tokens.refreshToken.empty());

    // Denied on the device page.
    ASSERT_TRUE(client->StartDeviceAuthorization(device).Ok());
    auto denying = std::async(std::launch::async, [&] {
        return provider->RunBrowser({"--device", "--deny", "--user-code", device.userCode, "--user",
                                     QvTest::kOidcBob.user, "--password", QvTest::kOidcBob.password,
                                     device.verificationUri});
    });
    e = client->PollDeviceToken(device, &cancel, tokens);
    denying.get();
    EXPECT_EQ(e.kind, OidcErrorKind::kDenied) << e.message;
}

TEST_F(LiveProviderTest, RevocationAndSignOut) {
    const SignInResult r = SignIn(*client, *provider, QvTest::kOidcBob);
    ASSERT_TRUE(r.error.Ok()) << r.error.message;
    StoredGrant grant(*client);
    ASSERT_TRUE(grant.manager->SetGrant(r.tokens).Ok());
    // Clear hands back the grant it drops, which leaves the test holding the tokens it needs for
    // revocation and sign-out.
    const Grant old = grant.manager->Clear();
    OidcError e = client->Revoke(old.refreshToken, "refresh_token");
    ASSERT_TRUE(e.Ok()) << e.message;
    TokenResponse out;
    EXPECT_EQ(client->Refresh(old.refreshToken, TokenRequest(), out).kind, OidcErrorKind::kInvalidGrant);
    UserInfo info;
    EXPECT_FALSE(client->FetchUserInfo(old.accessToken, "", info).Ok());  // the grant's tokens died with it

    const std::string url = client->EndSessionUrl(old.idToken);
    // An empty URL would mean that the provider offers no sign-out endpoint.
    ASSERT_FALSE(url.empty());
    const QvTest::BrowserRun run = provider->RunBrowser({url});
    EXPECT_EQ(run.status, 0) << run.errorOutput;
}

TEST_F(LiveProviderTest, ProviderDown) {
    // Nobody listens.
    std::string closedIssuer;
    {
        RedirectListener placeholder;
        std::string error;
        ASSERT_TRUE(placeholder.Start(error));
        // The port is read while the listener holds it; once the block ends nothing of this test
        // listens there, so connecting is refused.
        closedIssuer = "http://127.0.0.1:" + std::to_string(placeholder.Port());
        placeholder.Cancel();
        placeholder.Wait("x", 0);
    }
    OidcProviderConfig config = Config(*provider);
    config.issuer = closedIssuer;
    OidcClient nowhere(config, http);
    OidcError e = nowhere.Discover();
    EXPECT_EQ(e.kind, OidcErrorKind::kNetwork) << e.message;
    // The message has to name the address that failed, so a wrong issuer setting can be
    // recognised.
    EXPECT_NE(e.message.find(closedIssuer), std::string::npos) << e.message;

    // Discovery fails once, and works on the next operation.
    ASSERT_EQ(provider->Control("fail?endpoint=discovery&status=500").status, 200);
    // A new client has no metadata yet, so Discover has to ask the provider and meets the scripted
    // failure.
    OidcClient fresh(Config(*provider), http);
    e = fresh.Discover();
    EXPECT_EQ(e.kind, OidcErrorKind::kServer) << e.message;
    // The single failure was used up by the first call. Success here shows that the client does
    // not hold on to a failed discovery.
    EXPECT_TRUE(fresh.Discover().Ok());

    const SignInResult r = SignIn(*client, *provider, QvTest::kOidcAlice);
    ASSERT_TRUE(r.error.Ok()) << r.error.message;
    StoredGrant grant(*client);
    ASSERT_TRUE(grant.manager->SetGrant(r.tokens).Ok());
    TokenOptions force;
    force.forceRefresh = true;
    AccessToken t;

    // A 500 from the token endpoint: the refresh token is not spent, and the grant lives.
    ASSERT_EQ(provider->Control("fail?endpoint=token&status=500").status, 200);
    // No retry schedule is set yet, so the first failure comes straight back to the caller.
    e = grant.manager->GetAccessToken(TokenRequest(), t, force);
    EXPECT_EQ(e.kind, OidcErrorKind::kServer) << e.message;
    EXPECT_NE(e.message.find("HTTP 500"), std::string::npos) << e.message;
    // Works with the refresh token the failed call had used: a kServer error must not kill the
    // grant as kInvalidGrant does.
    e = grant.manager->GetAccessToken(TokenRequest(), t, force);
    ASSERT_TRUE(e.Ok()) << e.message;

    // Two failures in a row, retried on the schedule.
    ASSERT_EQ(provider->Control("fail?endpoint=token&status=503&count=2").status, 200);
    Quorvane::StdUtil::RetrySchedule schedule;
    schedule.maxRetryPeriod = 20000;
    schedule.steps = {{20000, 100}};
    // Only a pointer is stored, so schedule must outlive the calls that use force. With two
    // failures scripted, the third attempt is the one that succeeds, and the caller sees no error.
    force.retry = &schedule;
    e = grant.manager->GetAccessToken(TokenRequest(), t, force);
    ASSERT_TRUE(e.Ok()) << e.message;

    // Too slow: the call's time limit ends it.
    auto quick = std::make_shared<HttpClient>([] {
        HttpOptions o;
        // One second against the scripted delay of four, so the limit ends the call well before
        // the answer arrives.
        o.timeoutMs = 1000;
        return o;
    }());
    // This client runs its own discovery under the same short limit; only the userinfo endpoint is
    // slowed down.
    OidcClient impatient(Config(*provider), quick);
    ASSERT_EQ(provider->Control("delay?endpoint=userinfo&ms=4000").status, 200);
    UserInfo info;
    e = impatient.FetchUserInfo(t.token, "", info);
    EXPECT_EQ(e.kind, OidcErrorKind::kTimeout) << e.message;
}

TEST_F(LiveProviderTest, SigningKeyRotation) {
    // This first sign-in makes the client load the key set that the rotation then makes outdated.
    SignInResult r = SignIn(*client, *provider, QvTest::kOidcAlice);
    ASSERT_TRUE(r.error.Ok()) << r.error.message;
    const QvTest::HttpResponse rotated = provider->Control("rotate-keys");
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    // The same client (whose cached key set lacks the new key) verifies a token from the new key.
    r = SignIn(*client, *provider, QvTest::kOidcBob);
    ASSERT_TRUE(r.error.Ok()) << r.error.message;
    // Signing in as Bob, not Alice again, shows that the claims come from the new token and not
    // from the first one.
    EXPECT_EQ(r.tokens.idClaims.subject, QvTest::kOidcBob.sub);
}

}  // namespace
