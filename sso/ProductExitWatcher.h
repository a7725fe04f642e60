// Learns from the kernel when a product process exits: one pidfd per watched process, waited
// on by an I/O service on a thread of its own, so that an idle server with many products costs
// nothing until one of them exits. Where the kernel has no pidfds (or refuses them), Watch says
// so and the caller keeps checking that process itself.
//
// Threads. Watch and Unwatch are called from any thread, several at once; they touch only the
// I/O service (posting to it). Everything else, the table of watched processes included, lives
// on the watcher thread, which also runs the exit callback: it is called with no lock of this
// class held, once per exited process, with the keys watched for it then. Stop (or the
// destructor) joins the thread; no callback runs after it returns.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class ProductExitWatcher {
public:
    using ExitCallback = std::function<void(int64_t pid, const std::vector<std::string>& keys)>;

    enum class Outcome {
        kWatching,     // the callback runs when the process exits
        kGone,         // no such process now
        kUnsupported,  // no pidfd for it (old kernel, a sandbox); check it some other way
    };

    explicit ProductExitWatcher(ExitCallback onExit);
    ~ProductExitWatcher();
    ProductExitWatcher(const ProductExitWatcher&) = delete;
    ProductExitWatcher& operator=(const ProductExitWatcher&) = delete;

    // Watches process `pid` on behalf of `key` (a session id). Several keys may watch one
    // process; it is held by one descriptor. The process is the one that has `pid` now: a
    // process that exits and whose pid is reused later still counts as exited.
    Outcome Watch(int64_t pid, const std::string& key);
    // Forgets `key` for `pid`; the descriptor closes with the last key. Unknown keys are ignored.
    void Unwatch(int64_t pid, const std::string& key);
    // Processes watched at the moment (the table is read on the watcher thread). Tests.
    size_t WatchedProcesses();
    void Stop();

private:
    struct Watched {
        std::unique_ptr<boost::asio::posix::stream_descriptor> descriptor;
        std::set<std::string> keys;
    };
    void AddOnThread(int64_t pid, int fd, const std::string& key);
    void RemoveOnThread(int64_t pid, const std::string& key);
    void Exited(int64_t pid, const boost::asio::posix::stream_descriptor* descriptor);

    const ExitCallback onExit;
    boost::asio::io_context service;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::map<int64_t, Watched> watched;  // watcher thread only
    std::mutex stopMutex;                // serialises Stop
    std::thread thread;
};
