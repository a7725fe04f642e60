/*
 * Adds one process-wide offset to the real steady clock, and once the simulated flag is set, which
 * nothing here clears, shortens waits to polls.
 */
#include "shared/clock/SteadyClock.h"

#include <algorithm>
#include <atomic>

namespace Quorvane {
namespace Time {

namespace {

std::atomic<SteadyClock::rep> offsetTicks{0};
std::atomic<bool> simulated{false};

}  // namespace

SteadyClock::time_point SteadyClock::now() noexcept {
    return time_point(std::chrono::steady_clock::now().time_since_epoch() + duration(offsetTicks.load()));
}

std::chrono::steady_clock::duration RealWait(SteadyClock::duration left) {
    if (left < SteadyClock::duration::zero())
        left = SteadyClock::duration::zero();
    if (!simulated.load())
        return left;
    // A 10 s wait returns 5 ms here, so the waiter must check its deadline again after waking.
    return std::min<std::chrono::steady_clock::duration>(left, SimulatedTime::kPoll);
}

namespace SimulatedTime {

void Enable() {
    simulated.store(true);
}

void Advance(SteadyClock::duration by) {
    Enable();
    offsetTicks.fetch_add(by.count());
}

}  // namespace SimulatedTime

}  // namespace Time
}  // namespace Quorvane
