// Lets one log line per key through per interval and counts the lines held back meanwhile, so
// that a flood of refused connections is reported once a minute per key, with how many were
// refused in between, instead of once per connection.
//
// Threads: not synchronised; one thread uses an instance (a server's listener thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds kDefaultInterval{60};
    // Keys remembered at most; beyond it, keys whose interval has passed are forgotten.
    static constexpr size_t kMaxKeys = 4096;

    explicit LogThrottle(Clock::duration interval = kDefaultInterval);

    // True when the line for `key` may be logged at `now`: the first time, and once `interval`
    // has passed since the last line let through. Then `heldBack` is the number of lines for
    // `key` held back since that last line (0 the first time); otherwise it is left alone.
    bool Allow(uint64_t key, Clock::time_point now, uint64_t& heldBack);

private:
    struct Entry {
        Clock::time_point lastAllowed;
        uint64_t heldBack = 0;
    };

    const Clock::duration interval;
    std::unordered_map<uint64_t, Entry> entries;
};
