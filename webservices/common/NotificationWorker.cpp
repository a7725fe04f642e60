// A backend's own thread and its observer notifications.
#include "webservices/common/NotificationWorker.h"

#include "webservices/WebServicesPrivateCore.h"
#include "webservices/common/Log.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace Quorvane {
namespace WebServices {
namespace Common {

namespace {

// Runs posted tasks one at a time on a thread of its own and delivers observer notifications as
// such tasks. Notify queues a notification, Run takes it from the queue, and Deliver calls each
// registered observer through its plain or keyed form. Events and names are first translated to a
// Callback value, here by table or by switch. Three locks divide the state: queueLock for the
// queue and its flags, observersLock for the list, deliveryLock for a delivery in progress.
// Neither queueLock nor observersLock is held while an observer runs.
struct NamedCallback {
    const char* name;
    Callback callback;
    bool hasKeyedForm;
};

// The flag says whether CallKeyed has a case for the callback; the two must be changed together,
// or a name would be accepted and then reach nobody.
constexpr NamedCallback kCallbacks[] = {
    {"LoggedIn", Callback::LoggedIn, false},
    {"LoggedOut", Callback::LoggedOut, false},
    {"AccountCreated", Callback::AccountCreated, false},
    {"TokenRefreshed", Callback::TokenRefreshed, true},
    {"ServerChanged", Callback::ServerChanged, false},
    {"AboutToLogout", Callback::AboutToLogout, false},
    {"LoggingOut", Callback::LoggingOut, false},
    {"LoginDialogTimeoutInVeDEDIdaruv", Callback::LoginDialogTimeoutInVeDEDIdaruv, false},
    {"TokenAvailable", Callback::TokenAvailable, true},
    {"OAuth2TokenAvailable", Callback::OAuth2TokenAvailable, true},
    {"OAuth2TokenRefreshed", Callback::OAuth2TokenRefreshed, true},
    {"OAuth2TokenDiscarded", Callback::OAuth2TokenDiscarded, true},
    {"TokenQueryFailed", Callback::TokenQueryFailed, true},
    {"OAuth2TokenQueryFailed", Callback::OAuth2TokenQueryFailed, true},
};

// Handles the callbacks of the base interface first, for any observer, then those that need
// IWebServicesObserver2. An observer without that interface is silently passed over for the second
// group.
void CallPlain(IWebServicesObserver* o, Callback c) {
    auto* o2 = dynamic_cast<IWebServicesObserver2*>(o);
    switch (c) {
        case Callback::LoggedIn:
            o->LoggedIn();
            return;
        case Callback::LoggedOut:
            o->LoggedOut();
            return;
        case Callback::AccountCreated:
            o->AccountCreated();
            return;
        case Callback::TokenRefreshed:
            o->TokenRefreshed();
            return;
        case Callback::ServerChanged:
            o->ServerChanged();
            return;
        case Callback::AboutToLogout:
            o->AboutToLogout();
            return;
        case Callback::LoggingOut:
            o->LoggingOut();
            return;
        default:
            break;
    }
    if (o2 == nullptr)
        return;
    switch (c) {
        case Callback::LoginDialogTimeoutInVeDEDIdaruv:
            o2->LoginDialogTimeoutInVeDEDIdaruv();
            return;
        case Callback::TokenAvailable:
            o2->TokenAvailable();
            return;
        case Callback::OAuth2TokenAvailable:
            o2->OAuth2TokenAvailable();
            return;
        case Callback::OAuth2TokenRefreshed:
            o2->OAuth2TokenRefreshed();
            return;
        case Callback::OAuth2TokenDiscarded:
            o2->OAuth2TokenDiscarded();
            return;
        case Callback::TokenQueryFailed:
            o2->TokenQueryFailed();
            return;
        case Callback::OAuth2TokenQueryFailed:
            o2->OAuth2TokenQueryFailed();
            return;
        default:
            return;
    }
}

// Keyed forms are spread over two unrelated interfaces, so each is looked for by its own cast. An
// observer with neither gets no call, and there is no fallback to the plain form.
void CallKeyed(IWebServicesObserver* o, Callback c, const wchar_t* key) {
    if (auto* o3 = dynamic_cast<IWebServicesObserver3*>(o)) {
        switch (c) {
            case Callback::TokenAvailable:
                o3->TokenAvailable(key);
                return;
            case Callback::TokenQueryFailed:
                o3->TokenQueryFailed(key);
                return;
            case Callback::TokenRefreshed:
                o3->TokenRefreshed(key);
                return;
            default:
                // Leaves the switch only, so an observer that has both interfaces can still be
                // matched below.
                break;
        }
    }
    if (auto* p = dynamic_cast<IWebServicesSSOObserverPrivate*>(o)) {
        switch (c) {
            case Callback::OAuth2TokenAvailable:
                p->OAuth2TokenAvailable(key);
                return;
            case Callback::OAuth2TokenQueryFailed:
                p->OAuth2TokenQueryFailed(key);
                return;
            case Callback::OAuth2TokenRefreshed:
                p->OAuth2TokenRefreshed(key);
                return;
            case Callback::OAuth2TokenDiscarded:
                p->OAuth2TokenDiscarded(key);
                return;
            default:
                return;
        }
    }
}

}  // namespace

Notification PlainNotification(Callback callback) {
    Notification n;
    n.callback = callback;
    return n;
}

Notification KeyedNotification(Callback callback, const std::wstring& consumerKey) {
    Notification n;
    n.callback = callback;
    n.withConsumerKey = true;
    // An empty key is marked as null, and observers then receive a null pointer rather than an
    // empty text.
    n.consumerKeyNull = consumerKey.empty();
    n.consumerKey = consumerKey;
    return n;
}

// Maps an event number to its callback; for an unknown number it returns false and leaves the
// output as it was.
bool EventCallback(int event, Callback& callback) {
    using E = WebServicesPrivateCore;
    switch (event) {
        case E::EventLoggedIn:
            callback = Callback::LoggedIn;
            return true;
        case E::EventLoggedOut:
            callback = Callback::LoggedOut;
            return true;
        case E::EventAccountCreated:
            callback = Callback::AccountCreated;
            return true;
        case E::EventTokenRefreshed:
            callback = Callback::TokenRefreshed;
            return true;
        case E::EventServerChanged:
            callback = Callback::ServerChanged;
            return true;
        case E::EventAboutToLogout:
            callback = Callback::AboutToLogout;
            return true;
        case E::EventLoggingOut:
            callback = Callback::LoggingOut;
            return true;
        case E::EventTokenAvailable:
            callback = Callback::TokenAvailable;
            return true;
        case E::EventOAuth2TokenAvailable:
            callback = Callback::OAuth2TokenAvailable;
            return true;
        case E::EventOAuth2TokenRefreshed:
            callback = Callback::OAuth2TokenRefreshed;
            return true;
        case E::EventOAuth2TokenDiscarded:
            callback = Callback::OAuth2TokenDiscarded;
            return true;
        case E::EventTokenQueryFailed:
            callback = Callback::TokenQueryFailed;
            return true;
        case E::EventOAuth2TokenQueryFailed:
            callback = Callback::OAuth2TokenQueryFailed;
            return true;
        case E::EventLoginDialogTimeoutInVeDEDIdaruv:
            callback = Callback::LoginDialogTimeoutInVeDEDIdaruv;
            return true;
        default:
            return false;
    }
}

bool CallbackFromName(const std::string& name, bool withConsumerKey, Callback& callback) {
    for (const NamedCallback& c : kCallbacks) {
        // A name counts only if the wanted form exists: "LoggedIn" with a consumer key gives
        // false, "TokenAvailable" succeeds either way.
        if (name == c.name && (!withConsumerKey || c.hasKeyedForm)) {
            callback = c.callback;
            return true;
        }
    }
    return false;
}

// A default thread id equals that of no running thread, so OnWorkerThread is false until Run
// stores the real one.
NotificationWorker::NotificationWorker() : workerId(std::thread::id()) {}

NotificationWorker::~NotificationWorker() {
    Stop(false);
}

void NotificationWorker::AddObserver(IWebServicesObserver* observer) {
    if (observer == nullptr)
        return;
    std::lock_guard<std::mutex> guard(observersLock);
    // A second registration of the same observer is ignored, so it is called once per notification
    // and one removal is enough.
    if (std::find(observers.begin(), observers.end(), observer) == observers.end())
        observers.push_back(observer);
}

// Once this returns on another thread, the observer gets no more calls and may be destroyed. The
// caller must not hold a lock that an observer's callback needs, or the two would wait for each
// other.
void NotificationWorker::RemoveObserver(IWebServicesObserver* observer) {
    {
        std::lock_guard<std::mutex> guard(observersLock);
        observers.erase(std::remove(observers.begin(), observers.end(), observer), observers.end());
    }
    // Wait for a delivery in progress, which may still be calling the observer. From inside a
    // callback the delivery is our own caller, so there is nothing to wait for.
    if (!OnWorkerThread()) {
        std::lock_guard<std::mutex> wait(deliveryLock);
    }
}

void NotificationWorker::ClearObservers() {
    {
        std::lock_guard<std::mutex> guard(observersLock);
        observers.clear();
    }
    // Waits as RemoveObserver does, and for the same reason skips the wait on the worker, which
    // already holds deliveryLock during a callback.
    if (!OnWorkerThread()) {
        std::lock_guard<std::mutex> wait(deliveryLock);
    }
}

void NotificationWorker::Notify(const Notification& notification) {
    // The notification is captured by value because delivery happens after this call has returned.
    Post([this, notification] { Deliver(notification); });
}

void NotificationWorker::Post(std::function<void()> task) {
    std::lock_guard<std::mutex> guard(queueLock);
    if (stopping)
        return;
    queue.push_back(std::move(task));
    // The thread starts with the first task, so a worker that is never used costs none. Testing
    // under queueLock keeps two posters from both starting one.
    if (!thread.joinable())
        thread = std::thread([this] { Run(); });
    queueChanged.notify_all();
}

// Refused on the worker itself: the task that asks keeps busy true, so the wait could not succeed.
bool NotificationWorker::WaitIdle(int timeoutMs) {
    if (OnWorkerThread())
        return false;
    std::unique_lock<std::mutex> guard(queueLock);
    // Both conditions matter, since the queue is already empty while its last task still runs. A
    // negative timeout counts as 0, which just tests the present state.
    return queueChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                                 [this] { return queue.empty() && !busy; });
}

// Lets the tasks already queued finish, refuses new ones, and waits for the thread to end. Without
// restartable, later posts stay dropped; with it, the next Post starts a fresh thread.
void NotificationWorker::Stop(bool restartable) {
    std::thread finished;
    {
        std::lock_guard<std::mutex> guard(queueLock);
        stopping = true;
        queueChanged.notify_all();
        // Taking the thread out under the lock means that only one of several callers joins it.
        // The join comes after the lock is released, because Run needs queueLock to finish.
        finished = std::move(thread);
    }
    // A thread cannot join itself, so a call from within a task detaches it instead.
    if (finished.joinable() && finished.get_id() != std::this_thread::get_id())
        finished.join();
    else if (finished.joinable())
        finished.detach();
    std::lock_guard<std::mutex> guard(queueLock);
    workerId.store(std::thread::id());
    if (restartable) {
        queue.clear();
        stopping = false;
    }
}

bool NotificationWorker::OnWorkerThread() const {
    return workerId.load() == std::this_thread::get_id();
}

void NotificationWorker::Run() {
    workerId.store(std::this_thread::get_id());
    std::unique_lock<std::mutex> guard(queueLock);
    for (;;) {
        queueChanged.wait(guard, [this] { return stopping || !queue.empty(); });
        // Stopping ends the loop only once the queue is empty: with three tasks left, all three
        // still run.
        if (queue.empty() && stopping)
            break;
        std::function<void()> task = std::move(queue.front());
        queue.pop_front();
        busy = true;
        // Tasks run unlocked so that they can call Post, and so that other threads can add work
        // meanwhile.
        guard.unlock();
        // An exception leaving a thread's function would end the process; here it costs only the
        // one task, and the loop goes on.
        try {
            task();
        } catch (const std::exception&) {
            Logger().LogError(L"A web-services background task failed with an exception");
        } catch (...) {
            Logger().LogError(L"A web-services background task failed with an exception");
        }
        // Destroys the task's captures before the lock is retaken, as their destructors may call
        // Post. It also comes before busy is cleared, so WaitIdle does not return while they are
        // still alive.
        task = nullptr;
        guard.lock();
        busy = false;
        // Wakes WaitIdle, which shares this condition variable with the worker.
        queueChanged.notify_all();
    }
}

void NotificationWorker::Deliver(const Notification& n) {
    // Held for the whole delivery; this is what RemoveObserver and ClearObservers wait on.
    std::lock_guard<std::mutex> delivering(deliveryLock);
    std::vector<IWebServicesObserver*> snapshot;
    {
        std::lock_guard<std::mutex> guard(observersLock);
        // Working on a copy lets callbacks add or remove observers without upsetting the loop. One
        // added during the delivery is first called for the next notification.
        snapshot = observers;
    }
    // Points into the notification, so an observer that wants to keep the key must copy it.
    const wchar_t* key = n.consumerKeyNull ? nullptr : n.consumerKey.c_str();
    for (IWebServicesObserver* o : snapshot) {
        {
            // Skip observers removed while earlier ones of this delivery ran.
            std::lock_guard<std::mutex> guard(observersLock);
            if (std::find(observers.begin(), observers.end(), o) == observers.end())
                continue;
        }
        if (n.withConsumerKey)
            CallKeyed(o, n.callback, key);
        else
            CallPlain(o, n.callback);
    }
}

}  // namespace Common
}  // namespace WebServices
}  // namespace Quorvane
