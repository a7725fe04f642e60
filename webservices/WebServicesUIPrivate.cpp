// The user-interface library's calls for the single-sign-on server: each goes to the active
// backend.
#include "webservices/WebServicesUIPrivate.h"

#include "webservices/ActiveBackend.h"

#include <utility>

namespace Quorvane {
namespace WebServicesUI {

using WebServices::ActiveBackend;

// Passes the single-sign-on server's dialog, menu, URL and command calls to the backend that
// ActiveBackend() returns, looked up again on each call. Nothing is checked, converted or
// remembered on the way, so null pointers, empty texts and wrong-thread calls reach the backend as
// given, and its result comes back unchanged. Data flows one way except for the two completion
// callbacks, which are handed over for the backend to run later.
bool WebServicesUIPrivate::LoginModeless(uint64_t parentWindow, const char* clientKey,
                                         const wchar_t* domainKey, LoginFinishedCallback loginFinished,
                                         const wchar_t* userName, const wchar_t* password, bool acceptTOS,
                                         bool showDialogDuringAutoLogin) {
    // The callback is moved on, so whatever it captured passes along without a copy; the local
    // parameter must not be used after this line.
    return ActiveBackend().LoginModeless(parentWindow, clientKey, domainKey, std::move(loginFinished),
                                         userName, password, acceptTOS, showDialogDuringAutoLogin);
}

bool WebServicesUIPrivate::ShowAccountSettingsModeless(uint64_t parentWindow, const char* clientKey,
                                                       DialogClosedCallback closed) {
    return ActiveBackend().ShowAccountSettingsModeless(parentWindow, clientKey, std::move(closed));
}

bool WebServicesUIPrivate::ActivateLoginDialog() {
    return ActiveBackend().ActivateLoginDialog();
}

bool WebServicesUIPrivate::ActivateAccountSettingsDialog() {
    return ActiveBackend().ActivateAccountSettingsDialog();
}

bool WebServicesUIPrivate::IsLoginDialogVisible() {
    return ActiveBackend().IsLoginDialogVisible();
}

bool WebServicesUIPrivate::IsAccountSettingsDialogVisible() {
    return ActiveBackend().IsAccountSettingsDialogVisible();
}

void WebServicesUIPrivate::CloseLoginDialog() {
    ActiveBackend().CloseLoginDialog();
}

void WebServicesUIPrivate::CloseAccountSettingsDialog() {
    ActiveBackend().CloseAccountSettingsDialog();
}

IWebServicesMenuItem* WebServicesUIPrivate::GetLoginButtonMenu(const char* clientKey) {
    // The backend's own pointer is returned, not a copy of the tree, so the caller must not delete
    // it.
    return ActiveBackend().GetLoginButtonMenu(clientKey);
}

wchar_t* WebServicesUIPrivate::GetSignedExchangeUrlForBrowser(const char* clientKey,
                                                              const wchar_t* productLine,
                                                              const wchar_t* release) {
    // The text comes straight from the backend; no copy is kept here, so releasing it is left
    // wholly to the caller.
    return ActiveBackend().GetSignedExchangeUrlForBrowser(clientKey, productLine, release);
}

bool WebServicesUIPrivate::ExecuteCommand(const char* clientKey, const wchar_t* commandId) {
    return ActiveBackend().ExecuteCommand(clientKey, commandId);
}
}  // namespace WebServicesUI
}  // namespace Quorvane
