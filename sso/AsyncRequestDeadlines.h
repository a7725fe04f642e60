// The time limits of main-thread requests whose products wait without a handler thread: one
// thread of its own sleeps until the earliest deadline (and not at all while there is none),
// then expires that request, which runs its continuation with false unless it completed first.
// Deadlines are kept on Time::SteadyClock, so tests jump past them instead of sleeping.
//
// Threads: Add, Remove and Stop from any thread. The shared State's mutex guards its deadlines
// and its stopping flag; nothing is locked while a request expires, so a continuation may call
// Remove. The thread holds the State itself, so it may outlive this object when the last owner
// of the object lets go from a continuation that runs on that very thread.
#pragma once

#include "shared/clock/SteadyClock.h"
#include "sso/AsyncRequest.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

class AsyncRequestDeadlines {
public:
    AsyncRequestDeadlines();
    // Stops the thread.
    ~AsyncRequestDeadlines();
    AsyncRequestDeadlines(const AsyncRequestDeadlines&) = delete;
    AsyncRequestDeadlines& operator=(const AsyncRequestDeadlines&) = delete;

    // Expires `request` `limitMs` from now. The thread starts with the first request; false
    // (nothing added) when it cannot be created or after Stop.
    bool Add(const std::shared_ptr<AsyncRequest>& request, int64_t limitMs);
    // Forgets the deadline of a request that was delivered otherwise.
    void Remove(const AsyncRequest* request);
    // Ends the thread; deadlines not reached are dropped. Idempotent.
    void Stop();

private:
    using Clock = Quorvane::Time::SteadyClock;
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::multimap<Clock::time_point, std::weak_ptr<AsyncRequest>> deadlines;
        bool stopping = false;
    };
    static void Run(const std::shared_ptr<State>& state);

    const std::shared_ptr<State> state;
    std::thread thread;  // started under state->mutex
};
