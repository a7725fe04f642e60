// Helpers for the transport tests: a logger that records every message with its level, a
// blocking loopback product client that speaks the frame, and small request handlers.
// RecordingLogger is safe from any thread; a TestClient is used by one thread.
#pragma once

#include "ipc/transport/IAsyncRequestHandler.h"
#include "ipc/transport/IRequestHandler.h"
#include "ipc/transport/MessageHeader.h"
#include "shared/qvlog/ILogger.h"

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace TransportTest {

using namespace std::chrono_literals;

// The registry the transport tests' servers register in, and the flags of an event poll.
constexpr const char* kRegistry = "QvSSOIpcServers-v2";
// The logger level of Warn records.
constexpr int kWarn = 4;
constexpr int32_t kPoll = Quorvane::Ipc::MessageHeader::WaitForResult | Quorvane::Ipc::MessageHeader::EventPoll;

// Records (level code, UTF-8 text) of every message at an enabled level.
class RecordingLogger : public Quorvane::Log::ILogger {
public:
    // `enabledMask`: OR of the level codes that IsEnabled answers true for; all by default.
    explicit RecordingLogger(int enabledMask = 0x3f) : enabledMask(enabledMask) {}

    void LogFatal(const wchar_t* message) override { Add(1, message); }
    void LogError(const wchar_t* message) override { Add(2, message); }
    void LogWarn(const wchar_t* message) override { Add(4, message); }
    void LogInfo(const wchar_t* message) override { Add(8, message); }
    void LogDebug(const wchar_t* message) override { Add(16, message); }
    void LogTrace(const wchar_t* message) override { Add(32, message); }
    void LogDebugDev(const wchar_t* message) override { Add(64, message); }
    void LogTest(const wchar_t* message) override { Add(128, message); }
    void LogPerf(const wchar_t* message) override { Add(256, message); }
    void Log(const wchar_t* message, int level) override { Add(level, message); }
    bool IsEnabled(int level) override { return (enabledMask.load() & level) != 0; }

    void SetEnabledMask(int mask) { enabledMask = mask; }

    struct Record {
        int level;
        std::string text;
    };
    std::vector<Record> Records() const;
    // Messages containing `text` (at `level` when it is not 0).
    int Count(const std::string& text, int level = 0) const;
    bool Contains(const std::string& text, int level = 0) const { return Count(text, level) > 0; }
    // The first message containing `text`, or "".
    std::string Find(const std::string& text) const;
    // Blocks until `count` messages contain `text` or `timeout` passes; true when they do.
    bool WaitFor(const std::string& text, int count = 1, std::chrono::milliseconds timeout = 5000ms) const;
    std::string Dump() const;
    void Clear();

private:
    void Add(int level, const wchar_t* message);

    std::atomic<int> enabledMask;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Record> records;
};

struct Frame {
    Quorvane::Ipc::MessageHeader header;
    std::string payload;
};

// A product's end of a loopback connection, with blocking calls bounded by time-outs.
class TestClient {
public:
    TestClient() = default;
    explicit TestClient(int port) { Connect(port); }
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool Connect(int port);
    // Connects to the UNIX stream socket at `path` instead.
    bool ConnectLocal(const std::string& path);
    void Close();
    int Fd() const { return fd; }

    // Sends header and payload in one write; `header.messageSize` is set to the payload size
    // unless `keepMessageSize`.
    bool SendFrame(Quorvane::Ipc::MessageHeader header, const std::string& payload,
                   bool keepMessageSize = false);
    bool SendFrame(int32_t flag, const std::string& payload);
    bool SendRaw(const void* data, size_t size);

    // Reads one frame; false when none came within `timeout` or the connection closed.
    bool ReadFrame(Frame& frame, std::chrono::milliseconds timeout = 5000ms);
    // Reads exactly `size` bytes; false on time-out or close.
    bool ReadRaw(void* data, size_t size, std::chrono::milliseconds timeout = 5000ms);
    // True when the server closed the connection (end of stream or reset) within `timeout`
    // without sending anything.
    bool WaitForClose(std::chrono::milliseconds timeout = 5000ms);

private:
    int fd = -1;
};

// Answers every request with its own bytes; counts calls and remembers the wait flags.
class EchoHandler : public Quorvane::Ipc::IRequestHandler {
public:
    bool HandleRequest(const std::vector<char>& request, bool waitForResult,
                       std::vector<char>& response) override;
    std::atomic<int> calls{0};
    std::atomic<int> callsWithoutWait{0};
};

// Echoes, except that a request starting with "block" waits until Release() (or 10 s) before
// answering.
class BlockingHandler : public Quorvane::Ipc::IRequestHandler {
public:
    bool HandleRequest(const std::vector<char>& request, bool waitForResult,
                       std::vector<char>& response) override;
    // Blocks until a "block" request has entered the handler.
    bool WaitUntilBlocked(std::chrono::milliseconds timeout = 5000ms);
    void Release();
    std::atomic<int> calls{0};

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool blocked = false;
    bool released = false;
};

// The asynchronous path: a request whose payload ends in ":p" is parked until the test completes
// it (with its own bytes); any other is echoed at once. Payloads start with "<key>:", the key
// naming the product: a call for a key whose earlier request is still being handled or parked
// counts as an overlap, which the transport must never cause.
class ParkingHandler : public Quorvane::Ipc::IAsyncRequestHandler {
public:
    bool HandleRequest(const std::vector<char>& request, bool waitForResult,
                       std::vector<char>& response) override;
    bool HandleRequestAsync(const std::vector<char>& request, bool waitForResult, std::vector<char>& response,
                            Completion completion) override;
    // Blocks until at least `count` requests are parked.
    bool WaitForParked(size_t count, std::chrono::milliseconds timeout = 5000ms);
    // Completes the oldest (or newest) parked request; false when none is parked.
    bool CompleteOne(bool oldest = true);
    // The parked requests' completions, taken without completing them.
    std::vector<Completion> TakeParked();
    std::atomic<int> calls{0};
    std::atomic<int> overlaps{0};

private:
    struct Parked {
        std::string key;
        std::vector<char> request;
        Completion completion;
    };
    void Enter(const std::string& key);
    void Leave(const std::string& key);

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Parked> parked;
    std::set<std::string> inFlight;
};

// A forked child of this process running as another user (uid and gid `uid`, no supplementary
// groups). REQUIRES: root. The child runs `body` and exits with its result; since the test
// process has other threads, `body` may only make system calls (no allocation, no locks).
class OtherUserChild {
public:
    // The user the tests use for "someone else": nobody.
    static constexpr uid_t kNobody = 65534;

    OtherUserChild() = default;
    ~OtherUserChild();  // kills and reaps a child that still runs
    OtherUserChild(const OtherUserChild&) = delete;
    OtherUserChild& operator=(const OtherUserChild&) = delete;

    // False when the child could not be forked. A child that cannot drop to `uid` exits 125.
    bool Start(uid_t uid, int (*body)(const void* argument), const void* argument);
    // The exit status; -1 when it still runs after `timeout` (it is killed then).
    int Wait(std::chrono::milliseconds timeout = 10000ms);

private:
    pid_t pid = -1;
};

// For a child's body: connects to 127.0.0.1:`port`, sends `frame` and waits up to 5 s for the
// server's answer. 0 when the server closed the connection without sending a byte; 1 when it
// answered, 2 when it left the connection open, 3 when the connection could not be made.
// System calls only.
int ConnectAndExpectRefusal(int port, const void* frame, size_t frameSize);
// The same on the UNIX stream socket at `path` (a NUL-terminated text that fits the address).
int ConnectLocalAndExpectRefusal(const char* path, const void* frame, size_t frameSize);

// Uniform CRC-32 (zlib/PKZIP), written out bitwise as an independent reference.
uint32_t ReferenceCrc32(const std::string& bytes);

// Polls `predicate` every 2 ms until it holds or `timeout` passes (for state with no signal).
template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

}  // namespace TransportTest
