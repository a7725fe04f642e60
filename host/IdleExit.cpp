/*
 * Works out how long an idle host has left: HostIdleStart settles the second idleness began, and
 * Observe fixes a given start once on the monotonic clock and counts down from there.
 */
#include "host/IdleExit.h"

#include <algorithm>

int64_t IdleExit::Observe(int64_t wallMs, int64_t steadyMs, bool idle, int64_t idleStartSeconds) {
    if (!idle) {
        counting = false;
        return kNotIdle;
    }
    if (!counting || idleStartSeconds != countedStartSeconds) {
        // The idleness began within its stamped second and no later than now.
        const int64_t latestStartWallMs = std::min(wallMs, idleStartSeconds * 1000 + 999);
        // With wallMs 12500, idle start 10 and steadyMs 5000, the latest start is 10999, 1501 ms
        // ago, giving 3499; a limit of 60000 leaves 58499.
        idleSinceSteadyMs = steadyMs - (wallMs - latestStartWallMs);
        countedStartSeconds = idleStartSeconds;
        counting = true;
    }
    return idleSinceSteadyMs + limitMs - steadyMs;
}

unsigned int HostIdleStart(unsigned int serverIdleStart, bool callInProgress, int64_t lastCallMs) {
    if (serverIdleStart == kNoIdleStart || callInProgress)
        return kNoIdleStart;
    const int64_t lastCallSeconds = lastCallMs / 1000;
    if (lastCallSeconds > static_cast<int64_t>(serverIdleStart) &&
        lastCallSeconds < static_cast<int64_t>(kNoIdleStart))
        return static_cast<unsigned int>(lastCallSeconds);
    return serverIdleStart;
}
