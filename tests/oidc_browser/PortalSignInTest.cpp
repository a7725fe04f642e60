// The server's sign-in through the desktop portal, end to end: a host started on a private
// session bus that has a stand-in portal opens the sign-in page there (no browser command of its
// own), the test's "person" signs in at the page the portal was given, and the "Login" completes.
#include "OidcServerFixture.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(PortalSignInTest, TheSignInPageOpensThroughThePortalAndTheSignInCompletes) {
    const std::string folder = QvTest::MakeTempDir("portal");
    QvTest::ChildProcess bus;
    QvTest::ChildProcess portal;
    std::string error;
    std::string address;
    ASSERT_TRUE(bus.Start({QVSSO_DBUS_DAEMON, "--session", "--nofork", "--print-address=1",
                           "--address=unix:path=" + folder + "/bus"},
                          false, {}, error))
        << error;
    ASSERT_TRUE(bus.ReadLine(address, 20s));
    const std::string opened = folder + "/opened";
    ASSERT_TRUE(portal.Start({QVSSO_STANDIN_PORTAL, address, opened}, false, {}, error)) << error;
    std::string line;
    ASSERT_TRUE(portal.ReadLine(line, 20s));
    // The host inherits the bus; a browser of its own would fail at once.
    QvTest::SetEnv("DBUS_SESSION_BUS_ADDRESS", address);
    QvTest::SetEnv("BROWSER", "false");

    QvTest::OidcServer server;
    ASSERT_TRUE(server.Provider().Start()) << server.Provider().Error();
    ASSERT_TRUE(server.StartHost(Json::Value(Json::objectValue))) << server.Error();
    auto product = server.NewProduct();
    Quorvane::Client::CallResult login;
    std::thread signIn([&] { login = product->Call("Login"); });
    std::string url;
    for (int i = 0; i < 300 && url.empty(); ++i) {
        std::ifstream in(opened);
        std::getline(in, url);
        if (url.empty())
            std::this_thread::sleep_for(100ms);
    }
    QvTest::BrowserRun run;
    if (!url.empty())
        run = server.Provider().RunBrowser({"--user", QvTest::kOidcAlice.user, "--password",
                                            QvTest::kOidcAlice.password, url});
    if (url.empty() || run.status != 0)
        server.StopHost();  // ends the waiting sign-in
    signIn.join();
    ASSERT_FALSE(url.empty()) << "the portal was never asked";
    EXPECT_EQ(url.rfind(server.Provider().Issuer() + "/auth?", 0), 0u) << url;
    EXPECT_EQ(run.status, 0) << run.errorOutput;
    EXPECT_TRUE(login.result) << login.body.toStyledString();
    EXPECT_TRUE(QvTest::Flag(*product, "IsLoggedIn"));
}

}  // namespace
