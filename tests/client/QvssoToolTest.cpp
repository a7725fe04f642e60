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
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "text/TextHelpers.h"

namespace {

using namespace std::chrono_literals;

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1.
size_t LineCount(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Each test gets a fixture object and so a host of its own, which the member's destructor stops
// when the test ends.
class QvssoToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tool finds its key material where a product would: $QVSSO_KEY_DIR.
        QvTest::SetEnv("QVSSO_KEY_DIR", QvTest::TestKeyDirectory());
        // A fatal failure here keeps the test body from running, so the tests may rely on a ready
        // host and valid ports.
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
        // Over TCP the hand-shake is signed; over the socket nothing needs the key material.
        {{"--tcp", "--key-dir", QvTest::MakeTempDir("empty-keys"), "call", "IsLoggedIn"}, 2, "key material"},
        {{"--key-dir", QvTest::MakeTempDir("empty-keys"), "call", "IsLoggedIn"}, 0, "\"IsLoggedIn\""},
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
    // The sign-in below must not happen before the tool is following, or its event could be
    // missed. The notice comes on standard error, which has its own file here because Start() was
    // not told to merge the two.
    ASSERT_FALSE(events.WaitForErrorLine("qvsso: following", 10s).empty()) << events.ErrorOutput();

    // The password is given on standard input, ended by a newline, and not as an argument.
    const QvTest::RunResult wrong = Qvsso({"login", "--user", QvTest::kTestUser}, "guess\n");
    EXPECT_EQ(wrong.status, 1) << wrong.out << wrong.err;
    EXPECT_EQ(LineCount(wrong.err), 1u) << wrong.err;
    // The rejected password must not be repeated in the error message.
    EXPECT_EQ(wrong.err.find("guess"), std::string::npos);

    const QvTest::RunResult login =
        Qvsso({"login", "--user", QvTest::kTestUser}, std::string(QvTest::kTestPassword) + "\n");
    EXPECT_EQ(login.status, 0) << login.out << login.err;
    // Events arrive through another process, so the test waits for the line instead of reading the
    // output once.
    EXPECT_FALSE(events.WaitForLine("LoggedIn {}", 10s).empty()) << events.Output();

    const QvTest::RunResult token = Qvsso({"token"});
    EXPECT_EQ(token.status, 0) << token.err;
    EXPECT_EQ(LineCount(token.out), 1u);
    // The size includes the newline counted above, so 9 leaves at least eight characters of token.
    EXPECT_GE(token.out.size(), 9u);

    const QvTest::RunResult logout = Qvsso({"logout"});
    EXPECT_EQ(logout.status, 0) << logout.err;
    EXPECT_FALSE(events.WaitForLine("LoggedOut", 10s).empty()) << events.Output();
    // Without a sign-in there is no token.
    EXPECT_EQ(Qvsso({"token"}).status, 1);

    events.Signal(SIGTERM);
    // Wait() would give 143 (128 + 15) if SIGTERM had killed the tool; 0 means that it caught the
    // signal and ended by itself.
    EXPECT_EQ(events.Wait(10s), 0) << events.ErrorOutput();
}

// `token` and `refresh` for scripts: the token of a scope and audience without JSON from the
// caller, its JSON and shell forms, renewal for --min-valid, the exit statuses (0 token, 1 not
// signed in, 2 error) and the mistakes of the command line.
TEST_F(QvssoToolTest, TokensForScriptsWithExitStatuses) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* outputHas;  // on stdout, or on the one stderr line of a refusal or error
    };
    const Case signedOut[] = {
        {{"token"}, 1, "qvsso: not signed in: run qvsso login"},
        {{"token", "--scope", "files.read", "--json"}, 1, "not signed in"},
        {{"refresh"}, 1, "not signed in"},
        {{"status"}, 1, "state          signed-out"},
    };
    const Case signedIn[] = {
        {{"token", "--env"}, 0, "export QVSSO_ACCESS_TOKEN='qvo2."},
        {{"token", "--env", "MY_TOKEN"}, 0, "export MY_TOKEN='qvo2."},
        {{"token", "--env=GH_TOKEN", "--min-valid", "60"}, 0, "export GH_TOKEN='qvo2."},
        {{"token", "--force"}, 0, "qvo2."},
        {{"token", "--spec", R"({"name": "short", "type": 1})"}, 0, "qvs."},
        {{"refresh", "--scope", "files.read"}, 0, "token renewed, expires at 20"},
        {{"status"}, 0, "state          signed-in"},
        // The simulation's tokens live 3600 s: no renewal gives one valid for two hours.
        {{"token", "--min-valid", "7200"}, 2, "even the renewed token expires at "},
        {{"token", "--spec", R"({"scope": "s"})"}, 2, "the server refused the token spec"},
        {{"token", "--spec", "[1]"}, 2, "--spec is not a JSON object"},
        {{"token", "--spec", R"({"name": "x"})", "--scope", "s"}, 2, "--spec excludes --scope"},
        {{"token", "--json", "--env"}, 2, "exclude each other"},
        {{"token", "--env=1X"}, 2, "--env needs a shell variable name"},
        {{"token", "--min-valid", "soon"}, 2, "--min-valid needs a whole number of seconds"},
        {{"token", "--scope", "a b"}, 2, "--scope needs one scope"},
        {{"token", "--resource", "files"}, 2, "--resource needs an absolute URI"},
        {{"token", "--resource", "https://files.example.test", "--spec", R"({"name": "x"})"}, 2, "--spec excludes"},
        {{"token", "extra"}, 2, "usage: qvsso token"},
        {{"status", "--scope", "s"}, 2, "option --scope does not apply to status"},
        {{"logout", "--json"}, 2, "option --json does not apply to logout"},
    };
    const auto check = [this](const Case& c) {
        std::string line;
        for (const std::string& argument : c.arguments)
            line += argument + " ";
        SCOPED_TRACE(line);
        const QvTest::RunResult run = Qvsso(c.arguments);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        const bool shown = c.status == 0 || (c.status == 1 && c.arguments.front() == "status");
        if (!shown) {
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(LineCount(run.err), 1u) << run.err;
            EXPECT_NE(run.err.find(c.outputHas), std::string::npos) << run.err;
        } else {
            EXPECT_NE(run.out.find(c.outputHas), std::string::npos) << run.out << run.err;
        }
    };
    for (const Case& c : signedOut)
        check(c);
    ASSERT_EQ(Qvsso({"login", "--user", QvTest::kTestUser}, std::string(QvTest::kTestPassword) + "\n").status, 0);
    for (const Case& c : signedIn)
        check(c);

    // The JSON form carries what the token is for and until when; what --scope and --audience
    // ask for reaches the server as it would from a product.
    const QvTest::RunResult json = Qvsso({"token", "--scope", "files.read", "--scope", "files.write", "--audience",
                                          "api.example", "--resource", "https://files.example.test", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    Json::Value token;
    ASSERT_TRUE(Quorvane::Text::ParseJson(json.out, token)) << json.out;
    EXPECT_EQ(token["access_token"].asString().rfind("qvo2.", 0), 0u) << json.out;
    EXPECT_EQ(token["token_type"].asString(), "Bearer");
    EXPECT_EQ(token["scope"].asString(), "files.read files.write");
    EXPECT_EQ(token["audience"].asString(), "api.example");
    const std::string expires = token["expires_at"].asString();
    EXPECT_EQ(expires.size(), 20u) << expires;
    EXPECT_EQ(expires.find_first_not_of("0123456789-:TZ"), std::string::npos) << expires;
    EXPECT_EQ(expires.substr(10, 1) + expires.substr(19), "TZ") << expires;
    EXPECT_EQ(token["resource"].asString(), "https://files.example.test");
    EXPECT_EQ(token.getMemberNames().size(), 6u) << json.out;
    Json::Value plainJson;
    ASSERT_TRUE(Quorvane::Text::ParseJson(Qvsso({"token", "--json"}).out, plainJson));
    EXPECT_EQ(plainJson.getMemberNames().size(), 5u) << plainJson.toStyledString();

    // The shell line gives the token back as it is, whatever the quotes.
    const QvTest::RunResult plain = Qvsso({"token", "--env", "T"});
    ASSERT_EQ(plain.status, 0);
    const QvTest::RunResult shell = QvTest::RunProgram("/bin/sh", {"-c", plain.out + "printf %s \"$T\""});
    EXPECT_EQ(shell.out.rfind("qvo2.", 0), 0u) << plain.out << shell.out << shell.err;
    EXPECT_EQ(shell.out.size() + std::string("export T=''\n").size(), plain.out.size());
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
        {{"status"}, 1, "secret store   none"},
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
    ASSERT_EQ(signedOut.status, 1) << signedOut.err;
    ASSERT_TRUE(Quorvane::Text::ParseJson(signedOut.out, status)) << signedOut.out;
    EXPECT_EQ(status["state"].asString(), "signed-out");
    EXPECT_EQ(status["user"].asString(), "");
    EXPECT_EQ(status["backend"].asString(), "simulation");
    EXPECT_EQ(status["secretStore"].asString(), "none");
    EXPECT_EQ(status["tokenExpiry"].asInt64(), 0);

    ASSERT_EQ(Qvsso({"login", "--user", QvTest::kTestUser}, std::string(QvTest::kTestPassword) + "\n").status, 0);
    const QvTest::RunResult signedIn = Qvsso({"status", "--json"});
    EXPECT_EQ(signedIn.status, 0) << signedIn.err;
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
    // Before any server ever ran there is no key directory either: `status`, `token` and `login`
    // say what is missing first, the server.
    for (const char* command : {"status", "token", "login"}) {
        const QvTest::RunResult none = QvTest::RunProgram(
            QvTest::ClientProgram(), {"--key-dir", QvTest::MakeTempDir("no-keys") + "/keys", command});
        EXPECT_EQ(none.status, 2) << command;
        EXPECT_EQ(none.err.rfind("qvsso: no server running: server 'QvSSOServer' is not running (no live record in "
                                 "the server registry ",
                                 0),
                  0u)
            << command << ": " << none.err;
    }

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

// Two named accounts side by side, alice at one and bob at the other, chosen by --account or
// QVSSO_ACCOUNT: each has its own servers, key material and log, their tokens do not cross (the
// key material of one is refused by the other), `accounts` lists both with their users, and
// the sign-out of one leaves the other signed in. No unnamed server runs meanwhile.
TEST(QvssoToolAccountsTest, TwoAccountsSideBySide) {
    const char* savedKeys = std::getenv("QVSSO_KEY_DIR");
    const std::string keysBefore = savedKeys != nullptr ? savedKeys : "";
    QvTest::SetEnv("QVSSO_KEY_DIR", "");
    const std::string bobAccounts = QvTest::MakeTempDir("bob") + "/accounts.json";
    std::ofstream(bobAccounts)
        << R"({"users": [{"userName": "bob", "password": "builder", "userId": "u-1002", "email": "bob@example.com"}]})";
    QvTest::HostServer work;
    QvTest::HostServer home;
    ASSERT_TRUE(work.StartAccount("work", QvTest::TestAccountsFile())) << work.Log();
    ASSERT_TRUE(home.StartAccount("home", bobAccounts)) << home.Log();
    const std::string config = std::string(std::getenv("XDG_CONFIG_HOME")) + "/qvsso/";
    const std::string state = std::string(std::getenv("XDG_STATE_HOME")) + "/qvsso/";
    const auto exists = [](const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0;
    };
    for (const std::string account : {"work", "home"}) {
        EXPECT_TRUE(exists(config + account + "/keys/private-key.pem")) << account;
        EXPECT_TRUE(exists(state + account + "/qvsso-server.log")) << account;
    }
    EXPECT_FALSE(exists(config + "keys"));

    struct Case {
        std::vector<std::string> arguments;
        const char* account;  // QVSSO_ACCOUNT, or null
        const char* input;
        int status;
        const char* outputHas;  // on stdout, or the stderr line when there is no output
    };
    const std::string homeKeys = config + "home/keys";
    const Case cases[] = {
        {{"--account", "work", "login", "--user", "alice"}, nullptr, "wonderland\n", 0, "signed in as alice"},
        {{"login", "--user", "bob"}, "home", "builder\n", 0, "signed in as bob"},
        {{"status"}, "work", "", 0, "user           alice"},
        {{"--account", "home", "status"}, "work", "", 0, "user           bob"},
        {{"--account", "work", "--tcp", "--key-dir", homeKeys, "token"}, nullptr, "", 2, "key material"},
        {{"status"}, nullptr, "", 2, "no server running: server 'QvSSOServer' is not running"},
        {{"--account", "Work", "status"}, nullptr, "", 2, "an account name is 1 to 32 of a-z"},
        {{"status"}, "../work", "", 2, "QVSSO_ACCOUNT: an account name"},
        {{"--account", "nowhere", "status"}, nullptr, "", 2, "QvSSOServer-nowhere"},
        {{"--account", "work", "logout"}, nullptr, "", 0, "signed out"},
        {{"--account", "work", "token"}, nullptr, "", 1, "not signed in: run qvsso login"},
        {{"status"}, "home", "", 0, "user           bob"},
    };
    std::string firstToken;
    for (const Case& c : cases) {
        std::string line = c.account != nullptr ? std::string("QVSSO_ACCOUNT=") + c.account + " " : "";
        for (const std::string& argument : c.arguments)
            line += argument + " ";
        SCOPED_TRACE(line);
        QvTest::SetEnv("QVSSO_ACCOUNT", c.account != nullptr ? c.account : "");
        const QvTest::RunResult run = QvTest::RunProgram(QvTest::ClientProgram(), c.arguments, c.input);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_NE((run.out.empty() ? run.err : run.out).find(c.outputHas), std::string::npos) << run.out << run.err;
        if (line == "--account work login --user alice ") {
            // Each account's tokens come from its own server, decrypted with its own keys.
            const QvTest::RunResult workToken = QvTest::RunProgram(QvTest::ClientProgram(), {"--account", "work", "token"});
            EXPECT_EQ(workToken.status, 0) << workToken.err;
            const QvTest::RunResult homeToken = QvTest::RunProgram(QvTest::ClientProgram(), {"--account", "home", "token"});
            EXPECT_EQ(homeToken.status, 1) << homeToken.err;
        }
        if (line == "QVSSO_ACCOUNT=home login --user bob ") {
            const QvTest::RunResult listed = QvTest::RunProgram(QvTest::ClientProgram(), {"accounts", "--json"});
            ASSERT_EQ(listed.status, 0) << listed.err;
            Json::Value accounts;
            ASSERT_TRUE(Quorvane::Text::ParseJson(listed.out, accounts) && accounts.isArray()) << listed.out;
            ASSERT_EQ(accounts.size(), 2u) << listed.out;
            std::map<std::string, std::string> users;
            for (const Json::Value& account : accounts) {
                users[account["account"].asString()] = account["user"].asString();
                EXPECT_EQ(account["state"].asString(), "signed-in");
                EXPECT_EQ(account["serverName"].asString(), "QvSSOServer-" + account["account"].asString());
            }
            EXPECT_EQ(users, (std::map<std::string, std::string>{{"home", "bob"}, {"work", "alice"}}));
            const QvTest::RunResult table = QvTest::RunProgram(QvTest::ClientProgram(), {"accounts"});
            // Columns are padded to their widest entry (a pid of more digits in the other row), so
            // the row is compared word by word.
            bool shown = false;
            std::istringstream rows(table.out);
            for (std::string row; std::getline(rows, row);) {
                std::istringstream words(row);
                std::vector<std::string> cells;
                for (std::string word; words >> word;)
                    cells.push_back(word);
                shown = shown || cells == std::vector<std::string>{"work", "QvSSOServer-work",
                                                                     std::to_string(work.Pid()), "signed-in", "alice"};
            }
            EXPECT_TRUE(shown) << table.out;
        }
    }
    QvTest::SetEnv("QVSSO_ACCOUNT", "");
    QvTest::SetEnv("QVSSO_KEY_DIR", keysBefore);
}

TEST(QvssoToolKeygenTest, WritesKeyMaterialAndHelp) {
    // Only the parent folder is made here, so the tool has to create "keys" itself.
    const std::string directory = QvTest::MakeTempDir("generated") + "/keys";
    const QvTest::RunResult made =
        QvTest::RunProgram(QvTest::ClientProgram(), {"keygen", directory, "--bits", "1024"});
    ASSERT_EQ(made.status, 0) << made.err;
    struct stat info {};
    ASSERT_EQ(stat((directory + "/private-key.pem").c_str(), &info), 0);
    // The mask drops the file type bits from st_mode: 0100600 becomes 0600, readable and writable
    // by the owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    for (const char* file : {"public-key.pem", "aes-key.b64", "aes-iv.b64"})
        EXPECT_EQ(stat((directory + "/" + file).c_str(), &info), 0) << file;
    // Existing key material is never overwritten.
    const QvTest::RunResult again = QvTest::RunProgram(QvTest::ClientProgram(), {"keygen", directory});
    // The refusal counts as an error, hence status 2 and a single line on standard error.
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(LineCount(again.err), 1u) << again.err;

    // No host is started in this test, so the help has to work without a server.
    const QvTest::RunResult help = QvTest::RunProgram(QvTest::ClientProgram(), {"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text :
         {"GetOAuth2AccessToken [signed]", "FormatVersion", "Login [main] [signed]", "keygen DIR"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
}

}  // namespace
