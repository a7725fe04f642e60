// The server on the OpenID Connect backend against the local test provider: sign-in through
// the browser (the driver as browserCommand), the device flow, the two-step sign-in with a
// pasted redirect, real tokens checked at the provider, refresh with rotation by two products
// at once, failures (password, consent, state, provider down, revoked grant), and sign-out
// with revocation.
#include "ClosedPort.h"
#include "OidcServerFixture.h"
#include "TestEnvironment.h"
#include "text/TextHelpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

using Quorvane::Client::CallResult;
using Quorvane::Client::SSOClient;
using QvTest::Body;
using QvTest::Flag;
using QvTest::Joined;
using namespace std::chrono_literals;

// Puts the error in parentheses in place of the field when the call fails, so a comparison with
// the expected value fails and its message shows the error.
std::string Text(SSOClient& product, const char* request, const char* field) {
    const CallResult answer = product.Call(request);
    return answer.ok ? answer.body[field].asString() : "(" + answer.error + ")";
}

// The sign-in prompt of the session state, once the device flow shows its code.
bool WaitForDeviceCode(SSOClient& product, std::string& verificationUri, std::string& userCode) {
    // At most 300 polls with 100 ms between them, so about 30 seconds plus the time of the calls.
    // On a time-out both output strings keep what the caller had in them.
    for (int i = 0; i < 300; ++i) {
        Json::Value state = product.Call("GetSessionState").body["SessionState"];
        // A field that is not there reads as null in JsonCpp, and null reads as an empty string,
        // so a state without a code just leads to the next poll.
        if (!state["userCode"].asString().empty()) {
            verificationUri = state["verificationUri"].asString();
            userCode = state["userCode"].asString();
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Order of `wanted` among `names` (other names in between allowed).
bool InOrder(const std::vector<std::string>& names, const std::vector<std::string>& wanted) {
    // `next` is the index of the wanted name still to be found. For names A, X, B and wanted A, B
    // it goes 1, 1, 2, which equals the size: true. For names B, A it goes 0, 1: false. A name
    // wanted twice must occur twice, and an empty `wanted` is in order at once.
    size_t next = 0;
    for (const std::string& name : names) {
        if (next < wanted.size() && name == wanted[next])
            ++next;
    }
    return next == wanted.size();
}

// What a pasted redirect is changed into before it goes back.
enum class Forged { kNothing, kState, kIssuer, kNoIssuer };

// The two-step sign-in: the browser driver signs `account` in at InitiateLogin's URL and prints
// the redirect, which goes back in CompleteLogin's cookies (with another state, another issuer
// or none, as `forged` says). CompleteLogin's answer.
CallResult PastedRedirectSignIn(QvTest::OidcServer& server, SSOClient& product,
                                const QvTest::OidcTestAccount& account, Forged forged = Forged::kNothing) {
    const CallResult initiated = product.Call("InitiateLogin");
    EXPECT_TRUE(initiated.result) << initiated.body.toStyledString();
    const QvTest::BrowserRun run =
        server.Provider().RunBrowser({"--print-redirect", "--user", account.user, "--password",
                                      account.password, initiated.body["Url"].asString()});
    EXPECT_EQ(run.status, 0) << run.errorOutput;
    std::string redirect = run.output.substr(0, run.output.find('\n'));
    const size_t issuer = redirect.find("iss=");
    EXPECT_TRUE(forged == Forged::kNothing || forged == Forged::kState || issuer != std::string::npos)
        << "the provider's redirect names no issuer";
    if (forged == Forged::kState)
        redirect = redirect.substr(0, redirect.find("state=")) + "state=forged";
    else if (forged == Forged::kIssuer && issuer != std::string::npos)
        redirect.insert(issuer, "iss=https%3A%2F%2Fid.example.test&");  // the first one counts
    else if (forged == Forged::kNoIssuer && issuer != std::string::npos)
        redirect.replace(issuer, 4, "was=");
    Json::Value cookie(Json::objectValue);
    cookie["name"] = "redirect_url";
    cookie["value"] = redirect;
    Json::Value body(Json::objectValue);
    body["LoginCookies"]["cookies"].append(cookie);
    return product.Call("CompleteLogin", body);
}

// A server with one product that follows the events, has OAuth2 on and is signed in as alice
// through the browser.
class SignedInOidcServerTest : public ::testing::Test {
protected:
    // The event log starts before the sign-in so that it holds that sign-in's notifications, and
    // OAuth2 is on before it so that they include the OAuth2 tokens. A failed ASSERT here keeps
    // GoogleTest from running the test body, so the tests can use `product` and `events` without a
    // null check.
    void SetUp() override {
        ASSERT_TRUE(server.Start()) << server.Error();
        product = server.NewProduct();
        events = std::make_unique<QvTest::EventLog>(*product);
        ASSERT_TRUE(events->Started());
        ASSERT_TRUE(product->Call("EnableOAuth2", Body(R"({"Enable": true})")).result);
        ASSERT_TRUE(product->Call("Login").result);
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // event log goes before the product it was made from, and the product before its server.
    QvTest::OidcServer server;
    std::unique_ptr<SSOClient> product;
    std::unique_ptr<QvTest::EventLog> events;
};

// Follows one browser sign-in from the answer through the account fields and the notifications to
// the token itself, which is tried at the provider rather than just compared with something the
// server said.
TEST(OidcServerTest, BrowserSignInGivesEveryProductRealTokens) {
    QvTest::OidcServer server;
    ASSERT_TRUE(server.Start()) << server.Error();
    auto product = server.NewProduct();
    QvTest::EventLog events(*product);
    ASSERT_TRUE(events.Started());
    ASSERT_TRUE(product->Call("EnableOAuth2", Body(R"({"Enable": true})")).result);

    const CallResult login = product->Call("Login");
    // `ok` tells that the call was answered and `result` that it achieved its purpose. A refused
    // sign-in has the first without the second, so the two are checked apart, each with its own
    // diagnostic text.
    ASSERT_TRUE(login.ok) << login.error;
    ASSERT_TRUE(login.result) << login.body.toStyledString();

    EXPECT_TRUE(Flag(*product, "IsLoggedIn"));
    EXPECT_EQ(Text(*product, "GetLoginUserName", "LoginUserName"), QvTest::kOidcAlice.user);
    EXPECT_EQ(Text(*product, "GetUserEmail", "UserEmail"), QvTest::kOidcAlice.email);
    EXPECT_EQ(Text(*product, "GetUserFirstName", "UserFirstName"), QvTest::kOidcAlice.givenName);
    EXPECT_EQ(Text(*product, "GetUserLastName", "UserLastName"), QvTest::kOidcAlice.familyName);
    EXPECT_EQ(Text(*product, "GetUserId", "UserId"), QvTest::kOidcAlice.sub);

    // The notifications of a sign-in, as the simulation sends them.
    ASSERT_TRUE(events.WaitFor("OAuth2TokenAvailable", 2)) << Joined(events.Names());
    // Two products' worth of names is not needed for the pairs: this one log must show both token
    // notifications twice, after LoggedIn. Other names may stand in between.
    EXPECT_TRUE(InOrder(events.Names(), {"LoggedIn", "TokenAvailable", "TokenAvailable",
                                         "OAuth2TokenAvailable", "OAuth2TokenAvailable"}))
        << Joined(events.Names());

    // The token a product decrypts is accepted by the provider, for the signed-in user.
    const std::string token = QvTest::OAuth2Token(*product);
    ASSERT_FALSE(token.empty());
    const QvTest::HttpResponse me = server.UserInfo(token);
    ASSERT_EQ(me.status, 200) << me.error << me.body;
    Json::Value claims;
    ASSERT_TRUE(Quorvane::Text::ParseJson(me.body, claims));
    // Status 200 alone would accept a token of any account. The subject ties it to the one that
    // signed in.
    EXPECT_EQ(claims["sub"].asString(), QvTest::kOidcAlice.sub);

    // Another product, here the qvsso tool, gets a token of the same account.
    const QvTest::OidcServer::ToolRun tool = server.Qvsso({"token"});
    ASSERT_EQ(tool.status, 0) << tool.err;
    std::string toolToken = tool.out;
    // The tool ends its output with a line break, which is no part of the token and must not reach
    // the request to the provider. The test for empty comes first because `back()` on an empty
    // string is undefined.
    while (!toolToken.empty() && (toolToken.back() == '\n' || toolToken.back() == '\r'))
        toolToken.pop_back();
    EXPECT_EQ(server.UserInfo(toolToken).status, 200);
}

// Both products share one sign-in and so one grant. If their simultaneous refreshes each sent the
// same refresh token, the provider would take the second for a reuse and revoke the grant for
// both.
TEST(OidcServerTest, TwoProductsRefreshingAtOnceKeepTheRotatingGrant) {
    QvTest::OidcServer server;  // the provider rotates refresh tokens and revokes a grant on reuse
    ASSERT_TRUE(server.Start()) << server.Error();
    auto first = server.NewProduct();
    auto second = server.NewProduct();
    ASSERT_TRUE(first->Call("Login").result);
    // Just the first product signed in. The second needs no Login of its own to turn OAuth2 on and
    // refresh.
    for (auto* product : {first.get(), second.get()})
        ASSERT_TRUE(product->Call("EnableOAuth2", Body(R"({"Enable": true})")).result);
    ASSERT_FALSE(QvTest::OAuth2Token(*first).empty());

    // Each round starts from the refresh token that the round before left behind, so a stale one
    // kept by mistake would show in the next round.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // One slot for each thread, so no lock is needed. Both are read after `join`, when the
        // other thread has finished writing.
        CallResult answers[2];
        std::thread other(
            [&] { answers[1] = second->Call("RefreshOAuth2Token", Body(R"({"WaitToFinish": true})")); });
        answers[0] = first->Call("RefreshOAuth2Token", Body(R"({"WaitToFinish": true})"));
        other.join();
        EXPECT_TRUE(answers[0].result) << answers[0].error;
        EXPECT_TRUE(answers[1].result) << answers[1].error;
    }
    // A reused refresh token would have revoked the grant: the account still works.
    EXPECT_TRUE(Flag(*first, "IsLoggedIn"));
    ASSERT_TRUE(first->Call("RefreshOAuth2Token", Body(R"({"WaitToFinish": true})")).result);
    // The first product asked for the last refresh, yet the token is taken through the second: the
    // result of a refresh has to serve the other product too.
    const std::string token = QvTest::OAuth2Token(*second);
    EXPECT_EQ(server.UserInfo(token).status, 200);
}

// The device flow takes over when the browser cannot start, and when it ended without a sign-in
// (a wrong password at the provider's page): nobody is signed in until the code is entered.
TEST(OidcServerTest, DeviceFlowWhenTheBrowserCannotSignIn) {
    struct Case {
        const char* name;
        bool browserStarts;
        const QvTest::OidcTestAccount& deviceAccount;
    };
    const Case cases[] = {
        {"no browser", false, QvTest::kOidcBob},
        {"wrong password in the browser", true, QvTest::kOidcAlice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new provider and host for each case, so the sign-in of the first case cannot let the
        // second one pass.
        QvTest::OidcServer server;
        ASSERT_TRUE(server.Provider().Start()) << server.Provider().Error();
        // The provider and the host are started separately here because the host's provider file
        // gets a `browserCommand` of its own for each case.
        Json::Value file(Json::objectValue);
        // The first command cannot be launched at all. The second runs the real driver, which
        // reaches the provider's page and fails there on the password. Both must end in the device
        // flow.
        file["browserCommand"] = c.browserStarts
                                     ? server.BrowserCommand(QvTest::kOidcAlice.user, "not-the-password")
                                     : Body(R"(["/nonexistent/browser"])");
        ASSERT_TRUE(server.StartHost(file)) << server.Error();
        auto product = server.NewProduct();
        // Login holds `product` until the sign-in ends, so a second product polls the session
        // state in the meantime.
        auto watcher = server.NewProduct();

        CallResult login;
        std::thread signIn([&] { login = product->Call("Login"); });
        std::string uri;
        std::string code;
        const bool shown = WaitForDeviceCode(*watcher, uri, code);
        // From the start of the thread to its `join` nothing may leave the loop body: destroying a
        // thread that can still be joined calls std::terminate. That is why these checks are
        // EXPECT and `shown` is asserted after the join.
        EXPECT_FALSE(Flag(*watcher, "IsLoggedIn"));
        if (shown) {
            // Plays the person with another device: opens the shown address, enters the code and
            // signs in with the right password, which lets the waiting Login return.
            const QvTest::BrowserRun run =
                server.Provider().RunBrowser({"--device", "--user-code", code, "--user", c.deviceAccount.user,
                                              "--password", c.deviceAccount.password, uri});
            EXPECT_EQ(run.status, 0) << run.errorOutput;
        } else {
            server.StopHost();  // ends the waiting sign-in
        }
        signIn.join();
        ASSERT_TRUE(shown);
        EXPECT_TRUE(login.result) << login.body.toStyledString();
        // Asked through the watcher, which never called Login: the account belongs to the server's
        // sign-in and not to the product that started it.
        EXPECT_EQ(Text(*watcher, "GetLoginUserName", "LoginUserName"), c.deviceAccount.user);
    }
}

// The provider's refusal ends the sign-in with its reason; an answer with another sign-in's
// state is refused by the listener and the sign-in goes on to the real redirect.
TEST(OidcServerTest, RefusedBrowserSignInsAnswerWithTheReason) {
    struct Case {
        const char* name;
        std::vector<std::string> browserArguments;  // after the driver and its user and password
        bool forgeStateFirst;
        const char* errorHas;  // "": the sign-in succeeds
    };
    const Case cases[] = {
        {"consent denied", {"--deny"}, false, "access_denied"},
        {"wrong state first", {}, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QvTest::OidcServer server;
        ASSERT_TRUE(server.Provider().Start()) << server.Provider().Error();
        Json::Value browser = server.BrowserCommand(QvTest::kOidcAlice.user, QvTest::kOidcAlice.password);
        for (const std::string& argument : c.browserArguments)
            browser.append(argument);
        if (c.forgeStateFirst) {
            // A page that answers the listener with another sign-in's state, then the real one.
            std::string driver;
            for (const Json::Value& part : browser)
                driver += "'" + part.asString() + "' ";
            Json::Value shell(Json::arrayValue);
            shell.append("sh");
            shell.append("-c");
            shell.append(driver + "\"$(printf %s \"$1\" | sed 's/state=[^&]*/state=forged/')\"; exec " + driver +
                         "\"$1\"");
            shell.append("sh");
            browser = shell;
        }
        Json::Value file(Json::objectValue);
        file["browserCommand"] = browser;
        ASSERT_TRUE(server.StartHost(file)) << server.Error();
        auto product = server.NewProduct();
        const CallResult login = product->Call("Login");
        ASSERT_TRUE(login.ok) << login.error;
        if (std::string(c.errorHas).empty()) {
            EXPECT_TRUE(login.result) << login.body.toStyledString();
            EXPECT_TRUE(Flag(*product, "IsLoggedIn"));
            continue;
        }
        EXPECT_FALSE(login.result);
        EXPECT_NE(login.body["ErrorMessage"].asString().find(c.errorHas), std::string::npos)
            << login.body.toStyledString();
        EXPECT_FALSE(Flag(*product, "IsLoggedIn"));
    }
}

// The driver as the browser, behind a shell that first appends each URL it is given to
// `urlFile`; `script` runs after that with the driver's command line in $driver and the URL in
// $1.
Json::Value RecordingBrowser(const Json::Value& driverCommand, const std::string& urlFile, const std::string& script) {
    std::string driver;
    for (const Json::Value& part : driverCommand)
        driver += "'" + part.asString() + "' ";
    Json::Value shell(Json::arrayValue);
    shell.append("sh");
    shell.append("-c");
    shell.append("printf '%s\\n' \"$1\" >> '" + urlFile + "'; driver=\"" + driver + "\"; " + script);
    shell.append("sh");
    return shell;
}

std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A pinned redirect URI: the browser and two-step sign-ins send exactly it, the provider's
// redirect reaches the listener at its port, and a port that another program holds fails the
// "Login" at once with the reason.
TEST(OidcServerTest, PinnedRedirectUriIsSentAsWrittenAndAHeldPortFailsAtOnce) {
    QvTest::OidcServer server;
    ASSERT_TRUE(server.Provider().Start()) << server.Provider().Error();
    int port = 0;
    {
        const QvTest::ClosedPort free;
        port = free.Port();
    }
    const std::string pinned = "http://127.0.0.1:" + std::to_string(port) + "/callback";
    const std::string urls = QvTest::MakeTempDir("pinned-redirect") + "/urls";
    Json::Value file(Json::objectValue);
    file["redirectUri"] = pinned;
    file["browserCommand"] = RecordingBrowser(
        server.BrowserCommand(QvTest::kOidcAlice.user, QvTest::kOidcAlice.password), urls, "eval exec $driver '\"$1\"'");
    ASSERT_TRUE(server.StartHost(file)) << server.Error();
    auto product = server.NewProduct();

    // A sign-in that ends before its redirect (the provider's discovery fails) frees the port
    // for the next one at once.
    ASSERT_EQ(server.Provider().Control("fail?endpoint=discovery&status=500&count=1").status, 200);
    EXPECT_FALSE(product->Call("Login").result);
    const CallResult login = product->Call("Login");
    ASSERT_TRUE(login.result) << login.body.toStyledString();
    const std::vector<std::string> opened = Lines(urls);
    ASSERT_EQ(opened.size(), 1u);
    const std::string sent = "redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) + "%2Fcallback&";
    EXPECT_NE(opened[0].find(sent), std::string::npos) << opened[0];
    ASSERT_TRUE(product->Call("Logout").result);

    // The two-step sign-in registers the same URI.
    const CallResult initiated = product->Call("InitiateLogin");
    ASSERT_TRUE(initiated.result) << initiated.body.toStyledString();
    EXPECT_NE(initiated.body["Url"].asString().find(sent), std::string::npos) << initiated.body["Url"].asString();

    // Another program listens at the port (every address, as many do).
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(holder, 1), 0);
    const CallResult held = product->Call("Login");
    ::close(holder);
    ASSERT_TRUE(held.ok) << held.error;
    EXPECT_FALSE(held.result);
    EXPECT_EQ(held.body["ErrorMessage"].asString(),
              "the redirect port " + std::to_string(port) + " is in use by another program");
    EXPECT_EQ(Lines(urls).size(), 1u);  // no browser was started for it
}

// The person mistypes the password and closes the page; the product's next "Login" (or the
// login menu's ActivateLoginDialog) opens the same sign-in page again, and the one sign-in
// completes. The first browser run ends with status 0, as a browser whose tab was closed does.
TEST(OidcServerTest, SignInPageOpensAgainOnTheNextLogin) {
    for (const char* again : {"Login", "ActivateLoginDialog"}) {
        SCOPED_TRACE(again);
        QvTest::OidcServer server;
        ASSERT_TRUE(server.Provider().Start()) << server.Provider().Error();
        const std::string folder = QvTest::MakeTempDir("page-again");
        const std::string urls = folder + "/urls";
        const std::string firstDone = folder + "/first-done";
        Json::Value file(Json::objectValue);
        // The driver's last --password wins: the first run has the wrong one.
        file["browserCommand"] = RecordingBrowser(
            server.BrowserCommand(QvTest::kOidcAlice.user, QvTest::kOidcAlice.password), urls,
            "if [ ! -e '" + firstDone + "' ]; then eval $driver --password not-the-password '\"$1\"'; touch '" +
                firstDone + "'; exit 0; fi; eval exec $driver '\"$1\"'");
        ASSERT_TRUE(server.StartHost(file)) << server.Error();
        auto first = server.NewProduct();
        auto second = server.NewProduct();

        CallResult firstLogin;
        std::thread signIn([&] { firstLogin = first->Call("Login"); });
        for (int i = 0; i < 600 && !std::ifstream(firstDone); ++i)
            std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(std::ifstream(firstDone).good()) << "the first browser run did not end";
        EXPECT_FALSE(Flag(*second, "IsLoggedIn"));
        // The page opens again at most every few seconds; this is past that.
        std::this_thread::sleep_for(3500ms);
        const CallResult next = second->Call(again);
        signIn.join();
        EXPECT_TRUE(next.result) << next.body.toStyledString();
        if (std::string(again) == "Login") {
            EXPECT_FALSE(firstLogin.result);
            EXPECT_TRUE(firstLogin.body["CanceledByAnotherProcess"].asBool()) << firstLogin.body.toStyledString();
        } else {
            EXPECT_TRUE(firstLogin.result) << firstLogin.body.toStyledString();
        }
        EXPECT_TRUE(Flag(*second, "IsLoggedIn"));
        const std::vector<std::string> opened = Lines(urls);
        ASSERT_EQ(opened.size(), 2u);
        EXPECT_EQ(opened[0], opened[1]);
    }
}

TEST(OidcServerTest, TwoStepSignInTakesThePastedRedirectOfItsOwnFlowOnly) {
    QvTest::OidcServer server;
    ASSERT_TRUE(server.Start()) << server.Error();
    auto product = server.NewProduct();

    // The provider names itself in its redirects (RFC 9207): another name, or none, is refused.
    for (Forged forged : {Forged::kState, Forged::kIssuer, Forged::kNoIssuer}) {
        EXPECT_FALSE(PastedRedirectSignIn(server, *product, QvTest::kOidcAlice, forged).result)
            << static_cast<int>(forged);
        EXPECT_FALSE(Flag(*product, "IsLoggedIn"));
    }
    EXPECT_TRUE(PastedRedirectSignIn(server, *product, QvTest::kOidcAlice).result);
    EXPECT_TRUE(Flag(*product, "IsLoggedIn"));
    EXPECT_EQ(Text(*product, "GetLoginUserName", "LoginUserName"), QvTest::kOidcAlice.user);

    // Two-step sign-out: the provider's end-session address for this sign-in.
    const CallResult logout = product->Call("InitiateLogout");
    ASSERT_TRUE(logout.result) << logout.body.toStyledString();
    EXPECT_NE(logout.body["Url"].asString().find("id_token_hint="), std::string::npos);
    EXPECT_TRUE(product->Call("CompleteLogout").result);
    EXPECT_FALSE(Flag(*product, "IsLoggedIn"));
}

TEST_F(SignedInOidcServerTest, AnotherAccountSigningInSignsTheFirstOutFirst) {
    // Taken while alice is still signed in and proved valid first. Otherwise the 401 after bob's
    // sign-in could come from a token that never worked.
    const std::string alicesToken = QvTest::OAuth2Token(*product);
    ASSERT_EQ(server.UserInfo(alicesToken).status, 200);

    // The fixture's browser command signs in as alice, so bob comes in through the pasted
    // redirect, without a Logout before it.
    ASSERT_TRUE(PastedRedirectSignIn(server, *product, QvTest::kOidcBob).result);

    EXPECT_EQ(Text(*product, "GetLoginUserName", "LoginUserName"), QvTest::kOidcBob.user);
    // The log has run since before alice's sign-in, so its two OAuth2TokenAvailable count too:
    // four in all means that bob's have arrived.
    ASSERT_TRUE(events->WaitFor("OAuth2TokenAvailable", 4)) << Joined(events->Names());
    // The first LoggedIn is alice's. Her complete sign-out has to follow before the second
    // LoggedIn, which is bob's, so products never see two accounts at once.
    EXPECT_TRUE(InOrder(events->Names(), {"LoggedIn", "AboutToLogout", "LoggingOut", "OAuth2TokenDiscarded",
                                          "LoggedOut", "LoggedIn", "OAuth2TokenAvailable"}))
        << Joined(events->Names());
    EXPECT_EQ(server.UserInfo(alicesToken).status, 401);
    const std::string bobsToken = QvTest::OAuth2Token(*product);
    ASSERT_FALSE(bobsToken.empty());
    EXPECT_NE(server.UserInfo(bobsToken).body.find(QvTest::kOidcBob.sub), std::string::npos);
}

// A renewal whose ID token names another account signs the user out at once, with the news of
// a sign-out, and the stored grant goes with it: the next start restores nobody.
TEST_F(SignedInOidcServerTest, RenewedIdTokenForAnotherAccountSignsOutAtOnce) {
    ASSERT_EQ(server.Provider().Control("foreign-subject?count=1").status, 200);
    EXPECT_FALSE(product->Call("RefreshOAuth2Token", Body(R"({"WaitToFinish": true})")).result);
    EXPECT_FALSE(Flag(*product, "IsLoggedIn"));
    ASSERT_TRUE(events->WaitFor("LoggedOut")) << Joined(events->Names());
    EXPECT_TRUE(InOrder(events->Names(), {"LoggedIn", "AboutToLogout", "LoggingOut", "LoggedOut"}))
        << Joined(events->Names());
    events.reset();
    product.reset();

    ASSERT_EQ(server.StopHost(), 0);
    ASSERT_TRUE(server.RestartHost()) << server.Error();
    auto restarted = server.NewProduct();
    ASSERT_TRUE(restarted->Call("RestoreLogin").ok);
    // Give a restore that should not happen the time it would take.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(Flag(*restarted, "IsLoggedIn"));
}

TEST_F(SignedInOidcServerTest, SignOutRevokesTheGrantBeforeProductsHearOfIt) {
    // Kept from before the sign-out, since the server hands out no token afterwards. The 200 makes
    // the later 401 meaningful.
    const std::string token = QvTest::OAuth2Token(*product);
    ASSERT_EQ(server.UserInfo(token).status, 200);

    ASSERT_TRUE(product->Call("Logout").result);
    EXPECT_FALSE(Flag(*product, "IsLoggedIn"));
    ASSERT_TRUE(events->WaitFor("LoggedOut")) << Joined(events->Names());
    EXPECT_TRUE(
        InOrder(events->Names(), {"AboutToLogout", "LoggingOut", "OAuth2TokenDiscarded", "LoggedOut"}))
        << Joined(events->Names());
    // LoggedOut is already in the log at this point, so the provider must refuse the token by the
    // time a product can react to the news.
    EXPECT_EQ(server.UserInfo(token).status, 401);
    EXPECT_TRUE(QvTest::OAuth2Token(*product).empty());

    // New signing keys at the provider: the next sign-in's ID token is checked with them.
    ASSERT_EQ(server.Provider().Control("rotate-keys").status, 200);
    // The host ran through the change of keys and had already checked an ID token signed with the
    // old ones, so keys kept from the first sign-in would fail this one.
    EXPECT_TRUE(product->Call("Login").result);
}

// `qvsso logout` says in one line what the provider could not revoke, or that it did not answer
// in time; with everything revoked it prints only that the user signed out, and neither token
// works any more.
TEST(OidcServerTest, LogoutSaysWhatTheProviderCouldNotRevoke) {
    struct Case {
        const char* name;
        std::vector<std::string> providerArguments;
        const char* control;  // a test control posted before the sign-out; empty: none
        std::vector<std::string> said;  // in the line after "signed out"; empty: no line
    };
    const Case cases[] = {
        {"revoked", {}, "", {}},
        {"no revocation endpoint", {"--no-revocation"}, "", {"has no revocation endpoint", "stays valid until it expires"}},
        {"refused", {}, "fail?endpoint=revocation&status=400&error=invalid_request&count=2",
         {"the refresh token", "HTTP 400", "invalid_request", "the access token", "stays valid"}},
        // The answer does not wait for a provider that takes its time (10 s at most).
        {"not answered in time", {}, "delay?endpoint=revocation&ms=12000&count=1",
         {"has not answered within 10 s", "may stay valid until it expires"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QvTest::OidcTestProviderOptions options;
        options.extraArguments = c.providerArguments;
        QvTest::OidcServer server(options);
        ASSERT_TRUE(server.Start()) << server.Error();
        auto product = server.NewProduct();
        ASSERT_TRUE(product->Call("Login").result);
        const std::string legacy =
            product->Call("GetAccessToken", Body(R"({"WaitToGetValidToken": true})")).body["AccessToken"].asString();
        ASSERT_EQ(server.UserInfo(legacy).status, 200);
        if (c.control[0] != '\0') {
            ASSERT_EQ(server.Provider().Control(c.control).status, 200);
        }

        const QvTest::OidcServer::ToolRun run = server.Qvsso({"logout"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_FALSE(Flag(*product, "IsLoggedIn"));
        ASSERT_EQ(run.out.rfind("signed out\n", 0), 0u) << run.out;
        const std::string line = run.out.substr(11);
        if (c.said.empty()) {
            EXPECT_EQ(line, "");
            EXPECT_EQ(server.UserInfo(legacy).status, 401);  // the access token was revoked too
        } else {
            EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
            for (const std::string& part : c.said)
                EXPECT_NE(line.find(part), std::string::npos) << part << " in: " << line;
        }
    }
}

TEST(OidcServerTest, ProviderFailuresFailTheRefreshUntilTheRetriesGetThrough) {
    // Without rotation, so that a refresh the provider finishes after our time-out leaves the
    // grant alive.
    QvTest::OidcTestProviderOptions providerOptions;
    providerOptions.rotateRefreshTokens = false;
    QvTest::OidcServer server(providerOptions);
    ASSERT_TRUE(server.Provider().Start()) << server.Provider().Error();
    Json::Value file(Json::objectValue);
    file["browserCommand"] = server.BrowserCommand(QvTest::kOidcAlice.user, QvTest::kOidcAlice.password);
    // One second against the provider's delay of 3000 ms below, so the delayed answer comes too
    // late.
    file["timeoutSeconds"] = 1;
    ASSERT_TRUE(server.StartHost(file)) << server.Error();
    auto product = server.NewProduct();
    QvTest::EventLog events(*product);
    ASSERT_TRUE(events.Started());
    ASSERT_TRUE(product->Call("EnableOAuth2", Body(R"({"Enable": true})")).result);
    ASSERT_TRUE(product->Call("Login").result);
    // With no retry period a failed refresh stays failed. A retry would otherwise get through,
    // because each failure below is set for a single request.
    const Json::Value noRetries = Body(R"({"RetrySchedule": {"maxRetryPeriod": 0}})");
    ASSERT_TRUE(product->Call("SetOAuth2TokenRefreshRetrySchedule", noRetries).result);

    // The two kinds of failure are an error status that arrives and an answer that does not arrive
    // in time. `count=1` uses each up in its own round, so the first cannot leak into the second.
    const char* failures[] = {"fail?endpoint=token&status=500&count=1",
                              "delay?endpoint=token&ms=3000&count=1"};
    for (const char* failure : failures) {
        SCOPED_TRACE(failure);
        ASSERT_EQ(server.Provider().Control(failure).status, 200);
        EXPECT_FALSE(product->Call("RefreshOAuth2Token", Body(R"({"WaitToFinish": true})")).result);
        // Trouble at the provider says nothing about the grant, so the account stays signed in.
        // Compare the revoked grant in the next test, where the same call ends the sign-in.
        EXPECT_TRUE(Flag(*product, "IsLoggedIn"));
    }
    // Four for two failed refreshes, so two notifications for each.
    EXPECT_TRUE(events.WaitFor("OAuth2TokenQueryFailed", 4)) << Joined(events.Names());

    // With a schedule the failed refresh goes on behind the answer until the provider answers.
    const Json::Value retries = Body(
        R"({"RetrySchedule": {"maxRetryPeriod": 30000, "RetrySteps": [{"maxPeriod": 30000, "interval": 200}]}})");
    ASSERT_TRUE(product->Call("SetOAuth2TokenRefreshRetrySchedule", retries).result);
    // Three failures: the refresh asked for takes the first and answers false. With retries every
    // 200 ms, the first two meet the other failures and the third gets through after roughly 600
    // ms, far inside the 30000 ms allowed.
    ASSERT_EQ(server.Provider().Control("fail?endpoint=token&status=503&count=3").status, 200);
    EXPECT_FALSE(product->Call("RefreshOAuth2Token", Body(R"({"WaitToFinish": true})")).result);
    EXPECT_TRUE(events.WaitFor("OAuth2TokenRefreshed", 2)) << Joined(events.Names());
    EXPECT_EQ(server.UserInfo(QvTest::OAuth2Token(*product)).status, 200);
}

// A refused grant is final, unlike a provider error: the failed refresh itself signs the account
// out, and products hear the same sequence as after a Logout they asked for.
TEST_F(SignedInOidcServerTest, RevokedGrantSignsOutWithTheNewsOfASignOut) {
    ASSERT_EQ(server.Provider().Control("revoke-all").status, 200);
    EXPECT_FALSE(product->Call("RefreshOAuth2Token", Body(R"({"WaitToFinish": true})")).result);
    EXPECT_FALSE(Flag(*product, "IsLoggedIn"));
    ASSERT_TRUE(events->WaitFor("LoggedOut")) << Joined(events->Names());
    EXPECT_TRUE(
        InOrder(events->Names(), {"AboutToLogout", "LoggingOut", "OAuth2TokenDiscarded", "LoggedOut"}))
        << Joined(events->Names());
}

TEST(OidcServerTest, TokenSpecsAskForTheirOwnScopes) {
    QvTest::OidcServer server;
    ASSERT_TRUE(server.Provider().Start()) << server.Provider().Error();
    // Maps the name of a token spec to the scopes it asks for. "profile-only" leaves out the email
    // scope, and the checks on the claims below rest on that.
    Json::Value file = Body(R"({"tokenSpecs": {"profile-only": {"scopes": ["openid", "profile"]}}})");
    file["browserCommand"] = server.BrowserCommand(QvTest::kOidcAlice.user, QvTest::kOidcAlice.password);
    ASSERT_TRUE(server.StartHost(file)) << server.Error();
    auto product = server.NewProduct();
    ASSERT_TRUE(product->Call("EnableOAuth2", Body(R"({"Enable": true})")).result);
    ASSERT_TRUE(product->Call("Login").result);

    const std::string full = QvTest::OAuth2Token(*product);
    const std::string narrow =
        QvTest::OAuth2Token(*product, Body(R"({"OAuth2TokenSpec": {"name": "profile-only"}})"));
    ASSERT_FALSE(full.empty());
    ASSERT_FALSE(narrow.empty());
    EXPECT_NE(full, narrow);
    // The provider answers for each token with the claims of its scopes.
    EXPECT_NE(server.UserInfo(full).body.find(QvTest::kOidcAlice.email), std::string::npos);
    const QvTest::HttpResponse profileOnly = server.UserInfo(narrow);
    EXPECT_EQ(profileOnly.status, 200) << profileOnly.body;
    EXPECT_NE(profileOnly.body.find(QvTest::kOidcAlice.givenName), std::string::npos) << profileOnly.body;
    // The missing email is the real proof of the narrower scope. The given name found above shows
    // that the answer holds claims at all.
    EXPECT_EQ(profileOnly.body.find(QvTest::kOidcAlice.email), std::string::npos) << profileOnly.body;
    // Asked again, each of the two tokens comes from the cache.
    EXPECT_EQ(QvTest::OAuth2Token(*product, Body(R"({"OAuth2TokenSpec": {"name": "profile-only"}})")),
              narrow);
    // Getting the narrow token must not push out the full one: each spec keeps its own.
    EXPECT_EQ(QvTest::OAuth2Token(*product), full);
}

// A token request the provider refuses, or cannot answer, says why in "ErrorMessage"; one that
// succeeds afterwards carries no stale reason.
TEST(OidcServerTest, RefusedTokenRequestsAnswerWithTheProvidersReason) {
    QvTest::OidcServer server;
    ASSERT_TRUE(server.Provider().Start()) << server.Provider().Error();
    Json::Value file = Body(R"({"tokenSpecs": {"api": {"resource": "https://api.example.test/"},
                                               "admin": {"scopes": ["openid", "admin"]}}})");
    file["browserCommand"] = server.BrowserCommand(QvTest::kOidcAlice.user, QvTest::kOidcAlice.password);
    ASSERT_TRUE(server.StartHost(file)) << server.Error();
    auto product = server.NewProduct();
    ASSERT_TRUE(product->Call("EnableOAuth2", Body(R"({"Enable": true})")).result);
    const CallResult signedOut = product->Call("GetOAuth2AccessToken", Body(R"({"QueryIfNotAvailable": true})"));
    EXPECT_FALSE(signedOut.result);
    EXPECT_EQ(signedOut.body["ErrorMessage"].asString(), "nobody is signed in at the identity provider");
    ASSERT_TRUE(product->Call("Login").result);
    ASSERT_TRUE(product->Call("SetOAuth2TokenRefreshRetrySchedule",
                              Body(R"({"RetrySchedule": {"maxRetryPeriod": 0}})"))
                    .result);

    struct Case {
        const char* name;
        const char* control;  // provider test control first, or null
        const char* request;
        const char* body;
        std::vector<const char*> errorHas;
    };
    const Case cases[] = {
        {"scope outside the grant", nullptr, "GetOAuth2AccessToken",
         R"({"QueryIfNotAvailable": true, "OAuth2TokenSpec": {"name": "admin"}})",
         {"token endpoint", "HTTP 400", "invalid_scope"}},
        {"unknown resource", nullptr, "GetOAuth2AccessToken",
         R"({"QueryIfNotAvailable": true, "OAuth2TokenSpec": {"name": "api"}})",
         {"token endpoint", "invalid_target"}},
        {"provider failure", "fail?endpoint=token&status=503&count=1", "RefreshOAuth2Token",
         R"({"WaitToFinish": true})", {"token endpoint", "HTTP 503", "server_error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.control != nullptr) {
            ASSERT_EQ(server.Provider().Control(c.control).status, 200);
        }
        const CallResult answer = product->Call(c.request, Body(c.body));
        ASSERT_TRUE(answer.ok) << answer.error;
        EXPECT_FALSE(answer.result);
        const std::string reason = answer.body["ErrorMessage"].asString();
        for (const char* part : c.errorHas)
            EXPECT_NE(reason.find(part), std::string::npos) << reason;
        const CallResult good = product->Call("GetOAuth2AccessToken", Body(R"({"QueryIfNotAvailable": true})"));
        EXPECT_TRUE(good.result);
        EXPECT_FALSE(good.body.isMember("ErrorMessage")) << good.body.toStyledString();
    }

    // The tool prints the provider's reason instead of a guess.
    const QvTest::OidcServer::ToolRun tool = server.Qvsso({"token", "--spec", R"({"name": "api"})"});
    EXPECT_NE(tool.status, 0);
    EXPECT_NE(tool.err.find("invalid_target"), std::string::npos) << tool.err;
}

TEST(OidcServerTest, ShutdownEndsTheSignInInProgress) {
    QvTest::OidcServer server;
    ASSERT_TRUE(server.Provider().Start()) << server.Provider().Error();
    // A browser that opens nothing: the sign-in waits for a redirect that never comes.
    ASSERT_TRUE(server.StartHost(Body(R"({"browserCommand": ["true"]})"))) << server.Error();
    auto product = server.NewProduct();
    auto watcher = server.NewProduct();
    CallResult login;
    std::thread signIn([&] { login = product->Call("Login"); });
    bool waiting = false;
    for (int i = 0; i < 300 && !waiting; ++i) {
        const Json::Value state = watcher->Call("GetSessionState").body["SessionState"];
        waiting = state["signInPrompt"].asString().find("/auth?") != std::string::npos;
        if (!waiting)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(waiting);
    EXPECT_TRUE(Flag(*watcher, "IsLoginInProgress"));
    // The person sees where to sign in.
    const QvTest::OidcServer::ToolRun status = server.Qvsso({"status"});
    EXPECT_NE(status.out.find("sign in at"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(server.Provider().Issuer() + "/auth?"), std::string::npos) << status.out;
    EXPECT_EQ(server.StopHost(), 0);
    signIn.join();
    EXPECT_FALSE(login.ok && login.result);
}

TEST(OidcServerTest, ProviderThatDoesNotAnswerFailsTheSignIn) {
    const QvTest::ClosedPort closed;
    const std::string deadIssuer = closed.Url();
    QvTest::OidcServer server;
    Json::Value file(Json::objectValue);
    // Points the host at an address where nothing answers. The host still has to start: an
    // unreachable provider is an error of the sign-in and not of the start.
    file["issuer"] = deadIssuer;
    file["browserCommand"] = server.BrowserCommand(QvTest::kOidcAlice.user, QvTest::kOidcAlice.password);
    ASSERT_TRUE(server.StartHost(file)) << server.Error();
    auto product = server.NewProduct();
    const CallResult login = product->Call("Login");
    ASSERT_TRUE(login.ok) << login.error;
    EXPECT_FALSE(login.result);
    EXPECT_FALSE(login.body["ErrorMessage"].asString().empty());
    // The two-step way fails at its first step, before any address is handed out that could not
    // work.
    EXPECT_FALSE(product->Call("InitiateLogin").result);
}

TEST(OidcServerTest, BadProviderFileStopsTheHostWithOneLineNamingTheField) {
    struct Case {
        const char* name;
        const char* content;  // null: the file does not exist
        const char* lineHas;
    };
    const Case cases[] = {
        {"no client id", R"({"issuer": "https://id.example.test"})", "clientId"},
        {"issuer not a URL", R"({"issuer": "nowhere", "clientId": "x"})", "issuer"},
        {"not JSON", "{", "identity provider file"},
        {"missing file", nullptr, "identity provider file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = QvTest::MakeTempDir("bad-provider-file") + "/identity-provider.json";
        // The temporary stream is closed at the end of its statement, so the file is complete on
        // disk before the host reads it. With null the path stays without a file.
        if (c.content != nullptr)
            std::ofstream(path) << c.content;
        // Started directly and not through OidcServer, because this host is expected to exit
        // instead of serving.
        QvTest::ChildProcess host;
        std::string error;
        ASSERT_TRUE(host.Start({QvTest::OidcServer::HostProgram(), "--identity-provider", path, "--key-dir",
                                QvTest::OidcServer::KeyDirectory()},
                               true, {}, error))
            << error;
        std::string out;
        std::string err;
        // Both outputs are read to their end before the wait, so the host cannot hang on a full
        // pipe.
        ASSERT_TRUE(host.ReadToEnd(out, err, 30s));
        EXPECT_EQ(host.Wait(10s), 2);
        EXPECT_TRUE(out.empty()) << out;
        // Counts line breaks: exactly one means a single, finished line, and standard output stays
        // empty.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(c.lineHas), std::string::npos) << err;
    }
}

TEST(OidcServerTest, CallsWithoutACounterpartAnswerFalse) {
    QvTest::OidcServer server;
    ASSERT_TRUE(server.Start()) << server.Error();
    auto product = server.NewProduct();
    // Signed in first, so that a false answer below cannot be put down to a missing sign-in.
    ASSERT_TRUE(product->Call("Login").result);
    const char* requests[] = {"GetLoginCookie",    "GetCloudStorageQuota",           "SignRequest",
                              "SignUrlForBrowser", "GetSignedExchangeUrlForBrowser", "SetServer"};
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        const CallResult answer = product->Call(request, Body(R"({"Url": "https://api.example.test/x"})"));
        // The host must answer these requests and not drop them or report a failed call. The
        // refusal is in `result`.
        ASSERT_TRUE(answer.ok) << answer.error;
        EXPECT_FALSE(answer.result);
    }
}

}  // namespace

namespace {

// Reads the tool's merged output until a line holds `text`; that line, or "" at its end.
std::string ToolLineWith(QvTest::ChildProcess& tool, const std::string& text, std::string& seen) {
    std::string line;
    while (tool.ReadLine(line, 60s)) {
        // Collected before the comparison, so `seen` includes the matching line too. ToolEnd adds
        // the rest, which makes it the tool's whole output for later checks and messages.
        seen += line + "\n";
        if (line.find(text) != std::string::npos)
            return line;
    }
    return std::string();
}

// The rest of the tool's output and its exit status.
int ToolEnd(QvTest::ChildProcess& tool, std::string& seen) {
    std::string rest;
    std::string ignored;
    // Reading to the end comes before the wait, as a tool blocked on a full pipe would never exit.
    // `ignored` is there for the separate error output, which the merged stream leaves unused.
    tool.ReadToEnd(rest, ignored, 60s);
    seen += rest;
    return tool.Wait(10s);
}

Json::Value ToolJson(QvTest::OidcServer& server, const std::vector<std::string>& arguments, int status = 0) {
    const QvTest::OidcServer::ToolRun run = server.Qvsso(arguments);
    Json::Value value;
    EXPECT_EQ(run.status, status) << run.err;
    EXPECT_TRUE(Quorvane::Text::ParseJson(run.out, value)) << run.out << run.err;
    return value;
}

}  // namespace

// `qvsso login` on the identity provider in its three ways (the browser the server opens, the
// device flow, the pasted redirect of a browser elsewhere), with `status` and `sessions` around.
TEST(OidcServerTest, ToolSignsInEveryWayAndShowsTheSignIn) {
    QvTest::OidcServer server;
    ASSERT_TRUE(server.Start()) << server.Error();
    auto product = server.NewProduct();
    ASSERT_TRUE(product->Call("IsLoggedIn").ok);

    Json::Value status = ToolJson(server, {"status", "--json"}, 1);
    EXPECT_EQ(status["state"].asString(), "signed-out");
    EXPECT_EQ(status["backend"].asString(), "openid-connect");
    EXPECT_EQ(status["issuer"].asString(), server.Provider().Issuer());
    EXPECT_EQ(status["secretStore"].asString().rfind("Secrets are kept in the encrypted file ", 0), 0u)
        << status["secretStore"].asString();

    const QvTest::OidcServer::ToolRun browser = server.Qvsso({"login"});
    EXPECT_EQ(browser.status, 0) << browser.out << browser.err;
    EXPECT_EQ(browser.out, "signed in as " + std::string(QvTest::kOidcAlice.user) + "\n") << browser.err;
    status = ToolJson(server, {"status", "--json"});
    EXPECT_EQ(status["state"].asString(), "signed-in");
    EXPECT_EQ(status["user"].asString(), QvTest::kOidcAlice.user);
    EXPECT_GT(status["tokenExpiry"].asInt64(), 0);
    const Json::Value sessions = ToolJson(server, {"sessions", "--json"});
    ASSERT_EQ(sessions.size(), 1u) << sessions.toStyledString();
    EXPECT_EQ(sessions[0]["productName"].asString(), "OidcTestProduct");
    EXPECT_NE(server.Qvsso({"login"}).out.find("already signed in as alice"), std::string::npos);
    ASSERT_EQ(server.Qvsso({"logout"}).status, 0);

    // The device flow: the tool shows the page and the code that a person enters elsewhere.
    {
        QvTest::ChildProcess tool;
        std::string seen;
        ASSERT_TRUE(server.StartQvsso({"login", "--device"}, tool));
        const std::string line = ToolLineWith(tool, " and enter the code ", seen);
        ASSERT_FALSE(line.empty()) << seen;
        const std::string opening = "open ";
        const size_t uriAt = line.find(opening) + opening.size();
        const std::string uri = line.substr(uriAt, line.find(' ', uriAt) - uriAt);
        const std::string code = line.substr(line.rfind(' ') + 1);
        const QvTest::BrowserRun run = server.Provider().RunBrowser(
            {"--device", "--user-code", code, "--user", QvTest::kOidcBob.user, "--password",
             QvTest::kOidcBob.password, uri});
        EXPECT_EQ(run.status, 0) << run.errorOutput;
        EXPECT_EQ(ToolEnd(tool, seen), 0) << seen;
        EXPECT_NE(seen.find("signed in as " + std::string(QvTest::kOidcBob.user)), std::string::npos) << seen;
        EXPECT_EQ(seen.find("no browser could be opened"), std::string::npos) << seen;
    }
    ASSERT_EQ(server.Qvsso({"logout"}).status, 0);

    // The pasted redirect: a forged state fails the sign-in, the real address completes it.
    for (const bool forge : {true, false}) {
        SCOPED_TRACE(forge ? "forged state" : "real redirect");
        QvTest::ChildProcess tool;
        std::string seen;
        const std::string pipe = QvTest::MakeTempDir("paste") + "/stdin";
        ASSERT_TRUE(server.StartQvsso({"login", "--no-browser"}, tool, pipe));
        const std::string line = ToolLineWith(tool, "qvsso: sign in at ", seen);
        ASSERT_FALSE(line.empty()) << seen;
        const QvTest::BrowserRun run = server.Provider().RunBrowser(
            {"--print-redirect", "--user", QvTest::kOidcAlice.user, "--password", QvTest::kOidcAlice.password,
             line.substr(line.find("http"))});
        ASSERT_EQ(run.status, 0) << run.errorOutput;
        std::string redirect = run.output.substr(0, run.output.find('\n'));
        if (forge)
            redirect = redirect.substr(0, redirect.find("state=")) + "state=forged";
        ASSERT_TRUE(QvTest::WriteToPipe(pipe, "  " + redirect + "\r\n"));
        EXPECT_EQ(ToolEnd(tool, seen), forge ? 1 : 0) << seen;
        EXPECT_NE(seen.find(forge ? "qvsso: sign-in failed" : "signed in as alice"), std::string::npos) << seen;
    }
}

// `qvsso token` at a real provider: the token comes from the server's cache until --force or
// --min-valid renews it, --scope gets a token of those scopes only, and a scope the provider
// refuses fails the command (status 2, with the provider's reason) without signing the account
// out.
TEST(OidcServerTest, ToolTokensRenewOnRequestAndCarryTheirScopes) {
    QvTest::OidcServer server;
    ASSERT_TRUE(server.Start()) << server.Error();
    const auto token = [&server](const std::vector<std::string>& arguments) {
        const QvTest::OidcServer::ToolRun run = server.Qvsso(arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out.substr(0, run.out.find('\n'));
    };
    const QvTest::OidcServer::ToolRun before = server.Qvsso({"token"});
    EXPECT_EQ(before.status, 1);
    EXPECT_EQ(before.err, "qvsso: not signed in: run qvsso login\n");
    ASSERT_EQ(server.Qvsso({"login"}).status, 0);

    const std::string first = token({"token"});
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(token({"token", "--min-valid", "600"}), first);
    const std::string forced = token({"token", "--force"});
    EXPECT_NE(forced, first);
    EXPECT_EQ(token({"token"}), forced);
    // The provider's tokens live an hour: the renewal is made, and is not enough.
    const QvTest::OidcServer::ToolRun tooShort = server.Qvsso({"token", "--min-valid", "7200"});
    EXPECT_EQ(tooShort.status, 2);
    EXPECT_NE(tooShort.err.find("even the renewed token expires at "), std::string::npos) << tooShort.err;
    EXPECT_NE(token({"token"}), forced);
    EXPECT_EQ(server.UserInfo(token({"token"})).status, 200);

    const Json::Value narrow = ToolJson(server, {"token", "--scope", "openid", "--scope", "profile", "--json"});
    EXPECT_EQ(narrow["scope"].asString(), "openid profile");
    const QvTest::HttpResponse profileOnly = server.UserInfo(narrow["access_token"].asString());
    EXPECT_EQ(profileOnly.status, 200) << profileOnly.body;
    EXPECT_NE(profileOnly.body.find(QvTest::kOidcAlice.givenName), std::string::npos) << profileOnly.body;
    EXPECT_EQ(profileOnly.body.find(QvTest::kOidcAlice.email), std::string::npos) << profileOnly.body;
    const QvTest::OidcServer::ToolRun renewed = server.Qvsso({"refresh", "--scope", "openid", "--scope", "profile"});
    EXPECT_EQ(renewed.status, 0) << renewed.err;
    EXPECT_EQ(renewed.out.rfind("token renewed, expires at ", 0), 0u) << renewed.out;
    EXPECT_NE(token({"token", "--scope", "openid", "--scope", "profile"}), narrow["access_token"].asString());

    const QvTest::OidcServer::ToolRun refused = server.Qvsso({"token", "--scope", "no-such-scope"});
    EXPECT_EQ(refused.status, 2) << refused.out;
    EXPECT_EQ(refused.err.rfind("qvsso: no token for this scope and audience: ", 0), 0u) << refused.err;
    EXPECT_NE(refused.err.find("invalid_scope"), std::string::npos) << refused.err;
    // The resource goes to the token endpoint, which knows no such resource server.
    const QvTest::OidcServer::ToolRun unknown = server.Qvsso({"token", "--resource", "https://files.example.test"});
    EXPECT_EQ(unknown.status, 2) << unknown.out;
    EXPECT_NE(unknown.err.find("invalid_target"), std::string::npos) << unknown.err;
    EXPECT_EQ(server.Qvsso({"status"}).status, 0);
}

// Two named accounts at two providers, alice at one and bob at the other, reached by the tool's
// --account: each token is its own user's and is refused by the other provider, `accounts` lists
// both, the sign-out of one leaves the other signed in, and a restart finds each grant in its
// account's own state folder.
TEST(OidcServerTest, NamedAccountsKeepTheirSignInsApart) {
    QvTest::OidcServer work;
    QvTest::OidcServer home;
    work.UseAccount("work");
    home.UseAccount("home");
    ASSERT_TRUE(work.Start(QvTest::kOidcAlice.user, QvTest::kOidcAlice.password)) << work.Error();
    ASSERT_TRUE(home.Start(QvTest::kOidcBob.user, QvTest::kOidcBob.password)) << home.Error();
    ASSERT_EQ(work.Qvsso({"login"}).out, "signed in as " + std::string(QvTest::kOidcAlice.user) + "\n");
    ASSERT_EQ(home.Qvsso({"login"}).out, "signed in as " + std::string(QvTest::kOidcBob.user) + "\n");

    const std::string workToken = work.Qvsso({"token"}).out;
    const std::string homeToken = home.Qvsso({"token"}).out;
    ASSERT_FALSE(workToken.empty());
    ASSERT_FALSE(homeToken.empty());
    const auto line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
    EXPECT_NE(work.UserInfo(line(workToken)).body.find(QvTest::kOidcAlice.sub), std::string::npos);
    EXPECT_NE(home.UserInfo(line(homeToken)).body.find(QvTest::kOidcBob.sub), std::string::npos);
    EXPECT_EQ(home.UserInfo(line(workToken)).status, 401);
    EXPECT_EQ(work.UserInfo(line(homeToken)).status, 401);

    const Json::Value accounts = ToolJson(work, {"accounts", "--json"});
    ASSERT_EQ(accounts.size(), 2u) << accounts.toStyledString();
    for (const Json::Value& account : accounts)
        EXPECT_EQ(account["user"].asString(),
                  account["account"].asString() == "work" ? QvTest::kOidcAlice.user : QvTest::kOidcBob.user);

    ASSERT_EQ(work.Qvsso({"logout"}).status, 0);
    EXPECT_EQ(work.Qvsso({"status"}).status, 1);
    EXPECT_EQ(home.Qvsso({"status"}).status, 0);
    const std::string state = std::string(std::getenv("XDG_STATE_HOME")) + "/qvsso/home/";
    EXPECT_TRUE(std::ifstream(state + "secrets.enc").good());
    EXPECT_FALSE(std::ifstream(std::string(std::getenv("XDG_STATE_HOME")) + "/qvsso/secrets.enc").good());
    home.StopHost();
    ASSERT_TRUE(home.RestartHost()) << home.Error();
    // The restarted host restores the saved sign-in in the background.
    auto product = home.NewProduct();
    ASSERT_TRUE(product->Call("RestoreLogin").ok);
    for (int i = 0; i < 600 && !Flag(*product, "IsLoggedIn"); ++i)
        std::this_thread::sleep_for(100ms);
    const Json::Value status = ToolJson(home, {"status", "--json"});
    EXPECT_EQ(status["user"].asString(), QvTest::kOidcBob.user);
    EXPECT_EQ(line(home.Qvsso({"token"}).out).empty(), false);
}
