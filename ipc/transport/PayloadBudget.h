// The payload memory one server's connections may hold at once. A connection takes the bytes of
// a payload before it reads it and gives them back once the request has been handled. A take
// that does not fit waits in line: nothing is read for it, and no thread waits, until enough has
// been given back; waiting takes are served in the order they came, so a large payload is not
// overtaken for ever by smaller ones.
//
// Threads: every operation may be called from any thread. `mutex` guards `inUse`, `waiting` and
// `nextTicket`; a grant is called with no lock held, on the thread whose Give made room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

class PayloadBudget {
public:
    // Called once the bytes of a waiting take have been taken for it.
    using Grant = std::function<void()>;

    explicit PayloadBudget(size_t limit);

    // Takes `bytes` now when they fit beside what is in use and nobody waits; returns 0 then.
    // Otherwise queues the take and returns its ticket (above 0): `grant` is called once the
    // bytes are taken. A take larger than the whole limit is granted when nothing else is in use.
    uint64_t Take(size_t bytes, Grant grant);
    // Removes a waiting take; false when it is no longer waiting (its grant has been or is being
    // called, and the bytes are the caller's to give back).
    bool Withdraw(uint64_t ticket);
    // Gives back bytes taken, and grants the waiting takes that now fit, in order.
    void Give(size_t bytes);

    size_t Limit() const { return limit; }
    size_t InUse() const;

private:
    struct Waiting {
        uint64_t ticket;
        size_t bytes;
        Grant grant;
    };
    bool FitsLocked(size_t bytes) const;
    // Takes the bytes of the waiting takes that fit now, in order, and collects their grants.
    void GrantFittingLocked(std::vector<Grant>& granted);

    const size_t limit;
    mutable std::mutex mutex;
    size_t inUse = 0;
    std::deque<Waiting> waiting;
    uint64_t nextTicket = 1;
};
