// The client library against a real server (the host program as a child process) and against
// stand-ins that misbehave on purpose: look-up, hand-shake, requests, events, restart and
// reconnection, absent or silent servers, wrong keys.
#include "ClosedPort.h"
#include "HostServer.h"
#include "TestEnvironment.h"
#include "client/QvSSOClient.h"
#include "crypto/KeyMaterial.h"
#include "host/HostOptions.h"
#include "ipc/registry/IpcServerInfoSharedMemory.h"
#include "ipc/transport/MessageHeader.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using Quorvane::Client::CallResult;
using Quorvane::Client::ClientOptions;
using Quorvane::Client::ErrorCode;
using Quorvane::Client::Event;
using Quorvane::Client::ServerRecord;
using Quorvane::Client::SSOClient;
using namespace std::chrono_literals;

ClientOptions TestOptions() {
    ClientOptions options;
    options.keyDirectory = QvTest::TestKeyDirectory();
    options.productName = "ClientTest";
    options.answerTimeout = 5000ms;
    options.eventRetryDelay = 50ms;
    return options;
}

Json::Value LoginBody(const std::string& password) {
    Json::Value body(Json::objectValue);
    body["UserName"] = QvTest::kTestUser;
    body["Password"] = password;
    return body;
}

// Events and status changes of a subscription, as they arrive on its thread.
class EventLog {
public:
    SSOClient::EventHandler Handler() {
        return [this](const Event& event) {
            std::lock_guard<std::mutex> lock(mutex);
            names.push_back(event.name);
            changed.notify_all();
        };
    }
    SSOClient::StatusHandler StatusHandler() {
        return [this](ErrorCode code, const std::string&) {
            std::lock_guard<std::mutex> lock(mutex);
            statuses.push_back(code);
            changed.notify_all();
        };
    }
    // Waits until an event of that name arrived (and removes it with those before it).
    bool WaitFor(const std::string& name, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            while (!names.empty()) {
                const bool found = names.front() == name;
                names.pop_front();
                if (found)
                    return true;
            }
            return false;
        });
    }
    // Waits until the status handler reported the connection down and then up again.
    bool WaitForRecovery(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            return statuses.size() >= 2 && statuses.front() != ErrorCode::kNone &&
                   statuses.back() == ErrorCode::kNone;
        });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> names;
    std::vector<ErrorCode> statuses;
};

TEST(SSOClientTest, DefaultNamesAreTheHostProgramsDefaults) {
    EXPECT_EQ(Quorvane::Client::DefaultServerName(), HostOptions::kDefaultServerName);
    EXPECT_EQ(Quorvane::Client::DefaultEventServerName(), HostOptions::kDefaultEventServerName);
}

TEST(SSOClientTest, LooksUpHandshakesAndAnswersRequests) {
    QvTest::HostServer host;
    ASSERT_TRUE(host.Start()) << host.Log();

    ServerRecord record;
    std::string error;
    ASSERT_TRUE(SSOClient::FindServer(Quorvane::Client::DefaultServerName(), &record, &error)) << error;
    EXPECT_EQ(record.port, host.RequestPort());
    EXPECT_EQ(record.pid, static_cast<uint64_t>(host.Pid()));
    // Names are matched without regard to case, as the servers match them.
    std::string lower = Quorvane::Client::DefaultEventServerName();
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_TRUE(SSOClient::FindServer(lower, &record, &error)) << error;
    EXPECT_EQ(record.port, host.EventPort());
    std::vector<ServerRecord> records;
    ASSERT_TRUE(SSOClient::ListServers(&records, &error)) << error;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].alive && records[1].alive);

    SSOClient client(TestOptions());
    const CallResult hello = client.Connect();
    ASSERT_TRUE(hello.ok) << hello.error;
    EXPECT_TRUE(hello.result);
    EXPECT_FALSE(client.SessionId().empty());
    EXPECT_EQ(hello.body["SessionId"].asString(), client.SessionId());

    const CallResult ping = client.Call("PingSSOServer");
    ASSERT_TRUE(ping.ok) << ping.error;
    EXPECT_TRUE(ping.result);
    EXPECT_EQ(ping.body["ServerPid"].asInt64(), host.Pid());
    EXPECT_EQ(ping.body["ServerName"].asString(), Quorvane::Client::DefaultServerName());
    EXPECT_EQ(ping.body["EventServerName"].asString(), Quorvane::Client::DefaultEventServerName());
    EXPECT_NE(ping.text.find("\"Type\" : \"response\""), std::string::npos) << ping.text;

    const CallResult loggedIn = client.Call("IsLoggedIn");
    ASSERT_TRUE(loggedIn.ok) << loggedIn.error;
    EXPECT_TRUE(loggedIn.result);
    EXPECT_FALSE(loggedIn.body["IsLoggedIn"].asBool());

    // An unknown request is answered, with Result false: an answer, not an error.
    const CallResult unknown = client.Call("NoSuchRequest");
    ASSERT_TRUE(unknown.ok) << unknown.error;
    EXPECT_FALSE(unknown.result);

    const CallResult info = client.Call("GetClientInfo");
    ASSERT_TRUE(info.ok) << info.error;
    const Json::Value& instances = info.body["ProductInstanceInfo"]["ProductInstances"];
    ASSERT_EQ(instances.size(), 1u) << info.text;
    EXPECT_EQ(instances[0]["Pid"].asInt64(), getpid());
    EXPECT_EQ(instances[0]["ProductName"].asString(), "ClientTest");

    // Goodbye ends the session: another product then sees only itself.
    const CallResult bye = client.Goodbye();
    ASSERT_TRUE(bye.ok) << bye.error;
    EXPECT_TRUE(bye.result);
    EXPECT_TRUE(client.SessionId().empty());
    SSOClient other(TestOptions());
    const CallResult after = other.Call("GetClientInfo");
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_EQ(after.body["ProductInstanceInfo"]["NumProductInstances"].asInt(), 1) << after.text;
}

// Over the servers' UNIX sockets (found in the test's runtime folder) and over loopback TCP.
class SSOClientTransportTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Transports, SSOClientTransportTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tcp" : "Socket"; });

TEST_P(SSOClientTransportTest, SignsInReceivesEventsAndDecryptsTokens) {
    QvTest::HostServer host;
    ASSERT_TRUE(host.Start()) << host.Log();
    EventLog events;  // outlives the client, whose subscription thread calls it
    ClientOptions options = TestOptions();
    options.loopbackOnly = GetParam();
    SSOClient client(options);
    std::string error;
    ASSERT_TRUE(client.StartEvents(events.Handler(), events.StatusHandler(), &error)) << error;

    const CallResult wrong = client.Call("Login", LoginBody("not the password"));
    ASSERT_TRUE(wrong.ok) << wrong.error;
    EXPECT_FALSE(wrong.result);
    EXPECT_FALSE(wrong.body["ErrorMessage"].asString().empty()) << wrong.text;

    const CallResult right = client.Call("Login", LoginBody(QvTest::kTestPassword));
    ASSERT_TRUE(right.ok) << right.error;
    ASSERT_TRUE(right.result) << right.text;
    EXPECT_TRUE(events.WaitFor("LoggedIn"));
    EXPECT_EQ(client.Call("GetUserEmail").body["UserEmail"].asString(), "alice@example.com");

    // OAuth2 is switched on per session; then each token form decrypts with the key material: AES for a
    // standard token, one RSA block for a short one, and the library's object form.
    struct TokenCase {
        const char* what;
        Json::Value body;
    };
    Json::Value standard(Json::objectValue);
    standard["QueryIfNotAvailable"] = true;
    Json::Value shortToken = standard;
    shortToken["OAuth2TokenSpec"]["name"] = "short";
    shortToken["OAuth2TokenSpec"]["type"] = 1;
    Json::Value objectForm = standard;
    objectForm["FormatVersion"] = 2;
    Json::Value enable(Json::objectValue);
    enable["Enable"] = true;
    ASSERT_TRUE(client.Call("EnableOAuth2", enable).result);
    for (const TokenCase& c : {TokenCase{"standard", standard}, TokenCase{"short", shortToken},
                               TokenCase{"object form", objectForm}}) {
        SCOPED_TRACE(c.what);
        const CallResult answer = client.Call("GetOAuth2AccessToken", c.body);
        ASSERT_TRUE(answer.ok) << answer.error;
        ASSERT_TRUE(answer.result) << answer.text;
        std::string token;
        ASSERT_TRUE(client.DecryptOAuth2Token(answer.body, &token, &error)) << error << "\n" << answer.text;
        EXPECT_EQ(token.rfind("qv", 0), 0u) << token;  // the stand-in's token texts start so
        EXPECT_GE(token.size(), 20u);
        EXPECT_EQ(answer.text.find(token), std::string::npos) << "the token travels encrypted";
    }

    // Asked for in the clear: given so on the socket only, and equal to the encrypted form's.
    Json::Value clear = standard;
    clear["InTheClear"] = true;
    const CallResult both = client.Call("GetOAuth2AccessToken", clear);
    ASSERT_TRUE(both.ok && both.result) << both.error << both.text;
    const Json::Value& given = both.body["InTheClear"]["OAuth2AccessToken"];
    EXPECT_EQ(given.isString(), !GetParam()) << both.text;
    Json::Value encryptedOnly = both.body;
    encryptedOnly.removeMember("InTheClear");
    std::string decrypted;
    ASSERT_TRUE(client.DecryptOAuth2Token(encryptedOnly, &decrypted, &error)) << error;
    if (given.isString()) {
        EXPECT_EQ(given.asString(), decrypted);
    }

    // A request sent without waiting is still executed.
    const CallResult logout = client.Call("Logout", Json::Value(Json::objectValue), false);
    ASSERT_TRUE(logout.ok) << logout.error;
    EXPECT_TRUE(events.WaitFor("LoggedOut"));
    EXPECT_FALSE(client.Call("IsLoggedIn").body["IsLoggedIn"].asBool());
    client.StopEvents();
}

TEST(SSOClientTest, ReconnectsAfterServerRestart) {
    auto first = std::make_unique<QvTest::HostServer>();
    ASSERT_TRUE(first->Start()) << first->Log();
    EventLog events;  // outlives the client, whose subscription thread calls it
    SSOClient client(TestOptions());
    std::string error;
    ASSERT_TRUE(client.StartEvents(events.Handler(), events.StatusHandler(), &error)) << error;
    ASSERT_TRUE(client.Connect().ok);
    const std::string firstSession = client.SessionId();

    EXPECT_EQ(first->Stop(), 0);
    first.reset();
    QvTest::HostServer second;
    ASSERT_TRUE(second.Start()) << second.Log();

    // The old connection is gone and the new server knows no session: the client looks the
    // server up again, hand-shakes again and sends the request once more.
    const CallResult ping = client.Call("PingSSOServer");
    ASSERT_TRUE(ping.ok) << ping.error;
    EXPECT_TRUE(ping.result);
    EXPECT_EQ(ping.body["ServerPid"].asInt64(), second.Pid());
    EXPECT_FALSE(client.SessionId().empty());
    EXPECT_NE(client.SessionId(), firstSession);

    // The subscription found the new event server by itself and delivers its events.
    ASSERT_TRUE(events.WaitForRecovery());
    // The server takes the new event connection in a moment after the client sees it up, and
    // keeps no events for connections it does not have yet.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(client.Call("Login", LoginBody(QvTest::kTestPassword)).result);
    EXPECT_TRUE(events.WaitFor("LoggedIn"));
}

// A server of our own that accepts connections and then misbehaves, published in the registry
// under a name of its own by this (live) test process.
class FakeServer {
public:
    enum class Behaviour { kSilent, kBadHeader };

    FakeServer(const std::string& name, Behaviour behaviour) : acceptor(io), behaviour(behaviour) {
        using boost::asio::ip::tcp;
        acceptor.open(tcp::v4());
        acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        thread = std::thread([this] { Serve(); });
        IpcServerInfoSharedMemory registry("QvSSOIpcServers-v2", nullptr);
        registry.WriteServerInfo(name, "FakeHost", port, std::time(nullptr));
    }
    ~FakeServer() {
        stopping = true;
        boost::system::error_code ignored;
        // Wake the accept loop with a connection of our own, then join.
        boost::asio::io_context wake;
        boost::asio::ip::tcp::socket poke(wake);
        poke.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ignored);
        thread.join();
    }

private:
    void Serve() {
        std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> held;
        while (!stopping) {
            auto socket = std::make_unique<boost::asio::ip::tcp::socket>(io);
            boost::system::error_code ec;
            acceptor.accept(*socket, ec);
            if (ec || stopping)
                break;
            if (behaviour == Behaviour::kBadHeader) {
                Quorvane::Ipc::MessageHeader header;
                header.headerSize = 64;
                boost::asio::write(*socket, boost::asio::buffer(&header, sizeof(header)), ec);
            }
            held.push_back(std::move(socket));  // kept open, never answered
        }
    }

    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    Behaviour behaviour;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

TEST(SSOClientTest, ReportsUnreachableServersAsErrors) {
    // A server that died without removing its records.
    {
        QvTest::HostServer crashed;
        ASSERT_TRUE(crashed.Start()) << crashed.Log();
        crashed.Kill();
    }
    std::vector<ServerRecord> records;
    std::string error;
    ASSERT_TRUE(SSOClient::ListServers(&records, &error)) << error;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FALSE(records[0].alive);

    const QvTest::ClosedPort refusing;
    IpcServerInfoSharedMemory("QvSSOIpcServers-v2", nullptr)
        .WriteServerInfo("Refusing", "FakeHost", refusing.Port(), 0);
    FakeServer silent("Silent", FakeServer::Behaviour::kSilent);
    FakeServer garbled("Garbled", FakeServer::Behaviour::kBadHeader);

    struct Case {
        const char* server;
        ErrorCode code;
    };
    const Case cases[] = {
        {"QvSSONoSuchServer", ErrorCode::kServerNotFound},
        {Quorvane::Client::DefaultServerName().c_str(), ErrorCode::kServerNotFound},  // dead record skipped
        {"Refusing", ErrorCode::kConnectionRefused},
        {"Silent", ErrorCode::kNoAnswer},
        {"Garbled", ErrorCode::kProtocol},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        ClientOptions options = TestOptions();
        options.serverName = c.server;
        options.eventServerName = c.server;
        options.answerTimeout = 300ms;
        SSOClient client(options);
        const auto start = std::chrono::steady_clock::now();
        const CallResult answer = client.Call("IsLoggedIn");
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.code, c.code) << answer.error;
        EXPECT_NE(answer.error.find(c.server), std::string::npos) << answer.error;
        EXPECT_EQ(answer.error.find('\n'), std::string::npos);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_TRUE(client.SessionId().empty());
        if (c.code == ErrorCode::kServerNotFound) {
            EXPECT_FALSE(client.StartEvents([](const Event&) {}, {}, &error));
            EXPECT_NE(error.find(c.server), std::string::npos) << error;
        }
    }
}

TEST(SSOClientTest, RejectsUnusableOrForeignKeyMaterial) {
    QvTest::HostServer host;
    ASSERT_TRUE(host.Start()) << host.Log();

    // Keys the server does not share: over TCP it refuses the signed hand-shake.
    const std::string foreign = QvTest::MakeTempDir("foreign-keys");
    std::string error;
    ASSERT_TRUE(Quorvane::Crypto::GenerateKeyMaterial(foreign, 1024, &error)) << error;
    ClientOptions options = TestOptions();
    options.loopbackOnly = true;
    options.keyDirectory = foreign;
    SSOClient stranger(options);
    CallResult answer = stranger.Call("IsLoggedIn");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.code, ErrorCode::kBadSignatureKey) << answer.error;

    // No key material at all: refused before anything is sent.
    options.keyDirectory = QvTest::MakeTempDir("no-keys");
    SSOClient keyless(options);
    answer = keyless.Call("IsLoggedIn");
    EXPECT_EQ(answer.code, ErrorCode::kKeyMaterial) << answer.error;
    EXPECT_NE(answer.error.find(options.keyDirectory), std::string::npos) << answer.error;
    std::string token;
    EXPECT_FALSE(keyless.DecryptOAuth2Token(Json::Value(Json::objectValue), &token, &error));
    EXPECT_NE(error.find(options.keyDirectory), std::string::npos) << error;

    // Over the server's socket no request is signed: neither foreign nor missing keys matter
    // until a token is to be decrypted.
    for (const std::string& keys : {foreign, options.keyDirectory}) {
        ClientOptions local = TestOptions();
        local.keyDirectory = keys;
        SSOClient product(local);
        answer = product.Call("IsLoggedIn");
        EXPECT_TRUE(answer.ok && answer.result) << keys << ": " << answer.error;
    }
}

}  // namespace
