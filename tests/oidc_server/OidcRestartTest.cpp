// The sign-in on the OpenID Connect backend across runs of the server: restored from the secret
// store after a restart (the encrypted file always; the Secret Service inside scripts/with-keyring),
// removed from it by a sign-out, refused when the store cannot keep it, a crash right after the
// provider renewed a rotating refresh token, tokens renewed before they expire without a
// product asking, and a saved sign-in that cannot be read (a damaged secrets file, a stored grant
// that does not parse), which leaves the next run signed out and says so in `qvsso status`.
#include "OidcServerFixture.h"
#include "TestEnvironment.h"
#include "text/TextHelpers.h"
#include "webservices/oidc/secrets/FileSecretStore.h"
#include "webservices/oidc/secrets/SecretServiceStore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

namespace {

using Quorvane::Client::CallResult;
using Quorvane::Client::SSOClient;
using QvTest::Body;
using QvTest::Flag;
using QvTest::Joined;
using namespace std::chrono_literals;

// Polls `condition` every 100 ms for up to a minute.
bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 600; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

// Whether a product of the (re)started host is signed in as alice with tokens the provider takes.
// Waits for the host to have restored what it restores.
void ExpectSignedInAsAlice(QvTest::OidcServer& server, SSOClient& product) {
    ASSERT_TRUE(product.Call("RestoreLogin").ok);
    ASSERT_TRUE(Eventually([&] { return Flag(product, "IsLoggedIn"); }));
    EXPECT_EQ(product.Call("GetUserId").body["UserId"].asString(), QvTest::kOidcAlice.sub);
    EXPECT_EQ(product.Call("GetUserEmail").body["UserEmail"].asString(), QvTest::kOidcAlice.email);
    ASSERT_TRUE(product.Call("EnableOAuth2", Body(R"({"Enable": true})")).result);
    const std::string token = QvTest::OAuth2Token(product);
    ASSERT_FALSE(token.empty());
    const QvTest::HttpResponse me = server.UserInfo(token);
    ASSERT_EQ(me.status, 200) << me.error << me.body;
    EXPECT_NE(me.body.find(QvTest::kOidcAlice.sub), std::string::npos);
}

class RestartTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RestartTest, SignInSurvivesARestartUntilTheSignOut) {
    const std::string store = GetParam();
    if (store == "secret-service" && !std::getenv("QVSSO_TEST_KEYRING"))
        GTEST_SKIP() << "needs a private keyring: run through scripts/with-keyring";
    QvTest::OidcServer server(QvTest::OidcTestProviderOptions(), store);  // rotating refresh tokens
    ASSERT_TRUE(server.Start()) << server.Error();
    {
        auto product = server.NewProduct();
        ASSERT_TRUE(product->Call("Login").result);
        // A renewal before the restart: the rotated refresh token is the one kept.
        ASSERT_TRUE(product->Call("EnableOAuth2", Body(R"({"Enable": true})")).result);
        ASSERT_TRUE(product->Call("RefreshOAuth2Token", Body(R"({"WaitToFinish": true})")).result);
    }
    ASSERT_EQ(server.StopHost(), 0);
    ASSERT_TRUE(server.RestartHost()) << server.Error();
    {
        auto product = server.NewProduct();
        ExpectSignedInAsAlice(server, *product);
        // Products connecting now hear of the token as after a sign-in.
        auto later = server.NewProduct();
        QvTest::EventLog events(*later);
        ASSERT_TRUE(events.Started());
        EXPECT_TRUE(Flag(*later, "IsTokenAvailable"));
        ASSERT_TRUE(product->Call("Logout").result);
    }
    ASSERT_EQ(server.StopHost(), 0);
    ASSERT_TRUE(server.RestartHost()) << server.Error();
    auto product = server.NewProduct();
    ASSERT_TRUE(product->Call("RestoreLogin").ok);
    // Give a restore that should not happen the time it would take.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(Flag(*product, "IsLoggedIn"));
}

INSTANTIATE_TEST_SUITE_P(Stores, RestartTest, ::testing::Values("file", "secret-service"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "file" ? "File" : "SecretService";
                         });

struct UnreadableCase {
    const char* name;
    const char* store;
    bool movedAside;  // the secrets file is moved aside (else the entry stays where it is)
    std::function<void(QvTest::OidcServer& server, const std::string& stateDir)> spoil;
};

void PrintTo(const UnreadableCase& c, std::ostream* out) {
    *out << c.name;
}

// Replaces the stored grant of alice by text that is no grant.
void StoreBrokenGrant(Quorvane::Secrets::ISecretStore& store, QvTest::OidcServer& server) {
    std::string error;
    ASSERT_TRUE(store.Store({"qvsso", server.Provider().Issuer(), QvTest::kOidcAlice.sub}, "{not a grant", &error))
        << error;
}

class UnreadableSignInTest : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableSignInTest, StartsSignedOutAndStatusSaysWhy) {
    const UnreadableCase& c = GetParam();
    if (std::string(c.store) == "secret-service" && !std::getenv("QVSSO_TEST_KEYRING"))
        GTEST_SKIP() << "needs a private keyring: run through scripts/with-keyring";
    QvTest::OidcServer server(QvTest::OidcTestProviderOptions(), c.store);
    ASSERT_TRUE(server.Start()) << server.Error();
    {
        auto product = server.NewProduct();
        ASSERT_TRUE(product->Call("Login").result);
    }
    ASSERT_EQ(server.StopHost(), 0);
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    const std::string stateDir = std::string(home) + "/.local/state/qvsso";
    c.spoil(server, stateDir);

    ASSERT_TRUE(server.RestartHost()) << server.Error();
    auto product = server.NewProduct();
    ASSERT_TRUE(product->Call("RestoreLogin").ok);
    const auto status = [&] {
        const QvTest::OidcServer::ToolRun run = server.Qvsso({"status", "--json"});
        Json::Value out;
        Quorvane::Text::ParseJson(run.out, out);
        return out;
    };
    ASSERT_TRUE(Eventually([&] { return status().isMember("savedSignInUnreadable"); }))
        << status().toStyledString();
    const Json::Value out = status();
    EXPECT_EQ(out["state"].asString(), "signed-out");
    EXPECT_FALSE(Flag(*product, "IsLoggedIn"));

    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(stateDir)) {
        if (entry.path().filename().string().rfind("secrets.enc.unreadable-", 0) == 0)
            aside.push_back(entry.path().string());
    }
    const std::string why = out["savedSignInUnreadable"].asString();
    if (c.movedAside) {
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_NE(why.find(aside[0]), std::string::npos) << why;
    } else {
        EXPECT_TRUE(aside.empty());
        EXPECT_NE(why.find("holds no refresh token"), std::string::npos) << why;
    }
    const QvTest::OidcServer::ToolRun table = server.Qvsso({"status"});
    EXPECT_NE(table.out.find("saved sign-in"), std::string::npos) << table.out;

    // A new sign-in is kept again.
    ASSERT_TRUE(product->Call("Login").result);
    ASSERT_EQ(server.StopHost(), 0);
    ASSERT_TRUE(server.RestartHost()) << server.Error();
    ExpectSignedInAsAlice(server, *server.NewProduct());
}

INSTANTIATE_TEST_SUITE_P(
    Causes, UnreadableSignInTest,
    ::testing::Values(
        UnreadableCase{"DamagedFile", "file", true,
                       [](QvTest::OidcServer&, const std::string& stateDir) {
                           const std::string path = stateDir + "/secrets.enc";
                           std::ifstream in(path, std::ios::binary);
                           std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                           in.close();
                           ASSERT_FALSE(bytes.empty());
                           bytes[bytes.size() / 2] ^= 0x10;
                           std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
                       }},
        UnreadableCase{"GrantInTheFile", "file", false,
                       [](QvTest::OidcServer& server, const std::string& stateDir) {
                           std::string error;
                           auto store = Quorvane::Secrets::FileSecretStore::Open(
                               stateDir, QvTest::OidcServer::KeyDirectory(), &error);
                           ASSERT_TRUE(store) << error;
                           StoreBrokenGrant(*store, server);
                       }},
        UnreadableCase{"GrantInTheKeyring", "secret-service", false,
                       [](QvTest::OidcServer& server, const std::string&) {
                           std::string reason;
                           auto store = Quorvane::Secrets::SecretServiceStore::Open(20000, &reason);
                           ASSERT_TRUE(store) << reason;
                           StoreBrokenGrant(*store, server);
                       }}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return std::string(info.param.name); });

TEST(OidcRestartTest, CrashRightAfterTheProviderRenewedLeavesAUsableSignInOrNone) {
    QvTest::OidcServer server;  // rotating refresh tokens: a reused one revokes the grant
    ASSERT_TRUE(server.Start()) << server.Error();
    {
        auto product = server.NewProduct();
        ASSERT_TRUE(product->Call("Login").result);
        ASSERT_TRUE(product->Call("EnableOAuth2", Body(R"({"Enable": true})")).result);
        const std::string kill = "kill-after?endpoint=token&pid=" + std::to_string(server.HostPid());
        ASSERT_EQ(server.Provider().Control(kill).status, 200);
        product->Call("RefreshOAuth2Token", Body(R"({"WaitToFinish": true})"));  // the host dies meanwhile
    }
    ASSERT_TRUE(server.WaitForHostEnd(30s));
    ASSERT_TRUE(server.RestartHost()) << server.Error();
    auto product = server.NewProduct();
    ASSERT_TRUE(product->Call("RestoreLogin").ok);
    // The restore ends either signed in or signed out with the grant removed; never signed in
    // on a token the provider refuses.
    ASSERT_TRUE(Eventually([&] {
        const Json::Value state = product->Call("GetSessionState").body["SessionState"];
        return state["loggedIn"].asBool() || !product->Call("RestoreLogin").result;
    }));
    std::this_thread::sleep_for(1s);
    if (Flag(*product, "IsLoggedIn")) {
        ExpectSignedInAsAlice(server, *product);
        EXPECT_TRUE(product->Call("RefreshOAuth2Token", Body(R"({"WaitToFinish": true})")).result);
        EXPECT_TRUE(Flag(*product, "IsLoggedIn"));
    } else {
        ASSERT_EQ(server.StopHost(), 0);
        ASSERT_TRUE(server.RestartHost()) << server.Error();
        auto again = server.NewProduct();
        ASSERT_TRUE(again->Call("RestoreLogin").ok);
        std::this_thread::sleep_for(1s);
        EXPECT_FALSE(Flag(*again, "IsLoggedIn"));
    }
}

TEST(OidcRestartTest, SignInThatTheStoreCannotKeepFailsWithTheReason) {
    QvTest::OidcServer server;
    ASSERT_TRUE(server.Start()) << server.Error();
    // The store's file cannot be written once a folder stands in its place (also for root).
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    const std::string file = std::string(home) + "/.local/state/qvsso/secrets.enc";
    ASSERT_EQ(::mkdir(file.c_str(), 0700), 0) << file;
    auto product = server.NewProduct();
    const CallResult login = product->Call("Login");
    ASSERT_TRUE(login.ok) << login.error;
    EXPECT_FALSE(login.result);
    EXPECT_NE(login.body["ErrorMessage"].asString().find("cannot be kept"), std::string::npos)
        << login.body.toStyledString();
    EXPECT_FALSE(Flag(*product, "IsLoggedIn"));
}

TEST(OidcRestartTest, TokensAreRenewedBeforeTheyExpireWithoutAProductAsking) {
    QvTest::OidcTestProviderOptions options;
    options.accessTokenTtlSeconds = 2;
    QvTest::OidcServer server(options);
    ASSERT_TRUE(server.Start()) << server.Error();
    auto product = server.NewProduct();
    QvTest::EventLog events(*product);
    ASSERT_TRUE(events.Started());
    ASSERT_TRUE(product->Call("EnableOAuth2", Body(R"({"Enable": true})")).result);
    ASSERT_TRUE(product->Call("Login").result);
    // The news of a refresh that a product asked for, plain and with the consumer key.
    ASSERT_TRUE(events.WaitFor("OAuth2TokenRefreshed", 2)) << Joined(events.Names());
    ASSERT_TRUE(events.WaitFor("TokenRefreshed", 2)) << Joined(events.Names());

    // Failures follow the active retry schedule: the renewal gets through behind them, unheard.
    const Json::Value retries = Body(
        R"({"RetrySchedule": {"maxRetryPeriod": 30000, "RetrySteps": [{"maxPeriod": 30000, "interval": 200}]}})");
    ASSERT_TRUE(product->Call("SetOAuth2TokenRefreshRetrySchedule", retries).result);
    const size_t before = events.Names().size();
    ASSERT_EQ(server.Provider().Control("fail?endpoint=token&status=503&count=3").status, 200);
    size_t refreshed = 0;
    for (const std::string& name : events.Names())
        refreshed += name == "OAuth2TokenRefreshed";
    ASSERT_TRUE(events.WaitFor("OAuth2TokenRefreshed", refreshed + 4)) << Joined(events.Names());
    const std::vector<std::string> names = events.Names();
    for (size_t i = before; i < names.size(); ++i)
        EXPECT_NE(names[i], "OAuth2TokenQueryFailed") << Joined(names);
    EXPECT_EQ(server.UserInfo(QvTest::OAuth2Token(*product)).status, 200);

    // Signed out, nothing is renewed any more.
    ASSERT_TRUE(product->Call("Logout").result);
    ASSERT_TRUE(events.WaitFor("LoggedOut")) << Joined(events.Names());
    const size_t afterSignOut = events.Names().size();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(events.Names().size(), afterSignOut) << Joined(events.Names());
}

}  // namespace
