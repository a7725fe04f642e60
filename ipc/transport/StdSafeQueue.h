// A first-in first-out queue safe for any number of threads: a deque under a recursive mutex.
// Holds the connections waiting for a handler thread and each connection's events.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace Quorvane {
namespace StdUtil {

template <typename T>
class StdSafeQueue {
public:
    // Appends `item` at the tail.
    void Push(T item) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        items.push_back(std::move(item));
    }

    // Moves the head into `item` and removes it; false (and `item` untouched) when empty.
    bool TryPop(T& item) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (items.empty())
            return false;
        item = std::move(items.front());
        items.pop_front();
        return true;
    }

    bool Empty() const {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return items.empty();
    }

    size_t Size() const {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return items.size();
    }

private:
    mutable std::recursive_mutex mutex;
    std::deque<T> items;  // guarded by mutex
};

}  // namespace StdUtil
}  // namespace Quorvane
