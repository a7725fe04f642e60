// The interactive requests of the request manager: sign-in, sign-out and account settings,
// executed on the host's main thread, and the two dialog callbacks. A "Login" or modeless
// "ShowAccountSettings" stays parked until its dialog reports back; a newer dialog request
// cancels the parked one.
#include "sso/RequestManager.h"

#include "sso/ProtocolLog.h"
#include "sso/requests/BodyFields.h"
#include "sso/requests/RequestTable.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesPrivate.h"
#include "webservices/WebServicesUIManagerEx.h"
#include "webservices/WebServicesUIPrivate.h"

#include <QPointer>

#include <functional>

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

}  // namespace

void RequestManager::CancelParkedRequest(std::shared_ptr<AsyncRequest>& parked) {
    parked->response["CanceledByAnotherProcess"] = true;
    parked->Complete(false);
    parked.reset();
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

    if (pendingLoginRequest) {
        CancelParkedRequest(pendingLoginRequest);
    } else if (pendingAccountSettingsRequest) {
        CancelParkedRequest(pendingAccountSettingsRequest);
    }
    pendingLoginRequest = request;

    // The library may hold the callback beyond this manager's life; it runs on the main thread,
    // where the manager is destroyed too, so a guarded pointer is enough.
    QPointer<RequestManager> self(this);
    std::function<void(bool, std::wstring)> finished = [self](bool loginSuccessful, std::wstring errorMsg) {
        if (self) {
            self->LoginFinished(loginSuccessful, std::move(errorMsg));
        }
    };
    if (WebServicesUIPrivate::LoginModeless(parentWindow, request->clientId.c_str(), domainKey.c_str(),
                                            finished, userName.c_str(), password.c_str(), acceptTos,
                                            showDialogDuringAutoLogin)) {
        return;  // parked until LoginFinished, a cancellation or Shutdown
    }
    if (request->IsDone()) {
        return;  // the library reported back before returning
    }
    // The dialog could not be shown.
    const QString key = QString::fromStdString(request->clientId);
    const bool valid = WebServicesUIManagerEx::GetInstanceEx()->IsLoginValid(key);
    if (pendingLoginRequest == request) {
        pendingLoginRequest.reset();
    }
    if (!valid) {
        request->response["ErrorMessage"] = "";
    }
    request->Complete(valid);
}

void RequestManager::LoginFinished(bool loginSuccessful, std::wstring errorMsg) {
    if (!pendingLoginRequest) {
        return;
    }
    std::shared_ptr<AsyncRequest> request = std::move(pendingLoginRequest);
    pendingLoginRequest.reset();
    if (!loginSuccessful) {
        request->response["ErrorMessage"] = Quorvane::Text::WideToUtf8(errorMsg);
    }
    request->Complete(loginSuccessful);
}

void RequestManager::HandleActivateLoginDialog(const std::shared_ptr<AsyncRequest>& request) {
    request->Complete(WebServicesUIPrivate::ActivateLoginDialog());
}

void RequestManager::HandleLogout(const std::shared_ptr<AsyncRequest>& request) {
    const QString key = QString::fromStdString(request->clientId);
    auto* ui = WebServicesUIManagerEx::GetInstanceEx();
    if (ui->IsLoggedIn(key)) {
        request->Complete(ui->Logout(key));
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
    if (pendingAccountSettingsRequest) {
        CancelParkedRequest(pendingAccountSettingsRequest);
    } else if (pendingLoginRequest) {
        CancelParkedRequest(pendingLoginRequest);
    }
    pendingAccountSettingsRequest = request;
    QPointer<RequestManager> self(this);
    std::function<void()> closed = [self]() {
        if (self) {
            self->AccountSettingsDialogClosed();
        }
    };
    if (WebServicesUIPrivate::ShowAccountSettingsModeless(parentWindow, request->clientId.c_str(), closed)) {
        return;  // parked until AccountSettingsDialogClosed, a cancellation or Shutdown
    }
    if (pendingAccountSettingsRequest == request) {
        pendingAccountSettingsRequest.reset();
    }
    if (!request->IsDone()) {
        request->Complete(false);
    }
}

void RequestManager::AccountSettingsDialogClosed() {
    if (!pendingAccountSettingsRequest) {
        return;
    }
    std::shared_ptr<AsyncRequest> request = std::move(pendingAccountSettingsRequest);
    pendingAccountSettingsRequest.reset();
    request->Complete(true);
}

void RequestManager::HandleActivateAccountSettingsDialog(const std::shared_ptr<AsyncRequest>& request) {
    request->Complete(WebServicesUIPrivate::ActivateAccountSettingsDialog());
}

void RequestManager::HandleSetConfiguration(const std::shared_ptr<AsyncRequest>& request) {
    request->Complete(Quorvane::SSO::ExecuteSetConfiguration(QString::fromStdString(request->clientId),
                                                             request->body, request->response));
}
