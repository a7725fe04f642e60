// The client library's session and event rules against the real transport (request and event
// servers in this process, with short idle limits) and a scripted request handler that checks
// every signature: an idle-dropped connection is reopened without a new hand-shake, a
// forgotten session gets a new one, and the event subscription keeps its connection alive and
// finds a restarted event server.
#include "HostServer.h"
#include "TestEnvironment.h"
#include "client/QvSSOClient.h"
#include "crypto/ProcessCryptor.h"
#include "ipc/transport/TcpEventServer.h"
#include "ipc/transport/TcpServer.h"
#include "shared/qvlog/ILogger.h"
#include "text/TextHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace {

using Quorvane::Client::CallResult;
using Quorvane::Client::ClientOptions;
using Quorvane::Client::ErrorCode;
using Quorvane::Client::Event;
using Quorvane::Client::SSOClient;
using namespace std::chrono_literals;

const char* const kRegistry = "QvSSOIpcServers-v2";

// Keeps the transport's log lines, so a test can see that a connection was dropped.
class LineLog : public Quorvane::Log::ILogger {
public:
    void LogFatal(const wchar_t* m) override { Keep(m); }
    void LogError(const wchar_t* m) override { Keep(m); }
    void LogWarn(const wchar_t* m) override { Keep(m); }
    void LogInfo(const wchar_t* m) override { Keep(m); }
    void LogDebug(const wchar_t*) override {}
    void LogTrace(const wchar_t*) override {}
    void LogDebugDev(const wchar_t*) override {}
    void LogTest(const wchar_t*) override {}
    void LogPerf(const wchar_t*) override {}
    void Log(const wchar_t* m, int level) override {
        if (level <= Quorvane::Log::kLevelInfo)
            Keep(m);
    }
    bool IsEnabled(int level) override { return level <= Quorvane::Log::kLevelInfo; }

    int Count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const std::string& line : lines)
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    void Keep(const wchar_t* m) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(Quorvane::Text::WideToUtf8(m));
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// The names the server verifies, written out here apart from the library's own table.
const std::set<std::string> kSignedNames = {
    "Handshake", "SignRequest",  "SignUrlForBrowser", "GetProxyAuthentication", "SetProxyAuthentication",
    "GetOAuth2AccessToken", "InitiateLogin", "CompleteLogin", "Login", "Logout", "FreezeSSOServerProcess",
    "GetLoginInfo"};

// Answers like the server does, as far as sessions go: a hand-shake whose signature verifies
// with the deployment key gets a new session; requests of unknown sessions get Result false
// with "Unknown session id"; others are echoed. A signed request without a valid signature is
// not answered, nor is any other request that carries a signature: the library signs only what
// the server verifies. Whether each request came signed is kept.
class ScriptedHandler : public Quorvane::Ipc::IRequestHandler {
public:
    ScriptedHandler() : cryptor(CreateCryptorFromKeyDirectory(QvTest::TestKeyDirectory())) {}

    bool HandleRequest(const std::vector<char>& request, bool, std::vector<char>& response) override {
        Json::Value envelope;
        if (!Quorvane::Text::ParseJson(std::string(request.begin(), request.end()), envelope))
            return false;
        const Json::Value& payload = envelope["Payload"];
        const std::string name = payload["MessageId"].asString();
        const std::string session = payload["SessionId"].asString();
        const std::string signedText = Quorvane::Text::WriteJson(payload);
        const Json::Value& signatureText = envelope["Authorization"]["Signature"];
        const std::string signature = Quorvane::Text::Base64Decode(signatureText.asString());
        const bool verified =
            kSignedNames.count(name) == 0
                ? signatureText.isNull()
                : cryptor->Verify(reinterpret_cast<const uint8_t*>(signedText.data()), signedText.size(),
                                  reinterpret_cast<const uint8_t*>(signature.data()), signature.size());
        Json::Value answer(Json::objectValue);
        answer["Type"] = "response";
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(name);
        if (!signatureText.isNull())
            signedSeen.insert(name);
        seen.notify_all();
        if (!verified)
            return false;
        if (name == "Handshake") {
            const std::string id = "session-" + std::to_string(++handshakes);
            sessions.insert(id);
            answer["Result"] = true;
            answer["Body"]["SessionId"] = id;
        } else if (sessions.count(session) == 0) {
            answer["Result"] = false;
            answer["Body"]["ErrorMessage"] = "Unknown session id " + session;
        } else {
            answer["Result"] = true;
            answer["Body"]["Echo"] = name;
        }
        const std::string text = Quorvane::Text::WriteJson(answer);
        response.assign(text.begin(), text.end());
        return true;
    }

    void ForgetSessions() {
        std::lock_guard<std::mutex> lock(mutex);
        sessions.clear();
    }
    int Handshakes() {
        std::lock_guard<std::mutex> lock(mutex);
        return handshakes;
    }
    // The names of the requests that arrived with a signature.
    std::set<std::string> SignedSeen() {
        std::lock_guard<std::mutex> lock(mutex);
        return signedSeen;
    }
    bool WaitForRequest(const std::string& name) {
        std::unique_lock<std::mutex> lock(mutex);
        return seen.wait_for(
            lock, 5s, [&] { return std::find(received.begin(), received.end(), name) != received.end(); });
    }

private:
    std::shared_ptr<Quorvane::WebServices::IRsaCryptor> cryptor;
    std::mutex mutex;
    std::condition_variable seen;
    std::set<std::string> sessions;
    std::vector<std::string> received;
    std::set<std::string> signedSeen;
    int handshakes = 0;
};

// Start() returns before the listener has published its record; products find it after that.
template <typename Server>
bool WaitUntilReady(Server& server) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!server.IsReady() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return server.IsReady();
}

ClientOptions Options(const std::string& server) {
    ClientOptions options;
    options.serverName = server;
    options.eventServerName = server;
    options.keyDirectory = QvTest::TestKeyDirectory();
    options.answerTimeout = 5000ms;
    options.eventRetryDelay = 20ms;
    return options;
}

TEST(SSOClientProtocolTest, ReopensDroppedConnectionsAndRenewsForgottenSessions) {
    auto log = std::make_shared<LineLog>();
    auto handler = std::make_shared<ScriptedHandler>();
    Quorvane::Ipc::TcpServer server(kRegistry, log);
    ASSERT_TRUE(server.Start("ProtoServer", "ProtoHost", handler, 2, 200));
    ASSERT_TRUE(WaitUntilReady(server));
    SSOClient client(Options("ProtoServer"));

    CallResult answer = client.Call("First");
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.body["Echo"].asString(), "First");
    const std::string session = client.SessionId();
    EXPECT_EQ(session, "session-1");

    // The server drops the quiet connection; the next request goes out on a new one, in the
    // same session.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (log->Count("idle") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_GT(log->Count("idle"), 0) << "the server did not drop the idle connection";
    answer = client.Call("AfterDrop");
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.body["Echo"].asString(), "AfterDrop");
    EXPECT_EQ(client.SessionId(), session);
    EXPECT_EQ(handler->Handshakes(), 1);

    // A server that no longer knows the session: one new hand-shake, then the request again.
    handler->ForgetSessions();
    answer = client.Call("AfterForget");
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_TRUE(answer.result);
    EXPECT_EQ(handler->Handshakes(), 2);
    EXPECT_EQ(client.SessionId(), "session-2");

    // Without waiting: sent, executed, not answered.
    answer = client.Call("NoWait", Json::Value(Json::objectValue), false);
    EXPECT_TRUE(answer.ok);
    EXPECT_TRUE(answer.body.isNull());
    EXPECT_TRUE(handler->WaitForRequest("NoWait"));
    EXPECT_TRUE(client.Call("Next").ok);
}

TEST(SSOClientProtocolTest, SignsExactlyTheRequestsTheServerVerifies) {
    auto log = std::make_shared<LineLog>();
    auto handler = std::make_shared<ScriptedHandler>();
    Quorvane::Ipc::TcpServer server(kRegistry, log);
    ASSERT_TRUE(server.Start("SigningServer", "ProtoHost", handler, 2, 5000));
    ASSERT_TRUE(WaitUntilReady(server));
    SSOClient client(Options("SigningServer"));

    // Every signed name but the hand-shake (which Connect makes), near misses of them, and
    // ordinary requests: each is answered only when it came signed exactly as the server wants.
    std::vector<std::string> names = {"IsLoggedIn", "GetUser", "login", "Handshake2", "GetLoginInfo "};
    for (const std::string& name : kSignedNames) {
        if (name != "Handshake")
            names.push_back(name);
    }
    for (const std::string& name : names) {
        const CallResult answer = client.Call(name);
        ASSERT_TRUE(answer.ok) << name << ": " << answer.error;
        EXPECT_EQ(answer.body["Echo"].asString(), name);
    }
    EXPECT_EQ(handler->SignedSeen(), kSignedNames);
    EXPECT_EQ(handler->Handshakes(), 1);
}

std::string EventText(const std::string& name) {
    Json::Value event(Json::objectValue);
    event["Type"] = "event";
    event["MessageId"] = name;
    event["Body"] = Json::Value(Json::objectValue);
    return Quorvane::Text::WriteJson(event);
}

class Inbox {
public:
    void Add(const std::string& item) {
        std::lock_guard<std::mutex> lock(mutex);
        items.push_back(item);
        changed.notify_all();
    }
    bool WaitFor(const std::string& item, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout,
                                [&] { return std::find(items.begin(), items.end(), item) != items.end(); });
    }
    size_t Size() {
        std::lock_guard<std::mutex> lock(mutex);
        return items.size();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> items;
};

TEST(SSOClientProtocolTest, EventSubscriptionStaysConnectedAndFollowsRestarts) {
    auto log = std::make_shared<LineLog>();
    auto first = std::make_unique<Quorvane::Ipc::TcpEventServer>(kRegistry, log);
    // Polls answered after 50 ms, connections dropped after 150 ms without a message: only a
    // client that polls again at once keeps its connection.
    first->SetLimits(150, 50);
    ASSERT_TRUE(first->Start("ProtoEvents", "ProtoHost", nullptr));
    ASSERT_TRUE(WaitUntilReady(*first));

    Inbox events;
    Inbox statuses;
    SSOClient client(Options("ProtoEvents"));
    std::string error;
    ASSERT_TRUE(client.StartEvents(
        [&](const Event& e) { events.Add(e.name); },
        [&](ErrorCode code, const std::string&) { statuses.Add(code == ErrorCode::kNone ? "up" : "down"); },
        &error))
        << error;
    EXPECT_FALSE(client.StartEvents([](const Event&) {}, {}, &error)) << "only one subscription at a time";

    std::this_thread::sleep_for(600ms);
    const std::string one = EventText("One");
    ASSERT_TRUE(first->PostEvent(one.data(), one.size()));
    EXPECT_TRUE(events.WaitFor("One"));
    EXPECT_EQ(log->Count("idle"), 0);
    EXPECT_EQ(statuses.Size(), 0u);

    // The event server goes away and another one (new port) takes its name.
    first->Stop();
    first.reset();
    EXPECT_TRUE(statuses.WaitFor("down"));
    Quorvane::Ipc::TcpEventServer second(kRegistry, log);
    ASSERT_TRUE(second.Start("ProtoEvents", "ProtoHost", nullptr));
    ASSERT_TRUE(statuses.WaitFor("up"));
    // The server takes a new connection in on its listener thread, a moment after the client
    // sees it connected; an event posted before that is not kept for it. So post until one
    // arrives.
    const std::string two = EventText("Two");
    bool delivered = false;
    for (int i = 0; i < 100 && !delivered; ++i) {
        ASSERT_TRUE(second.PostEvent(two.data(), two.size()));
        delivered = events.WaitFor("Two", 50ms);
    }
    EXPECT_TRUE(delivered);

    // Stopping does not wait for the outstanding poll (the server would hold it for 10 s).
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    client.StopEvents();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
