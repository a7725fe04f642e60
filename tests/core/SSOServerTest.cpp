// The exported server end to end: a real SSOServer on system-chosen loopback ports, products
// that frame and sign their envelopes, event pollers, and the simulated web-services library.
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "TestProduct.h"
#include "core/SSOServer.h"
#include "webservices/WebServicesSimulator.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Quorvane::SSO::SSOServer;
using Quorvane::WebServices::WebServicesSimulator;
using QvTest::EventPoller;
using QvTest::Frame;
using QvTest::Pumped;
using QvTest::ReadStatus;
using QvTest::Reply;
using QvTest::TestProduct;

// POSIX leaves the declaration of environ to the program; posix_spawn needs it to hand the
// environment on.
extern char** environ;

namespace {

constexpr const char* kServerName = "QvSSOCoreTest";
constexpr const char* kEventServerName = "QvSSOCoreTestEvents";
constexpr const char* kProcessName = "core-test";
// The largest 32-bit unsigned value, which GetIdleStartTime returns while no idle stamp is set:
// before Start, during a session, and after a request until IsIdle is called again.
constexpr unsigned int kNoIdleTime = 4294967295u;
constexpr int kInfo = 20000;   // log4cplus INFO
constexpr int kDebug = 10000;  // log4cplus DEBUG

// Sleeps between tests without running Qt's event loop, so it suits conditions that other threads
// fulfil. Work that needs the main thread is awaited with Pumped or PumpUntil instead. One last
// test at the deadline catches a change during the final sleep.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The id of a process that has ended (and been reaped).
pid_t DeadPid() {
    pid_t pid = -1;
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    // A failed spawn gives -1, which the caller rejects by asking for an id above 0.
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    // Until it is reaped, an ended child stays in the process table and its id still counts as
    // existing, so the wait is what makes the process really gone.
    waitpid(pid, &status, 0);
    return pid;
}

// Inserts bodyLines as it stands, without indenting or escaping. A body with members must
// therefore bring its own line break and tabs, as in "\n\t{\n\t\t...\n\t}", while "{}" or "42"
// stays on the Body line.
std::string EventText(const std::string& name, const std::string& bodyLines) {
    return "{\n\t\"Body\" : " + bodyLines + ",\n\t\"MessageId\" : \"" + name +
           "\",\n\t\"Type\" : \"event\"\n}";
}

// SetUp prepares just the simulated library and starts no server, because several tests look at a
// server before Start or with blank names. A test that wants a running one calls StartServer,
// which fills in the ports that Product and Pollers connect to.
class SSOServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        QvTest::EnsureCoreApplication();
        QvTest::ProductKeyDirectory();
    }

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(WebServicesSimulator::Initialize(QvTest::WriteAccountsFile(), &error)) << error;
    }

    void TearDown() override {
        // The server's destructor unregisters its observer from the library, so it has to run
        // before the library is reset. If the test has already destroyed the server, this does
        // nothing.
        server.reset();
        WebServicesSimulator::Reset();
    }

    // A started server whose both records are in the registry.
    void StartServer(int threads = 0) {
        // The assignment builds the new server before it destroys an old one. Tests that start
        // again under the same names therefore reset the pointer first.
        server = std::make_unique<SSOServer>(kServerName, kEventServerName, kProcessName);
        ASSERT_TRUE(server->Start(threads));
        ASSERT_TRUE(WaitFor([this] { return server->IsReady(); }));
        // Being ready and being registered are awaited separately; a port of 0 means that no
        // record was found.
        requestPort = QvTest::WaitForRegisteredPort(kServerName);
        eventPort = QvTest::WaitForRegisteredPort(kEventServerName);
        ASSERT_NE(requestPort, 0);
        ASSERT_NE(eventPort, 0);
    }

    // A product with a session.
    std::unique_ptr<TestProduct> Product(const std::string& name = "TestProduct") {
        auto product = std::make_unique<TestProduct>(name);
        EXPECT_TRUE(product->Connect(requestPort));
        // The server handles "Handshake" on the main thread, which is the thread running this
        // test. Pumped keeps that thread's events going while the call waits; a plain call would
        // block the very thread that has to answer.
        const Reply reply = Pumped([&product] { return product->Handshake(); });
        EXPECT_TRUE(reply.result) << reply.frame.payload;
        EXPECT_FALSE(product->SessionId().empty());
        return product;
    }

    // Event pollers whose connections the event server has taken in: each sent one poll, so an
    // event posted now reaches all of them.
    std::vector<std::unique_ptr<EventPoller>> Pollers(int count, QvTest::LogCapture& ipcLog) {
        std::vector<std::unique_ptr<EventPoller>> pollers;
        for (int i = 0; i < count; ++i) {
            pollers.push_back(std::make_unique<EventPoller>());
            EXPECT_TRUE(pollers.back()->Connect(eventPort));
            // The poll goes out now and its answer is read later, so a test takes the first event
            // with ReadAnswer and later ones with Poll.
            EXPECT_TRUE(pollers.back()->SendPoll());
        }
        // Waits for the line that reports the full number, for example "Client connected. 2
        // client(s)" for two pollers. The count matches only if no other client is connected to
        // the event server, and the caller's capture must exist before the pollers connect.
        const std::string accepted = "EventServer:" + std::string(kEventServerName) + ":" +
                                     std::to_string(getpid()) + ":" + std::to_string(eventPort) +
                                     ": Client connected. " + std::to_string(count) + " client(s)";
        EXPECT_TRUE(WaitFor([&] { return ipcLog.Contains(accepted); })) << ipcLog.Dump();
        return pollers;
    }

    std::unique_ptr<SSOServer> server;
    int requestPort = 0;
    int eventPort = 0;
};

TEST_F(SSOServerTest, StartPublishesBothServersUntilDestroyed) {
    server = std::make_unique<SSOServer>(kServerName, kEventServerName, kProcessName);
    // Before Start the server is neither ready nor idle, so a false IsIdle does not by itself mean
    // that a product is at work.
    EXPECT_FALSE(server->IsReady());
    EXPECT_FALSE(server->IsIdle());
    EXPECT_EQ(server->GetIdleStartTime(), kNoIdleTime);
    EXPECT_EQ(QvTest::RegisteredPort(kServerName), 0);

    ASSERT_TRUE(server->Start(0));
    ASSERT_TRUE(WaitFor([this] { return server->IsReady(); }));
    const int request = QvTest::WaitForRegisteredPort(kServerName);
    const int event = QvTest::WaitForRegisteredPort(kEventServerName);
    EXPECT_GT(request, 0);
    EXPECT_GT(event, 0);
    EXPECT_NE(request, event);
    // Both ports accept connections.
    QvTest::FrameConnection a;
    QvTest::FrameConnection b;
    EXPECT_TRUE(a.Connect(request));
    EXPECT_TRUE(b.Connect(event));
    // A second Start is refused and leaves the running servers alone.
    EXPECT_FALSE(server->Start(0));
    EXPECT_TRUE(server->IsReady());
    EXPECT_EQ(QvTest::RegisteredPort(kServerName), request);

    server.reset();
    // Looked up without waiting: both records must be gone by the time the destructor returns.
    EXPECT_EQ(QvTest::RegisteredPort(kServerName), 0);
    EXPECT_EQ(QvTest::RegisteredPort(kEventServerName), 0);
}

TEST_F(SSOServerTest, ConnectionThreadsDefaultToTwo) {
    const struct {
        int requested;
        int started;
    } cases[] = {{0, 2}, {-1, 2}, {8, 8}, {1, 1}};
    // Zero and negative requests fall back to two threads, while 1 and 8 are taken as given.
    for (const auto& c : cases) {
        // A fresh capture for each case, made before the server starts, keeps the counts from
        // adding up across cases.
        QvTest::LogCapture ipcLog("VeDEDIdaruv.Ipc", kInfo);
        StartServer(c.requested);
        // The match is anchored at the start of the message, which keeps out lines of the event
        // server: those begin with "EventServer:".
        const std::string prefix = "Server:" + std::string(kServerName) + ":";
        const std::string line = "Starting server with " + std::to_string(c.started) + " connection threads";
        int requestServerLines = 0;
        for (const QvTest::LogRecord& record : ipcLog.Records()) {
            if (record.message.rfind(prefix, 0) == 0 && record.message.find(line) != std::string::npos)
                ++requestServerLines;
        }
        EXPECT_EQ(requestServerLines, 1) << "Start(" << c.requested << ")\n" << ipcLog.Dump();
        // The handler threads of both servers announce themselves once running.
        const int threads = c.started + 2;
        // Waits for at least the expected number and then compares exactly, so a surplus thread
        // that has announced itself is noticed too. The event server adds two threads: Start(0)
        // gives 2 + 2 = 4 lines, Start(8) gives 8 + 2 = 10.
        EXPECT_TRUE(WaitFor([&] { return ipcLog.Count("Request handler thread started") >= threads; }));
        EXPECT_EQ(ipcLog.Count("Request handler thread started"), threads) << "Start(" << c.requested << ")";
        // Ends this server before the next case registers the same names.
        server.reset();
    }
}

TEST_F(SSOServerTest, BlankNamesRefuseStartButRegisterTheObserver) {
    const struct {
        const char* serverName;
        const char* eventServerName;
        const char* error;
    } cases[] = {
        {"", kEventServerName, "Failed to start SSO IPC server. Server name is blank."},
        {kServerName, "", "Failed to start SSO IPC server. Event server name is blank."},
        {"", "", "Failed to start SSO IPC server. Server name is blank."},
    };
    // With both names blank the error speaks of the server name, so that one is checked first.
    for (const auto& c : cases) {
        WebServicesSimulator::ClearCalls();
        QvTest::LogCapture log("VeDEDIdaruv", kInfo);
        server = std::make_unique<SSOServer>(c.serverName, c.eventServerName, kProcessName);
        EXPECT_FALSE(server->Start(2));
        EXPECT_TRUE(log.Contains(c.error)) << log.Dump();
        // The observer is registered although Start returns false. The destructor therefore has to
        // remove it even from a server that never ran, as the end of the loop checks.
        EXPECT_EQ(WebServicesSimulator::CountCalls("AddObserver"), 1);
        // Nothing was started: no listener, no record, no manager.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(server->IsReady());
        EXPECT_FALSE(server->IsIdle());
        EXPECT_EQ(server->GetIdleStartTime(), kNoIdleTime);
        EXPECT_EQ(QvTest::RegisteredPort(c.serverName), 0);
        EXPECT_FALSE(server->PostEvent("X", Json::Value()));
        server.reset();
        EXPECT_EQ(WebServicesSimulator::CountCalls("RemoveObserver"), 1);
    }
}

TEST_F(SSOServerTest, DestroyingAnUnstartedServerOnlyUnregisters) {
    WebServicesSimulator::ClearCalls();
    server = std::make_unique<SSOServer>(kServerName, kEventServerName, kProcessName);
    server.reset();
    // Registration belongs to Start, not to the constructor.
    EXPECT_EQ(WebServicesSimulator::CountCalls("AddObserver"), 0);
    // The library is initialised, so the destructor unregisters (a no-op for an unknown observer).
    EXPECT_EQ(WebServicesSimulator::CountCalls("RemoveObserver"), 1);
}

TEST_F(SSOServerTest, AnswersHandlerAndMainThreadRequestsWithExactBytes) {
    StartServer(2);
    // Built by hand instead of through Product(), because the test needs the hand-shake's raw
    // frame.
    TestProduct product("ExactProduct");
    ASSERT_TRUE(product.Connect(requestPort));

    // "Handshake" runs on the main thread.
    const Reply handshake = Pumped([&product] { return product.Handshake(); });
    ASSERT_TRUE(handshake.answered());
    const std::string id = product.SessionId();
    ASSERT_FALSE(id.empty());
    // The whole text is compared, so member order, tabs and line breaks are all part of what
    // products may rely on. The session id differs from run to run and is taken from the product.
    EXPECT_EQ(handshake.frame.payload,
              "{\n\t\"Body\" : \n\t{\n\t\t\"ServerVersion\" : \"10.22.00.1800\",\n\t\t"
              "\"SessionId\" : \"" +
                  id + "\"\n\t},\n\t\"Result\" : true,\n\t\"Type\" : \"response\"\n}");
    EXPECT_EQ(handshake.frame.headerSize, 56u);
    EXPECT_EQ(handshake.frame.flag, 0);
    EXPECT_EQ(handshake.frame.version, "1.0");
    EXPECT_EQ(handshake.frame.messageSize, handshake.frame.payload.size());

    // "PingSSOServer" runs on the handler thread: answered without the main thread's help.
    Json::Value ping(Json::objectValue);
    ping["ClientPid"] = static_cast<Json::Int64>(getpid());
    // Deliberately called without Pumped: this thread is blocked during the call, so an answer
    // shows that the request did not need it.
    const Reply pong = product.Call("PingSSOServer", ping);
    ASSERT_TRUE(pong.answered());
    EXPECT_EQ(pong.frame.payload, "{\n\t\"Body\" : \n\t{\n\t\t\"EventServerName\" : \"" +
                                      std::string(kEventServerName) + "\",\n\t\t\"ServerName\" : \"" +
                                      kServerName + "\",\n\t\t\"ServerPid\" : " + std::to_string(getpid()) +
                                      "\n\t},\n\t\"Result\" : true,\n\t\"Type\" : \"response\"\n}");

    // "Goodbye": main thread again; a null body is answered as {} in five lines.
    const Reply goodbye = Pumped([&product] { return product.Call("Goodbye"); });
    ASSERT_TRUE(goodbye.answered());
    EXPECT_EQ(goodbye.frame.payload,
              "{\n\t\"Body\" : {},\n\t\"Result\" : true,\n\t\"Type\" : \"response\"\n}");

    // The session has ended.
    const Reply after = product.Call("PingSSOServer", ping);
    ASSERT_TRUE(after.parsed);
    EXPECT_FALSE(after.result);
    EXPECT_EQ(after.body["ErrorMessage"].asString(), "Unknown session id " + id);
}

TEST_F(SSOServerTest, UndecodableRequestsGetAnEmptyAnswer) {
    StartServer();
    TestProduct product;
    ASSERT_TRUE(product.Connect(requestPort));
    // A hand-shake without its signature, one a minute and more old, and a text that is not an
    // envelope are answered with an empty frame; the connection stays usable.
    const std::string envelopes[] = {
        product.Envelope("Handshake", product.HandshakeBody(), 0, 0),
        product.Envelope("Handshake", product.HandshakeBody(), -61),
        "not json",
    };
    for (const std::string& envelope : envelopes) {
        // Sent without Pumped, so the refusal has to come from the server's own threads, before
        // any work is handed to the main thread.
        const Reply reply = product.SendEnvelope(envelope);
        // An empty frame still counts as an answer, which sets a refused request apart from a
        // closed connection.
        ASSERT_TRUE(reply.answered()) << envelope;
        EXPECT_EQ(reply.frame.messageSize, 0u);
        EXPECT_EQ(reply.frame.flag, 0);
    }
    // Uses the same connection as the three refused envelopes, which proves that it was kept open.
    const Reply signed_ = Pumped([&product] { return product.Handshake(); });
    EXPECT_TRUE(signed_.result);
}

TEST_F(SSOServerTest, IdleStartTimeFollowsStartSessionsAndRequests) {
    // The stamps are in whole seconds, so each is checked to lie between a time taken before the
    // step and one taken after it, both ends included.
    const std::time_t beforeStart = std::time(nullptr);
    StartServer();
    const std::time_t afterStart = std::time(nullptr);

    // Idle from the start, stamped at Start.
    EXPECT_TRUE(server->IsIdle());
    unsigned int stamp = server->GetIdleStartTime();
    EXPECT_GE(stamp, static_cast<unsigned int>(beforeStart));
    EXPECT_LE(stamp, static_cast<unsigned int>(afterStart));

    // A session makes the server busy.
    std::unique_ptr<TestProduct> product = Product();
    EXPECT_FALSE(server->IsIdle());
    EXPECT_EQ(server->GetIdleStartTime(), kNoIdleTime);

    // After "Goodbye" the server is idle again, stamped anew (while the goodbye is handled,
    // before its answer goes out).
    std::time_t before = std::time(nullptr);
    const Reply goodbye = Pumped([&product] { return product->Call("Goodbye"); });
    EXPECT_TRUE(goodbye.result);
    EXPECT_TRUE(server->IsIdle());
    stamp = server->GetIdleStartTime();
    EXPECT_GE(stamp, static_cast<unsigned int>(before));
    EXPECT_LE(stamp, static_cast<unsigned int>(std::time(nullptr)));

    // Any request clears the stamp, even one that fails its session lookup; only the next
    // IsIdle stamps it again.
    TestProduct stranger;
    ASSERT_TRUE(stranger.Connect(requestPort));
    // The stranger never shook hands, so its request carries no session id. It is refused without
    // the main thread and thus needs no Pumped.
    const Reply refused = stranger.Call("IsLoggedIn");
    ASSERT_TRUE(refused.parsed);
    EXPECT_FALSE(refused.result);
    EXPECT_EQ(refused.body["ErrorMessage"].asString(), "No session id");
    // Has to be read before IsIdle is called, since that call would set a new stamp and hide that
    // the request had cleared the old one.
    EXPECT_EQ(server->GetIdleStartTime(), kNoIdleTime);
    // Taken again so that the lower bound belongs to the new stamp and not to the one set at
    // "Goodbye".
    before = std::time(nullptr);
    EXPECT_TRUE(server->IsIdle());
    stamp = server->GetIdleStartTime();
    EXPECT_GE(stamp, static_cast<unsigned int>(before));
    EXPECT_LE(stamp, static_cast<unsigned int>(std::time(nullptr)));
}

TEST_F(SSOServerTest, IsIdleRemovesSessionsOfEndedProducts) {
    StartServer();
    const pid_t dead = DeadPid();
    ASSERT_GT(dead, 0);
    TestProduct product("GoneProduct");
    ASSERT_TRUE(product.Connect(requestPort));
    Json::Value body = product.HandshakeBody();
    // The session is tied to the process id given in the body, so naming an ended process creates
    // a session whose product is already gone. The hand-shake itself is still accepted.
    body["Pid"] = static_cast<Json::Int64>(dead);
    const Reply reply = Pumped([&] { return product.Call("Handshake", body); });
    ASSERT_TRUE(reply.result) << reply.frame.payload;

    QvTest::LogCapture log("VeDEDIdaruv", kInfo);
    // Cleared after the hand-shake, so the RemoveClient counted below comes from the IsIdle call.
    WebServicesSimulator::ClearCalls();
    // One call does it all: it drops the dead product's session, then finds the server idle and
    // stamps it. If the idle check came before the removal, this first call would return false.
    EXPECT_TRUE(server->IsIdle());
    EXPECT_TRUE(log.Contains("Removing dead product: ")) << log.Dump();
    EXPECT_EQ(WebServicesSimulator::CountCalls("RemoveClient"), 1);
    EXPECT_NE(server->GetIdleStartTime(), kNoIdleTime);
}

TEST_F(SSOServerTest, LibraryNotificationsReachEveryPoller) {
    // Two captures: this one sees the connection lines that Pollers waits for, the other the lines
    // written for each event sent.
    QvTest::LogCapture ipcLog("VeDEDIdaruv.Ipc", kInfo);
    QvTest::LogCapture log("VeDEDIdaruv", kInfo);
    StartServer();
    auto pollers = Pollers(2, ipcLog);

    ASSERT_TRUE(WebServicesSimulator::RaiseNotification("LoggedIn"));
    ASSERT_TRUE(WebServicesSimulator::RaiseNotification("TokenAvailable", L"consumer-1"));
    // The library delivers on a thread of its own, so the test waits until both notifications have
    // been handed over.
    ASSERT_TRUE(WebServicesSimulator::WaitForNotifications(5000));

    // Both events were posted before any poller read one, so the server must hold the second for
    // each client until it polls again. What one poller fetches must not be lost to the other.
    for (auto& poller : pollers) {
        Frame first;
        ASSERT_EQ(poller->ReadAnswer(first), ReadStatus::kFrame);
        EXPECT_EQ(first.flag, 0);
        EXPECT_EQ(first.payload, EventText("LoggedIn", "{}"));
        Frame second;
        ASSERT_EQ(poller->Poll(second), ReadStatus::kFrame);
        EXPECT_EQ(second.flag, 0);
        EXPECT_EQ(second.payload,
                  EventText("TokenAvailable", "\n\t{\n\t\t\"ConsumerKey\" : \"consumer-1\"\n\t}"));
    }
    EXPECT_TRUE(log.Contains("Sending web services event LoggedIn to all clients"));
    EXPECT_TRUE(log.Contains("Sending web services event TokenAvailable to all clients"));
}

TEST_F(SSOServerTest, EveryCallbackRaisesItsEvent) {
    QvTest::LogCapture ipcLog("VeDEDIdaruv.Ipc", kInfo);
    StartServer();
    auto pollers = Pollers(1, ipcLog);
    // The seven names marked true also appear in the first part without a key, so both forms of
    // those callbacks are exercised. The events are read back in table order, which makes the
    // order of delivery part of the test.
    const struct {
        const char* name;
        bool withKey;
    } callbacks[] = {
        {"LoggedIn", false},
        {"LoggedOut", false},
        {"AccountCreated", false},
        {"TokenRefreshed", false},
        {"ServerChanged", false},
        {"AboutToLogout", false},
        {"LoggingOut", false},
        {"LoginDialogTimeoutInVeDEDIdaruv", false},
        {"TokenAvailable", false},
        {"OAuth2TokenAvailable", false},
        {"OAuth2TokenRefreshed", false},
        {"OAuth2TokenDiscarded", false},
        {"TokenQueryFailed", false},
        {"OAuth2TokenQueryFailed", false},
        {"TokenAvailable", true},
        {"TokenQueryFailed", true},
        {"TokenRefreshed", true},
        {"OAuth2TokenAvailable", true},
        {"OAuth2TokenQueryFailed", true},
        {"OAuth2TokenRefreshed", true},
        {"OAuth2TokenDiscarded", true},
    };
    // A key beyond ASCII comes out as the same text in UTF-8.
    const std::wstring key = L"cl\u00e9-\u043a\u043b\u044e\u0447";
    const std::string keyUtf8 = "cl\xc3\xa9-\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87";
    for (const auto& c : callbacks) {
        ASSERT_TRUE(c.withKey ? WebServicesSimulator::RaiseNotification(c.name, key)
                              : WebServicesSimulator::RaiseNotification(c.name))
            << c.name;
    }
    ASSERT_TRUE(WebServicesSimulator::WaitForNotifications(5000));

    bool first = true;
    for (const auto& c : callbacks) {
        Frame answer;
        // The poll for the first answer was already sent by Pollers; each later event needs a poll
        // of its own.
        const ReadStatus status = first ? pollers[0]->ReadAnswer(answer) : pollers[0]->Poll(answer);
        first = false;
        ASSERT_EQ(status, ReadStatus::kFrame) << c.name;
        Json::Value event;
        ASSERT_TRUE(Json::Reader().parse(answer.payload, event)) << answer.payload;
        EXPECT_EQ(event["Type"].asString(), "event");
        EXPECT_EQ(event["MessageId"].asString(), c.name);
        // Starts as an empty object and not as null, because JsonCpp treats the two as different.
        // Comparing whole bodies also catches a ConsumerKey sent by a callback that has none.
        Json::Value body(Json::objectValue);
        if (c.withKey)
            body["ConsumerKey"] = keyUtf8;
        EXPECT_EQ(event["Body"], body) << c.name << (c.withKey ? " with key" : "");
    }
}

TEST_F(SSOServerTest, PostEventSendsAnyBodyUnchanged) {
    QvTest::LogCapture ipcLog("VeDEDIdaruv.Ipc", kInfo);
    StartServer();
    Json::Value array(Json::arrayValue);
    array.append(1);
    array.append("a");
    Json::Value object(Json::objectValue);
    // B is added before A, yet A is expected first, since JsonCpp keeps members sorted by key.
    object["B"] = true;
    object["A"] = Json::Value(Json::arrayValue);
    // Only null changes its form, to {}; numbers, text and booleans go out as they are. Empty
    // arrays and objects stay on one line, and an empty event name is accepted.
    const struct {
        const char* name;
        Json::Value body;
        std::string text;
    } cases[] = {
        {"X", array, EventText("X", "\n\t[\n\t\t1,\n\t\t\"a\"\n\t]")},
        {"X", Json::Value("text"), EventText("X", "\"text\"")},
        {"X", Json::Value(42), EventText("X", "42")},
        {"X", Json::Value(), EventText("X", "{}")},
        {"X", Json::Value(Json::objectValue), EventText("X", "{}")},
        {"X", object, EventText("X", "\n\t{\n\t\t\"A\" : [],\n\t\t\"B\" : true\n\t}")},
        {"", Json::Value(false), EventText("", "false")},
    };
    auto pollers = Pollers(1, ipcLog);
    // All the events are posted before any is read, so they also have to come back in the order of
    // posting.
    for (const auto& c : cases)
        EXPECT_TRUE(server->PostEvent(c.name, c.body));
    bool first = true;
    for (const auto& c : cases) {
        Frame answer;
        const ReadStatus status = first ? pollers[0]->ReadAnswer(answer) : pollers[0]->Poll(answer);
        first = false;
        ASSERT_EQ(status, ReadStatus::kFrame);
        EXPECT_EQ(answer.payload, c.text);
    }
}

TEST_F(SSOServerTest, PostEventWithoutClientsSucceedsAndIsLogged) {
    server = std::make_unique<SSOServer>(kServerName, kEventServerName, kProcessName);
    // False means that the server is not running. Once it is started, the same call returns true
    // even with no client connected, so true does not promise that anyone received the event.
    EXPECT_FALSE(server->PostEvent("BeforeStart", Json::Value()));
    // The unstarted server goes first, so that two servers with the same names never exist side by
    // side.
    server.reset();
    StartServer();
    QvTest::LogCapture log("VeDEDIdaruv", kInfo);
    EXPECT_TRUE(server->PostEvent("Lonely", Json::Value()));
    EXPECT_TRUE(log.Contains("Sending web services event Lonely to all clients"));
}

// Destruction answers the products whose requests it ends, before their connections close:
// hand-shakes still waiting for the main thread (which never runs them here) and a "Login"
// whose dialog is open each get Result false, and destruction does not wait for their limits.
TEST_F(SSOServerTest, DestructionAnswersTheRequestsItEnds) {
    StartServer(2);
    QvTest::LogCapture log("VeDEDIdaruv", kDebug);
    std::unique_ptr<TestProduct> login = Product("Login");
    Reply loginReply;
    // "Login" is answered when its dialog ends, here through destruction, so the call needs its
    // own thread while the main thread opens the dialog.
    std::thread loginThread([&] { loginReply = login->Call("Login"); });
    // Opening the dialog takes work on the main thread, so this wait has to run its events;
    // WaitFor would time out.
    ASSERT_TRUE(QvTest::PumpUntil([] { return WebServicesSimulator::IsLoginDialogOpen(); }));

    constexpr int kProducts = 3;
    std::vector<std::unique_ptr<TestProduct>> products;
    // Sized in advance: each thread writes to its own element, and the vector must not move while
    // they run.
    std::vector<Reply> replies(kProducts);
    std::vector<std::thread> threads;
    // All products are created and connected before the first thread starts, because the threads
    // reach into this vector and it must no longer grow by then.
    for (int i = 0; i < kProducts; ++i) {
        products.push_back(std::make_unique<TestProduct>("Pending" + std::to_string(i)));
        ASSERT_TRUE(products.back()->Connect(requestPort));
    }
    // More waiting products than handler threads: none of them holds one.
    for (int i = 0; i < kProducts; ++i)
        threads.emplace_back([&, i] { replies[i] = products[i]->Handshake(); });
    // Here WaitFor is needed just because it does not run the main thread's events. A pumping wait
    // would carry out the hand-shakes, and nothing would be left pending for the destructor to
    // end.
    ASSERT_TRUE(WaitFor([&] {
        return log.Count("Posting asynchronous request Handshake from product Pending") == kProducts;
    })) << log.Dump();

    const auto start = std::chrono::steady_clock::now();
    server.reset();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The answers come out of the destruction, so the threads are joined after it and before the
    // replies are read. Joining earlier would block, since nothing else answers them.
    loginThread.join();
    for (std::thread& thread : threads)
        thread.join();
    // Well short of waiting out the requests, yet generous enough for a slow machine.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    // The 3 stands for the waiting hand-shakes; the open "Login" is not part of this count. The
    // number is written out, so it has to change together with kProducts.
    EXPECT_TRUE(log.Contains("Aborting 3 pending async requests")) << log.Dump();
    replies.push_back(loginReply);
    for (const Reply& reply : replies) {
        // Having an answer is not enough, because an empty frame has that too; each reply must
        // also parse as an envelope with Result false.
        ASSERT_TRUE(reply.answered());
        EXPECT_TRUE(reply.parsed) << reply.frame.payload;
        EXPECT_FALSE(reply.result) << reply.frame.payload;
    }
    EXPECT_EQ(QvTest::RegisteredPort(kServerName), 0);
}

}  // namespace
