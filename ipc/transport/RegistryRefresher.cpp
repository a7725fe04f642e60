/*
 * Writes one server's last-activity time to the registry from a background thread. Note raises
 * `latest` without a lock, then sets `pending` and wakes Run unless a write is already due. Run
 * waits out the interval and writes the newest time. Stop sets `stopping`, which ends either of
 * Run's waits, and joins.
 */
#include "ipc/transport/RegistryRefresher.h"

#include "ipc/registry/IpcServerInfoSharedMemory.h"

#include <system_error>
#include <utility>

RegistryRefresher::RegistryRefresher(const std::string& registryName,
                                     std::shared_ptr<Quorvane::Log::ILogger> logger)
    : registryName(registryName), logger(std::move(logger)) {}

RegistryRefresher::~RegistryRefresher() {
    Stop();
}

bool RegistryRefresher::Start(const std::string& server, const std::string& process) {
    // A running thread reads the names without a lock, so they must not be replaced under it.
    if (thread.joinable())
        return true;
    serverName = server;
    processName = process;
    try {
        thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void RegistryRefresher::Note(int64_t now) {
    int64_t seen = latest.load(std::memory_order_relaxed);
    // Only a new second is worth the lock.
    while (seen < now) {
        if (latest.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                // The write still due loads `latest` after this, so it carries this time without
                // another wake.
                if (pending)
                    return;
                pending = true;
            }
            wake.notify_one();
            return;
        }
    }
}

void RegistryRefresher::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    if (thread.joinable())
        thread.join();
}

void RegistryRefresher::Run() {
    using Clock = std::chrono::steady_clock;
    // The first note is written at once: nothing has been written by this thread yet.
    Clock::time_point due = Clock::now();
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return pending || stopping; });
        // With a write finished at second 100, notes at 103 and 110 give one write at 116,
        // carrying 110. A stop returns here and leaves a pending note unwritten.
        if (wake.wait_until(lock, due, [this] { return stopping; }))
            return;
        // Cleared before the write, so a note made during it sets the flag again and gets its own
        // write.
        pending = false;
        lock.unlock();
        IpcServerInfoSharedMemory registry(registryName, logger);
        const int knownPort = port.load();
        registry.WriteServerInfo(serverName, processName,
                                 knownPort > 0 ? boost::optional<int>(knownPort) : boost::none,
                                 latest.load());
        lock.lock();
        due = Clock::now() + kInterval;
    }
}
