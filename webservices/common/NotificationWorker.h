// A backend's own thread: it runs the backend's background work (refreshes that the caller did
// not wait for) and delivers every observer notification, in the order they were queued, so
// that observers never hear from the thread whose call caused the change.
//
// Threads: Post/Notify/Add/RemoveObserver/WaitIdle from any thread. observersLock guards
// `observers`; queueLock guards `queue`, `busy`, `stopping` and the thread's start;
// deliveryLock is held while a notification runs its callbacks, so RemoveObserver (taken from
// any other thread) returns only once no callback to the removed observer is running.
// Lock order: the backend's state lock may be held while Post/Notify take queueLock; no lock
// of this class is held while a task or callback runs except deliveryLock.
#pragma once

#include "webservices/IWebServicesObserver.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Quorvane {
namespace WebServices {
namespace Common {

enum class Callback {
    LoggedIn,
    LoggedOut,
    AccountCreated,
    TokenRefreshed,
    ServerChanged,
    AboutToLogout,
    LoggingOut,
    LoginDialogTimeoutInVeDEDIdaruv,
    TokenAvailable,
    OAuth2TokenAvailable,
    OAuth2TokenRefreshed,
    OAuth2TokenDiscarded,
    TokenQueryFailed,
    OAuth2TokenQueryFailed,
};

struct Notification {
    Callback callback = Callback::LoggedIn;
    bool withConsumerKey = false;  // the overload that takes a consumer key
    bool consumerKeyNull = false;  // pass a null pointer as the key
    std::wstring consumerKey;
};

// A notification of `callback` without a consumer key, and one with `consumerKey` (an empty key
// is passed to observers as null).
Notification PlainNotification(Callback callback);
Notification KeyedNotification(Callback callback, const std::wstring& consumerKey);

// The callback that a `WebServicesPrivateCore::WebServicesEvent` raises; false for the events
// that name no callback (and for unknown values).
bool EventCallback(int event, Callback& callback);

// The callback named `name`; with `withConsumerKey`, only those that have such an overload.
bool CallbackFromName(const std::string& name, bool withConsumerKey, Callback& callback);

class NotificationWorker {
public:
    NotificationWorker();
    ~NotificationWorker();  // Stop(false)
    NotificationWorker(const NotificationWorker&) = delete;
    NotificationWorker& operator=(const NotificationWorker&) = delete;

    void AddObserver(IWebServicesObserver* observer);
    void RemoveObserver(IWebServicesObserver* observer);
    void ClearObservers();

    void Notify(const Notification& notification);
    void Post(std::function<void()> task);
    // True once nothing is queued or running; false after `timeoutMs` (or when called on the
    // worker thread itself).
    bool WaitIdle(int timeoutMs);
    // Ends the thread after the queued work. Posts made meanwhile are dropped; afterwards, with
    // `restartable`, the next post starts a new thread, otherwise every later post is dropped.
    void Stop(bool restartable);
    bool OnWorkerThread() const;

private:
    void Run();
    void Deliver(const Notification& notification);

    std::mutex observersLock;
    std::vector<IWebServicesObserver*> observers;
    std::mutex deliveryLock;

    std::mutex queueLock;
    std::condition_variable queueChanged;
    std::deque<std::function<void()>> queue;
    bool busy = false;
    bool stopping = false;
    std::thread thread;
    std::atomic<std::thread::id> workerId;
};

}  // namespace Common
}  // namespace WebServices
}  // namespace Quorvane
