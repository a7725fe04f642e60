#include "sso/AsyncRequestDeadlines.h"

#include <system_error>

AsyncRequestDeadlines::AsyncRequestDeadlines() : state(std::make_shared<State>()) {}

AsyncRequestDeadlines::~AsyncRequestDeadlines() {
    Stop();
}

bool AsyncRequestDeadlines::Add(const std::shared_ptr<AsyncRequest>& request, int64_t limitMs) {
    // A negative limit counts as zero, so the request is due at once.
    const Clock::time_point due = Clock::now() + std::chrono::milliseconds(limitMs > 0 ? limitMs : 0);
    bool earliest = false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->stopping) {
            return false;
        }
        if (!thread.joinable()) {
            try {
                // The new thread blocks on the mutex held here, so it first sees the map with this
                // entry in it.
                thread = std::thread([shared = state] { Run(shared); });
            } catch (const std::system_error&) {
                return false;
            }
        }
        // With entries due in 500 and 900 ms, one due in 300 must cut the worker's sleep short;
        // one due in 700 need not.
        earliest = state->deadlines.empty() || due < state->deadlines.begin()->first;
        state->deadlines.emplace(due, request);
    }
    if (earliest) {
        state->wake.notify_one();
    }
    return true;
}

void AsyncRequestDeadlines::Remove(const AsyncRequest* request) {
    std::lock_guard<std::mutex> lock(state->mutex);
    for (auto it = state->deadlines.begin(); it != state->deadlines.end();) {
        // Entries of requests that are gone are dropped on the way.
        const std::shared_ptr<AsyncRequest> held = it->second.lock();
        // The map is sorted by time, not by request, so the whole of it is scanned; a request
        // added twice loses both entries.
        if (!held || held.get() == request) {
            it = state->deadlines.erase(it);
        } else {
            ++it;
        }
    }
}

void AsyncRequestDeadlines::Stop() {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stopping = true;
        state->deadlines.clear();
    }
    state->wake.notify_one();
    if (!thread.joinable()) {
        return;
    }
    // A thread cannot join itself. Detached, it returns to Run, finds the flag set and ends.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

void AsyncRequestDeadlines::Run(const std::shared_ptr<State>& state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->stopping) {
        if (state->deadlines.empty()) {
            state->wake.wait(lock);
            continue;
        }
        const auto first = state->deadlines.begin();
        // A copy: the entry may be removed while this thread waits.
        const Clock::time_point due = first->first;
        const Clock::duration left = due - Clock::now();
        if (left > Clock::duration::zero()) {
            state->wake.wait_for(lock, Quorvane::Time::RealWait(left));
            continue;
        }
        std::shared_ptr<AsyncRequest> request = first->second.lock();
        state->deadlines.erase(first);
        lock.unlock();
        if (request) {
            request->Expire();
        }
        request.reset();
        lock.lock();
    }
}
