// A product's side of the QvSSO protocol for end-to-end tests: frames over a real loopback
// socket, request envelopes with the timestamp and, for the signed requests, an RSA signature
// made here with OpenSSL from the key directory's private key, and the decoded answers. Also
// the event poll, the registry look-up of a server's port and a way to run a blocking call on
// another thread while the test's main thread runs the Qt event loop (main-thread requests such
// as "Handshake" are executed in that loop).
//
// Threads: a FrameConnection or TestProduct is used by one thread at a time (a test may move it
// to a worker thread for a call). The free functions may be called from any thread, except the
// pumping ones, which belong to the main thread.
#pragma once

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

namespace QvTest {

// --- Key material and process set-up ---

// Key material of this test process in $QVSSO_KEY_DIR, generated (1024-bit) at the first call
// when the directory holds no private key. Returns the directory. The server in this process
// reads the same directory, so its cryptor verifies what TestProduct signs.
const std::string& ProductKeyDirectory();

// Writes an accounts file for the simulated web-services library with one user.
std::string WriteAccountsFile(const std::string& userName = "alice",
                              const std::string& password = "wonderland");

// Creates the process's QCoreApplication once (main thread); later calls do nothing.
void EnsureCoreApplication();

// Runs the main thread's Qt events until `done` holds or `timeoutMs` passed; returns done().
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 20000);

// Runs `work` on a new thread while the calling (main) thread runs its Qt events, and returns
// its result. The work must end on its own (every call here has a time limit).
template <class Work>
auto Pumped(Work work) -> decltype(work()) {
    using Result = decltype(work());
    std::packaged_task<Result()> task(std::move(work));
    std::future<Result> future = task.get_future();
    std::thread thread(std::move(task));
    PumpUntil([&future] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
              120000);
    thread.join();
    return future.get();
}

// --- Registry ---

// The port that process `pid` (this process by default) publishes under `serverName` in the
// server registry "QvSSOIpcServers-v2"; 0 when there is no such record.
int RegisteredPort(const std::string& serverName, int64_t pid = -1);
// Waits until RegisteredPort is not 0; returns it (0 after `timeoutMs`).
int WaitForRegisteredPort(const std::string& serverName, int timeoutMs = 10000, int64_t pid = -1);

// --- Frames ---

struct Frame {
    uint64_t headerSize = 0;
    uint64_t messageSize = 0;
    int32_t flag = 0;
    std::string version;  // up to the first NUL of the 32-byte field
    std::string payload;
};

enum class ReadStatus { kFrame, kTimeout, kClosed };

// One TCP connection to 127.0.0.1:port carrying frames (56-byte little-endian header, then
// the payload).
class FrameConnection {
public:
    FrameConnection() = default;
    ~FrameConnection();
    FrameConnection(const FrameConnection&) = delete;
    FrameConnection& operator=(const FrameConnection&) = delete;
    FrameConnection(FrameConnection&& other) noexcept;
    FrameConnection& operator=(FrameConnection&& other) noexcept;

    bool Connect(int port);
    bool IsOpen() const { return fd >= 0; }
    void Close();

    // One frame with this flag, header version "1.0".
    bool SendFrame(int32_t flag, const std::string& payload);
    // Bytes as they are, for malformed frames.
    bool SendRaw(const std::string& bytes);
    // Reads one whole frame within `timeoutMs`.
    ReadStatus ReadFrame(Frame& frame, int timeoutMs);

private:
    bool ReadExactly(char* data, size_t size, int64_t deadlineMs, ReadStatus& status);
    int fd = -1;
};

// --- Requests ---

struct Reply {
    ReadStatus status = ReadStatus::kClosed;
    bool answered() const { return status == ReadStatus::kFrame; }
    Frame frame;  // the answer frame as read
    bool parsed = false;
    bool result = false;  // "Result"
    Json::Value body;     // "Body"
    std::string type;     // "Type"
};

// True for the requests the server only accepts with a signature.
bool IsSignedRequestName(const std::string& name);

// Base64 of the RSASSA-PKCS1-v1_5 SHA-1 signature of `text` with the private key of
// ProductKeyDirectory(); empty on failure.
std::string SignText(const std::string& text);

// The payload text a signature covers: JsonCpp's default stream writer output.
std::string WritePayload(const Json::Value& payload);

class TestProduct {
public:
    static constexpr int kReplyTimeoutMs = 30000;

    explicit TestProduct(std::string productName = "TestProduct");

    bool Connect(int requestPort);
    FrameConnection& Connection() { return connection; }

    const std::string& SessionId() const { return sessionId; }
    void SetSessionId(const std::string& id) { sessionId = id; }
    const std::string& ProductName() const { return productName; }

    // A request envelope with this product's session id, the current time shifted by
    // `timestampOffset` seconds and, when `sign` (by default: for the signed requests), the
    // signature of the payload.
    std::string Envelope(const std::string& name, const Json::Value& body = Json::Value(Json::objectValue),
                         int64_t timestampOffset = 0, int sign = -1) const;

    // Sends the request (flag WaitForResult) and reads its answer.
    Reply Call(const std::string& name, const Json::Value& body = Json::Value(Json::objectValue),
               int timeoutMs = kReplyTimeoutMs);
    // Sends an envelope text as it is; reads an answer when `waitForResult`.
    Reply SendEnvelope(const std::string& envelope, bool waitForResult = true,
                       int timeoutMs = kReplyTimeoutMs);

    // The hand-shake body of this process: its pid and executable, this product's name.
    Json::Value HandshakeBody() const;
    // "Handshake"; on success the session id is kept. Runs on the main thread of the server,
    // so call it through Pumped() when the server lives in this process.
    Reply Handshake();

private:
    std::string productName;
    std::string sessionId;
    FrameConnection connection;
};

// Reads a reply frame into a Reply (parsing the response envelope).
Reply ParseReply(ReadStatus status, const Frame& frame);

// --- Events ---

// A connection to the event server that polls (flag EventPoll | WaitForResult).
class EventPoller {
public:
    bool Connect(int eventPort) { return connection.Connect(eventPort); }
    // Sends one poll and reads its answer. The answer's flag is 0 with an event in its
    // payload, or 4 (no event) with an empty one.
    ReadStatus Poll(Frame& answer, int timeoutMs = 15000);
    // Sends a poll without reading its answer (to open the connection's queue).
    bool SendPoll();
    ReadStatus ReadAnswer(Frame& answer, int timeoutMs = 15000) {
        return connection.ReadFrame(answer, timeoutMs);
    }

private:
    FrameConnection connection;
};

}  // namespace QvTest
