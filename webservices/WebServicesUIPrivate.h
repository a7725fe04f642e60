// The user-interface library's calls for the single-sign-on server: the modeless sign-in and
// account-settings dialogs, the login button menu, the signed browser URL and application-frame
// commands. All static. The client key is its UTF-8 text; texts are wide.
//
// Threads: the dialog operations (LoginModeless, ShowAccountSettingsModeless, Activate...,
// Close...) belong to the host's main thread and log an error when called elsewhere;
// IsLoginDialogVisible, IsAccountSettingsDialogVisible, GetLoginButtonMenu,
// GetSignedExchangeUrlForBrowser and ExecuteCommand may be called from any thread.
// Completion callbacks always run later on the main thread, never inside the call that was
// given them. A dialog closed with Close...Dialog drops its callback without calling it.
#pragma once

#include "webservices/IWebServicesMenuItem.h"
#include "webservices/WebServicesExport.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Quorvane {
namespace WebServicesUI {

using LoginFinishedCallback = std::function<void(bool loginSuccessful, std::wstring errorMessage)>;
using DialogClosedCallback = std::function<void()>;

class QV_WEBSERVICESUI_EXPORT WebServicesUIPrivate {
public:
    WebServicesUIPrivate() = delete;

    // Signs in. With a user name and password the credentials are checked without a dialog
    // (a failure shows the dialog when `showDialogDuringAutoLogin`, otherwise it reports the
    // failure); without them the sign-in dialog opens (or the open one is taken over, its
    // earlier callback dropped). `loginFinished` reports the outcome. False when nothing was
    // started (the callback is then never called).
    static bool LoginModeless(uint64_t parentWindow, const char* clientKey, const wchar_t* domainKey,
                              LoginFinishedCallback loginFinished, const wchar_t* userName,
                              const wchar_t* password, bool acceptTOS, bool showDialogDuringAutoLogin);
    // Opens the account-settings dialog (or takes over the open one); `closed` runs when the
    // user closes it. False when nobody is signed in.
    static bool ShowAccountSettingsModeless(uint64_t parentWindow, const char* clientKey,
                                            DialogClosedCallback closed);

    // Bring the open dialog forward; false when it is not open.
    static bool ActivateLoginDialog();
    static bool ActivateAccountSettingsDialog();
    static bool IsLoginDialogVisible();
    static bool IsAccountSettingsDialogVisible();
    static void CloseLoginDialog();
    static void CloseAccountSettingsDialog();

    // The login button menu for the client's current state: a tree owned by the library,
    // valid for its life, read-only for the caller. Null when the library is not initialised.
    static IWebServicesMenuItem* GetLoginButtonMenu(const char* clientKey);
    // A one-time URL that opens a browser signed in as the current user; null when nobody is
    // signed in. Freed with Quorvane::WebServices::FreeWebServicesMemory.
    static wchar_t* GetSignedExchangeUrlForBrowser(const char* clientKey, const wchar_t* productLine,
                                                   const wchar_t* release);
    // Runs a command of the application frame by its id; false for an unknown id.
    static bool ExecuteCommand(const char* clientKey, const wchar_t* commandId);
};

}  // namespace WebServicesUI
}  // namespace Quorvane
