// For tests on simulated time: jumps the clock of the deadlines step by step until something
// happens. A deadline that the code under test arms a little after a jump (the test cannot see
// the instant it does) then only takes one more step. Used by one test thread at a time.
#pragma once

#include "shared/clock/SteadyClock.h"

#include <chrono>

namespace QvTest {

// Advances simulated time by `step` until `done()` holds (`done` may wait a moment of real time
// itself); false when it does not within `steps` steps.
template <typename Done>
bool AdvanceUntil(Done done, std::chrono::milliseconds step = std::chrono::seconds(1), int steps = 60) {
    for (int i = 0; i < steps; ++i) {
        Quorvane::Time::SimulatedTime::Advance(step);
        if (done())
            return true;
    }
    return false;
}

}  // namespace QvTest
