// The request manager: the per-run state of the request protocol (product sessions, the queue of
// requests that run on the host's main thread, the dialog requests parked until their dialog
// closes, the idle stamp and the freeze flag) and the dispatcher that every product message goes
// through. A QObject created in the host's main thread and living there.
//
// Threads:
// - request handler threads: DispatchRequest and DispatchRequestAsync (and through them the
//   hand-over of main-thread requests, the session lookup and the handler-thread executors),
//   several at once;
// - whichever thread completes or expires a main-thread request handed over by
//   DispatchRequestAsync (the main thread, or the deadline thread of `deadlines`): the rest of
//   that request's dispatch, which encodes its response and hands it to the request's sender;
//   AsyncRequest::Complete is therefore called with none of the locks below held;
// - host main thread: the slots, ExecuteAsyncRequest and the main-thread executors, the dialog
//   callbacks, Shutdown, AbortPendingRequests, HandleHandshake, HandleGoodbye;
// - the product-exit thread of `exitWatcher`: ProductExited, when a watched product process ends;
// - any thread: IsIdle, IsBusy, GetIdleStartTime, CheckDeadProducts, DescribeProduct,
//   NewSessionId, ClientConnected, ClientDisconnected, Stop.
//
// Locks, in the order they may be taken: sessionOperationsMutex (recursive; serialises handshake,
// goodbye and the removals of the dead-product check), sessionsMutex (recursive; guards `sessions`),
// pendingMutex (guards pendingRequests, currentRequest and the stopping flag as seen by
// HandleAsyncRequest; a thread other than the main one posts the slot's trigger while holding
// it, which takes only Qt's queue lock), an AsyncRequest's own mutex. idleMutex (guards idleStartTime) and
// freezeMutex are leaves, taken with nothing else acquired after them. exitWatcher's thread calls
// ProductExited with none of them held; Watch and Unwatch only post to that thread, so they are
// called with any of them held.
// pendingLoginRequest and pendingAccountSettingsRequest are touched only on the main thread.
// Each dialog callback given to the library carries the request that opened its dialog and
// completes that one, whichever is parked; a callback the library lets go of without calling
// it completes its request with false (see DialogTicket in DialogRequests.cpp).
#pragma once

#include "sso/AsyncRequest.h"
#include "sso/AsyncRequestDeadlines.h"
#include "sso/ConnectedClient.h"
#include "shared/sync/Mutex.h"
#include "sso/ProductExitWatcher.h"

#include <json/value.h>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Quorvane {
namespace Log {
class ILogger;
}
}  // namespace Quorvane

class RequestManager : public QObject {
    Q_OBJECT

public:
    // How long a waiting handler thread gives a main-thread request.
    static constexpr int64_t kAsyncRequestLimitMs = 15000;
    // The same for "Login" and "ShowAccountSettings", whose dialogs wait for the user.
    static constexpr int64_t kDialogRequestLimitMs = 300000;
    static constexpr const char* kServerVersion = "10.22.00.1800";
    // Web-services event raised for a client whose main-thread request timed out.
    static constexpr int kMainThreadBlockedEvent = 19;

    // Main thread. Stamps the idle start time (a new manager has no session).
    RequestManager(const std::string& serverName, const std::string& eventServerName);
    ~RequestManager() override;

    // --- Dispatch (handler threads) ---

    // Sessions one product process may hold; a hand-shake beyond it ends that process's session
    // used longest ago, which a product that hand-shakes anew has lost track of. Room for a
    // product that runs many clients side by side (one per plugin or thread).
    static constexpr size_t kMaxSessionsPerProcess = 64;
    // Main-thread requests queued at once; one more is refused with an error.
    static constexpr size_t kMaxPendingRequests = 256;

    // Decodes, verifies, routes and executes one product message. `response` receives the
    // encoded response envelope, or stays empty when none is produced (library not initialised,
    // undecodable message, frozen or stopped server, encoding failure). Returns the request's
    // result. With `peerVouched` (a request from the local socket) signed requests need no
    // signature; one that carries a signature is still verified.
    bool DispatchRequest(const std::vector<char>& request, bool waitForResult, std::vector<char>& response,
                         bool peerVouched = false);

    // Delivers the encoded response of a request answered later (empty when none is produced).
    using ResponseSender = std::function<void(std::vector<char> response)>;
    // DispatchRequest without waiting on the calling thread: a main-thread request whose
    // product waits for the result is handed over and the call returns false at once; its
    // completion, abort or time limit then finishes the dispatch on the thread that ends it and
    // calls `sendLater` exactly once. Every other request is answered at once into `response`
    // (returns true).
    bool DispatchRequestAsync(const std::vector<char>& request, bool waitForResult,
                              std::vector<char>& response, ResponseSender sendLater, bool peerVouched = false);

    // Hands one request to the main thread. With `waitForResult` the calling thread waits for it
    // up to its time limit; on time-out the web-services library is told through event 19 for
    // `clientId`. Returns false when the wait ran out (or the manager was stopped), otherwise
    // true; `result` and `response` are the request's when it finished in time.
    bool HandleAsyncRequest(const std::string& name, const std::string& sessionId,
                            const std::string& clientId, const std::string& productName,
                            const Json::Value& body, bool waitForResult, bool& result, Json::Value& response);

    // Time limits of the waiting handler threads (tests use short ones). Any thread.
    void SetAsyncTimeLimits(int64_t requestLimitMs, int64_t dialogLimitMs);

    // --- Sessions ---

    bool HandleHandshake(const Json::Value& body, Json::Value& response);  // main thread
    bool HandleGoodbye(const std::shared_ptr<ConnectedClient>& client);    // main thread
    std::string NewSessionId();
    bool ClientConnected(const std::shared_ptr<ConnectedClient>& client);
    bool ClientDisconnected(const std::shared_ptr<ConnectedClient>& client);
    // Removes the sessions whose product process has gone and stamps or clears the idle start
    // time. Sessions whose process the kernel watches (a pidfd; they end when it exits) are not
    // looked at; the others' processes are checked on a copy of the table with no lock held,
    // and a session is removed only if it is still in the table then. Always true.
    bool CheckDeadProducts();
    // Whether a session's product process still runs; by default IsProcessAlive of its pid and
    // executable. Tests replace it before the manager is used from other threads; it is called
    // from any thread, several at once. While one is set, no process is watched through the
    // kernel, so every session is left to it.
    using ProcessCheck = std::function<bool(const ConnectedClient& client)>;
    void SetProcessCheck(ProcessCheck check) { processCheck = std::move(check); }
    // Describe() of the session `sessionId`, or `productName` when there is none.
    QString DescribeProduct(const std::string& sessionId, const std::string& productName);
    // The session of that id, or empty.
    std::shared_ptr<ConnectedClient> FindSession(const std::string& sessionId);
    size_t SessionCount();
    // Sessions whose product's exit the kernel reports.
    size_t KernelWatchedSessionCount();

    // --- Idleness ---

    // No session, nothing executing, nothing pending (parked dialog requests do not count).
    bool IsIdle();
    // A main-thread request is executing (and not yet completed) or pending.
    bool IsBusy();
    // The idle stamp while idle, otherwise a null time.
    QDateTime GetIdleStartTime();

    // --- Shut-down ---

    // Main thread: stops request handling (see Stop), closes open login and account-settings
    // dialogs, completes the parked dialog requests with false, forgets the executing one (it
    // completes when its executor returns) and aborts the pending ones. May be called more than
    // once.
    void Shutdown();
    // Main thread: completes every pending request with false and removes it from the queue, so
    // its waiting thread answers at once and the request never runs. Always true.
    bool AbortPendingRequests();
    // Any thread: handler threads held by the freeze gate leave it and their requests go
    // unanswered; main-thread requests handed over from now on fail at once. Not undone.
    void Stop();
    bool IsStopped() const { return stopping.load(); }
    bool IsFrozen() const { return frozen.load(); }

    // Main thread: routes one request to its main-thread executor.
    void ExecuteAsyncRequest(const std::shared_ptr<AsyncRequest>& request);

signals:
    void ExecuteAsyncRequestTrigger();

public slots:
    // Runs the pending requests one after another, oldest first, unless one is executing.
    void ExecuteAsyncRequestSlot();
    // Completion of the login dialog of the parked "Login". The library's callbacks do not come
    // through here: each completes the request that opened its dialog.
    void LoginFinished(bool loginSuccessful, std::wstring errorMsg);
    // Completion of the modeless account-settings dialog of the parked "ShowAccountSettings"
    // (the same holds).
    void AccountSettingsDialogClosed();

private:
    struct SessionLookup;

    // Dispatch helpers (handler threads).
    bool PassFreezeGate();
    void ClearIdleStartTime();
    // The dispatch of both entry points; with `sendLater`, `*answeredLater` tells whether the
    // request was handed over and will be answered through it.
    bool Dispatch(const std::vector<char>& request, bool waitForResult, std::vector<char>& response,
                  const ResponseSender* sendLater, bool* answeredLater, bool peerVouched);
    bool LookUpSession(const std::string& name, const std::string& sessionId, const Json::Value& body,
                       SessionLookup* lookup);
    bool ExecuteRequest(const std::string& name, const std::string& sessionId, SessionLookup& lookup,
                        const Json::Value& body, bool waitForResult, Json::Value& responseBody,
                        const ResponseSender* sendLater, bool* answeredLater);
    // Encodes the response envelope into `response` and logs the finished line; the result
    // (false when encoding failed).
    bool FinishResponse(const std::string& name, const std::shared_ptr<ConnectedClient>& session, bool result,
                        const Json::Value& responseBody, std::vector<char>& response);
    // The hand-over without a waiting thread: `finish` gets the request's result and response
    // body when it completes, or false and a null body when its limit passes first (after event
    // 19). False when the request was refused (shut-down, a full queue: `refusal` says why to
    // the product) and nothing was handed over.
    bool HandOverAsyncRequest(const std::string& name, const std::string& sessionId,
                              const std::string& clientId, const std::string& productName,
                              const Json::Value& body,
                              std::function<void(bool result, const Json::Value& response)> finish,
                              std::string* refusal);
    void FinishGoodbyeOnHandlerThread(const std::string& sessionId);
    // Appends `request` to the main-thread queue unless the manager stops (the refusal is
    // logged); true when queued.
    // When the queue is full the request is refused too, and `refusal` (if given) gets the
    // reason for the product.
    bool QueueAsyncRequest(const std::shared_ptr<AsyncRequest>& request, const QString& desc,
                           std::string* refusal = nullptr);
    int64_t AsyncLimitMs(const std::string& name) const;

    // Handler-thread session requests.
    bool HandlePingSSOServer(Json::Value& response);
    bool HandleGetClientInfo(Json::Value& response);
    bool HandleFreezeSSOServerProcess();

    // Main-thread executors.
    void ExecuteGoodbye(const std::shared_ptr<AsyncRequest>& request);
    void HandleRestoreLogin(const std::shared_ptr<AsyncRequest>& request);
    void HandleLogin(const std::shared_ptr<AsyncRequest>& request);
    void HandleActivateLoginDialog(const std::shared_ptr<AsyncRequest>& request);
    void HandleLogout(const std::shared_ptr<AsyncRequest>& request);
    void HandleShowAccountSettings(const std::shared_ptr<AsyncRequest>& request);
    void HandleActivateAccountSettingsDialog(const std::shared_ptr<AsyncRequest>& request);
    void HandleSetConfiguration(const std::shared_ptr<AsyncRequest>& request);
    static void CancelParkedRequest(std::shared_ptr<AsyncRequest>& parked);

    // Dialog requests (main thread).
    class DialogTicket;
    // Cancels the dialog request parked before `request`, whose dialog was just shown, and
    // parks `request` in `parked` unless it is done already.
    void ParkDialogRequest(const std::shared_ptr<AsyncRequest>& request,
                           std::shared_ptr<AsyncRequest>& parked);
    // The dialog of `request` reported back: unparks it and, unless it is done already
    // (cancelled by a newer dialog request, released by Shutdown), completes it with `result`
    // ("ErrorMessage" `errorMsg` for a failed "Login").
    void FinishDialogRequest(const std::shared_ptr<AsyncRequest>& request, bool result,
                             const std::wstring& errorMsg = std::wstring());
    // The library let go of the dialog of `request` without reporting back.
    void DialogGivenUp(const std::shared_ptr<AsyncRequest>& request);

    void UpdateIdleStartTime();
    static bool ProductProcessRuns(const ConnectedClient& client);
    // Watcher thread: the process `pid` exited; ends the sessions `sessionIds` still held.
    void ProductExited(int64_t pid, const std::vector<std::string>& sessionIds);
    // Main thread, under sessionOperationsMutex: makes room for one more session of the
    // process of `pid` and `executableFile`.
    void LimitSessionsOfProcess(int64_t pid, const std::string& executableFile);

    std::shared_ptr<Quorvane::Log::ILogger> logger;
    const std::string serverName;
    const std::string eventServerName;

    Quorvane::Sync::Mutex pendingMutex;
    std::vector<std::shared_ptr<AsyncRequest>> pendingRequests GUARDED_BY(pendingMutex);  // oldest first
    std::shared_ptr<AsyncRequest> currentRequest GUARDED_BY(pendingMutex);

    Quorvane::Sync::RecursiveMutex sessionOperationsMutex ACQUIRED_BEFORE(sessionsMutex);
    Quorvane::Sync::RecursiveMutex sessionsMutex ACQUIRED_BEFORE(pendingMutex);
    std::map<std::string, std::shared_ptr<ConnectedClient>> sessions GUARDED_BY(sessionsMutex);
    std::set<std::string> kernelWatched GUARDED_BY(sessionsMutex);  // ids of sessions in exitWatcher
    // The ids of each product process's sessions, so that a hand-shake looks at its own only.
    std::map<int64_t, std::set<std::string>> sessionsOfProcess GUARDED_BY(sessionsMutex);
    ProcessCheck processCheck;  // empty: IsProcessAlive

    Quorvane::Sync::Mutex idleMutex;
    QDateTime idleStartTime GUARDED_BY(idleMutex);

    // Main thread only.
    std::shared_ptr<AsyncRequest> pendingLoginRequest;
    std::shared_ptr<AsyncRequest> pendingAccountSettingsRequest;

    std::atomic<bool> frozen{false};
    std::atomic<bool> stopping{false};
    Quorvane::Sync::Mutex freezeMutex;
    std::condition_variable freezeWake;

    std::atomic<int64_t> requestLimitMs{kAsyncRequestLimitMs};
    std::atomic<int64_t> dialogLimitMs{kDialogRequestLimitMs};

    // Time limits of the requests handed over by DispatchRequestAsync.
    AsyncRequestDeadlines deadlines;

    // Last, so that it stops first: its thread calls ProductExited.
    ProductExitWatcher exitWatcher;
};
