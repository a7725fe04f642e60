/*
 * Carries one request's outcome between threads, to a blocked waiter, a continuation, or both.
 * Complete and Expire compete under the mutex for the continuation, and the first to take it runs
 * it.
 */
#include "sso/AsyncRequest.h"

#include <chrono>
#include <utility>

AsyncRequest::AsyncRequest(std::string name, std::string sessionId, std::string clientId, Json::Value body,
                           std::string productName)
    : name(std::move(name)),
      sessionId(std::move(sessionId)),
      clientId(std::move(clientId)),
      body(std::move(body)),
      productName(std::move(productName)) {}

void AsyncRequest::Complete(bool requestResult) {
    Continuation next;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (done.load()) {
            return;
        }
        result = requestResult;
        done.store(true);
        // Taken under the lock but run after it is released, so the continuation may call back
        // into this request without deadlock.
        if (!delivered && continuation) {
            delivered = true;
            next.swap(continuation);
        }
    }
    completed.notify_all();
    if (next) {
        next(true);
    }
}

void AsyncRequest::SetContinuation(Continuation next) {
    std::lock_guard<std::mutex> lock(mutex);
    continuation = std::move(next);
}

void AsyncRequest::Expire() {
    Continuation next;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // With no continuation set, expiry changes nothing.
        if (delivered || !continuation) {
            return;
        }
        delivered = true;
        next.swap(continuation);
    }
    next(false);
}

bool AsyncRequest::WaitForCompletion(int64_t limitMs) {
    // A fixed deadline keeps spurious wake-ups from extending the wait. Negative limits count as
    // 0.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs > 0 ? limitMs : 0);
    std::unique_lock<std::mutex> lock(mutex);
    return completed.wait_until(lock, deadline, [this] { return done.load(); });
}

// Gives false until Complete has stored a result.
bool AsyncRequest::GetResult() {
    std::lock_guard<std::mutex> lock(mutex);
    return result;
}
