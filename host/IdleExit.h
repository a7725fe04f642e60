// When the host exits for idleness (--exit-when-idle), in milliseconds. The server tells
// whether it is idle and since which whole second; the host's own polls tell when it first saw
// the idleness. Idleness is counted from the latest instant it can have begun, so the host
// never exits before the limit, and from then on on the monotonic clock, so a change of the
// wall clock does not move the exit. Pure; used by the host's main thread.
#pragma once

#include <cstdint>

// The idle start the host counts from, in the server's form (seconds since 1970, kNoIdleStart
// when not idle): the server's own, withheld while a call on another way in (the D-Bus service)
// is in progress, and moved to the end of the last such call (`lastCallMs`, milliseconds since
// 1970, 0 for none) when that came later, since those calls are no sessions of the server.
constexpr unsigned int kNoIdleStart = 4294967295u;
unsigned int HostIdleStart(unsigned int serverIdleStart, bool callInProgress, int64_t lastCallMs);

class IdleExit {
public:
    static constexpr int64_t kNotIdle = -1;

    explicit IdleExit(int64_t limitMs) : limitMs(limitMs) {}

    // One poll: `wallMs` (milliseconds since 1970) and `steadyMs` (monotonic) now, whether the
    // server is idle and its idle start in seconds since 1970 (anything when not idle).
    // Returns kNotIdle, or the milliseconds left until the limit is reached (0 or less: now).
    int64_t Observe(int64_t wallMs, int64_t steadyMs, bool idle, int64_t idleStartSeconds);

private:
    int64_t limitMs;
    bool counting = false;
    int64_t countedStartSeconds = 0;  // the server's idle start the count belongs to
    int64_t idleSinceSteadyMs = 0;
};
