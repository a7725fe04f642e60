// Simulated web-services library: the headless sign-in and account-settings dialogs, their
// completion on the main thread, the sign-out of the user-interface library, the state the
// login button menu shows and the application-frame commands.
#include "webservices/sim/SimLibrary.h"

#include "webservices/sim/SimLog.h"
#include "webservices/sim/SimText.h"

#include <QEventLoop>

#include <utility>

namespace Quorvane {
namespace WebServices {
namespace Sim {

// Holds both dialogs as plain state under `lock`, with methods that stand in for the user.
// Submitting, cancelling or closing as the user turns an Open dialog to Completing and posts its
// id to the main thread. There the id is checked, the callback taken out, the state reset and the
// callback run with the lock released. Closing from code or taking over acts at once, so a
// completion still queued finds a different id and does nothing. The menu and the commands work on
// the machine-wide sign-in that these completions set.
bool SimLibrary::LoginModeless(const std::string& clientKey, const std::wstring& domainKey,
                               LoginCallback callback, const std::wstring& userName,
                               const std::wstring& password, bool acceptTOS, bool showDialogDuringAutoLogin) {
    if (!initialized.load())
        return false;
    // Declared before the guard and so destroyed after it: what it holds at return is released
    // with the lock free, as the destructors of a callback's captures may run arbitrary code.
    LoginCallback dropped;
    std::unique_lock<std::mutex> guard(lock);
    // A new sign-in takes over the one in progress; the earlier callback is dropped.
    dropped = std::move(loginDialog.callback);
    LoginDialog next;
    next.id = nextDialogId++;
    next.callback = std::move(callback);
    next.clientKey = clientKey;
    next.domainKey = domainKey;
    bool complete = false;
    // An automatic attempt needs both texts. With only one of them the dialog simply opens,
    // without an error.
    if (!userName.empty() && !password.empty()) {
        const Account* account = nullptr;
        const CredentialCheck check = CheckCredentials(accounts, userName, password, acceptTOS, &account);
        if (check == CredentialCheck::Accepted) {
            next.success = true;
            // The name is kept, not the pointer, because the account is looked up again at
            // completion.
            next.userName = account->userName;
            complete = true;
        } else {
            next.error = CredentialErrorText(check);
            // Refused credentials either leave the dialog open with the error or, when no dialog
            // is wanted, complete at once so that the callback gets the error text.
            complete = !showDialogDuringAutoLogin;
        }
    }
    next.state = complete ? DialogState::Completing : DialogState::Open;
    const uint64_t id = next.id;
    loginDialog = std::move(next);
    // Posted while the lock is held, so the call must be queued and not run inside
    // PostToMainThread: the completion takes the same mutex and would deadlock.
    if (complete && !PostToMainThread([this, id] { CompleteLoginDialogOnMainThread(id); })) {
        // Nothing will complete this dialog, so it is closed again. The callback is not called;
        // the false result is the only report.
        dropped = std::move(loginDialog.callback);
        loginDialog = LoginDialog();
        return false;
    }
    return true;
}

void SimLibrary::CompleteLoginDialogOnMainThread(uint64_t id) {
    LoginCallback callback;
    bool success = false;
    std::wstring error;
    {
        std::lock_guard<std::mutex> guard(lock);
        // If dialog 7 is completing and a new sign-in opens dialog 8, the call queued for 7
        // returns here and leaves the callback of 8 alone.
        if (loginDialog.id != id || loginDialog.state != DialogState::Completing)
            return;  // closed or taken over meanwhile
        callback = std::move(loginDialog.callback);
        success = loginDialog.success;
        error = loginDialog.error;
        if (success) {
            // The account book may have changed since the credentials were checked; a name no
            // longer found turns the success into a failure.
            const Account* account = accounts.Find(loginDialog.userName);
            if (account != nullptr) {
                SignInLocked(*account, loginDialog.domainKey, Now() + accounts.loginLifetime);
            } else {
                success = false;
                error = L"The sign-in failed.";
            }
        }
        // Reset before the callback runs, so that the callback can start a new sign-in without
        // having it overwritten here.
        loginDialog = LoginDialog();
    }
    // The callback can be null, as in the sign-in started by ExecuteCommand.
    if (callback)
        callback(success, success ? std::wstring() : error);
}

bool SimLibrary::SubmitLoginDialog(const std::wstring& userName, const std::wstring& password,
                                   bool acceptTOS) {
    std::lock_guard<std::mutex> guard(lock);
    if (loginDialog.state != DialogState::Open)
        return false;
    const Account* account = nullptr;
    const CredentialCheck check = CheckCredentials(accounts, userName, password, acceptTOS, &account);
    if (check != CredentialCheck::Accepted) {
        loginDialog.error = CredentialErrorText(check);  // the dialog stays open showing it
        return false;
    }
    // From here on a second submit or a cancel is refused, since both require Open.
    loginDialog.state = DialogState::Completing;
    loginDialog.success = true;
    loginDialog.error.clear();
    loginDialog.userName = account->userName;
    const uint64_t id = loginDialog.id;
    return PostToMainThread([this, id] { CompleteLoginDialogOnMainThread(id); });
}

// A cancellation takes the same path as a submit, so the callback learns of it as a failed sign-in
// with this text.
bool SimLibrary::CancelLoginDialog() {
    std::lock_guard<std::mutex> guard(lock);
    if (loginDialog.state != DialogState::Open)
        return false;
    loginDialog.state = DialogState::Completing;
    loginDialog.success = false;
    loginDialog.error = L"The sign-in was cancelled.";
    const uint64_t id = loginDialog.id;
    return PostToMainThread([this, id] { CompleteLoginDialogOnMainThread(id); });
}

std::string SimLibrary::LoginDialogClientKey() {
    std::lock_guard<std::mutex> guard(lock);
    // Empty also while a completion is pending, in line with IsLoginDialogVisible.
    return loginDialog.state == DialogState::Open ? loginDialog.clientKey : std::string();
}

int SimLibrary::LoginDialogActivations() {
    std::lock_guard<std::mutex> guard(lock);
    return loginDialog.activations;
}

bool SimLibrary::ActivateLoginDialog() {
    std::lock_guard<std::mutex> guard(lock);
    if (loginDialog.state != DialogState::Open)
        return false;
    ++loginDialog.activations;
    return true;
}

bool SimLibrary::IsLoginDialogVisible() {
    std::lock_guard<std::mutex> guard(lock);
    return loginDialog.state == DialogState::Open;
}

void SimLibrary::CloseLoginDialog() {
    // Outlives the guard, so the callback is destroyed after the lock is released.
    LoginCallback dropped;
    std::lock_guard<std::mutex> guard(lock);
    dropped = std::move(loginDialog.callback);
    loginDialog = LoginDialog();
}

bool SimLibrary::ShowAccountSettingsModeless(const std::string& clientKey, ClosedCallback callback) {
    if (!initialized.load())
        return false;
    ClosedCallback dropped;
    std::lock_guard<std::mutex> guard(lock);
    // A modeless dialog may be replaced, but a modal one may not: its event loop waits for the
    // callback that a replacement would drop.
    if (!signIn.active || (settingsDialog.state != DialogState::Closed && settingsDialog.modal))
        return false;
    dropped = std::move(settingsDialog.callback);
    settingsDialog = SettingsDialog();
    settingsDialog.id = nextDialogId++;
    settingsDialog.state = DialogState::Open;
    settingsDialog.callback = std::move(callback);
    settingsDialog.clientKey = clientKey;
    return true;
}

bool SimLibrary::ShowAccountSettingsModal(const std::string& clientKey) {
    if (!initialized.load())
        return false;
    QEventLoop* loop = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Stricter than the modeless form: a modeless dialog that is already open also makes this
        // fail.
        if (!signIn.active || settingsDialog.state != DialogState::Closed)
            return false;
        // Shown and closed at once unless tests hold modal dialogs (only on the main thread,
        // where a local event loop can wait for the close).
        if (!holdModalDialogs.load() || !IsMainThread())
            return true;
        loop = new QEventLoop();
        settingsDialog = SettingsDialog();
        settingsDialog.id = nextDialogId++;
        settingsDialog.state = DialogState::Open;
        settingsDialog.clientKey = clientKey;
        settingsDialog.modal = true;
        // Ending the dialog runs this callback, which makes exec() below return.
        settingsDialog.callback = [loop] { loop->quit(); };
    }
    // Entered with the lock released, because the events handled in the loop, among them the
    // posted close, take it themselves.
    loop->exec();
    delete loop;
    return true;
}

void SimLibrary::CloseSettingsOnMainThread(uint64_t id) {
    ClosedCallback callback;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (settingsDialog.id != id || settingsDialog.state != DialogState::Completing)
            return;
        callback = std::move(settingsDialog.callback);
        // As with the sign-in dialog, the reset comes before the callback, which may show the
        // settings again.
        settingsDialog = SettingsDialog();
    }
    if (callback)
        callback();
}

bool SimLibrary::CloseAccountSettingsDialogAsUser() {
    std::lock_guard<std::mutex> guard(lock);
    if (settingsDialog.state != DialogState::Open)
        return false;
    settingsDialog.state = DialogState::Completing;
    const uint64_t id = settingsDialog.id;
    return PostToMainThread([this, id] { CloseSettingsOnMainThread(id); });
}

int SimLibrary::AccountSettingsActivations() {
    std::lock_guard<std::mutex> guard(lock);
    return settingsDialog.activations;
}

bool SimLibrary::ActivateAccountSettingsDialog() {
    std::lock_guard<std::mutex> guard(lock);
    if (settingsDialog.state != DialogState::Open)
        return false;
    ++settingsDialog.activations;
    return true;
}

bool SimLibrary::IsAccountSettingsDialogVisible() {
    std::lock_guard<std::mutex> guard(lock);
    return settingsDialog.state == DialogState::Open;
}

void SimLibrary::CloseAccountSettingsDialog() {
    // Declared outside the locked block, so a modeless callback is dropped only after the unlock.
    ClosedCallback callback;
    bool modal = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        callback = std::move(settingsDialog.callback);
        modal = settingsDialog.modal;
        settingsDialog = SettingsDialog();
    }
    // A modal dialog's callback only ends its local event loop; a modeless one is dropped.
    if (modal && callback)
        callback();
}

void SimLibrary::SetHoldModalDialogs(bool hold) {
    // Read when a modal dialog is about to be shown; one already open is not affected.
    holdModalDialogs.store(hold);
}

bool SimLibrary::Logout() {
    return SignOut();
}

MenuState SimLibrary::Menu(const std::string& /*clientKey*/) {
    MenuState state;
    state.initialized = initialized.load();
    std::lock_guard<std::mutex> guard(lock);
    state.signedIn = signIn.active;
    if (signIn.active) {
        state.userName = signIn.account.userName;
        // First name "Ann" and last name "Lee" give "Ann Lee"; a last name alone gives "Lee"
        // without a leading space; with neither, the user name is shown.
        state.displayName = signIn.account.firstName;
        if (!signIn.account.lastName.empty())
            state.displayName += (state.displayName.empty() ? L"" : L" ") + signIn.account.lastName;
        if (state.displayName.empty())
            state.displayName = signIn.account.userName;
        state.email = signIn.account.email;
    }
    return state;
}

bool SimLibrary::ExecuteCommand(const std::string& clientKey, const std::wstring& commandId) {
    if (commandId == L"signOut") {
        SignOut();
        return true;
    }
    if (commandId == L"signIn") {
        PostToMainThread([this, clientKey] {
            // Tested when the posted call runs, so a sign-in finished in the meantime opens no
            // dialog. The empty name and password below rule out an automatic attempt.
            if (!IsLoggedIn())
                LoginModeless(clientKey, std::wstring(), nullptr, std::wstring(), std::wstring(), false,
                              true);
        });
        return true;
    }
    if (commandId == L"accountSettings") {
        // The result is not passed on: with nobody signed in no dialog opens, though the command
        // has already returned true.
        PostToMainThread([this, clientKey] { ShowAccountSettingsModeless(clientKey, nullptr); });
        return true;
    }
    // These two are accepted without doing anything; any other text is an unknown command.
    return commandId == L"help" || commandId == L"refresh";
}

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
