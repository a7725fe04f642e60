// The `qvsso` tool end to end: its commands run as a program against the host program, with
// their output and exit statuses (0 Result true, 1 Result false, 2 error with one stderr line).
#include "HostServer.h"
#include "TestEnvironment.h"
#include "client/QvSSOClient.h"
#include "ipc/registry/IpcServerInfoSharedMemory.h"
#include "ipc/registry/SharedDirectory.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "text/TextHelpers.h"

namespace {

using namespace std::chrono_literals;

size_t LineCount(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class QvssoToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tool finds its key material where a product would: $QVSSO_KEY_DIR.
        QvTest::SetEnv("QVSSO_KEY_DIR", QvTest::TestKeyDirectory());
        ASSERT_TRUE(host.Start()) << host.Log();
    }

    QvTest::RunResult Qvsso(const std::vector<std::string>& arguments,
                            const std::string& input = std::string()) {
        return QvTest::RunProgram(QvTest::ClientProgram(), arguments, input);
    }

    QvTest::HostServer host;
};

TEST_F(QvssoToolTest, CallsAndListsWithExitStatuses) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* outputHas;  // on stdout, or on the one stderr line for status 2
    };
    const Case cases[] = {
        {{"call", "PingSSOServer"}, 0, "\"ServerPid\" : "},
        {{"call", "IsLoggedIn", "{}", "--json"}, 0, "\"Type\" : \"response\""},
        {{"call", "NoSuchRequest"}, 2, "unknown request \"NoSuchRequest\" (qvsso --help"},
        {{"call", "GetUserEmial"}, 2, "unknown request \"GetUserEmial\"; did you mean GetUserEmail?"},
        {{"call", "isloggedin"}, 2, "did you mean IsLoggedIn?"},
        {{"call", "PingSSOServer", "{not json"}, 2, "not valid JSON"},
        {{"--server", "QvSSONowhere", "call", "PingSSOServer"}, 2, "QvSSONowhere"},
        {{"--key-dir", QvTest::MakeTempDir("empty-keys"), "call", "IsLoggedIn"}, 2, "key material"},
        {{"call"}, 2, "usage"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"call", "IsLoggedIn", "--bogus"}, 2, "unknown option"},
        {{"call", "Logout", "--no-wait"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front() + (c.arguments.size() > 1 ? " " + c.arguments[1] : std::string()));
        const QvTest::RunResult run = Qvsso(c.arguments);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        if (c.status == 2) {
            EXPECT_EQ(LineCount(run.err), 1u) << run.err;
            EXPECT_EQ(run.err.rfind("qvsso: ", 0), 0u) << run.err;
            EXPECT_NE(run.err.find(c.outputHas), std::string::npos) << run.err;
        } else {
            EXPECT_NE(run.out.find(c.outputHas), std::string::npos) << run.out;
        }
    }

    // The registry as a table and as JSON, with this host's ports and pid.
    const QvTest::RunResult table = Qvsso({"servers"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out.rfind("NAME", 0), 0u) << table.out;
    EXPECT_NE(table.out.find(Quorvane::Client::DefaultServerName()), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("running"), std::string::npos) << table.out;
    const QvTest::RunResult listed = Qvsso({"servers", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    Json::Value servers;
    ASSERT_TRUE(Quorvane::Text::ParseJson(listed.out, servers) && servers.isArray()) << listed.out;
    ASSERT_EQ(servers.size(), 2u);
    for (const Json::Value& server : servers) {
        EXPECT_EQ(server["pid"].asInt64(), host.Pid());
        EXPECT_EQ(server["state"].asString(), "running");
        EXPECT_TRUE(server["port"].asInt() == host.RequestPort() ||
                    server["port"].asInt() == host.EventPort());
    }
}

TEST_F(QvssoToolTest, SignsInFollowsEventsFetchesTokenAndSignsOut) {
    QvTest::ChildProcess events;
    ASSERT_TRUE(events.Start(QvTest::ClientProgram(), {"events"}, QvTest::MakeTempDir("events")));
    ASSERT_FALSE(events.WaitForErrorLine("qvsso: following", 10s).empty()) << events.ErrorOutput();

    const QvTest::RunResult wrong = Qvsso({"login", "--user", QvTest::kTestUser}, "guess\n");
    EXPECT_EQ(wrong.status, 1) << wrong.out << wrong.err;
    EXPECT_EQ(LineCount(wrong.err), 1u) << wrong.err;
    EXPECT_EQ(wrong.err.find("guess"), std::string::npos);

    const QvTest::RunResult login =
        Qvsso({"login", "--user", QvTest::kTestUser}, std::string(QvTest::kTestPassword) + "\n");
    EXPECT_EQ(login.status, 0) << login.out << login.err;
    EXPECT_FALSE(events.WaitForLine("LoggedIn {}", 10s).empty()) << events.Output();

    const QvTest::RunResult token = Qvsso({"token"});
    EXPECT_EQ(token.status, 0) << token.err;
    EXPECT_EQ(LineCount(token.out), 1u);
    EXPECT_GE(token.out.size(), 9u);

    const QvTest::RunResult logout = Qvsso({"logout"});
    EXPECT_EQ(logout.status, 0) << logout.err;
    EXPECT_FALSE(events.WaitForLine("LoggedOut", 10s).empty()) << events.Output();
    // Without a sign-in there is no token: the server's Result false.
    EXPECT_EQ(Qvsso({"token"}).status, 1);

    events.Signal(SIGTERM);
    EXPECT_EQ(events.Wait(10s), 0) << events.ErrorOutput();
}

// `status` and `sessions` on the simulation: the sign-in's state before and after a sign-in, the
// products connected (a product of this test, not the tool's own session), and the sign-in
// options that only an identity provider takes.
TEST_F(QvssoToolTest, ShowsTheSignInAndTheConnectedProducts) {
    Quorvane::Client::ClientOptions options;
    options.productName = "ToolTestProduct";
    Quorvane::Client::SSOClient product(options);
    ASSERT_TRUE(product.Call("IsLoggedIn").ok);

    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* outputHas;  // on stdout, or on the one stderr line for status 2
    };
    const Case before[] = {
        {{"status"}, 0, "secret store   none"},
        {{"login", "--device"}, 2, "need a server on an identity provider; this one runs the simulation"},
        {{"login", "--no-browser", "--user", QvTest::kTestUser}, 2, "identity provider"},
        {{"login", "--device", "--no-browser"}, 2, "usage"},
        {{"login"}, 2, "usage: qvsso login --user NAME"},
    };
    for (const Case& c : before) {
        SCOPED_TRACE(c.arguments.front() + " " + std::to_string(c.arguments.size()));
        const QvTest::RunResult run = Qvsso(c.arguments);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_NE((c.status == 2 ? run.err : run.out).find(c.outputHas), std::string::npos) << run.out << run.err;
        if (c.status == 2) {
            EXPECT_EQ(LineCount(run.err), 1u) << run.err;
        }
    }

    Json::Value status;
    const QvTest::RunResult signedOut = Qvsso({"status", "--json"});
    ASSERT_EQ(signedOut.status, 0) << signedOut.err;
    ASSERT_TRUE(Quorvane::Text::ParseJson(signedOut.out, status)) << signedOut.out;
    EXPECT_EQ(status["state"].asString(), "signed-out");
    EXPECT_EQ(status["user"].asString(), "");
    EXPECT_EQ(status["backend"].asString(), "simulation");
    EXPECT_EQ(status["secretStore"].asString(), "none");
    EXPECT_EQ(status["tokenExpiry"].asInt64(), 0);

    ASSERT_EQ(Qvsso({"login", "--user", QvTest::kTestUser}, std::string(QvTest::kTestPassword) + "\n").status, 0);
    const QvTest::RunResult signedIn = Qvsso({"status", "--json"});
    ASSERT_TRUE(Quorvane::Text::ParseJson(signedIn.out, status)) << signedIn.out;
    EXPECT_EQ(status["state"].asString(), "signed-in");
    EXPECT_EQ(status["user"].asString(), QvTest::kTestUser);
    EXPECT_GT(status["tokenExpiry"].asInt64(), 0);
    const QvTest::RunResult table = Qvsso({"status"});
    EXPECT_NE(table.out.find("user           " + std::string(QvTest::kTestUser)), std::string::npos) << table.out;

    // A later request of the product moves its last request time, never its start.
    const QvTest::RunResult first = Qvsso({"sessions", "--json"});
    ASSERT_EQ(first.status, 0) << first.err;
    Json::Value sessions;
    ASSERT_TRUE(Quorvane::Text::ParseJson(first.out, sessions) && sessions.isArray()) << first.out;
    ASSERT_EQ(sessions.size(), 1u) << first.out;
    const Json::Value listed = sessions[0];
    EXPECT_EQ(listed["productName"].asString(), "ToolTestProduct");
    EXPECT_EQ(listed["pid"].asInt64(), static_cast<int64_t>(::getpid()));
    EXPECT_FALSE(listed["executable"].asString().empty());
    EXPECT_GT(listed["connectedSince"].asInt64(), 0);
    EXPECT_GE(listed["lastRequestTime"].asInt64(), listed["connectedSince"].asInt64());
    sleep(1);
    ASSERT_TRUE(product.Call("IsLoggedIn").ok);
    ASSERT_TRUE(Quorvane::Text::ParseJson(Qvsso({"sessions", "--json"}).out, sessions));
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["connectedSince"].asInt64(), listed["connectedSince"].asInt64());
    EXPECT_GT(sessions[0]["lastRequestTime"].asInt64(), listed["lastRequestTime"].asInt64());
    const QvTest::RunResult rows = Qvsso({"sessions"});
    EXPECT_EQ(rows.out.rfind("PRODUCT", 0), 0u) << rows.out;
    EXPECT_NE(rows.out.find("ToolTestProduct  " + std::to_string(::getpid())), std::string::npos) << rows.out;
    product.Goodbye();
}

// What the tool says about the registry itself: the file it read when no server is found, and a
// damaged registry (a 4 MiB file whose count claims every four bytes as an item, holding one
// record and then junk) listed as its one record, with a line on what was left out.
TEST(QvssoToolRegistryTest, NamesTheRegistryItReadAndWhatItLeftOut) {
    const char* saved = std::getenv("QVSSO_COMMON_APPDATA");
    const std::string savedCommon = saved ? saved : "";
    QvTest::SetEnv("QVSSO_COMMON_APPDATA", QvTest::MakeTempDir("tool-registry"));
    QvTest::SetEnv("QVSSO_KEY_DIR", QvTest::TestKeyDirectory());
    std::string path, error;
    ASSERT_TRUE(Quorvane::Ipc::GetSharedObjectPath("QvSSOIpcServers-v2", path, error)) << error;

    const QvTest::RunResult missing = QvTest::RunProgram(QvTest::ClientProgram(), {"call", "PingSSOServer"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("is not running (no live record in the server registry " + path + ")"),
              std::string::npos)
        << missing.err;

    std::vector<unsigned char> image(size_t{4} << 20, 0);
    const uint32_t format = 1;
    const int32_t count = static_cast<int32_t>((image.size() - 8) / 4);
    std::memcpy(image.data(), &format, 4);
    std::memcpy(image.data() + 4, &count, 4);
    IpcServerInfoSharedMemory::IpcServerInfo record{};
    record.size = 544;
    std::strcpy(record.serverName, "DamagedRegistryServer");
    std::strcpy(record.processName, "elsewhere");
    record.pid = static_cast<uint64_t>(::getpid());
    record.port = 1;
    const uint32_t recordLength = sizeof record;
    std::memcpy(image.data() + 8, &recordLength, 4);
    std::memcpy(image.data() + 12, &record, sizeof record);
    // One-byte items of a zero byte, then empty items up to the end of the file.
    for (size_t offset = 12 + sizeof record; offset < 12 + sizeof record + 50 * 5; offset += 5)
        image[offset] = 1;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));

    const QvTest::RunResult listed = QvTest::RunProgram(QvTest::ClientProgram(), {"servers"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(LineCount(listed.out), 2u) << listed.out.substr(0, 1000);
    EXPECT_NE(listed.out.find("DamagedRegistryServer"), std::string::npos) << listed.out.substr(0, 1000);
    EXPECT_NE(listed.err.find("the server registry " + path +
                              " was read only in part: Shared memory QvSSOIpcServers-v2 (4194304 bytes) is "
                              "larger than its regular size (131072 bytes)"),
              std::string::npos)
        << listed.err;
    EXPECT_NE(listed.err.find("name neither a server nor a process and are not listed"), std::string::npos)
        << listed.err;

    QvTest::SetEnv("QVSSO_COMMON_APPDATA", savedCommon);
}

TEST(QvssoToolKeygenTest, WritesKeyMaterialAndHelp) {
    const std::string directory = QvTest::MakeTempDir("generated") + "/keys";
    const QvTest::RunResult made =
        QvTest::RunProgram(QvTest::ClientProgram(), {"keygen", directory, "--bits", "1024"});
    ASSERT_EQ(made.status, 0) << made.err;
    struct stat info {};
    ASSERT_EQ(stat((directory + "/private-key.pem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    for (const char* file : {"public-key.pem", "aes-key.b64", "aes-iv.b64"})
        EXPECT_EQ(stat((directory + "/" + file).c_str(), &info), 0) << file;
    // Existing key material is never overwritten.
    const QvTest::RunResult again = QvTest::RunProgram(QvTest::ClientProgram(), {"keygen", directory});
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(LineCount(again.err), 1u) << again.err;

    const QvTest::RunResult help = QvTest::RunProgram(QvTest::ClientProgram(), {"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text :
         {"GetOAuth2AccessToken [signed]", "FormatVersion", "Login [main] [signed]", "keygen DIR"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
}

}  // namespace
