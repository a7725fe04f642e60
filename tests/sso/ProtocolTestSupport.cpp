/*
 * Plays the product's side of the request protocol against a real request manager and a simulated
 * library. Envelope builds and signs the request text, a dispatch helper passes its bytes to the
 * manager, and Decode turns the response bytes into an Answer. Requests run on threads of their
 * own because their work may need the main thread, which PumpUntil keeps serving meanwhile. The
 * keys and the accounts file are made once per process and shared by all tests, while the manager
 * and the simulator's state are renewed for each test.
 */
#include "ProtocolTestSupport.h"

#include "TestEnvironment.h"
#include "crypto/KeyMaterial.h"
#include "crypto/ProcessCryptor.h"
#include "ipc/registry/ProcessCheck.h"
#include "sso/RequestEnvelope.h"
#include "sso/requests/RequestTable.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesSimulator.h"

#include <QCoreApplication>

#include <unistd.h>

#include <chrono>
#include <fstream>

using Quorvane::Text::Base64Encode;
using Quorvane::Text::ParseJson;
using Quorvane::Text::WriteJson;
using Quorvane::WebServices::WebServicesSimulator;

namespace QvProtocolTest {

namespace {

// Qt keeps references to argc and argv for the application's whole life, hence the statics. The
// application itself is never deleted, so no test can outlive it.
QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "qvsso_protocol_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

// Written once by SetUpTestSuite and read by every SetUp.
std::string accountsFile;

}  // namespace

std::string Envelope(const std::string& name, const std::string& sessionId, const Json::Value& body,
                     int64_t timestampOffset) {
    Json::Value payload(Json::objectValue);
    payload["MessageId"] = name;
    payload["SessionId"] = sessionId;
    payload["Body"] = body;
    Json::Value envelope(Json::objectValue);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    envelope["Authorization"]["Timestamp"] = Json::Int64(now + timestampOffset);
    if (IsSignedRequest(name)) {
        // The signature covers this exact text, so the payload must not change between here and
        // its insertion into the envelope.
        const std::string text = WriteJson(payload);
        uint8_t signature[1024];
        size_t length = 0;
        EXPECT_TRUE(GetProcessCryptor()->Sign(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                              signature, sizeof(signature), &length));
        envelope["Authorization"]["Signature"] =
            Base64Encode(std::string(reinterpret_cast<const char*>(signature), length));
    }
    envelope["Payload"] = payload;
    return WriteJson(envelope);
}

Executed Execute(const QString& clientKey, const std::string& name, const Json::Value& body) {
    Executed executed;
    const Quorvane::SSO::RequestExecutor executor = Quorvane::SSO::FindRequestExecutor(name);
    EXPECT_NE(nullptr, executor) << name;
    // After a missing executor has failed the test, the default is returned: result false and a
    // null body.
    if (executor != nullptr) {
        executed.result = executor(clientKey, body, executed.body);
    }
    return executed;
}

void ExpectOnlyCall(const char* name, const std::vector<std::string>& args) {
    const std::vector<Quorvane::WebServices::SimulatedCall> calls = WebServicesSimulator::GetCalls();
    if (name == nullptr) {
        // The streamed part is evaluated only when the expectation fails, so front() is never
        // called on an empty list.
        EXPECT_TRUE(calls.empty()) << calls.front().name;
        return;
    }
    // A fatal check, because the lines below index the first call.
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(name, calls[0].name);
    EXPECT_EQ(args, calls[0].args);
}

Json::Value ParsedJson(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(ParseJson(text, value)) << text;
    return value;
}

namespace {

Answer Decode(bool returned, const std::vector<char>& response) {
    Answer answer;
    answer.returned = returned;
    // No bytes means no answer. Result and body then keep their defaults, so a test that must tell
    // silence from a refusal has to look at `answered`.
    answer.answered = !response.empty();
    answer.text.assign(response.begin(), response.end());
    if (answer.answered) {
        Json::Value envelope;
        EXPECT_TRUE(ParseJson(answer.text, envelope)) << answer.text;
        EXPECT_EQ("response", envelope["Type"].asString());
        answer.result = envelope["Result"].asBool();
        answer.body = envelope["Body"];
    }
    return answer;
}

}  // namespace

Answer Dispatch(RequestManager& manager, const std::string& envelope, bool waitForResult) {
    std::vector<char> response;
    const bool returned =
        manager.DispatchRequest(std::vector<char>(envelope.begin(), envelope.end()), waitForResult, response);
    return Decode(returned, response);
}

AsyncDispatch::AsyncDispatch(RequestManager& manager, const std::string& envelope) {
    // The sender gets its own share of the target because it may be called after this object is
    // gone. Capturing `this` instead would leave it writing to freed memory.
    std::shared_ptr<Delivered> target = delivered;
    // On a thread of its own, as a handler thread of the request server; it returns without
    // waiting for the main thread.
    std::thread handler([&] {
        atOnce = manager.DispatchRequestAsync(std::vector<char>(envelope.begin(), envelope.end()), true,
                                              immediate, [target](std::vector<char> response) {
                                                  std::lock_guard<std::mutex> lock(target->mutex);
                                                  ++target->count;
                                                  target->response = std::move(response);
                                              });
    });
    // The join makes the by-reference captures valid and lets `atOnce` and `immediate` be read
    // later without a lock.
    handler.join();
}

int AsyncDispatch::Deliveries() const {
    std::lock_guard<std::mutex> lock(delivered->mutex);
    return delivered->count;
}

Answer AsyncDispatch::Get() const {
    if (atOnce) {
        return Decode(true, immediate);
    }
    std::lock_guard<std::mutex> lock(delivered->mutex);
    // Before anything is delivered the response is empty, so the answer has `answered` false.
    // `returned` is false here because the call did not answer at once.
    return Decode(false, delivered->response);
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the deadline, so one that already holds succeeds without
    // running any events, even with a timeout of 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents returns at once when nothing is pending; the short sleep keeps the loop
        // from spinning and lets the dispatch threads run.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

ThreadedDispatch::ThreadedDispatch(std::shared_ptr<RequestManager> target, std::string envelope,
                                   bool waitForResult)
    : manager(std::move(target)) {
    // The thread uses this object through `this`, so the object must stay where it is until the
    // thread is joined. Its shared manager pointer keeps the manager alive for as long.
    thread = std::thread([this, envelope = std::move(envelope), waitForResult] {
        answer = Dispatch(*manager, envelope, waitForResult);
        // Set last, so that whoever sees Done() also finds the answer complete.
        done.store(true);
    });
}

ThreadedDispatch::~ThreadedDispatch() {
    if (thread.joinable()) {
        // A dispatch may be waiting for the main thread, and joining without pumping would then
        // block both. The join itself cannot be left out: destroying a joinable std::thread
        // terminates the program.
        PumpUntil([this] { return Done(); }, 30000);
        thread.join();
    }
}

Answer ThreadedDispatch::Finish(int timeoutMs) {
    EXPECT_TRUE(PumpUntil([this] { return Done(); }, timeoutMs)) << "dispatch did not return";
    return Join();
}

Answer ThreadedDispatch::Join() {
    // Makes repeated calls harmless: the thread is joined once, and later calls return the stored
    // answer.
    if (thread.joinable()) {
        thread.join();
    }
    return answer;
}

void ProtocolTest::SetUpTestSuite() {
    App();
    static bool keysMade = false;
    // Runs once per process, although each suite built on this fixture calls it. The flag is set
    // at the very end, so a suite that fails halfway leaves the next one to try again.
    if (!keysMade) {
        std::string error;
        // The keys must exist before the process cryptor is first asked for, in the next line.
        ASSERT_TRUE(Quorvane::Crypto::GenerateKeyMaterial(GetProcessKeyDirectory(), 1024, &error)) << error;
        ASSERT_TRUE(GetProcessCryptor());
        const std::string dir = QvTest::MakeTempDir("accounts");
        accountsFile = dir + "/accounts.json";
        std::ofstream(accountsFile)
            << "{\"users\":[{\"userName\":\"" << kUser << "\",\"password\":\"" << kPassword
            << "\",\"userId\":\"u-1001\",\"email\":\"ann@example.com\",\"firstName\":\"Ann\","
               "\"lastName\":\"Lee\"}]}";
        keysMade = true;
    }
}

void ProtocolTest::SetUp() {
    WebServicesSimulator::Reset();
    std::string error;
    ASSERT_TRUE(WebServicesSimulator::Initialize(accountsFile, &error)) << error;
    exePath = Quorvane::Ipc::CurrentExecutablePath();
    manager = std::make_shared<RequestManager>("QvSSOTestServer", "QvSSOTestEvents");
    // Cleared last, so that log lines from creating the manager do not enter a test's counts.
    capture.Clear();
}

void ProtocolTest::TearDown() {
    if (manager) {
        // The manager is shut down while the simulator still has its state, as it may have a
        // dialog to close there; only then is the simulator reset.
        manager->Shutdown();
        manager.reset();
    }
    WebServicesSimulator::Reset();
}

std::string ProtocolTest::Handshake(const std::string& productName, int64_t pid,
                                    const std::string& executable) {
    Json::Value body(Json::objectValue);
    // A negative pid stands for this test process, which is certainly alive. For example, the
    // default -1 becomes getpid(), and the empty executable becomes this program's path.
    body["Pid"] = Json::Int64(pid < 0 ? getpid() : pid);
    body["ProductName"] = productName;
    body["ExecutableFile"] = executable.empty() ? exePath : executable;
    body["QvSSOClientVersion"] = "1.2.3";
    Answer answer = Send("Handshake", "", body);
    EXPECT_TRUE(answer.result) << answer.text;
    return answer.body["SessionId"].asString();
}

int ProtocolTest::CountExact(const std::string& text) const {
    int count = 0;
    for (const QvTest::LogRecord& record : capture.Records()) {
        // Compares whole messages; a longer message that merely contains `text` does not count.
        count += record.message == text ? 1 : 0;
    }
    return count;
}

Answer ProtocolTest::Send(const std::string& name, const std::string& sessionId, const Json::Value& body) {
    ThreadedDispatch dispatch(manager, Envelope(name, sessionId, body));
    // Suits only requests that finish by themselves. One that parks would fail the 10 s limit of
    // Finish, so such requests are started through a ThreadedDispatch kept by the test.
    return dispatch.Finish();
}

}  // namespace QvProtocolTest
