// The product-exit watcher on its own: one descriptor per process however many keys watch it,
// the keys still watched reported once when the process exits, and a process that is gone.
#include "sso/ProductExitWatcher.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

TEST(ProductExitWatcherTest, ReportsTheKeysStillWatchedOnceWhenTheProcessExits) {
    std::mutex mutex;
    std::condition_variable reported;
    std::vector<std::pair<int64_t, std::vector<std::string>>> exits;
    ProductExitWatcher watcher([&](int64_t pid, const std::vector<std::string>& keys) {
        std::lock_guard<std::mutex> lock(mutex);
        exits.emplace_back(pid, keys);
        reported.notify_all();
    });

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();  // only a system call: the parent has other threads
        ::_exit(0);
    }
    for (const char* key : {"a", "b", "c"})
        EXPECT_EQ(watcher.Watch(child, key), ProductExitWatcher::Outcome::kWatching) << key;
    watcher.Unwatch(child, "b");
    EXPECT_EQ(watcher.WatchedProcesses(), 1u);

    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(reported.wait_for(lock, std::chrono::seconds(10), [&] { return !exits.empty(); }));
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(exits[0].first, child);
        EXPECT_EQ(exits[0].second, (std::vector<std::string>{"a", "c"}));
    }
    EXPECT_EQ(watcher.WatchedProcesses(), 0u);

    // Reaped, the pid names no process now; nor does one above any kernel's pid_max.
    EXPECT_EQ(watcher.Watch(child, "late"), ProductExitWatcher::Outcome::kGone);
    EXPECT_EQ(watcher.Watch(2147483647, "none"), ProductExitWatcher::Outcome::kGone);
    watcher.Stop();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(exits.size(), 1u);
}

}  // namespace
