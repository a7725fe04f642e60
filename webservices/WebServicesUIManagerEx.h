// The user-interface library's manager: sign-in state as the dialogs see it, sign-out and the
// modal account-settings dialog. Logout and ShowAccountSettings belong to the host's main
// thread (called elsewhere they log an error); the two queries may be called from any thread.
#pragma once

#include "webservices/WebServicesExport.h"

#include <QString>

#include <functional>
#include <string>

namespace Quorvane {
namespace WebServicesUI {

class QV_WEBSERVICESUI_EXPORT WebServicesUIManagerEx {
public:
    // The library's instance; never null, never freed by the caller.
    static WebServicesUIManagerEx* GetInstanceEx();

    bool IsLoginValid(const QString& clientKey);
    bool IsLoggedIn(const QString& clientKey);
    // Signs the user out (for every product); false when nobody was signed in.
    bool Logout(const QString& clientKey);
    // Logout whose outcome comes through `done` (once, from any thread): the result and one
    // line naming what the provider could not revoke (no revocation endpoint, or its refusal);
    // empty when all was revoked.
    void LogoutAndReport(const QString& clientKey, std::function<void(bool result, const std::string& notRevoked)> done);
    // Shows the account-settings dialog and returns when it is closed; false when nobody is
    // signed in or a dialog is already open.
    bool ShowAccountSettings(const QString& clientKey);

private:
    WebServicesUIManagerEx();
    ~WebServicesUIManagerEx();
    WebServicesUIManagerEx(const WebServicesUIManagerEx&) = delete;
    WebServicesUIManagerEx& operator=(const WebServicesUIManagerEx&) = delete;
};

}  // namespace WebServicesUI
}  // namespace Quorvane
