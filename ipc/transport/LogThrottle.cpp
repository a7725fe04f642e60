#include "ipc/transport/LogThrottle.h"

LogThrottle::LogThrottle(Clock::duration interval) : interval(interval) {}

bool LogThrottle::Allow(uint64_t key, Clock::time_point now, uint64_t& heldBack) {
    auto found = entries.find(key);
    if (found != entries.end()) {
        Entry& entry = found->second;
        if (now - entry.lastAllowed < interval) {
            ++entry.heldBack;
            return false;
        }
        heldBack = entry.heldBack;
        entry = Entry{now, 0};
        return true;
    }
    if (entries.size() >= kMaxKeys) {
        for (auto at = entries.begin(); at != entries.end();)
            at = now - at->second.lastAllowed >= interval ? entries.erase(at) : std::next(at);
    }
    // A full table of keys that are all within their interval: the line goes through and the
    // key is not remembered, so nothing is held back without a count.
    if (entries.size() < kMaxKeys)
        entries.emplace(key, Entry{now, 0});
    heldBack = 0;
    return true;
}
