#include "sso/ProductExitWatcher.h"

#include <boost/asio/post.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <future>

namespace {

// -1 and errno when the kernel gives none.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

ProductExitWatcher::ProductExitWatcher(ExitCallback onExit)
    : onExit(std::move(onExit)), work(boost::asio::make_work_guard(service)) {
    thread = std::thread([this] {
        for (;;) {
            try {
                service.run();
                return;
            } catch (const std::exception&) {
                // A callback's escaped error ends neither the thread nor the other watches.
            }
        }
    });
}

ProductExitWatcher::~ProductExitWatcher() {
    Stop();
}

void ProductExitWatcher::Stop() {
    std::lock_guard<std::mutex> lock(stopMutex);
    if (!thread.joinable())
        return;
    work.reset();
    service.stop();
    thread.join();
    // Handlers still queued hold nothing but descriptors, which the table's clear closes.
    watched.clear();
}

ProductExitWatcher::Outcome ProductExitWatcher::Watch(int64_t pid, const std::string& key) {
    if (pid <= 0 || pid > INT32_MAX)
        return Outcome::kGone;
    const int fd = OpenPidFd(static_cast<pid_t>(pid));
    if (fd < 0)
        return errno == ESRCH ? Outcome::kGone : Outcome::kUnsupported;
    boost::asio::post(service, [this, pid, fd, key] { AddOnThread(pid, fd, key); });
    return Outcome::kWatching;
}

void ProductExitWatcher::Unwatch(int64_t pid, const std::string& key) {
    boost::asio::post(service, [this, pid, key] { RemoveOnThread(pid, key); });
}

size_t ProductExitWatcher::WatchedProcesses() {
    std::promise<size_t> count;
    std::future<size_t> answer = count.get_future();
    boost::asio::post(service, [this, &count] { count.set_value(watched.size()); });
    // The watcher thread answers at once unless it is stopped.
    return answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? answer.get() : 0;
}

void ProductExitWatcher::AddOnThread(int64_t pid, int fd, const std::string& key) {
    Watched& entry = watched[pid];
    if (entry.descriptor) {
        // Already held by an earlier descriptor of the same process. Should the earlier process
        // have exited already, its readiness is queued and ends both keys' watch.
        ::close(fd);
        entry.keys.insert(key);
        return;
    }
    entry.descriptor = std::make_unique<boost::asio::posix::stream_descriptor>(service, fd);
    entry.keys.insert(key);
    const boost::asio::posix::stream_descriptor* descriptor = entry.descriptor.get();
    // A pidfd turns readable when its process exits.
    entry.descriptor->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                 [this, pid, descriptor](const boost::system::error_code& error) {
                                     if (!error)
                                         Exited(pid, descriptor);
                                 });
}

void ProductExitWatcher::RemoveOnThread(int64_t pid, const std::string& key) {
    const auto it = watched.find(pid);
    if (it == watched.end())
        return;
    it->second.keys.erase(key);
    if (it->second.keys.empty())
        watched.erase(it);  // closing the descriptor cancels its wait
}

void ProductExitWatcher::Exited(int64_t pid, const boost::asio::posix::stream_descriptor* descriptor) {
    const auto it = watched.find(pid);
    // A descriptor closed meanwhile (its keys all went) had its wait cancelled, so a completion
    // is always its own entry's; the check keeps a later process of the same pid safe anyway.
    if (it == watched.end() || it->second.descriptor.get() != descriptor)
        return;
    const std::vector<std::string> keys(it->second.keys.begin(), it->second.keys.end());
    watched.erase(it);
    onExit(pid, keys);
}
