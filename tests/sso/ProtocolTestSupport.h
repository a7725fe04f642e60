// Shared by the request-protocol tests: a product's side of the protocol (signed envelopes,
// decoded answers), requests dispatched from a separate thread while the test's main thread runs
// the Qt event loop, executors called directly, and a fixture with a fresh request manager over
// the simulated web-services library for every test.
#pragma once

#include "LogCapture.h"
#include "sso/RequestManager.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QvProtocolTest {

// The answer a product would get: `answered` is false when no response bytes were produced.
struct Answer {
    bool returned = false;  // DispatchRequest's return value
    bool answered = false;
    bool result = false;  // "Result" of the response envelope
    Json::Value body;     // "Body" of the response envelope
    std::string text;     // the response bytes
};

// An envelope as a product sends it: the current time (shifted by `timestampOffset` seconds) and,
// for the signed requests, a signature made with the process cryptor's private key over the
// WriteJson text of the payload.
std::string Envelope(const std::string& name, const std::string& sessionId,
                     const Json::Value& body = Json::Value(Json::objectValue), int64_t timestampOffset = 0);

// What an executor answered when called as a handler thread calls it, without the envelope.
struct Executed {
    bool result = false;
    Json::Value body;  // the response body the executor filled
};

// Runs the executor of `name` for `clientKey`; fails the test when there is none.
Executed Execute(const QString& clientKey, const std::string& name,
                 const Json::Value& body = Json::Value(Json::objectValue));

// Checks the library calls recorded since the last ClearCalls(): none when `name` is null, else
// exactly one, `name` with `args` (a fatal failure when there is not exactly one).
void ExpectOnlyCall(const char* name, const std::vector<std::string>& args);

// `text` parsed as JSON; fails the test when it does not parse.
Json::Value ParsedJson(const std::string& text);

// Dispatches on the calling thread.
Answer Dispatch(RequestManager& manager, const std::string& envelope, bool waitForResult = true);

// One DispatchRequestAsync (waiting for the result) on a thread of its own, as the request
// server calls it, which returns before the constructor does: the answer comes at once or later through the
// sender, whose calls are counted. Safe to query from the test thread while another thread delivers.
class AsyncDispatch {
public:
    AsyncDispatch(RequestManager& manager, const std::string& envelope);
    bool AnsweredAtOnce() const { return atOnce; }
    // How often the sender was called.
    int Deliveries() const;
    // The answer given at once or the last one delivered.
    Answer Get() const;

private:
    struct Delivered {
        mutable std::mutex mutex;
        int count = 0;
        std::vector<char> response;
    };
    std::shared_ptr<Delivered> delivered = std::make_shared<Delivered>();
    bool atOnce = false;
    std::vector<char> immediate;
};

// Runs the Qt event loop of the calling (main) thread until `done` holds or `timeoutMs` passed;
// returns `done()`.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 10000);

// One DispatchRequest running on its own thread, as a request handler thread runs it.
class ThreadedDispatch {
public:
    ThreadedDispatch(std::shared_ptr<RequestManager> manager, std::string envelope,
                     bool waitForResult = true);
    ~ThreadedDispatch();
    bool Done() const { return done.load(); }
    // Pumps the main thread's events until the dispatch returned, then yields its answer.
    Answer Finish(int timeoutMs = 10000);
    // Joins without pumping (the dispatch must be able to return on its own).
    Answer Join();

private:
    std::shared_ptr<RequestManager> manager;
    std::atomic<bool> done{false};
    Answer answer;
    std::thread thread;
};

// A fresh simulated library (initialised with one account) and a request manager per test.
class ProtocolTest : public ::testing::Test {
protected:
    static constexpr const char* kUser = "ann";
    static constexpr const char* kPassword = "secret-pw-123";

    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // A successful handshake (run through the main thread); returns the session id.
    std::string Handshake(const std::string& productName = "TestProduct", int64_t pid = -1,
                          const std::string& executable = std::string());
    // Dispatch on a separate thread while pumping the main thread's events.
    Answer Send(const std::string& name, const std::string& sessionId,
                const Json::Value& body = Json::Value(Json::objectValue));

    // Number of captured records whose message is exactly `text`.
    int CountExact(const std::string& text) const;

    std::shared_ptr<RequestManager> manager;
    QvTest::LogCapture capture{"VeDEDIdaruv"};
    std::string exePath;  // this test program, as a live product's executable
};

}  // namespace QvProtocolTest
