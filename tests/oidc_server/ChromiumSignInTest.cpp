// The server on the OpenID Connect backend with headless Chromium as its browser command: the
// qvsso tool asks for the sign-in, the server opens the authorization URL in Chromium, which
// signs in on the local provider's page, and the tool's product then gets its token; with a
// wrong password the tool reports the provider's refusal. Skipped when no Chromium is installed.
#include "OidcServerFixture.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

namespace {

const std::string kDriver = std::string(QVSSO_SOURCE_DIR) + "/tests/oidc/chromium/chromium-login.js";

// Why no Chromium can run here, or "" when one can.
std::string NoChromium() {
    QvTest::ChildProcess probe;
    std::string error;
    if (!probe.Start({QvTest::OidcTestProvider::NodeProgram(), kDriver, "--check"}, true, {}, error))
        return error;
    std::string out;
    std::string err;
    probe.ReadToEnd(out, err, std::chrono::seconds(60));
    return probe.Wait(std::chrono::seconds(10)) == 0 ? std::string() : err;
}

Json::Value ChromiumCommand(const std::string& user, const std::string& password, bool expectError) {
    Json::Value command(Json::arrayValue);
    for (const std::string& part :
         {QvTest::OidcTestProvider::NodeProgram(), kDriver, std::string("--user"), user, std::string("--password"),
          password})
        command.append(part);
    if (expectError)
        command.append("--expect-error");
    return command;
}

TEST(ChromiumSignInTest, ToolSignsInThroughChromiumAndHearsAWrongPassword) {
    const std::string missing = NoChromium();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    struct Case {
        const char* name;
        const char* password;
        int status;
        const char* outputHas;
    };
    const Case cases[] = {
        {"right password", QvTest::kOidcAlice.password, 0, "signed in as alice"},
        {"wrong password", "wrong-password", 1, "qvsso: sign-in failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QvTest::OidcServer server;
        ASSERT_TRUE(server.Provider().Start()) << server.Provider().Error();
        Json::Value file(Json::objectValue);
        file["browserCommand"] = ChromiumCommand(QvTest::kOidcAlice.user, c.password, c.status != 0);
        ASSERT_TRUE(server.StartHost(file)) << server.Error();

        const QvTest::OidcServer::ToolRun login = server.Qvsso({"login"});
        EXPECT_EQ(login.status, c.status) << login.out << login.err;
        EXPECT_NE((login.out + login.err).find(c.outputHas), std::string::npos) << login.out << login.err;
        // The product gets its token only after the sign-in that Chromium completed.
        const QvTest::OidcServer::ToolRun token = server.Qvsso({"token"});
        EXPECT_EQ(token.status, c.status == 0 ? 0 : 1) << token.err;
        if (c.status == 0) {
            const QvTest::HttpResponse me = server.UserInfo(token.out.substr(0, token.out.find('\n')));
            EXPECT_EQ(me.status, 200) << me.error << me.body;
        }
    }
}

}  // namespace
