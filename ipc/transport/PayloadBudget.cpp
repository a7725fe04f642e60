/*
 * Shares a byte limit among callers. A take that fits is counted at once; another queues with its
 * callback, and Give or Withdraw grants from the front in arrival order.
 */
#include "ipc/transport/PayloadBudget.h"

#include <algorithm>
#include <utility>

PayloadBudget::PayloadBudget(size_t limit) : limit(limit) {}

bool PayloadBudget::FitsLocked(size_t bytes) const {
    // With nothing in use even a request above the limit passes, or it would wait forever. With
    // limit 100 and 70 in use, 30 fits and 31 does not.
    return inUse == 0 || (bytes <= limit && inUse <= limit - bytes);
}

void PayloadBudget::GrantFittingLocked(std::vector<Grant>& granted) {
    while (!waiting.empty() && FitsLocked(waiting.front().bytes)) {
        inUse += waiting.front().bytes;
        granted.push_back(std::move(waiting.front().grant));
        waiting.pop_front();
    }
}

uint64_t PayloadBudget::Take(size_t bytes, Grant grant) {
    std::lock_guard<std::mutex> lock(mutex);
    // A newcomer queues behind earlier waiters even if it would fit, so small takes cannot starve
    // a large one.
    if (waiting.empty() && FitsLocked(bytes)) {
        inUse += bytes;
        return 0;
    }
    const uint64_t ticket = nextTicket++;
    waiting.push_back(Waiting{ticket, bytes, std::move(grant)});
    return ticket;
}

bool PayloadBudget::Withdraw(uint64_t ticket) {
    std::vector<Grant> granted;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto at = std::find_if(waiting.begin(), waiting.end(),
                               [ticket](const Waiting& w) { return w.ticket == ticket; });
        // Not queued any more, for instance because it was already granted.
        if (at == waiting.end())
            return false;
        const bool wasFirst = at == waiting.begin();
        waiting.erase(at);
        // The takes behind a withdrawn first one may fit now.
        if (wasFirst)
            GrantFittingLocked(granted);
    }
    for (Grant& grant : granted)
        grant();
    return true;
}

void PayloadBudget::Give(size_t bytes) {
    std::vector<Grant> granted;
    {
        std::lock_guard<std::mutex> lock(mutex);
        inUse -= std::min(bytes, inUse);
        GrantFittingLocked(granted);
    }
    // Run after unlocking, so a callback may call this object again; its bytes are already
    // counted.
    for (Grant& grant : granted)
        grant();
}

size_t PayloadBudget::InUse() const {
    std::lock_guard<std::mutex> lock(mutex);
    return inUse;
}
