// Construction, the main-thread queue, idleness and shut-down of the request manager.
#include "sso/RequestManager.h"

#include "shared/qvlog/LogText.h"
#include "shared/qvlog/Logger.h"
#include "shared/qvlog/LoggerWrapper.h"
#include "sso/ProtocolLog.h"
#include "webservices/WebServicesPrivate.h"
#include "webservices/WebServicesPrivateCore.h"
#include "webservices/WebServicesUIPrivate.h"

#include <QThread>

#include <exception>
#include <utility>

using Quorvane::Log::FormatDuration;

static_assert(RequestManager::kMainThreadBlockedEvent ==
                  Quorvane::WebServices::WebServicesPrivateCore::EventLoginDialogTimeoutInVeDEDIdaruv,
              "the time-out event of main-thread requests");

RequestManager::RequestManager(const std::string& serverName, const std::string& eventServerName)
    : QObject(nullptr),
      logger(std::make_shared<Quorvane::Log::LoggerWrapper>(
          std::make_shared<Quorvane::Log::Logger>(Quorvane::Log::kMainLoggerName))),
      serverName(serverName),
      eventServerName(eventServerName),
      exitWatcher([this](int64_t pid, const std::vector<std::string>& sessionIds) {
          ProductExited(pid, sessionIds);
      }) {
    // Automatic connection: an emission from a handler thread is queued to this object's
    // thread; one from the main thread itself runs the slot at once.
    connect(this, &RequestManager::ExecuteAsyncRequestTrigger, this,
            &RequestManager::ExecuteAsyncRequestSlot);
    UpdateIdleStartTime();
}

RequestManager::~RequestManager() {
    exitWatcher.Stop();
    deadlines.Stop();
}

void RequestManager::SetAsyncTimeLimits(int64_t requestLimit, int64_t dialogLimit) {
    requestLimitMs.store(requestLimit);
    dialogLimitMs.store(dialogLimit);
}

bool RequestManager::QueueAsyncRequest(const std::shared_ptr<AsyncRequest>& request, const QString& desc,
                                       std::string* refusal) {
    // From another thread the trigger is posted while the queue's lock is held. The slot takes
    // that lock before anything else, so the posting, and the event Qt allocates for it, is
    // ordered before the slot and before Qt frees the event through a lock the thread checker
    // sees (Qt's own queue lock it does not). Posting takes only Qt's queue lock, which Qt never
    // holds while it calls this object. On this object's own thread the emission runs the slot
    // at once, so there it comes after the lock is released.
    const bool onOwnThread = QThread::currentThread() == thread();
    bool refused = false;
    bool full = false;
    {
        // Checked under the lock that Shutdown aborts the queue under, so that no request can
        // slip in after the abort and wait for a main thread that no longer serves it.
        Quorvane::Sync::MutexLock lock(pendingMutex);
        refused = stopping.load();
        // Products that send without waiting could otherwise grow the queue without end.
        full = !refused && pendingRequests.size() >= kMaxPendingRequests;
        refused = refused || full;
        if (!refused) {
            pendingRequests.push_back(request);
            if (!onOwnThread) {
                emit ExecuteAsyncRequestTrigger();
            }
        }
    }
    if (full) {
        const QString reason = QString("%1 requests wait for the main thread, the most it queues")
                                   .arg(kMaxPendingRequests);
        LogErrorQ(QString("Refusing asynchronous request %1 from product %2: %3")
                      .arg(QString::fromStdString(request->name), desc, reason));
        if (refusal != nullptr) {
            *refusal = "The server is busy: " + reason.toStdString();
        }
    } else if (refused) {
        LogWarnQ(QString("Refusing asynchronous request %1 from product %2: the server is shutting down")
                     .arg(QString::fromStdString(request->name), desc));
    } else if (onOwnThread) {
        emit ExecuteAsyncRequestTrigger();
    }
    return !refused;
}

int64_t RequestManager::AsyncLimitMs(const std::string& name) const {
    const bool dialogRequest = name == "Login" || name == "ShowAccountSettings";
    return dialogRequest ? dialogLimitMs.load() : requestLimitMs.load();
}

bool RequestManager::HandleAsyncRequest(const std::string& name, const std::string& sessionId,
                                        const std::string& clientId, const std::string& productName,
                                        const Json::Value& body, bool waitForResult, bool& result,
                                        Json::Value& response) {
    const QString desc = DescribeProduct(sessionId, productName);
    const QString qName = QString::fromStdString(name);
    LogInfoQ(QString("Handling request %1 asynchronously from product %2").arg(qName, desc));
    result = false;
    auto request = std::make_shared<AsyncRequest>(name, sessionId, clientId, body, productName);
    std::string refusal;
    if (!QueueAsyncRequest(request, desc, &refusal)) {
        if (!refusal.empty()) {
            response["ErrorMessage"] = refusal;
        }
        return false;
    }
    const int64_t limit = AsyncLimitMs(name);

    LogDebugQ([&] {
        return QString("Posting asynchronous request %1 from product %2 to execute in main thread")
            .arg(qName, desc);
    });

    bool finished = true;
    if (waitForResult) {
        LogDebugQ([&] {
            return QString("Waiting %1 for asynchronous request %2 from product %3 to finish")
                .arg(QString::fromStdString(FormatDuration(limit)), qName, desc);
        });
        finished = request->WaitForCompletion(limit);
        if (finished) {
            result = request->GetResult();
            response = request->response;
        } else {
            Quorvane::WebServices::WebServicesPrivate::RaiseEvent(QString::fromStdString(clientId),
                                                                  kMainThreadBlockedEvent);
        }
        LogDebugQ([&] {
            return QString("Finished waiting for asynchronous request %1 from product %2").arg(qName, desc);
        });
    }
    if (name == "Goodbye") {
        FinishGoodbyeOnHandlerThread(sessionId);
    }
    return finished;
}

bool RequestManager::HandOverAsyncRequest(
    const std::string& name, const std::string& sessionId, const std::string& clientId,
    const std::string& productName, const Json::Value& body,
    std::function<void(bool result, const Json::Value& response)> finish, std::string* refusal) {
    const QString desc = DescribeProduct(sessionId, productName);
    const QString qName = QString::fromStdString(name);
    LogInfoQ(QString("Handling request %1 asynchronously from product %2").arg(qName, desc));
    auto request = std::make_shared<AsyncRequest>(name, sessionId, clientId, body, productName);
    // The request runs its continuation itself, so the continuation refers to it by address.
    AsyncRequest* handle = request.get();
    request->SetContinuation([this, handle, qName, desc, finish](bool completed) {
        bool result = false;
        Json::Value response;
        if (completed) {
            result = handle->GetResult();
            response = handle->response;
        } else {
            Quorvane::WebServices::WebServicesPrivate::RaiseEvent(QString::fromStdString(handle->clientId),
                                                                  kMainThreadBlockedEvent);
        }
        deadlines.Remove(handle);
        LogDebugQ([&] {
            return QString("Finished waiting for asynchronous request %1 from product %2").arg(qName, desc);
        });
        if (handle->name == "Goodbye") {
            FinishGoodbyeOnHandlerThread(handle->sessionId);
        }
        finish(result, response);
    });
    const int64_t limit = AsyncLimitMs(name);
    const bool timed = deadlines.Add(request, limit);
    if (!QueueAsyncRequest(request, desc, refusal)) {
        deadlines.Remove(handle);
        return false;
    }
    LogDebugQ([&] {
        return QString("Posting asynchronous request %1 from product %2 to execute in main thread")
            .arg(qName, desc);
    });
    LogDebugQ([&] {
        return QString("Waiting %1 for asynchronous request %2 from product %3 to finish")
            .arg(QString::fromStdString(FormatDuration(limit)), qName, desc);
    });
    if (!timed) {
        // No thread keeps the time: wait here instead, as the synchronous path does.
        LogErrorQ("Failed to start the time-limit thread of asynchronous requests");
        if (!request->WaitForCompletion(limit)) {
            request->Expire();
        }
    }
    return true;
}

void RequestManager::ExecuteAsyncRequestSlot() {
    // A loop rather than re-emitting the trigger from here: the pending requests still run one
    // after another before control returns to the event loop, without nesting one call per
    // request on the stack.
    for (;;) {
        std::shared_ptr<AsyncRequest> request;
        {
            Quorvane::Sync::MutexLock lock(pendingMutex);
            // An executing request finishes first, even when a nested event loop inside its
            // executor delivers another trigger.
            if (stopping.load() || pendingRequests.empty() || currentRequest) {
                return;
            }
            request = pendingRequests.front();
            pendingRequests.erase(pendingRequests.begin());
            currentRequest = request;
        }
        const QString desc = DescribeProduct(request->sessionId, request->productName);
        const QString qName = QString::fromStdString(request->name);
        LogDebugQ([&] {
            return QString("Executing asynchronous request %1 from product %2 in main thread")
                .arg(qName, desc);
        });
        ExecuteAsyncRequest(request);
        LogInfoQ(QString("Finished executing asynchronous request %1 from product %2 in main thread")
                     .arg(qName, desc));
        {
            Quorvane::Sync::MutexLock lock(pendingMutex);
            if (currentRequest == request) {
                currentRequest.reset();
            }
        }
        // The request may have been the last thing keeping the server busy (a goodbye whose
        // product did not wait ended its session before it ran): idleness starts now.
        UpdateIdleStartTime();
    }
}

void RequestManager::ExecuteAsyncRequest(const std::shared_ptr<AsyncRequest>& request) {
    const std::string& name = request->name;
    try {
        if (name == "Handshake") {
            request->Complete(HandleHandshake(request->body, request->response));
        } else if (name == "Goodbye") {
            ExecuteGoodbye(request);
        } else if (name == "RestoreLogin") {
            HandleRestoreLogin(request);
        } else if (name == "SetConfiguration") {
            HandleSetConfiguration(request);
        } else if (name == "Login") {
            HandleLogin(request);
        } else if (name == "ActivateLoginDialog") {
            HandleActivateLoginDialog(request);
        } else if (name == "Logout") {
            HandleLogout(request);
        } else if (name == "ShowAccountSettings") {
            HandleShowAccountSettings(request);
        } else if (name == "ActivateAccountSettingsDialog") {
            HandleActivateAccountSettingsDialog(request);
        }
    } catch (const std::exception& e) {
        LogErrorQ(QString("Asynchronous request %1 failed: %2")
                      .arg(QString::fromStdString(name), QString::fromStdString(e.what())));
        request->Complete(false);
    } catch (...) {
        LogErrorQ(QString("Asynchronous request %1 failed").arg(QString::fromStdString(name)));
        request->Complete(false);
    }
}

bool RequestManager::IsBusy() {
    Quorvane::Sync::MutexLock lock(pendingMutex);
    // A request whose executor has completed it counts as finished even before the main
    // thread has cleared currentRequest: the waiting handler thread wakes at once and runs its
    // own checks (the idle stamp after a "Goodbye") in that gap.
    return (currentRequest != nullptr && !currentRequest->IsDone()) || !pendingRequests.empty();
}

bool RequestManager::IsIdle() {
    {
        Quorvane::Sync::MutexLock lock(sessionsMutex);
        if (!sessions.empty()) {
            return false;
        }
    }
    return !IsBusy();
}

QDateTime RequestManager::GetIdleStartTime() {
    if (!IsIdle()) {
        return QDateTime();
    }
    Quorvane::Sync::MutexLock lock(idleMutex);
    return idleStartTime;
}

void RequestManager::ClearIdleStartTime() {
    Quorvane::Sync::MutexLock lock(idleMutex);
    idleStartTime = QDateTime();
}

void RequestManager::UpdateIdleStartTime() {
    const bool idle = IsIdle();
    Quorvane::Sync::MutexLock lock(idleMutex);
    if (!idle) {
        idleStartTime = QDateTime();
    } else if (idleStartTime.isNull()) {
        idleStartTime = QDateTime::currentDateTime();
    }
}

void RequestManager::Stop() {
    {
        Quorvane::Sync::MutexLock lock(pendingMutex);
        stopping.store(true);
    }
    { Quorvane::Sync::MutexLock lock(freezeMutex); }
    freezeWake.notify_all();
}

bool RequestManager::PassFreezeGate() {
    if (!frozen.load()) {
        return true;
    }
    LogWarnQ("Freezing this thread");
    Quorvane::Sync::UniqueLock lock(freezeMutex);
    while (frozen.load() && !stopping.load()) {
        freezeWake.wait_for(lock.Native(), std::chrono::seconds(1));
    }
    return false;
}

void RequestManager::Shutdown() {
    Stop();
    using Quorvane::WebServicesUI::WebServicesUIPrivate;
    if (WebServicesUIPrivate::IsLoginDialogVisible()) {
        WebServicesUIPrivate::CloseLoginDialog();
    }
    if (WebServicesUIPrivate::IsAccountSettingsDialogVisible()) {
        WebServicesUIPrivate::CloseAccountSettingsDialog();
    }
    {
        Quorvane::Sync::MutexLock lock(pendingMutex);
        currentRequest.reset();
    }
    // Their dialogs are closed without calling back: release the products waiting for them
    // now rather than at the end of their long limit (which would hold up the server's stop).
    for (std::shared_ptr<AsyncRequest>* parked : {&pendingLoginRequest, &pendingAccountSettingsRequest}) {
        if (*parked) {
            (*parked)->Complete(false);
            parked->reset();
        }
    }
    AbortPendingRequests();
}

bool RequestManager::AbortPendingRequests() {
    std::vector<std::shared_ptr<AsyncRequest>> aborted;
    {
        Quorvane::Sync::MutexLock lock(pendingMutex);
        if (!pendingRequests.empty()) {
            LogInfoQ(QString("Aborting %1 pending async requests").arg(pendingRequests.size()));
            aborted.swap(pendingRequests);
        }
    }
    // Completed outside the lock: a completion may finish its request's dispatch.
    for (const auto& request : aborted) {
        request->Complete(false);
    }
    return true;
}
