// A cancellation flag that a long operation checks and sleeps on: device-code polling, retry
// waits, HTTP transfers in progress. Cancel() may be called from any thread at any time, as
// often as wanted; WaitFor() returns early once it has been called. The flag never resets.
// Thread-safe: one mutex guards the flag, the condition variable wakes sleepers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Quorvane {
namespace Oidc {

class Cancellation {
public:
    void Cancel();
    bool IsCancelled() const;
    // Sleeps up to `ms` milliseconds (0 or less: not at all). True when cancelled (before or
    // during the wait), false when the time passed.
    bool WaitFor(int64_t ms) const;

private:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool cancelled = false;
};

}  // namespace Oidc
}  // namespace Quorvane
