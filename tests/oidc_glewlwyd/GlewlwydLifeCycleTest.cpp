// The whole sign-in life cycle against a second provider that nobody here wrote (glewlwyd, a
// C server packaged by Debian), which compares redirect URIs as exact strings and rotates every
// refresh token: the browser sign-in through the pinned redirect port, the user's data, the
// token accepted at its userinfo, refreshes with rotation, a restart that restores the sign-in,
// sign-out with what the revocation answered, the device flow, and the two-step sign-in with a
// pasted redirect to the same pinned URI.
#include "OidcServerFixture.h"
#include "TestEnvironment.h"
#include "text/TextHelpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <sstream>
#include <thread>

namespace {

using Quorvane::Client::CallResult;
using Quorvane::Client::SSOClient;
using namespace std::chrono_literals;

const std::string kScripts = QVSSO_GLEWLWYD_DIR;
const char* kUser = "alice";
const char* kPassword = "alice-password";
const char* kEmail = "alice@example.test";
const char* kClientId = "qvsso-native";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int FreePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

// The provider of start-provider in a folder of its own, stopped by the destructor.
class GlewlwydProvider {
public:
    // `redirectUri` is registered for the client, exactly.
    bool Start(const std::string& redirectUri, std::string& error) {
        folder = QvTest::MakeTempDir("glewlwyd");
        // A port taken between the probe and the start fails the start; once more on another.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const std::string port = std::to_string(FreePort());
            if (!process.Start({kScripts + "/start-provider", folder + "/" + port, port}, false,
                               {{"QVSSO_GLEWLWYD_REDIRECTS", redirectUri}}, error))
                return false;
            std::string line;
            if (process.ReadLine(line, 90s) && line.rfind("issuer=", 0) == 0) {
                issuer = line.substr(7);
                log = folder + "/" + port + "/glewlwyd.log";
                return true;
            }
            process.Stop();
            error = "start-provider printed no issuer (its reason is on standard error)";
        }
        return false;
    }
    const std::string& Issuer() const { return issuer; }
    std::string Log() const { return ReadFile(log); }
    QvTest::HttpResponse UserInfo(const std::string& accessToken) const {
        return QvTest::HttpGet(issuer + "/userinfo", {{"Authorization", "Bearer " + accessToken}});
    }

private:
    std::string folder;
    std::string issuer;
    std::string log;
    QvTest::ChildProcess process;
};

struct DriverRun {
    int status = -1;
    std::string out;
    std::string err;
};

DriverRun SignIn(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {kScripts + "/sign-in"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    DriverRun run;
    QvTest::ChildProcess driver;
    if (driver.Start(argv, true, {}, run.err) && driver.ReadToEnd(run.out, run.err, 60s))
        run.status = driver.Wait(5s);
    return run;
}

std::string Field(SSOClient& product, const char* request, const char* field) {
    const CallResult answer = product.Call(request);
    return answer.ok ? answer.body[field].asString() : "(" + answer.error + ")";
}

// Polls `done` every 100 ms for up to 30 s.
template <typename Condition>
bool Eventually(Condition done) {
    for (int i = 0; i < 300; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

TEST(GlewlwydLifeCycleTest, SignInTokensRefreshRestartDeviceFlowAndSignOut) {
    if (::access("/usr/bin/glewlwyd", X_OK) != 0)
        GTEST_SKIP() << "glewlwyd is not installed (scripts/install-deps installs it)";
    const std::string redirectUri = "http://127.0.0.1:" + std::to_string(FreePort()) + "/callback";
    GlewlwydProvider provider;
    std::string error;
    ASSERT_TRUE(provider.Start(redirectUri, error)) << error;

    QvTest::OidcServer server;  // its own test provider stays unused
    Json::Value file(Json::objectValue);
    file["issuer"] = provider.Issuer();
    file["clientId"] = kClientId;
    file["scopes"].append("openid");
    file["scopes"].append("profile");
    file["scopes"].append("email");
    file["redirectUri"] = redirectUri;
    file["browserCommand"].append(kScripts + "/sign-in");
    file["browserCommand"].append(kUser);
    file["browserCommand"].append(kPassword);
    ASSERT_TRUE(server.StartHost(file)) << server.Error();
    auto product = server.NewProduct();
    ASSERT_TRUE(product->Call("EnableOAuth2", QvTest::Body(R"({"Enable": true})")).result);

    // The browser sign-in: the provider accepts only the redirect registered exactly.
    const CallResult login = product->Call("Login");
    ASSERT_TRUE(login.result) << login.body.toStyledString();
    EXPECT_TRUE(QvTest::Flag(*product, "IsLoggedIn"));
    EXPECT_EQ(Field(*product, "GetUserEmail", "UserEmail"), kEmail);

    // The token works at the provider; each refresh rotates the refresh token, and the next one
    // succeeds only with the rotated one.
    std::string token = QvTest::OAuth2Token(*product);
    ASSERT_FALSE(token.empty());
    QvTest::HttpResponse info = provider.UserInfo(token);
    EXPECT_EQ(info.status, 200) << info.body;
    EXPECT_NE(info.body.find(kEmail), std::string::npos) << info.body;
    for (int refresh = 0; refresh < 2; ++refresh) {
        SCOPED_TRACE("refresh " + std::to_string(refresh + 1));
        const CallResult refreshed = product->Call("RefreshOAuth2Token", QvTest::Body(R"({"WaitToFinish": true})"));
        ASSERT_TRUE(refreshed.result) << refreshed.body.toStyledString();
        const std::string next = QvTest::OAuth2Token(*product);
        EXPECT_NE(next, token);
        token = next;
        EXPECT_EQ(provider.UserInfo(token).status, 200);
    }

    // A restart restores the sign-in from the secret store and renews its token.
    EXPECT_EQ(server.StopHost(), 0);
    ASSERT_TRUE(server.RestartHost()) << server.Error();
    product = server.NewProduct();
    ASSERT_TRUE(product->Call("EnableOAuth2", QvTest::Body(R"({"Enable": true})")).result);
    ASSERT_TRUE(Eventually([&] { return QvTest::Flag(*product, "IsLoggedIn"); }));
    token = QvTest::OAuth2Token(*product);
    EXPECT_EQ(provider.UserInfo(token).status, 200);

    // Sign-out: the answer says what the provider did not revoke (this one refuses a public
    // client at its revocation endpoint), or nothing when it revoked everything.
    const CallResult loggedOut = product->Call("Logout");
    ASSERT_TRUE(loggedOut.result) << loggedOut.body.toStyledString();
    EXPECT_FALSE(QvTest::Flag(*product, "IsLoggedIn"));
    const std::string notRevoked = loggedOut.body["NotRevoked"].asString();
    if (!notRevoked.empty()) {
        EXPECT_NE(notRevoked.find("revocation endpoint " + provider.Issuer() + "/revoke answered HTTP "),
                  std::string::npos)
            << notRevoked;
    }
    RecordProperty("notRevoked", notRevoked);
    std::cout << "sign-out: " << (notRevoked.empty() ? std::string("revoked") : notRevoked) << std::endl;

    // The device flow: the person confirms the code at the provider's device page.
    {
        auto watcher = server.NewProduct();  // a product waits for one answer at a time
        CallResult login;
        std::thread signIn([&] { login = product->Call("Login", QvTest::Body(R"({"DomainKey": "device"})")); });
        std::string uri;
        std::string code;
        const bool shown = Eventually([&] {
            const Json::Value state = watcher->Call("GetSessionState").body["SessionState"];
            uri = state["verificationUri"].asString();
            code = state["userCode"].asString();
            return !code.empty();
        });
        DriverRun run;
        if (shown)
            run = SignIn({"--device", kUser, kPassword, uri, code, kClientId, "openid profile email"});
        if (!shown || run.status != 0)
            server.StopHost();  // ends the waiting sign-in
        signIn.join();
        ASSERT_TRUE(shown);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(login.result) << login.body.toStyledString();
        EXPECT_EQ(Field(*product, "GetUserEmail", "UserEmail"), kEmail);
        EXPECT_EQ(provider.UserInfo(QvTest::OAuth2Token(*product)).status, 200);
    }
    ASSERT_TRUE(product->Call("Logout").result);

    // The two-step sign-in sends the same pinned redirect, which the person pastes back.
    const CallResult initiated = product->Call("InitiateLogin");
    ASSERT_TRUE(initiated.result) << initiated.body.toStyledString();
    EXPECT_EQ(QvTest::QueryParameter(initiated.body["Url"].asString(), "redirect_uri"), redirectUri);
    const DriverRun run = SignIn({"--print-redirect", kUser, kPassword, initiated.body["Url"].asString()});
    ASSERT_EQ(run.status, 0) << run.err;
    Json::Value cookie(Json::objectValue);
    cookie["name"] = "redirect_url";
    cookie["value"] = run.out.substr(0, run.out.find('\n'));
    Json::Value body(Json::objectValue);
    body["LoginCookies"]["cookies"].append(cookie);
    const CallResult completed = product->Call("CompleteLogin", body);
    EXPECT_TRUE(completed.result) << completed.body.toStyledString();
    EXPECT_EQ(Field(*product, "GetUserEmail", "UserEmail"), kEmail);
}

}  // namespace
