// Control and inspection of the simulated web-services libraries, for tests and for the host
// program that runs on them. Not part of the web-services interface: a server built against
// the interface never calls it, and a real implementation of the interface does not have it.
//
// What it controls: initialisation with an accounts file (simulated test data, not a
// credential store), the recorded calls with their arguments (secrets recorded as "***"),
// calls forced to fail or to return a chosen value, the headless dialogs, the browser side of
// the two-step flows, notifications, and the library's clock.
// Calls of WebServicesUIManagerEx::IsLoginValid and IsLoggedIn are recorded as "UI.IsLoginValid"
// and "UI.IsLoggedIn", apart from the manager's calls of the same names.
// Threads: every operation may be called from any thread. Dialog outcomes are delivered to the
// dialog's callback on the host's main thread (a QCoreApplication must exist for that).
#pragma once

#include "webservices/NetworkCookieJar.h"
#include "webservices/WebServicesExport.h"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace Quorvane {
namespace WebServices {

// One recorded call of the interface.
struct SimulatedCall {
    std::string name;               // the operation's name, e.g. "IsLoggedIn", "LoginModeless"
    std::vector<std::string> args;  // its arguments as UTF-8 texts, in order; secrets as "***"
    bool onMainThread = false;      // made on the host's main thread
    std::thread::id thread;         // the calling thread
};

class QV_WEBSERVICES_EXPORT WebServicesSimulator {
public:
    WebServicesSimulator() = delete;

    // Reads the accounts file
    //   {"tokenLifetime": seconds (default 3600), "loginLifetime": seconds (default 14 days),
    //    "users": [{"userName", "password", "userId", "email", "firstName", "lastName",
    //               "domainKey" (optional), "tosAccepted" (optional, default true),
    //               "storageTotal"/"storageUsed" (optional bytes)}]}
    // and marks the library initialised. The login state file is kept beside it. False (with
    // the reason in `error`) when the file cannot be read or has no valid user.
    static bool Initialize(const std::string& accountsFile, std::string* error = nullptr);
    // Back to a freshly loaded library: not initialised; no clients, observers, sign-in,
    // tokens, dialogs, overrides, proxy data, recorded calls or forced results; clock offset 0.
    // Waits for notifications in flight. Files on disk are left alone.
    static void Reset();

    static std::string GetAccountsFile();
    static std::string GetStateFile();

    // Recorded calls, oldest first (the most recent 10000 are kept).
    static std::vector<SimulatedCall> GetCalls();
    static std::vector<SimulatedCall> GetCalls(const std::string& name);
    static int CountCalls(const std::string& name);
    static void ClearCalls();

    // The next `times` calls of that name (-1: all) return without effect: ForceFailure with
    // the call's failure value (false, 0, null, empty text), ForceResult with `value` read for
    // the call's result type ("true"/"false" or a number for bool, a number for integers, the
    // text itself for text results and caller buffers).
    static void ForceFailure(const std::string& name, int times = -1);
    static void ForceResult(const std::string& name, const std::string& value, int times = -1);
    static void ClearForcedResults();

    // The headless sign-in dialog. Submitting checks the credentials: wrong ones leave the
    // dialog open (the return value is false); right ones sign in, close the dialog and
    // report success to its callback. Cancelling closes it and reports failure.
    static bool IsLoginDialogOpen();
    static bool SubmitLoginDialog(const std::wstring& userName, const std::wstring& password,
                                  bool acceptTOS = true);
    static bool CancelLoginDialog();
    static std::string GetLoginDialogClientKey();
    static int GetLoginDialogActivationCount();
    // The headless account-settings dialog: the user closes it (its callback runs).
    static bool IsAccountSettingsDialogOpen();
    static bool CloseAccountSettingsDialogAsUser();
    static int GetAccountSettingsActivationCount();
    // Whether the modal WebServicesUIManagerEx::ShowAccountSettings waits (in a local event
    // loop on the main thread) until the dialog is closed; by default it closes at once.
    static void SetHoldModalDialogs(bool hold);

    // Sign-in and sign-out from outside any product (as another product's dialog would).
    static bool SignIn(const std::wstring& userName, const std::wstring& password);
    static bool SignOut();

    // The browser side of the two-step sign-in: visits a URL from InitiateLogin and signs in
    // there; on success `cookies` receives what the browser got, to be handed to CompleteLogin.
    static bool BrowserLogin(const std::wstring& loginUrl, const std::wstring& userName,
                             const std::wstring& password, NetworkCookieJar& cookies);

    // The next InitiateLogin fails with these outputs (as a service refusing the sign-in would).
    static void SimulateLoginFailure(int loginErrorEx, int httpCode);

    // Queues a notification by callback name ("LoggedIn", "TokenAvailable", ...; with a
    // consumer key, the callback that takes one). False for an unknown name.
    static bool RaiseNotification(const std::string& callbackName);
    static bool RaiseNotification(const std::string& callbackName, const std::wstring& consumerKey);
    // Waits until every queued notification has been delivered; false after `timeoutMs`.
    static bool WaitForNotifications(int timeoutMs);

    // The library's clock (seconds since 1970), shifted by the accumulated offset.
    static int64_t Now();
    static void AdvanceClock(int64_t seconds);
    // Lifetime of tokens issued from now on.
    static void SetTokenLifetime(int64_t seconds);

    // Configures a proxy (HasProxyInfo becomes true).
    static void SetProxyInfo(const std::wstring& hostName, int port);
};

}  // namespace WebServices
}  // namespace Quorvane
