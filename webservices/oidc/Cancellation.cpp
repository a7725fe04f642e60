/*
 * Sets a one-way flag under the mutex and wakes everyone sleeping on it.
 */
#include "webservices/oidc/Cancellation.h"

#include <chrono>

namespace Quorvane {
namespace Oidc {

void Cancellation::Cancel() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        cancelled = true;
    }
    changed.notify_all();
}

bool Cancellation::IsCancelled() const {
    std::lock_guard<std::mutex> lock(mutex);
    return cancelled;
}

bool Cancellation::WaitFor(int64_t ms) const {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate absorbs spurious wake-ups, and a flag that is already set returns without
    // sleeping.
    if (ms > 0)
        changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return cancelled; });
    return cancelled;
}

}  // namespace Oidc
}  // namespace Quorvane
