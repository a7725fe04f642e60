// Following the event server: one thread that looks the event server up in the registry,
// keeps one poll outstanding at all times (the next poll goes out as soon as an answer
// arrives, so the server's 10-second idle drop never hits), hands every event to the event
// handler and, when the server goes away, looks it up again until it is back.
// Threads: Start() and Stop() are called by the owner's thread; the handlers run on the
// subscription's thread, one at a time. `connection` belongs to that thread; Stop() only
// interrupts it. `wakeMutex` guards nothing but the retry pause, `stopping` is atomic.
#pragma once

#include "client/FrameConnection.h"
#include "client/QvSSOClient.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace Quorvane {
namespace Client {

class EventSubscription {
public:
    struct Settings {
        std::string eventServerName;
        bool loopbackOnly = false;  // never a UNIX socket
        std::chrono::milliseconds connectTimeout{3000};
        std::chrono::milliseconds pollTimeout{15000};
        std::chrono::milliseconds retryDelay{500};
    };

    EventSubscription(Settings settings, SSOClient::EventHandler onEvent, SSOClient::StatusHandler onStatus);
    ~EventSubscription();  // Stop()
    EventSubscription(const EventSubscription&) = delete;
    EventSubscription& operator=(const EventSubscription&) = delete;

    // Connects once on the caller's thread (so that an absent server is reported at once),
    // then starts the thread. False with a reason and its code when the first connection fails.
    bool Start(ErrorCode* code, std::string* error);
    // Ends the thread at once, even while a poll waits, and joins it. Idempotent.
    void Stop();

private:
    void Run();
    bool ConnectOnce(ErrorCode* code, std::string* error);
    // One poll and its answer; false (connection closed) when it fails.
    bool PollOnce(ErrorCode* code, std::string* error);
    void Pause();

    const Settings settings;
    const SSOClient::EventHandler onEvent;
    const SSOClient::StatusHandler onStatus;
    FrameConnection connection;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::mutex wakeMutex;
    std::condition_variable wake;
};

}  // namespace Client
}  // namespace Quorvane
