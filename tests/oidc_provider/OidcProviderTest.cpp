// The local OpenID Connect provider and its browser driver behave as the OpenID Connect tests
// rely on: they start and stop cleanly, the code flow with PKCE and the device flow complete
// through the driver and give refresh tokens, rotation and revocation work, and the test controls
// do what they say.
#include "OidcTestProvider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace QvTest;
using ::testing::HasSubstr;

// The same grant name is looked for in the discovery document and sent with each device poll, so
// the two checks cannot drift apart.
constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// Malformed text marks the test failed but does not end it: the caller still gets a value. Missing
// members then read as null, which gives "" or 0, so later expectations fail in their turn. Only
// the first 200 characters go into the message, to keep a whole error page out of the log.
Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    std::istringstream in(text);
    std::string errors;
    Json::CharReaderBuilder builder;
    if (!Json::parseFromStream(builder, in, &value, &errors))
        ADD_FAILURE() << "not JSON: " << text.substr(0, 200);
    return value;
}

std::string Base64(const std::string& data) {
    // Every 3 bytes, the last group rounded up, become 4 characters, and EVP_EncodeBlock adds a
    // terminating NUL that needs the extra byte. For 32 bytes that is 4 * 11 + 1 = 45; the call
    // returns 44 and the resize drops the NUL.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// JWTs and PKCE use the URL alphabet without padding, while OpenSSL writes the standard one, so
// "+" and "/" are swapped for "-" and "_" and the trailing "=" are removed.
std::string Base64Url(const std::string& data) {
    std::string text = Base64(data);
    for (char& c : text)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

std::string Base64UrlDecode(std::string text) {
    for (char& c : text)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    // Restores the padding that base64url leaves off, since EVP_DecodeBlock takes only whole
    // groups of four. A text of 43 characters gets 1, one of 44 gets 0 thanks to the outer
    // remainder.
    const size_t padding = (4 - text.size() % 4) % 4;
    text.append(padding, '=');
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here: 43
    // characters plus one "=" decode to 33, of which 32 are data. Input it rejects returns -1 and
    // gives an empty string.
    out.resize(n > 0 ? static_cast<size_t>(n) - padding : 0);
    return out;
}

// The 32 bytes encode to 43 characters, the shortest PKCE verifier RFC 7636 allows, so fewer bytes
// would make the text unusable as one. The state and nonce come from here too.
std::string RandomText() {
    unsigned char bytes[32];
    RAND_bytes(bytes, sizeof bytes);
    return Base64Url(std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
}

// The PKCE challenge is the base64url form of the raw 32-byte digest, not of its hex text. The
// provider repeats this computation on the verifier at the token request, so both must encode
// alike.
std::string S256(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return Base64Url(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

// Part `index` (0 header, 1 payload) of a compact JWT, as JSON.
Json::Value JwtPart(const std::string& jwt, int index) {
    // Splits at the dots and insists on three parts. A token with an empty signature ("a.b.")
    // yields only two, because getline returns nothing after the last dot, and so counts as a
    // failure. The signature itself is not verified here.
    std::vector<std::string> parts;
    std::istringstream in(jwt);
    for (std::string part; std::getline(in, part, '.');)
        parts.push_back(part);
    if (parts.size() != 3) {
        ADD_FAILURE() << "not a JWT";
        return Json::Value();
    }
    return ParseJson(Base64UrlDecode(parts[static_cast<size_t>(index)]));
}

// A null list has no elements, so a member absent from the discovery document gives false and
// fails the expectation that asked for it.
bool Contains(const Json::Value& list, const std::string& item) {
    for (const Json::Value& value : list)
        if (value.asString() == item)
            return true;
    return false;
}

// A one-shot stand-in for an application's loopback redirect listener: answers the first
// request on 127.0.0.1:<port> and keeps the request target.
class CallbackListener {
public:
    // The socket is already listening when the constructor ends, so a browser that connects before
    // the thread first polls waits in the backlog. A failure can only be reported with
    // ADD_FAILURE, as a constructor cannot use the returning ASSERT macros; the thread is then
    // never started, which Finish allows for.
    CallbackListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The address still has port 0, so bind lets the kernel choose a free port and getsockname
        // reads back which one. This keeps parallel tests from fighting over a fixed port.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
            return;
        }
        port = ntohs(address.sin_port);
        // Starting the thread in the body, not in the initializer list, means that all members,
        // including the later declared target, exist before Serve touches them.
        thread = std::thread([this] { Serve(); });
    }
    ~CallbackListener() {
        // The thread must be joined before the descriptor is closed, or Serve could poll a closed
        // or reused descriptor.
        Finish();
        if (fd >= 0)
            ::close(fd);
    }

    std::string Uri(const std::string& path = "/callback") const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // The target the browser called ("/callback?code=..."), empty when it called none. Call
    // after the browser ended.
    std::string Target() {
        // Joining the thread is what makes target readable without a lock. It also ends the
        // listening, so a call made too early would miss the browser's request.
        Finish();
        return target;
    }

private:
    // May run twice, from Target and again from the destructor: after the first join the thread is
    // no longer joinable and the second call does nothing.
    void Finish() {
        stop = true;
        if (thread.joinable())
            thread.join();
    }

    void Serve() {
        // Waits in slices of 100 ms so that a stop is noticed quickly, and gives up by itself
        // after 600 empty slices, about 60 s.
        for (int waited = 0; !stop && waited < 60000; waited += 100) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::string request;
            char buffer[4096];
            pollfd c{client, POLLIN, 0};
            // A request may arrive in several pieces, so reading goes on until the blank line that
            // ends the headers. It also ends at 64 KiB, when the browser closes, or after 5 s
            // without data, so a stalled client cannot hold up the join for long.
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 &&
                   ::poll(&c, 1, 5000) > 0) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(n));
            }
            // The target lies between the first two spaces: "GET /callback?code=x HTTP/1.1" gives
            // "/callback?code=x". With no space at all, both searches find nothing and target
            // stays empty.
            const size_t start = request.find(' ');
            const size_t end = request.find(' ', start + 1);
            if (start != std::string::npos && end != std::string::npos)
                target = request.substr(start + 1, end - start - 1);
            const std::string answer =
                "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";
            ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
            // One request is enough, and returning here keeps any later one from overwriting the
            // recorded target.
            return;
        }
    }

    // Stays -1 when no socket could be made, which tells the destructor there is nothing to close.
    int fd = -1;
    int port = 0;
    // Atomic because the test's thread sets it while Serve reads it.
    std::atomic<bool> stop{false};
    std::thread thread;
    std::string target;
};

// Keeps what one authorization request sent beside what came back. The token exchange must repeat
// the redirect URI and the verifier, and the tests compare the state and nonce with the returned
// ones.
struct SignInResult {
    BrowserRun run;
    std::string redirectUri;
    std::string verifier;
    std::string state;
    std::string nonce;
    std::string target;  // what the callback was called with
};

// Each test gets a fixture, and so a provider process, of its own. Failure controls, rotated keys
// and revoked grants therefore do not leak into other tests.
class OidcProviderTest : public ::testing::Test {
protected:
    // Must come before any other helper, which all reach through the provider pointer. Options are
    // fixed here, because they go to the constructor before the process starts.
    void StartProvider(OidcTestProviderOptions options = OidcTestProviderOptions()) {
        provider = std::make_unique<OidcTestProvider>(std::move(options));
        ASSERT_TRUE(provider->Start()) << provider->Error();
    }

    Json::Value Discovery() { return ParseJson(HttpGet(provider->Url("/.well-known/openid-configuration")).body); }

    // Reads the redirect URI, verifier, state and nonce from `s`, so those must be filled in
    // first. Only the hash of the verifier goes into the URL; the verifier itself waits for the
    // token request. Asking for consent gives the driver a step that it can also refuse.
    std::string AuthorizationUrl(const std::string& clientId, const SignInResult& s, bool withChallenge = true) {
        HttpFields query = {{"client_id", clientId}, {"response_type", "code"}, {"scope", kOidcScopes},
                            {"redirect_uri", s.redirectUri}, {"state", s.state}, {"nonce", s.nonce},
                            {"prompt", "consent"}};
        // Leaving both fields out is how the driver test provokes the provider's invalid_request
        // answer.
        if (withChallenge) {
            query.emplace_back("code_challenge", S256(s.verifier));
            query.emplace_back("code_challenge_method", "S256");
        }
        return provider->Url("/auth?") + FormBody(query);
    }

    // Runs the driver with `arguments` on a fresh authorization request to a fresh listener.
    SignInResult SignIn(const std::string& clientId, std::vector<std::string> arguments,
                        const std::map<std::string, std::string>& environment = {}, bool withChallenge = true) {
        // The listener comes first, since its port is part of the redirect URI. It is gone once
        // this function returns, which does no harm: the later token request only repeats the URI
        // as text.
        CallbackListener listener;
        SignInResult s;
        s.redirectUri = listener.Uri();
        s.verifier = RandomText();
        s.state = RandomText();
        s.nonce = RandomText();
        // The URL goes after the options because the driver is given the page to open as its last
        // argument.
        arguments.push_back(AuthorizationUrl(clientId, s, withChallenge));
        s.run = provider->RunBrowser(arguments, environment);
        // Read only after RunBrowser has returned, because Target stops the listener.
        s.target = listener.Target();
        return s;
    }

    SignInResult SignInAs(const std::string& clientId, const OidcTestAccount& account) {
        return SignIn(clientId, {"--user", account.user, "--password", account.password});
    }

    // A token request as `clientId` authenticates: the public client names itself, the
    // confidential one sends HTTP Basic with `secret`.
    HttpResponse Token(const std::string& clientId, HttpFields fields,
                       const std::string& secret = kOidcConfidentialClientSecret) {
        HttpFields headers;
        // Any client other than the native one takes the Basic branch, and `secret` has no effect
        // for the native one. The header carries the standard base64 of "id:secret", padding
        // included, not the URL form.
        if (clientId == kOidcNativeClientId)
            fields.emplace_back("client_id", clientId);
        else
            headers.emplace_back("Authorization", "Basic " + Base64(clientId + ":" + secret));
        return HttpPostForm(provider->Url("/token"), fields, headers);
    }

    // The code is a parameter of its own, not taken from s.target, because with --print-redirect
    // it arrives in the driver's output and the callback is never called.
    HttpResponse ExchangeCode(const std::string& clientId, const SignInResult& s, const std::string& code,
                              const std::string& secret = kOidcConfidentialClientSecret) {
        return Token(clientId,
                     {{"grant_type", "authorization_code"},
                      {"code", code},
                      {"redirect_uri", s.redirectUri},
                      {"code_verifier", s.verifier}},
                     secret);
    }

    // Signs `account` in for `clientId` and exchanges the code; the token answer.
    Json::Value SignedInTokens(const std::string& clientId, const OidcTestAccount& account) {
        // The checks are EXPECT, since ASSERT needs a function returning void. After a failed
        // sign-in the exchange still runs, without a usable code, and its refusal is reported as
        // well.
        const SignInResult s = SignInAs(clientId, account);
        EXPECT_EQ(s.run.status, 0) << s.run.errorOutput;
        const HttpResponse answer = ExchangeCode(clientId, s, QueryParameter(s.target, "code"));
        EXPECT_EQ(answer.status, 200) << answer.body << answer.error;
        return ParseJson(answer.body);
    }

    // Returns the raw answer without checking its status, as many callers expect the refresh to be
    // refused.
    HttpResponse Refresh(const std::string& clientId, const std::string& refreshToken) {
        return Token(clientId, {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}});
    }

    HttpResponse UserInfo(const std::string& accessToken) {
        return HttpGet(provider->Url("/me"), {{"Authorization", "Bearer " + accessToken}});
    }

    // Fetches the key set anew on each call, so a call before and one after a rotation can be
    // compared.
    std::set<std::string> KeyIds() {
        std::set<std::string> kids;
        const Json::Value jwks = ParseJson(HttpGet(provider->Url("/jwks")).body);
        for (const Json::Value& key : jwks["keys"])
            kids.insert(key["kid"].asString());
        return kids;
    }

    std::unique_ptr<OidcTestProvider> provider;
};

// Uses no fixture because the provider has to be destroyed in the middle of the test, to look at
// what is left of its process.
TEST(OidcTestProviderLifecycle, StartsReportsABadStartAndIsReapedWhenDestroyed) {
    pid_t pid = -1;
    {
        OidcTestProvider provider;
        ASSERT_TRUE(provider.Start()) << provider.Error();
        EXPECT_EQ(provider.Issuer(), "http://127.0.0.1:" + std::to_string(provider.Port()));
        EXPECT_EQ(HttpGet(provider.Url("/jwks")).status, 200);
        pid = provider.Pid();
    }
    // Signal 0 delivers nothing and only asks whether the process exists. A child that had ended
    // without being waited for would still be found, so ESRCH shows it was reaped as well as
    // stopped.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);

    OidcTestProviderOptions bad;
    bad.extraArguments = {"--no-such-option"};
    OidcTestProvider refused(bad);
    // Start must notice that the process ended and return false with the exit status in the error,
    // rather than report success.
    EXPECT_FALSE(refused.Start());
    EXPECT_THAT(refused.Error(), HasSubstr("exited with status 2"));
}

TEST_F(OidcProviderTest, DiscoveryAndKeysDescribeWhatTheBackendUses) {
    StartProvider();
    const Json::Value discovery = Discovery();
    EXPECT_EQ(discovery["issuer"].asString(), provider->Issuer());
    // A prefix search at position 0: the result is 0 only when the endpoint begins with this
    // provider's issuer, which catches a wrong host or port.
    for (const char* endpoint : {"authorization_endpoint", "token_endpoint", "userinfo_endpoint", "jwks_uri",
                                 "revocation_endpoint", "end_session_endpoint", "device_authorization_endpoint"})
        EXPECT_EQ(discovery[endpoint].asString().rfind(provider->Issuer() + "/", 0), 0u) << endpoint;
    EXPECT_TRUE(Contains(discovery["code_challenge_methods_supported"], "S256"));
    EXPECT_TRUE(Contains(discovery["scopes_supported"], "offline_access"));
    EXPECT_TRUE(Contains(discovery["grant_types_supported"], kDeviceGrant));

    const Json::Value jwks = ParseJson(HttpGet(discovery["jwks_uri"].asString()).body);
    std::set<std::string> algorithms;
    for (const Json::Value& key : jwks["keys"]) {
        algorithms.insert(key["alg"].asString());
        EXPECT_FALSE(key["kid"].asString().empty());
        // In a JWK, "d" holds the private value for RSA and elliptic curve keys alike, so one
        // check covers both.
        EXPECT_FALSE(key.isMember("d")) << "private key material in the JWKS";
    }
    EXPECT_EQ(algorithms, (std::set<std::string>{"RS256", "ES256"}));
}

TEST_F(OidcProviderTest, CodeFlowWithPkceGivesTokensAndRefreshRotates) {
    StartProvider();
    const SignInResult s = SignInAs(kOidcNativeClientId, kOidcAlice);
    ASSERT_EQ(s.run.status, 0) << s.run.errorOutput;
    EXPECT_EQ(s.target.rfind("/callback?", 0), 0u) << s.target;
    EXPECT_EQ(QueryParameter(s.target, "state"), s.state);

    const HttpResponse answer = ExchangeCode(kOidcNativeClientId, s, QueryParameter(s.target, "code"));
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json::Value tokens = ParseJson(answer.body);
    EXPECT_EQ(tokens["token_type"].asString(), "Bearer");
    EXPECT_EQ(tokens["expires_in"].asInt(), 3600);
    ASSERT_FALSE(tokens["refresh_token"].asString().empty());
    const Json::Value idToken = JwtPart(tokens["id_token"].asString(), 1);
    EXPECT_EQ(idToken["iss"].asString(), provider->Issuer());
    EXPECT_EQ(idToken["aud"].asString(), kOidcNativeClientId);
    // The nonce ties the ID token to this very request, as the state did for the redirect.
    EXPECT_EQ(idToken["nonce"].asString(), s.nonce);
    EXPECT_EQ(idToken["sub"].asString(), kOidcAlice.sub);

    const HttpResponse info = UserInfo(tokens["access_token"].asString());
    ASSERT_EQ(info.status, 200) << info.body;
    const Json::Value claims = ParseJson(info.body);
    EXPECT_EQ(claims["sub"].asString(), kOidcAlice.sub);
    EXPECT_EQ(claims["preferred_username"].asString(), kOidcAlice.user);
    EXPECT_EQ(claims["email"].asString(), kOidcAlice.email);
    EXPECT_EQ(claims["given_name"].asString(), kOidcAlice.givenName);
    EXPECT_EQ(claims["family_name"].asString(), kOidcAlice.familyName);

    // Each refresh hands out a new refresh token; using an old one again revokes the grant, so
    // the newest one stops working too.
    const std::string first = tokens["refresh_token"].asString();
    const HttpResponse refreshed = Refresh(kOidcNativeClientId, first);
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    const std::string second = ParseJson(refreshed.body)["refresh_token"].asString();
    EXPECT_FALSE(second.empty());
    EXPECT_NE(second, first);
    const HttpResponse reused = Refresh(kOidcNativeClientId, first);
    EXPECT_EQ(reused.status, 400);
    EXPECT_EQ(ParseJson(reused.body)["error"].asString(), "invalid_grant");
    // The second token had not been used before, so this refusal can only come from the reuse of
    // the first one.
    EXPECT_EQ(Refresh(kOidcNativeClientId, second).status, 400);
}

// Each row is one complete sign-in. The exit status and the callback are separate matters: a
// denied consent exits 0 although the application gets an error, a missing challenge exits 1
// although the callback is called, and a printed redirect exits 0 without any callback.
TEST_F(OidcProviderTest, BrowserDriverOutcomes) {
    StartProvider();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        bool withChallenge;
        int status;
        bool callbackCalled;
        const char* callbackError;  // "" when the callback gets a code
        const char* reason;         // expected in the driver's standard error
        const char* signedInUser;   // whose code it got; nullptr for none
    };
    const std::vector<std::string> alice = {"--user", kOidcAlice.user, "--password", kOidcAlice.password};
    // Puts the account in front of the row's own flags, giving "--user, --password, --deny";
    // SignIn then adds the URL behind them.
    auto with = [&alice](std::vector<std::string> more) {
        more.insert(more.begin(), alice.begin(), alice.end());
        return more;
    };
    const Case cases[] = {
        {"user from the environment",
         {},
         {{"QVSSO_TEST_USER", kOidcBob.user}, {"QVSSO_TEST_PASSWORD", kOidcBob.password}},
         true, 0, true, "", "back at the application", kOidcBob.user},
        {"wrong password", {"--user", "alice", "--password", "bob-password"}, {}, true, 1, false, "",
         "sign-in refused", nullptr},
        {"denied consent", with({"--deny"}), {}, true, 0, true, "access_denied", "access denied", nullptr},
        {"printed redirect", with({"--print-redirect"}), {}, true, 0, false, "", "", kOidcAlice.user},
        {"no PKCE challenge", alice, {}, false, 1, true, "invalid_request", "invalid_request", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SignInResult s = SignIn(kOidcNativeClientId, c.arguments, c.environment, c.withChallenge);
        EXPECT_EQ(s.run.status, c.status) << s.run.errorOutput;
        EXPECT_THAT(s.run.errorOutput, HasSubstr(c.reason));
        EXPECT_EQ(!s.target.empty(), c.callbackCalled) << s.target;
        if (c.callbackCalled) {
            EXPECT_EQ(QueryParameter(s.target, "error"), c.callbackError);
        }

        // With no callback, the redirect is looked for in what the driver printed. For the wrong
        // password that output must simply hold no code.
        const std::string redirect = s.target.empty() ? s.run.output : s.target;
        if (!c.signedInUser) {
            EXPECT_EQ(QueryParameter(redirect, "code"), "");
            continue;
        }
        // Of the rows that sign someone in, only the printed redirect has no callback, so its
        // output must begin with the registered redirect URI.
        if (s.target.empty()) {
            EXPECT_EQ(s.run.output.rfind(s.redirectUri + "?", 0), 0u) << s.run.output;
        }
        EXPECT_EQ(QueryParameter(redirect, "state"), s.state);
        // The redirect does not say who signed in, so the code is exchanged and the userinfo
        // answer names the user.
        const HttpResponse answer = ExchangeCode(kOidcNativeClientId, s, QueryParameter(redirect, "code"));
        ASSERT_EQ(answer.status, 200) << answer.body;
        const HttpResponse info = UserInfo(ParseJson(answer.body)["access_token"].asString());
        EXPECT_EQ(ParseJson(info.body)["preferred_username"].asString(), c.signedInUser);
    }
}

TEST_F(OidcProviderTest, ConfidentialClientAuthenticatesWithItsSecret) {
    StartProvider();
    const SignInResult s = SignInAs(kOidcConfidentialClientId, kOidcBob);
    ASSERT_EQ(s.run.status, 0) << s.run.errorOutput;
    const std::string code = QueryParameter(s.target, "code");

    // The wrong secret is tried first with the same code. The success after it shows that a failed
    // client authentication does not use the code up.
    const HttpResponse wrong = ExchangeCode(kOidcConfidentialClientId, s, code, "not-the-secret");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(ParseJson(wrong.body)["error"].asString(), "invalid_client");

    const HttpResponse right = ExchangeCode(kOidcConfidentialClientId, s, code);
    ASSERT_EQ(right.status, 200) << right.body;
    EXPECT_FALSE(ParseJson(right.body)["refresh_token"].asString().empty());
}

TEST_F(OidcProviderTest, DeviceFlowCompletesOrIsDeniedThroughTheDriver) {
    StartProvider();
    for (bool deny : {false, true}) {
        SCOPED_TRACE(deny ? "denied" : "allowed");
        const HttpResponse started = HttpPostForm(Discovery()["device_authorization_endpoint"].asString(),
                                                  {{"client_id", kOidcNativeClientId}, {"scope", kOidcScopes}});
        ASSERT_EQ(started.status, 200) << started.body;
        const Json::Value device = ParseJson(started.body);
        EXPECT_EQ(device["interval"].asInt(), 1);
        // The same fields are polled before and after the person acts, so only the person's
        // decision can change the answer.
        const HttpFields poll = {{"grant_type", kDeviceGrant}, {"device_code", device["device_code"].asString()}};
        EXPECT_EQ(ParseJson(Token(kOidcNativeClientId, poll).body)["error"].asString(), "authorization_pending");

        std::vector<std::string> arguments = {"--device", "--user-code", device["user_code"].asString(),
                                              "--user", kOidcAlice.user, "--password", kOidcAlice.password};
        if (deny)
            arguments.push_back("--deny");
        arguments.push_back(device["verification_uri"].asString());
        const BrowserRun run = provider->RunBrowser(arguments);
        // Refusing is a completed run for the driver, so both passes expect 0; the difference
        // shows only in the next poll.
        EXPECT_EQ(run.status, 0) << run.errorOutput;

        const HttpResponse done = Token(kOidcNativeClientId, poll);
        if (deny) {
            EXPECT_EQ(done.status, 400);
            EXPECT_EQ(ParseJson(done.body)["error"].asString(), "access_denied");
            continue;
        }
        ASSERT_EQ(done.status, 200) << done.body;
        const Json::Value tokens = ParseJson(done.body);
        EXPECT_FALSE(tokens["refresh_token"].asString().empty());
        EXPECT_EQ(ParseJson(UserInfo(tokens["access_token"].asString()).body)["sub"].asString(), kOidcAlice.sub);
    }
}

TEST_F(OidcProviderTest, EndSessionRedirectsBackToTheApplication) {
    StartProvider();
    const Json::Value tokens = SignedInTokens(kOidcNativeClientId, kOidcAlice);
    // A fresh listener, since the one used for the sign-in ended with it. It answers any path, so
    // the check for "/logout?" below is what proves the right URI was called.
    CallbackListener listener;
    const std::string url = Discovery()["end_session_endpoint"].asString() + "?" +
                            FormBody({{"id_token_hint", tokens["id_token"].asString()},
                                      {"post_logout_redirect_uri", listener.Uri("/logout")},
                                      {"state", "after-logout"}});
    const BrowserRun run = provider->RunBrowser({url});
    EXPECT_EQ(run.status, 0) << run.errorOutput;
    const std::string target = listener.Target();
    EXPECT_EQ(target.rfind("/logout?", 0), 0u) << target;
    EXPECT_EQ(QueryParameter(target, "state"), "after-logout");
}

TEST_F(OidcProviderTest, FailureAndDelayControlsAffectTheNamedEndpointOnly) {
    StartProvider();
    const std::string jwks = provider->Url("/jwks");
    // With count=2 the next two key requests fail and the third works. The discovery request in
    // between neither fails nor uses up one of the two.
    ASSERT_EQ(provider->Control("fail?endpoint=jwks&status=503&count=2").status, 200);
    EXPECT_EQ(HttpGet(provider->Url("/.well-known/openid-configuration")).status, 200);
    for (int i = 0; i < 2; ++i) {
        const HttpResponse failed = HttpGet(jwks);
        EXPECT_EQ(failed.status, 503);
        EXPECT_EQ(ParseJson(failed.body)["error"].asString(), "server_error");
    }
    EXPECT_EQ(HttpGet(jwks).status, 200);

    // Control takes the full path as well as the short name used above. Without status and count
    // the failure is a single 500; the second refresh reaches the provider's own check and gets
    // 400 for the unknown token.
    ASSERT_EQ(provider->Control("/_test/fail?endpoint=token").status, 200);
    EXPECT_EQ(Refresh(kOidcNativeClientId, "unknown").status, 500);
    EXPECT_EQ(Refresh(kOidcNativeClientId, "unknown").status, 400);

    // The control's name is "userinfo" though the path is /me. The 4000 ms delay outlasts the 1000
    // ms given to the request, which ends with status 0 and an error text instead of an HTTP
    // status. The next request gets the ordinary 401, as it carries no token.
    ASSERT_EQ(provider->Control("delay?endpoint=userinfo&ms=4000").status, 200);
    const HttpResponse slow = HttpGet(provider->Url("/me"), {}, 1000);
    EXPECT_EQ(slow.status, 0);
    EXPECT_THAT(slow.error, HasSubstr("timed out"));
    EXPECT_EQ(HttpGet(provider->Url("/me")).status, 401);

    // A control must refuse bad input instead of ignoring it, or a mistyped one would let a test
    // pass without the failure it meant to cause.
    const std::pair<const char*, int> refused[] = {
        {"fail?endpoint=nowhere", 400},
        {"fail?endpoint=token&status=200", 400},
        {"delay?endpoint=token&ms=-1", 400},
        {"no-such-control", 404},
    };
    for (const auto& [control, status] : refused)
        EXPECT_EQ(provider->Control(control).status, status) << control;
    EXPECT_EQ(HttpGet(provider->Url("/_test/revoke-all")).status, 405);
}

TEST_F(OidcProviderTest, RotatedKeysLeaveTheKeySetAndGrantsSurvive) {
    StartProvider();
    const Json::Value tokens = SignedInTokens(kOidcNativeClientId, kOidcAlice);
    const std::set<std::string> before = KeyIds();
    EXPECT_EQ(before.count(JwtPart(tokens["id_token"].asString(), 0)["kid"].asString()), 1u);

    ASSERT_EQ(provider->Control("rotate-keys").status, 200);
    const std::set<std::string> after = KeyIds();
    // The same number of keys with no ID in common means the whole set was replaced, not just
    // extended.
    EXPECT_EQ(after.size(), before.size());
    for (const std::string& kid : before)
        EXPECT_EQ(after.count(kid), 0u) << kid;

    // The refresh token dates from before the rotation, so its success shows that grants do not
    // depend on the signing keys. The new ID token must name a key from the new set.
    const HttpResponse refreshed = Refresh(kOidcNativeClientId, tokens["refresh_token"].asString());
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    const Json::Value next = ParseJson(refreshed.body);
    EXPECT_EQ(after.count(JwtPart(next["id_token"].asString(), 0)["kid"].asString()), 1u);
    EXPECT_EQ(UserInfo(next["access_token"].asString()).status, 200);
}

TEST_F(OidcProviderTest, RevocationAndRevokeAllEndGrants) {
    StartProvider();
    const Json::Value alice = SignedInTokens(kOidcNativeClientId, kOidcAlice);
    const Json::Value bob = SignedInTokens(kOidcConfidentialClientId, kOidcBob);

    const HttpResponse revoked = HttpPostForm(Discovery()["revocation_endpoint"].asString(),
                                              {{"token", alice["refresh_token"].asString()},
                                               {"client_id", kOidcNativeClientId}});
    EXPECT_EQ(revoked.status, 200) << revoked.body;
    EXPECT_EQ(Refresh(kOidcNativeClientId, alice["refresh_token"].asString()).status, 400);
    // The other user's grant must outlive the revocation of the first, which shows that only the
    // named token's grant ended.
    EXPECT_EQ(UserInfo(bob["access_token"].asString()).status, 200);

    const HttpResponse all = provider->Control("revoke-all");
    ASSERT_EQ(all.status, 200);
    // The count is 1, not 2, because the first grant is already gone and only the second remains.
    EXPECT_EQ(ParseJson(all.body)["revoked"].asInt(), 1);
    // The access token stops working at once, well before its lifetime is over, along with the
    // refresh token checked next.
    EXPECT_EQ(UserInfo(bob["access_token"].asString()).status, 401);
    const HttpResponse refresh = Refresh(kOidcConfidentialClientId, bob["refresh_token"].asString());
    EXPECT_EQ(refresh.status, 400);
    EXPECT_EQ(ParseJson(refresh.body)["error"].asString(), "invalid_grant");
}

TEST_F(OidcProviderTest, OptionsTurnRotationOffAndSetLifetimeAndAlgorithm) {
    OidcTestProviderOptions options;
    options.rotateRefreshTokens = false;
    options.accessTokenTtlSeconds = 120;
    options.idTokenAlgorithm = "ES256";
    StartProvider(options);
    const Json::Value tokens = SignedInTokens(kOidcNativeClientId, kOidcAlice);
    EXPECT_EQ(tokens["expires_in"].asInt(), 120);
    EXPECT_EQ(JwtPart(tokens["id_token"].asString(), 0)["alg"].asString(), "ES256");

    const std::string refreshToken = tokens["refresh_token"].asString();
    // Two rounds are needed: with rotation on, the first would succeed too, and only the second
    // use of the same token would be refused. The lifetime of 120 must also hold for refreshed
    // tokens, not just the first.
    for (int i = 0; i < 2; ++i) {
        const HttpResponse refreshed = Refresh(kOidcNativeClientId, refreshToken);
        ASSERT_EQ(refreshed.status, 200) << refreshed.body;
        EXPECT_EQ(ParseJson(refreshed.body)["refresh_token"].asString(), refreshToken);
        EXPECT_EQ(ParseJson(refreshed.body)["expires_in"].asInt(), 120);
    }
}

}  // namespace
