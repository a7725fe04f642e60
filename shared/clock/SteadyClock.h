// The monotonic clock that deadlines are kept on: std::chrono::steady_clock plus an offset that
// only tests move (SimulatedTime::Advance), so that a test jumps past a deadline instead of
// sleeping until it. Units that keep deadlines read this clock and wait through it: Boost.Asio
// timers as SteadyTimer, condition-variable waits for RealWait(time left). Until a test enables
// simulated time, both are steady_clock exactly; from then on a wait lasts at most
// SimulatedTime::kPoll of real time, so that a jump is noticed within that.
// Thread-safety: every function may be called from any thread at any time.
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>

#include <chrono>

namespace Quorvane {
namespace Time {

struct SteadyClock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<SteadyClock, duration>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
};

// How long to wait in real time for `left` of SteadyClock to pass.
std::chrono::steady_clock::duration RealWait(SteadyClock::duration left);

struct SteadyClockWaitTraits {
    static SteadyClock::duration to_wait_duration(const SteadyClock::duration& d) { return RealWait(d); }
    static SteadyClock::duration to_wait_duration(const SteadyClock::time_point& t) {
        return RealWait(t - SteadyClock::now());
    }
};

using SteadyTimer = boost::asio::basic_waitable_timer<SteadyClock, SteadyClockWaitTraits>;

// For tests only.
namespace SimulatedTime {

constexpr std::chrono::milliseconds kPoll{5};

// From now on waits on SteadyClock poll, so that Advance takes effect at once. Not undone.
void Enable();
// Moves SteadyClock forward by `by` (enabling simulated time first).
void Advance(SteadyClock::duration by);

}  // namespace SimulatedTime

}  // namespace Time
}  // namespace Quorvane
