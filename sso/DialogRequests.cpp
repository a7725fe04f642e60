// The interactive requests of the request manager: sign-in, sign-out and account settings,
// executed on the host's main thread, and the two dialog callbacks. A "Login" or modeless
// "ShowAccountSettings" stays parked until its dialog reports back; a newer dialog request
// whose dialog was shown cancels the parked one.
#include "sso/RequestManager.h"

#include "sso/ProtocolLog.h"
#include "sso/requests/BodyFields.h"
#include "sso/requests/RequestTable.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesPrivate.h"
#include "webservices/WebServicesUIManagerEx.h"
#include "webservices/WebServicesUIPrivate.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

using Quorvane::SSO::BodyReader;
using Quorvane::WebServices::WebServicesPrivate;
using Quorvane::WebServicesUI::WebServicesUIManagerEx;
using Quorvane::WebServicesUI::WebServicesUIPrivate;

namespace {

// A body field that cannot be converted fails the request.
bool RejectUnreadableBody(const std::shared_ptr<AsyncRequest>& request, const BodyReader& reader) {
    if (reader.Ok()) {
        return false;
    }
    LogErrorQ(QString("Request %1 rejected: %2")
                  .arg(QString::fromStdString(request->name), QString::fromStdString(reader.Error())));
    request->Complete(false);
    return true;
}

// A sign-out's answer waits for the provider's revocation at most this long, well within the
// 15 s the handler waits for a main-thread request; after it, the answer says the revocation
// is not known to have happened.
constexpr int kLogoutRevocationWaitMs = 10000;

// The one answer of a "Logout": the revocation's report or the time limit, whichever comes
// first, fills the response and completes the request. Any thread.
class LogoutAnswer {
public:
    explicit LogoutAnswer(std::shared_ptr<AsyncRequest> request) : request(std::move(request)) {}

    void Give(bool result, const std::string& notRevoked) {
        std::lock_guard<std::mutex> lock(mutex);
        if (given) {
            return;
        }
        given = true;
        if (!notRevoked.empty()) {
            request->response["NotRevoked"] = notRevoked;
        }
        request->Complete(result);
    }

private:
    std::mutex mutex;
    bool given = false;  // guarded by mutex
    const std::shared_ptr<AsyncRequest> request;
};

}  // namespace

// Ties a dialog the library opened to the request that opened it; shared by every copy of the
// callback the library was given. Report runs when the library calls the callback; when the
// library lets go of the callback without calling it (its dialog was taken over by another one,
// or closed by the library), the request completes with false instead of waiting out its limit.
// Created on the main thread, where the library calls the callbacks too. The library may hold
// a callback beyond the manager's life, hence the guarded pointer. The destructor may run on
// whichever thread drops the last copy: it only copies that pointer (which touches no more than
// its reference counts) and posts to the main thread, where the pointer is tested.
class RequestManager::DialogTicket {
public:
    DialogTicket(RequestManager* manager, const std::shared_ptr<AsyncRequest>& request)
        : manager(manager), request(request) {}

    ~DialogTicket() {
        QCoreApplication* app = QCoreApplication::instance();
        if (reported.load() || app == nullptr) {
            return;
        }
        // Queued even on the main thread: the library may be inside a call of ours (a newer
        // dialog takes this one over from an executor), which settles the request first.
        QMetaObject::invokeMethod(
            app,
            [owner = manager, request = request] {
                std::shared_ptr<AsyncRequest> opener = request.lock();
                if (owner && opener) {
                    owner->DialogGivenUp(opener);
                }
            },
            Qt::QueuedConnection);
    }

    void Report(bool result, const std::wstring& errorMsg) {
        reported.store(true);
        std::shared_ptr<AsyncRequest> opener = request.lock();
        if (manager && opener) {
            manager->FinishDialogRequest(opener, result, errorMsg);
        }
    }

private:
    const QPointer<RequestManager> manager;
    const std::weak_ptr<AsyncRequest> request;
    std::atomic<bool> reported{false};
};

void RequestManager::CancelParkedRequest(std::shared_ptr<AsyncRequest>& parked) {
    if (!parked->IsDone()) {
        parked->response["CanceledByAnotherProcess"] = true;
        parked->Complete(false);
    }
    parked.reset();
}

void RequestManager::ParkDialogRequest(const std::shared_ptr<AsyncRequest>& request,
                                       std::shared_ptr<AsyncRequest>& parked) {
    // The request of the same kind first, as its dialog is the one just taken over.
    std::shared_ptr<AsyncRequest>& other =
        &parked == &pendingLoginRequest ? pendingAccountSettingsRequest : pendingLoginRequest;
    if (parked) {
        CancelParkedRequest(parked);
    } else if (other) {
        CancelParkedRequest(other);
    }
    if (!request->IsDone()) {
        parked = request;
    }
}

void RequestManager::FinishDialogRequest(const std::shared_ptr<AsyncRequest>& request, bool result,
                                         const std::wstring& errorMsg) {
    for (std::shared_ptr<AsyncRequest>* parked : {&pendingLoginRequest, &pendingAccountSettingsRequest}) {
        if (*parked == request) {
            parked->reset();
        }
    }
    if (request->IsDone()) {
        return;
    }
    if (!result && request->name == "Login") {
        request->response["ErrorMessage"] = Quorvane::Text::WideToUtf8(errorMsg);
    }
    request->Complete(result);
}

void RequestManager::DialogGivenUp(const std::shared_ptr<AsyncRequest>& request) {
    if (request->IsDone()) {
        return;
    }
    LogInfoQ([&] {
        return QString("The dialog of request %1 from product %2 closed without reporting back")
            .arg(QString::fromStdString(request->name),
                 DescribeProduct(request->sessionId, request->productName));
    });
    FinishDialogRequest(request, false);
}

void RequestManager::HandleRestoreLogin(const std::shared_ptr<AsyncRequest>& request) {
    BodyReader reader(request->body);
    const bool forceReload = reader.Bool("ForceReload");
    if (RejectUnreadableBody(request, reader)) {
        return;
    }
    request->Complete(
        WebServicesPrivate::RestoreLogin(QString::fromStdString(request->clientId), forceReload));
}

void RequestManager::HandleLogin(const std::shared_ptr<AsyncRequest>& request) {
    BodyReader reader(request->body);
    const uint64_t parentWindow = static_cast<uint64_t>(reader.Int64("ParentWindow"));
    const std::wstring domainKey = reader.WideString("DomainKey");
    const std::wstring userName = reader.WideString("UserName");
    const std::wstring password = reader.WideString("Password");
    const bool acceptTos = reader.Bool("AcceptTOS");
    const bool showDialogDuringAutoLogin = reader.Bool("ShowDialogDuringAutoLogin");
    if (RejectUnreadableBody(request, reader)) {
        return;
    }

    auto ticket = std::make_shared<DialogTicket>(this, request);
    std::function<void(bool, std::wstring)> finished = [ticket](bool loginSuccessful, std::wstring errorMsg) {
        ticket->Report(loginSuccessful, errorMsg);
    };
    if (WebServicesUIPrivate::LoginModeless(parentWindow, request->clientId.c_str(), domainKey.c_str(),
                                            finished, userName.c_str(), password.c_str(), acceptTos,
                                            showDialogDuringAutoLogin)) {
        // Parked until its dialog reports back, a cancellation or Shutdown.
        ParkDialogRequest(request, pendingLoginRequest);
        return;
    }
    // The dialog could not be shown; a dialog request parked before keeps its own.
    const QString key = QString::fromStdString(request->clientId);
    const bool valid = WebServicesUIManagerEx::GetInstanceEx()->IsLoginValid(key);
    if (!valid) {
        request->response["ErrorMessage"] = "";
    }
    request->Complete(valid);
}

void RequestManager::LoginFinished(bool loginSuccessful, std::wstring errorMsg) {
    if (pendingLoginRequest) {
        FinishDialogRequest(std::shared_ptr<AsyncRequest>(pendingLoginRequest), loginSuccessful, errorMsg);
    }
}

void RequestManager::HandleActivateLoginDialog(const std::shared_ptr<AsyncRequest>& request) {
    request->Complete(WebServicesUIPrivate::ActivateLoginDialog());
}

void RequestManager::HandleLogout(const std::shared_ptr<AsyncRequest>& request) {
    const QString key = QString::fromStdString(request->clientId);
    auto* ui = WebServicesUIManagerEx::GetInstanceEx();
    if (ui->IsLoggedIn(key)) {
        // Completed when the provider has revoked what it can (on a thread of the backend), or
        // after kLogoutRevocationWaitMs; "NotRevoked" says what it could not.
        auto answer = std::make_shared<LogoutAnswer>(request);
        if (QCoreApplication* app = QCoreApplication::instance()) {
            QTimer::singleShot(kLogoutRevocationWaitMs, app, [answer] {
                answer->Give(true, "Not known to be revoked at the identity provider: it has not answered within " +
                                       std::to_string(kLogoutRevocationWaitMs / 1000) +
                                       " s; the last access token may stay valid until it expires");
            });
        }
        ui->LogoutAndReport(key, [answer](bool result, const std::string& notRevoked) {
            answer->Give(result, notRevoked);
        });
    } else {
        request->Complete(true);
    }
}

void RequestManager::HandleShowAccountSettings(const std::shared_ptr<AsyncRequest>& request) {
    BodyReader reader(request->body);
    const uint64_t parentWindow = static_cast<uint64_t>(reader.Int64("ParentWindow"));
    const bool modeless = reader.Bool("ShowDialogAsModeless");
    if (RejectUnreadableBody(request, reader)) {
        return;
    }
    if (!modeless) {
        // A modal dialog: returns when the user closed it.
        request->Complete(WebServicesUIManagerEx::GetInstanceEx()->ShowAccountSettings(
            QString::fromStdString(request->clientId)));
        return;
    }
    auto ticket = std::make_shared<DialogTicket>(this, request);
    std::function<void()> closed = [ticket]() { ticket->Report(true, std::wstring()); };
    if (WebServicesUIPrivate::ShowAccountSettingsModeless(parentWindow, request->clientId.c_str(), closed)) {
        // Parked until its dialog reports back, a cancellation or Shutdown.
        ParkDialogRequest(request, pendingAccountSettingsRequest);
        return;
    }
    // Not shown (nobody signed in, for instance): a dialog request parked before keeps its own.
    request->Complete(false);
}

void RequestManager::AccountSettingsDialogClosed() {
    if (pendingAccountSettingsRequest) {
        FinishDialogRequest(std::shared_ptr<AsyncRequest>(pendingAccountSettingsRequest), true);
    }
}

void RequestManager::HandleActivateAccountSettingsDialog(const std::shared_ptr<AsyncRequest>& request) {
    request->Complete(WebServicesUIPrivate::ActivateAccountSettingsDialog());
}

void RequestManager::HandleSetConfiguration(const std::shared_ptr<AsyncRequest>& request) {
    request->Complete(Quorvane::SSO::ExecuteSetConfiguration(QString::fromStdString(request->clientId),
                                                             request->body, request->response));
}
