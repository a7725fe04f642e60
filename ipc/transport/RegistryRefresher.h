// Keeps the last-request time of one server's registry record fresh from a background thread
// of its own, so that no handler thread ever waits for the registry's inter-process lock. The
// server notes the time of every accepted connection and every message (cheap, any thread);
// the thread writes the latest noted time at most once per interval, and only when something
// was noted since its last write, so an idle server never wakes it.
//
// Threads: Start and Stop are called by the server's owner thread; Note and SetPort by any
// thread. `mutex` guards `pending` and `stopping` and is the mutex of `wake`; `latest` and
// `port` are atomics; the written record's names are set by Start before the thread exists.
#pragma once

#include "shared/qvlog/ILogger.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class RegistryRefresher {
public:
    // The registry record is written at most this often.
    static constexpr std::chrono::seconds kInterval{16};

    RegistryRefresher(const std::string& registryName, std::shared_ptr<Quorvane::Log::ILogger> logger);
    // Stops the thread.
    ~RegistryRefresher();
    RegistryRefresher(const RegistryRefresher&) = delete;
    RegistryRefresher& operator=(const RegistryRefresher&) = delete;

    // Starts the thread for the record of `serverName` in `processName`. False (logged by the
    // caller) when the thread cannot be created.
    bool Start(const std::string& serverName, const std::string& processName);
    // The port written with the time (the record keeps it if a refresh finds no record).
    void SetPort(int listeningPort) { port.store(listeningPort); }
    // Notes activity at `now` (seconds since 1970). The first note is written at once.
    void Note(int64_t now);
    // Ends the thread; a write already under way finishes first. Idempotent.
    void Stop();

private:
    void Run();

    const std::string registryName;
    const std::shared_ptr<Quorvane::Log::ILogger> logger;
    std::string serverName;
    std::string processName;
    std::atomic<int> port{0};
    std::atomic<int64_t> latest{0};
    std::mutex mutex;
    std::condition_variable wake;
    bool pending = false;   // guarded by mutex
    bool stopping = false;  // guarded by mutex
    std::thread thread;
};
