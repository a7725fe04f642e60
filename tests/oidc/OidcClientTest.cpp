// The client's protocol logic against scripted answers: the authorization URL, discovery
// checks, token answers, device polling (interval, slow_down, errors), how errors are told
// apart, and that no message carries a token, code, verifier or secret.
#include "webservices/oidc/OidcClient.h"

#include "ScriptedHttp.h"
#include "TestSigningKey.h"
#include "webservices/oidc/Pkce.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace Quorvane::Oidc;
using QvOidcTest::ScriptedHttp;
using QvOidcTest::kIssuer;
using QvOidcTest::kNow;

// A complete provider that tests copy and alter in one place. Grant types and token endpoint
// authentication methods are left unset, and the tests below show what the client then does: it
// tries a token exchange, and it sends a secret with HTTP Basic.
ProviderMetadata Metadata() {
    ProviderMetadata m;
    m.issuer = kIssuer;
    m.authorizationEndpoint = "https://id.example.test/auth";
    m.tokenEndpoint = "https://id.example.test/token";
    m.jwksUri = "https://id.example.test/jwks";
    m.userinfoEndpoint = "https://id.example.test/me";
    m.revocationEndpoint = "https://id.example.test/revoke";
    m.endSessionEndpoint = "https://id.example.test/logout";
    m.deviceAuthorizationEndpoint = "https://id.example.test/device";
    // Needed by each test that begins an authorization: with only plain on offer,
    // BeginAuthorization fails with kConfig.
    m.codeChallengeMethodsSupported = {"S256"};
    return m;
}

// An OidcClient cut off from network and real time. Requests go to the scripted HTTP object, and
// the clock moves only when the client sleeps, so expiry and polling tests run at once and give
// exact numbers.
struct Client {
    // Shared with the client: the test queues answers through it, in the order the client will
    // ask, and reads the sent requests afterwards.
    std::shared_ptr<ScriptedHttp> http = std::make_shared<ScriptedHttp>();
    // Fake time in seconds.
    std::atomic<int64_t> now{kNow};
    // The requested waits in milliseconds, in call order.
    std::vector<int64_t> sleeps;
    // Declared last and so destroyed first, since its hooks refer to the members above.
    std::unique_ptr<OidcClient> client;

    // Both hooks capture this, so the object must not move; the atomic member prevents that.
    explicit Client(OidcProviderConfig config = Config(), ProviderMetadata metadata = Metadata()) {
        OidcClientOptions options;
        options.now = [this] { return now.load(); };
        // Returns at once. The result tells the client whether the wait was cut short by a
        // cancellation; a null cancel counts as not cancelled.
        options.sleep = [this](int64_t ms, const Cancellation* cancel) {
            sleeps.push_back(ms);
            // Milliseconds to whole seconds: 5000 moves the clock by 5. A wait under 1000 would
            // leave it unchanged, so a loop of such waits would never reach a deadline.
            now += ms / 1000;
            return cancel && cancel->IsCancelled();
        };
        client.reset(new OidcClient(config, http, options));
        // Handing over the metadata replaces discovery, so the first queued answer goes to the
        // first real endpoint call and Requests().at(0) is that call.
        client->SetMetadata(metadata);
    }

    // A public client without a secret. Tests that need a confidential one set clientSecret on the
    // returned copy.
    static OidcProviderConfig Config() {
        OidcProviderConfig c;
        c.issuer = kIssuer;
        c.clientId = "desk";
        c.scopes = DefaultScopes();
        return c;
    }
};

TEST(OidcClientTest, AuthorizationUrl) {
    struct Case {
        const char* name;
        std::vector<std::string> scopes;
        Parameters extra;
        const char* prompt;  // expected prompt parameter, "" for none
    };
    // The default scopes contain offline access, for which the client adds prompt=consent by
    // itself. A prompt from the configuration replaces that value, and without offline access no
    // prompt is sent.
    const std::vector<Case> cases = {
        {"offline access asks for consent", DefaultScopes(), {}, "consent"},
        {"a configured prompt wins", DefaultScopes(), {{"prompt", "login"}}, "login"},
        {"no offline access, no prompt", {"openid", "email"}, {{"audience", "api://x"}}, ""},
    };
    for (const Case& c : cases) {
        OidcProviderConfig config = Client::Config();
        config.scopes = c.scopes;
        config.extraAuthorizationParameters = c.extra;
        Client t(config);
        AuthorizationRequest request;
        ASSERT_TRUE(t.client->BeginAuthorization("http://127.0.0.1:5555/callback", request).Ok()) << c.name;
        // rfind with position 0 only matches at the start, so this is a prefix test.
        ASSERT_EQ(request.url.rfind("https://id.example.test/auth?", 0), 0u) << request.url;
        Parameters q;
        ASSERT_TRUE(ParseQuery(request.url.substr(request.url.find('?') + 1), q));
        auto get = [&q](const char* name) {
            const std::string* v = FindParameter(q, name);
            // The marker keeps a missing parameter apart from one sent with an empty value.
            return v ? *v : std::string("<absent>");
        };
        EXPECT_EQ(get("response_type"), "code");
        EXPECT_EQ(get("client_id"), "desk");
        EXPECT_EQ(get("redirect_uri"), "http://127.0.0.1:5555/callback");
        EXPECT_EQ(get("scope"), config.ScopeText());
        EXPECT_EQ(get("state"), request.state);
        EXPECT_EQ(get("nonce"), request.nonce);
        // Computed again from the verifier, so the challenge in the URL is sure to match what the
        // token endpoint will later receive as code_verifier.
        EXPECT_EQ(get("code_challenge"), PkceS256Challenge(request.codeVerifier));
        EXPECT_EQ(get("code_challenge_method"), "S256");
        // The URL passes through the browser, and the verifier must stay with the client: PKCE
        // protects the code only while the verifier is secret.
        EXPECT_EQ(request.url.find(request.codeVerifier), std::string::npos);
        // An empty expectation stands for no prompt at all, so the third case compares with the
        // marker and not with an empty string.
        EXPECT_EQ(get("prompt"), *c.prompt ? std::string(c.prompt) : std::string("<absent>")) << c.name;
        for (const auto& p : c.extra)
            EXPECT_EQ(get(p.first.c_str()), p.second) << c.name;
        // Building the URL is purely local once the metadata is known.
        EXPECT_TRUE(t.http->Requests().empty());
    }
    // Every flow gets its own values.
    Client t;
    AuthorizationRequest a;
    AuthorizationRequest b;
    ASSERT_TRUE(t.client->BeginAuthorization("http://127.0.0.1:1/callback", a).Ok());
    ASSERT_TRUE(t.client->BeginAuthorization("http://127.0.0.1:1/callback", b).Ok());
    // Both requests come from one client, so the values must be made for each call and not for
    // each client.
    EXPECT_NE(a.state, b.state);
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_NE(a.codeVerifier, b.codeVerifier);

    ProviderMetadata plainOnly = Metadata();
    // The client refuses such a provider instead of falling back to the weaker method, where the
    // challenge is the verifier itself.
    plainOnly.codeChallengeMethodsSupported = {"plain"};
    Client p(Client::Config(), plainOnly);
    EXPECT_EQ(p.client->BeginAuthorization("http://127.0.0.1:1/callback", a).kind, OidcErrorKind::kConfig);
}

TEST(OidcClientTest, DiscoveryDocumentChecks) {
    struct Case {
        const char* document;
        const char* issuer;
        const char* error;  // "" for success, else a piece of it
    };
    // The issuer ends in a slash here while the first case expects it without one: that difference
    // is accepted, another host is not. Only one grant type is listed, which the checks after the
    // loop rely on.
    const char* const good =
        R"({"issuer": "https://id.example.test/", "authorization_endpoint": "https://id.example.test/a",
        "token_endpoint": "https://id.example.test/t", "jwks_uri": "https://id.example.test/k",
        "grant_types_supported": ["authorization_code"]})";
    // Each failing document breaks one rule: a foreign issuer, a missing token endpoint, a key set
    // over plain http, a number where a URL belongs, no JSON at all, and a string where a boolean
    // belongs.
    const Case cases[] = {
        {good, "https://id.example.test", ""},
        {good, "https://other.example.test", "issuer"},
        {R"({"issuer": "https://id.example.test", "authorization_endpoint": "https://id.example.test/a",
            "jwks_uri": "https://id.example.test/k"})",
         "https://id.example.test", "token_endpoint"},
        {R"({"issuer": "https://id.example.test", "authorization_endpoint": "https://id.example.test/a",
            "token_endpoint": "https://id.example.test/t", "jwks_uri": "http://keys.example.test/k"})",
         "https://id.example.test", "jwks_uri"},
        {R"({"issuer": "https://id.example.test", "authorization_endpoint": "https://id.example.test/a",
            "token_endpoint": "https://id.example.test/t", "jwks_uri": "https://id.example.test/k",
            "revocation_endpoint": 7})",
         "https://id.example.test", "revocation_endpoint"},
        {"<html>", "https://id.example.test", "JSON"},
        {R"({"issuer": "https://id.example.test", "authorization_endpoint": "https://id.example.test/a",
            "token_endpoint": "https://id.example.test/t", "jwks_uri": "https://id.example.test/k",
            "authorization_response_iss_parameter_supported": "true"})",
         "https://id.example.test", "authorization_response_iss_parameter_supported"},
    };
    for (const Case& c : cases) {
        ProviderMetadata m;
        std::string error;
        const bool ok = ParseProviderMetadata(c.document, c.issuer, m, error);
        // An empty expected piece means that parsing must succeed.
        EXPECT_EQ(ok, std::string(c.error).empty()) << c.document;
        if (!ok) {
            // The message has to name the field at fault, since that is what leads a person to the
            // error in the provider's configuration.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    ProviderMetadata m;
    std::string error;
    ASSERT_TRUE(ParseProviderMetadata(good, "https://id.example.test", m, error));
    EXPECT_TRUE(m.SupportsGrant("authorization_code"));
    // The list is present and lacks the device grant, so that grant counts as unsupported.
    EXPECT_FALSE(m.SupportsGrant("urn:ietf:params:oauth:grant-type:device_code"));
    EXPECT_FALSE(m.SupportsDeviceFlow());
    // Absent in the document, so it is false. This value decides whether the redirect listener
    // insists on an issuer.
    EXPECT_FALSE(m.authorizationResponseIssParameterSupported);
    ASSERT_TRUE(ParseProviderMetadata(
        R"({"issuer": "https://id.example.test", "authorization_endpoint": "https://id.example.test/a",
            "token_endpoint": "https://id.example.test/t", "jwks_uri": "https://id.example.test/k",
            "authorization_response_iss_parameter_supported": true})",
        "https://id.example.test", m, error))
        << error;
    EXPECT_TRUE(m.authorizationResponseIssParameterSupported);
    // The path of the issuer is kept and its trailing slash does not become a double one.
    EXPECT_EQ(DiscoveryUrl("https://id.example.test/realms/a/"),
              "https://id.example.test/realms/a/.well-known/openid-configuration");
}

TEST(OidcClientTest, TokenAnswers) {
    const auto key = QvOidcTest::TestSigningKey::Ec("k1");
    // Makes a correctly signed token that is valid for 300 s on the fake clock. Only the nonce
    // varies, so a refusal can be put down to the nonce alone.
    auto idToken = [&](const std::string& nonce) {
        Json::Value p(Json::objectValue);
        p["iss"] = kIssuer;
        p["sub"] = "user-1";
        p["aud"] = "desk";
        p["exp"] = Json::Int64(kNow + 300);
        p["iat"] = Json::Int64(kNow);
        p["nonce"] = nonce;
        return key->Sign("ES256", p);
    };
    const std::string jwks = QvOidcTest::JwksDocument({key.get()});
    struct Case {
        const char* name;
        // A function and not a text, because the nonce exists only after BeginAuthorization has
        // run for that case.
        std::function<std::string(const AuthorizationRequest&)> body;
        OidcErrorKind kind;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"good",
         [&](const AuthorizationRequest& r) {
             // The lower-case bearer is deliberate input: the token type is compared without
             // regard to case.
             return R"({"access_token": "at", "token_type": "bearer", "expires_in": 300, "refresh_token": "rt",
                        "id_token": ")" +
                    idToken(r.nonce) + "\"}";
         },
         OidcErrorKind::kNone, ""},
        {"another sign-in's nonce",
         [&](const AuthorizationRequest&) {
             // The signature, issuer, audience and times are all right here; only the nonce
             // belongs to another sign-in, as with a replayed ID token.
             return R"({"access_token": "at", "token_type": "Bearer", "id_token": ")" + idToken("old") +
                    "\"}";
         },
         OidcErrorKind::kProtocol, "nonce"},
        {"no ID token", [&](const AuthorizationRequest&) { return std::string(R"({"access_token": "at"})"); },
         OidcErrorKind::kProtocol, "no ID token"},
        {"no access token",
         [&](const AuthorizationRequest&) { return std::string(R"({"token_type": "Bearer"})"); },
         OidcErrorKind::kProtocol, "access_token"},
        {"not a bearer token",
         [&](const AuthorizationRequest&) {
             return std::string(R"({"access_token": "at", "token_type": "mac"})");
         },
         OidcErrorKind::kProtocol, "Bearer"},
        {"not JSON", [&](const AuthorizationRequest&) { return std::string("<html>"); },
         OidcErrorKind::kProtocol, "JSON"},
    };
    for (const Case& c : cases) {
        // A new client for each case, so queued answers left over from a failed case cannot reach
        // the next one.
        Client t;
        AuthorizationRequest request;
        ASSERT_TRUE(t.client->BeginAuthorization("http://127.0.0.1:1/callback", request).Ok());
        // The order matters: the client asks the token endpoint first and fetches the keys only
        // when it has an ID token to verify. Cases that fail earlier leave the key set unused.
        t.http->Add(200, c.body(request));
        t.http->Add(200, jwks);
        TokenResponse out;
        const OidcError e = t.client->ExchangeCode(request, "the-code", out);
        EXPECT_EQ(e.kind, c.kind) << c.name << ": " << e.message;
        // For the good case the piece is empty, and an empty text is found in any message.
        EXPECT_NE(e.message.find(c.error), std::string::npos) << c.name << ": " << e.message;
        if (e.Ok()) {
            EXPECT_TRUE(out.hasIdClaims);
            EXPECT_EQ(out.idClaims.subject, "user-1");
            EXPECT_EQ(out.refreshToken, "rt");
            // The relative expires_in of 300 becomes an absolute time by the client's clock, here
            // kNow + 300.
            EXPECT_EQ(out.expiresAt, kNow + 300);
            const HttpRequest sent = t.http->Requests().at(0);
            EXPECT_EQ(sent.method, "POST");
            EXPECT_EQ(sent.url, "https://id.example.test/token");
            // FindParameter gives a null pointer for a missing name, so a missing parameter would
            // crash the test here instead of failing the comparison.
            EXPECT_EQ(*FindParameter(sent.form, "grant_type"), "authorization_code");
            EXPECT_EQ(*FindParameter(sent.form, "code"), "the-code");
            EXPECT_EQ(*FindParameter(sent.form, "code_verifier"), request.codeVerifier);
            EXPECT_EQ(*FindParameter(sent.form, "redirect_uri"), "http://127.0.0.1:1/callback");
            EXPECT_EQ(*FindParameter(sent.form, "client_id"), "desk");
        } else {
            // Four of the refused answers do contain an access token, but a caller that overlooks
            // the error must not find it in the result.
            EXPECT_TRUE(out.accessToken.empty()) << c.name;
        }
    }
}

TEST(OidcClientTest, ErrorsAreToldApartAndCarryNoSecrets) {
    OidcProviderConfig config = Client::Config();
    config.clientSecret = "secret-value";
    // One recognisable value for each kind of secret the client handles: client secret, refresh
    // token, access token and authorization code.
    const std::vector<std::string> secrets = {"secret-value", "refresh-value", "access-value", "code-value"};
    struct Case {
        const char* name;
        long status;
        const char* body;
        OidcErrorKind kind;
        // Texts the message must contain. An empty piece matches any message and only fills the
        // array.
        const char* pieces[3];
    };
    // The kind tells the caller what to do next. Only invalid_grant means the refresh token is
    // finished, kServer covers 429 as well as 500, and other refusals are kProvider. The 500
    // answer repeats the refresh token in its body, so a message that quoted the body would fail
    // the check for secrets.
    const Case cases[] = {
        {"invalid_grant",
         400,
         R"({"error": "invalid_grant", "error_description": "grant request is invalid"})",
         OidcErrorKind::kInvalidGrant,
         {"token endpoint https://id.example.test/token", "invalid_grant", "grant request is invalid"}},
        {"other refusal",
         400,
         R"({"error": "invalid_scope"})",
         OidcErrorKind::kProvider,
         {"HTTP 400", "invalid_scope", ""}},
        {"server error", 500, "oops refresh-value", OidcErrorKind::kServer, {"HTTP 500", "", ""}},
        {"busy", 429, "", OidcErrorKind::kServer, {"HTTP 429", "", ""}},
        {"access_denied",
         400,
         R"({"error": "access_denied"})",
         OidcErrorKind::kDenied,
         {"access_denied", "", ""}},
    };
    for (const Case& c : cases) {
        Client t(config);
        t.http->Add(c.status, c.body);
        TokenRequest narrower;
        narrower.scopes = {"files.read"};
        narrower.resource = "https://files.example.test";
        TokenResponse out;
        const OidcError e = t.client->Refresh("refresh-value", narrower, out);
        EXPECT_EQ(e.kind, c.kind) << c.name << ": " << e.message;
        // The status is kept in the error whatever its kind.
        EXPECT_EQ(e.httpStatus, c.status);
        for (const char* piece : c.pieces)
            EXPECT_NE(e.message.find(piece), std::string::npos) << c.name << ": " << e.message;
        for (const std::string& s : secrets)
            EXPECT_EQ(e.message.find(s), std::string::npos) << c.name << ": " << e.message;
        // A confidential client authenticates with HTTP Basic; the secret is not in the form.
        const HttpRequest sent = t.http->Requests().at(0);
        EXPECT_EQ(sent.basicUser, "desk");
        EXPECT_EQ(sent.basicPassword, "secret-value");
        EXPECT_EQ(FindParameter(sent.form, "client_secret"), nullptr);
        EXPECT_EQ(*FindParameter(sent.form, "refresh_token"), "refresh-value");
        EXPECT_EQ(*FindParameter(sent.form, "scope"), "files.read");
        EXPECT_EQ(*FindParameter(sent.form, "resource"), "https://files.example.test");
    }

    // The other endpoints name themselves; a provider that only takes client_secret_post gets it.
    ProviderMetadata postOnly = Metadata();
    // With this list the secret must move from the Basic header into the form, which the checks on
    // the first request below confirm.
    postOnly.tokenEndpointAuthMethodsSupported = {"client_secret_post"};
    Client t(config, postOnly);
    // Three outcomes queued in the order of the calls: revocation, userinfo, code exchange. The
    // last one is a transport failure without an HTTP status.
    t.http->Add(503, "");
    t.http->Add(401, R"({"error": "invalid_token"})");
    t.http->Fail(
        OidcError::Make(OidcErrorKind::kTimeout, "token endpoint https://id.example.test/token: no answer"));
    const OidcError revoke = t.client->Revoke("refresh-value", "refresh_token");
    EXPECT_EQ(revoke.kind, OidcErrorKind::kServer);
    EXPECT_NE(revoke.message.find("revocation endpoint"), std::string::npos) << revoke.message;
    UserInfo info;
    const OidcError me = t.client->FetchUserInfo("access-value", "user-1", info);
    // A 401 with an OAuth error body is a refusal by the provider, not a server failure.
    EXPECT_EQ(me.kind, OidcErrorKind::kProvider);
    EXPECT_NE(me.message.find("userinfo endpoint"), std::string::npos) << me.message;
    AuthorizationRequest request;
    // Sends nothing, so it does not use up the queued timeout and the request count below stays at
    // three.
    ASSERT_TRUE(t.client->BeginAuthorization("http://127.0.0.1:1/callback", request).Ok());
    TokenResponse out;
    // The kind reported by the HTTP layer reaches the caller unchanged.
    EXPECT_EQ(t.client->ExchangeCode(request, "code-value", out).kind, OidcErrorKind::kTimeout);
    const auto sent = t.http->Requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(*FindParameter(sent[0].form, "client_secret"), "secret-value");
    EXPECT_TRUE(sent[0].basicUser.empty());
    EXPECT_EQ(sent[1].bearerToken, "access-value");
    for (const OidcError& e : {revoke, me}) {
        for (const std::string& s : secrets)
            EXPECT_EQ(e.message.find(s), std::string::npos) << e.message;
    }
}

TEST(OidcClientTest, TokenExchangeRequest) {
    Client t;
    // N_A is the type that token exchange (RFC 8693) uses for a token that is not an access token
    // in the usual sense. It is accepted here, while the code exchange refuses a type such as mac,
    // and no ID token is expected.
    t.http->Add(
        200, R"({"access_token": "xt", "issued_token_type": "urn:ietf:params:oauth:token-type:access_token",
                         "token_type": "N_A", "expires_in": 60})");
    TokenRequest api;
    api.audience = "api://x";
    api.scopes = {"read"};
    api.grant = TokenGrant::kTokenExchange;
    TokenResponse out;
    ASSERT_TRUE(t.client->ExchangeToken("subject-at", api, out).Ok());
    EXPECT_EQ(out.accessToken, "xt");
    EXPECT_EQ(out.expiresAt, kNow + 60);
    const HttpRequest sent = t.http->Requests().at(0);
    EXPECT_EQ(*FindParameter(sent.form, "grant_type"), "urn:ietf:params:oauth:grant-type:token-exchange");
    EXPECT_EQ(*FindParameter(sent.form, "subject_token"), "subject-at");
    EXPECT_EQ(*FindParameter(sent.form, "subject_token_type"),
              "urn:ietf:params:oauth:token-type:access_token");
    EXPECT_EQ(*FindParameter(sent.form, "audience"), "api://x");
    EXPECT_EQ(*FindParameter(sent.form, "scope"), "read");

    ProviderMetadata noExchange = Metadata();
    // A list that is present but lacks the exchange grant stops the call before a request is sent.
    // The client above had no list at all and went ahead.
    noExchange.grantTypesSupported = {"authorization_code", "refresh_token"};
    Client n(Client::Config(), noExchange);
    EXPECT_EQ(n.client->ExchangeToken("subject-at", api, out).kind, OidcErrorKind::kConfig);
    EXPECT_TRUE(n.http->Requests().empty());
}

TEST(OidcClientTest, UserInfoMustBeTheAccountsSubject) {
    Client t;
    // Both answers are asked for with the same expected subject, user-1; only the first one
    // matches it.
    t.http->Add(200, R"({"sub": "user-1", "email": "a@example.test", "given_name": "A", "family_name": "E",
                         "preferred_username": "alice"})");
    t.http->Add(200, R"({"sub": "user-2"})");
    UserInfo info;
    ASSERT_TRUE(t.client->FetchUserInfo("at", "user-1", info).Ok());
    EXPECT_EQ(info.email, "a@example.test");
    EXPECT_EQ(info.preferredUsername, "alice");
    EXPECT_EQ(info.familyName, "E");
    EXPECT_EQ(t.client->FetchUserInfo("at", "user-1", info).kind, OidcErrorKind::kProtocol);
    // The first call had filled info, so an empty subject shows that a mismatch clears the result
    // and leaves no data of either account.
    EXPECT_TRUE(info.subject.empty());
}

TEST(OidcClientTest, DevicePollingFollowsTheProvider) {
    // The interval of 5 s is the starting distance between polls. The lifetime of 600 s is long
    // enough not to matter in the cases below.
    const char* const device =
        R"({"device_code": "dc", "user_code": "WDJB-MJHT", "verification_uri": "https://id.example.test/device",
        "expires_in": 600, "interval": 5})";
    const char* const pending = R"({"error": "authorization_pending"})";
    const char* const success = R"({"access_token": "at", "token_type": "Bearer", "refresh_token": "rt"})";
    struct Case {
        const char* name;
        std::vector<std::pair<long, std::string>> answers;  // token endpoint answers in turn
        OidcErrorKind kind;
        // The waits expected from the client in milliseconds, one before each poll.
        std::vector<int64_t> sleeps;
    };
    // In the first case the client waits 5 s and gets pending, waits 5 s and gets slow_down, which
    // raises the interval by 5 to 10 s. It then waits 10 s before the 503, the next pending and
    // the success. The 503 neither ends the polling nor changes the interval, and the raised
    // interval is not lowered again. An expired code is reported as kDenied, like a refusal.
    const std::vector<Case> cases = {
        {"approved after slow_down and a 503",
         {{400, pending}, {400, R"({"error": "slow_down"})"}, {503, ""}, {400, pending}, {200, success}},
         OidcErrorKind::kNone,
         {5000, 5000, 10000, 10000, 10000}},
        {"denied",
         {{400, pending}, {400, R"({"error": "access_denied"})"}},
         OidcErrorKind::kDenied,
         {5000, 5000}},
        {"expired at the provider", {{400, R"({"error": "expired_token"})"}}, OidcErrorKind::kDenied, {5000}},
        {"bad client", {{401, R"({"error": "invalid_client"})"}}, OidcErrorKind::kProvider, {5000}},
    };
    for (const Case& c : cases) {
        Client t;
        // The device authorization takes the first answer and the polls take the rest, so request
        // 0 is the authorization and request 1 the first poll.
        t.http->Add(200, device);
        for (const auto& a : c.answers)
            t.http->Add(a.first, a.second);
        DeviceAuthorization d;
        ASSERT_TRUE(t.client->StartDeviceAuthorization(d).Ok());
        EXPECT_EQ(d.userCode, "WDJB-MJHT");
        EXPECT_EQ(d.interval, 5);
        TokenResponse out;
        const OidcError e = t.client->PollDeviceToken(d, nullptr, out);
        EXPECT_EQ(e.kind, c.kind) << c.name << ": " << e.message;
        EXPECT_EQ(t.sleeps, c.sleeps) << c.name;
        const auto sent = t.http->Requests();
        EXPECT_EQ(*FindParameter(sent.at(0).form, "scope"), Client::Config().ScopeText());
        EXPECT_EQ(*FindParameter(sent.at(1).form, "grant_type"),
                  "urn:ietf:params:oauth:grant-type:device_code");
        EXPECT_EQ(*FindParameter(sent.at(1).form, "device_code"), "dc");
        // Looks for the device code with its closing quote, the way it would appear if the message
        // quoted the JSON.
        EXPECT_EQ(e.message.find("dc\""), std::string::npos);
    }

    // The code's lifetime ends the polling, and so does a cancellation.
    Client t;
    t.http->Add(
        200,
        R"({"device_code": "dc", "user_code": "U", "verification_uri": "https://id.example.test/d", "expires_in": 12, "interval": 5})");
    // At 5 s each these five answers would need 25 s of fake time, more than the 12 s lifetime, so
    // it is the lifetime and not the end of the script that stops the loop.
    for (int i = 0; i < 5; ++i)
        t.http->Add(400, pending);
    DeviceAuthorization d;
    ASSERT_TRUE(t.client->StartDeviceAuthorization(d).Ok());
    TokenResponse out;
    OidcError e = t.client->PollDeviceToken(d, nullptr, out);
    EXPECT_EQ(e.kind, OidcErrorKind::kDenied);
    // The provider only ever answered pending, so this code is set by the client itself, with the
    // same name the provider would use.
    EXPECT_EQ(e.code, "expired_token");
    Cancellation cancel;
    // Cancelled before the polling starts; the result must be kCancelled and not the kDenied of an
    // expired code.
    cancel.Cancel();
    EXPECT_EQ(t.client->PollDeviceToken(d, &cancel, out).kind, OidcErrorKind::kCancelled);

    // The lambda is called on the spot to build metadata that lacks just the device endpoint.
    Client none(Client::Config(), [] {
        ProviderMetadata m = Metadata();
        m.deviceAuthorizationEndpoint.clear();
        return m;
    }());
    EXPECT_EQ(none.client->StartDeviceAuthorization(d).kind, OidcErrorKind::kConfig);
}

TEST(OidcClientTest, EndSessionUrl) {
    OidcProviderConfig config = Client::Config();
    config.postLogoutRedirectUri = "http://127.0.0.1:9/bye";
    Client t(config);
    // Compares the whole text, so the order of the parameters is fixed too. The redirect URI must
    // be percent-encoded, with each colon as %3A and each slash as %2F, or its characters could be
    // misread as part of the outer URL.
    EXPECT_EQ(t.client->EndSessionUrl("idt", "st"),
              "https://id.example.test/"
              "logout?id_token_hint=idt&client_id=desk&post_logout_redirect_uri=http%3A%2F%2F127.0.0.1%3A9%"
              "2Fbye&state=st");
    ProviderMetadata m = Metadata();
    m.endSessionEndpoint.clear();
    Client none(config, m);
    // No endpoint gives an empty text and not an error, so callers have to test for it before they
    // open a browser.
    EXPECT_EQ(none.client->EndSessionUrl("idt"), "");
}

}  // namespace
