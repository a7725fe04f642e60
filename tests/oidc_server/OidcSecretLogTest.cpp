// No token in the server's log at any level with the OpenID Connect backend: a browser sign-in,
// the legacy and OAuth2 tokens, refreshes, the end-session address (its id_token_hint), a
// sign-out, and a two-step sign-in with a pasted redirect (its code), all with the host logging
// at Trace. Not one line may hold a token, the ID token, the code, or the value of a
// token-bearing URL parameter.
#include "OidcServerFixture.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace {

using Quorvane::Client::CallResult;
using QvTest::Body;

// Works in two halves: the calls collect every secret they produce in `secrets`, then the host is
// stopped and its log is read back against that list and against a pattern for unmasked URL
// parameters.
TEST(OidcSecretLogTest, NoTokenReachesTheLogAtTrace) {
    const std::string folder = QvTest::MakeTempDir("oidc-trace-log");
    const std::string logFile = folder + "/server.log";
    const std::string config = folder + "/log.properties";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the host reads it.
    std::ofstream(config) << "log4cplus.rootLogger=TRACE, file\n"
                             "log4cplus.appender.file=log4cplus::FileAppender\n"
                             "log4cplus.appender.file.File=" << logFile << "\n"
                             "log4cplus.appender.file.ImmediateFlush=true\n"
                             "log4cplus.appender.file.layout=log4cplus::PatternLayout\n"
                             "log4cplus.appender.file.layout.ConversionPattern=%p %c %m%n\n";
    QvTest::OidcServer server;
    // Has to be set before Start, which builds the host's command line from it.
    server.hostArguments = {"--log-config", config};
    ASSERT_TRUE(server.Start()) << server.Error();
    auto product = server.NewProduct();
    std::vector<std::pair<std::string, std::string>> secrets;  // what, value
    // An empty value fails the test and is left out of the list: searching for an empty string
    // succeeds at position 0 of any line, which would report a leak on all of them.
    auto keep = [&secrets](const std::string& what, const std::string& value) {
        EXPECT_FALSE(value.empty()) << what;
        if (!value.empty())
            secrets.emplace_back(what, value);
    };

    ASSERT_TRUE(product->Call("Login").result);
    ASSERT_TRUE(product->Call("EnableOAuth2", Body(R"({"Enable": true})")).result);
    const CallResult legacy = product->Call("GetAccessToken", Body(R"({"WaitToGetValidToken": true})"));
    keep("access token", legacy.body["AccessToken"].asString());
    keep("OAuth2 token", QvTest::OAuth2Token(*product));
    ASSERT_TRUE(product->Call("RefreshOAuth2Token", Body(R"({"WaitToFinish": true})")).result);
    keep("refreshed OAuth2 token", QvTest::OAuth2Token(*product));
    ASSERT_TRUE(product->Call("RefreshToken", Body(R"({"WaitToFinish": true})")).result);

    // Asked for while the user is still signed in, since the address carries that sign-in's ID
    // token.
    const CallResult logout = product->Call("InitiateLogout");
    ASSERT_TRUE(logout.result) << logout.body.toStyledString();
    const std::string url = logout.body["Url"].asString();
    const size_t hint = url.find("id_token_hint=");
    ASSERT_NE(hint, std::string::npos) << url;
    // "id_token_hint=" has 14 characters. With the hint at 20 and the next '&' at 37 the value
    // starts at 34 and is 37 - 20 - 14 = 3 long; without a later '&' the length is huge and substr
    // stops at the end.
    keep("ID token", url.substr(hint + 14, url.find('&', hint) - hint - 14));
    ASSERT_TRUE(product->Call("Logout").result);

    // The two-step sign-in: the pasted redirect carries the code.
    const CallResult initiated = product->Call("InitiateLogin");
    ASSERT_TRUE(initiated.result) << initiated.body.toStyledString();
    const QvTest::BrowserRun run = server.Provider().RunBrowser(
        {"--print-redirect", "--user", QvTest::kOidcAlice.user, "--password", QvTest::kOidcAlice.password,
         initiated.body["Url"].asString()});
    ASSERT_EQ(run.status, 0) << run.errorOutput;
    const std::string redirect = run.output.substr(0, run.output.find('\n'));
    std::smatch code;
    // The leading [?&] keeps a longer name that ends in "code" from matching.
    ASSERT_TRUE(std::regex_search(redirect, code, std::regex("[?&]code=([^&#]+)"))) << redirect;
    keep("code", code[1].str());
    Json::Value cookie(Json::objectValue);
    cookie["name"] = "redirect_url";
    cookie["value"] = redirect;
    Json::Value body(Json::objectValue);
    body["LoginCookies"]["cookies"].append(cookie);
    ASSERT_TRUE(product->Call("CompleteLogin", body).result);
    keep("second sign-in's OAuth2 token", QvTest::OAuth2Token(*product));
    ASSERT_TRUE(product->Call("Logout").result);
    product.reset();
    // The host ends before the log is read, so its shutdown lines are checked too.
    server.StopHost();

    std::ifstream in(logFile);
    ASSERT_TRUE(in) << logFile;
    std::string line;
    size_t lines = 0;
    size_t traceLines = 0;
    // Flags "?code=abc" but not "?code=***MASKED", nor "?code=&x=1", because one value character
    // must follow the equals sign.
    const std::regex unmasked(
        "(^|[?&#;])(id_token_hint|code|access_token|refresh_token|code_verifier|client_secret|sig)=(?!\\*\\*\\*MASKED)"
        "[^&#; \"'<>]");
    while (std::getline(in, line)) {
        ++lines;
        traceLines += line.rfind("TRACE ", 0) == 0 ? 1 : 0;
        for (const auto& secret : secrets)
            EXPECT_EQ(line.find(secret.second), std::string::npos) << "the " << secret.first << " in:\n" << line;
        EXPECT_FALSE(std::regex_search(line, std::regex(unmasked))) << line;
    }
    // Guards against an empty pass: a log without lines would satisfy the checks in the loop.
    EXPECT_GT(traceLines, 20u) << "Trace logging did not reach the log file (" << lines << " lines)";
}

}  // namespace
