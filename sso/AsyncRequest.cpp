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
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (done.load()) {
            return;
        }
        result = requestResult;
        done.store(true);
    }
    completed.notify_all();
}

bool AsyncRequest::WaitForCompletion(int64_t limitMs) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs > 0 ? limitMs : 0);
    std::unique_lock<std::mutex> lock(mutex);
    return completed.wait_until(lock, deadline, [this] { return done.load(); });
}

bool AsyncRequest::GetResult() {
    std::lock_guard<std::mutex> lock(mutex);
    return result;
}
