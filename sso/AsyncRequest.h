// One request handed from a request handler thread to the host's main thread. The handler
// thread builds it and waits in WaitForCompletion; the main-thread executor reads the request
// fields, fills `response` and calls Complete exactly once (possibly later, from a dialog
// callback). `mutex` guards `done` and `result` and, through the completion handshake,
// publishes `response` to the waiting thread: the executor writes `response` before Complete,
// the waiter reads it only after WaitForCompletion returned true. The request fields are set at
// construction and not changed afterwards.
#pragma once

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

class AsyncRequest {
public:
    AsyncRequest(std::string name, std::string sessionId, std::string clientId, Json::Value body,
                 std::string productName);

    // Marks the request done with its result and wakes the waiting thread. Only the first call
    // counts; later ones (an abort racing a completion) change nothing.
    void Complete(bool result);

    // True as soon as the request is done, false when `limitMs` milliseconds (monotonic clock)
    // passed first. A limit of 0 or less tests once without waiting.
    bool WaitForCompletion(int64_t limitMs);

    bool IsDone() const { return done.load(); }
    bool GetResult();

    const std::string name;
    const std::string sessionId;
    const std::string clientId;
    const Json::Value body;
    // Written by the executor on the main thread before Complete; read by the waiter after.
    Json::Value response;
    const std::string productName;

private:
    std::mutex mutex;
    std::condition_variable completed;
    bool result = false;  // guarded by mutex
    std::atomic<bool> done{false};
};
