// One request handed from a request handler thread to the host's main thread. The handler
// thread builds it and either waits in WaitForCompletion or, leaving at once, gives it a
// continuation that the request runs exactly once: on completion, or when Expire says that its
// waiting time ran out first. The main-thread executor reads the request fields, fills
// `response` and calls Complete exactly once (possibly later, from a dialog callback).
// `mutex` guards `done`, `delivered`, `result` and `continuation` and, through the completion
// handshake, publishes `response` to the waiting side: the executor writes `response` before
// Complete, the waiter reads it only after WaitForCompletion returned true or in a continuation
// run with true. The continuation runs on the thread that completes or expires the request,
// with no lock held. The request fields are set at construction and not changed afterwards.
#pragma once

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class AsyncRequest {
public:
    AsyncRequest(std::string name, std::string sessionId, std::string clientId, Json::Value body,
                 std::string productName);

    // Run once with true when the request completes, or with false when it expires first.
    using Continuation = std::function<void(bool completed)>;

    // Marks the request done with its result, wakes the waiting thread and runs the
    // continuation (unless the request expired). Only the first call counts; later ones (an
    // abort racing a completion) change nothing.
    void Complete(bool result);

    // REQUIRES: before the request is handed to the main thread.
    void SetContinuation(Continuation next);
    // The waiting time ran out: runs the continuation with false unless it ran already. A
    // request that expired still executes later; its completion is then delivered to nobody.
    // Any thread.
    void Expire();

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
    bool delivered = false;     // guarded by mutex: the continuation has been taken to run
    Continuation continuation;  // guarded by mutex
};
