// The simulation backend's calls of WebServicesUIPrivate: dialogs, login button menu, browser URL, commands.
#include "webservices/sim/SimBackend.h"

#include "webservices/common/LoginMenu.h"

#include "webservices/sim/SimCallLog.h"
#include "webservices/sim/SimLibrary.h"
#include "webservices/sim/SimLog.h"
#include "webservices/sim/SimText.h"

namespace Quorvane {
namespace WebServices {

using Sim::Arg;
using Sim::ArgBool;
using Sim::ArgCallback;
using Sim::ArgSecret;
using Sim::CheckMainThread;
using Sim::Lib;
using Sim::SimCall;
using Sim::Wide;

namespace {

// Carries the dialog, menu, browser URL and command calls to the shared library object, unless a
// forced outcome answers them first. Opening, activating and closing dialogs also go through
// CheckMainThread, before the forced outcome is looked at, so forcing a result does not skip that
// check. Visibility queries, the menu, the URL and commands have no such check. Key turns a null
// client key into an empty string, because building a std::string from a null pointer is
// undefined.
std::string Key(const char* clientKey) {
    return clientKey == nullptr ? std::string() : std::string(clientKey);
}

}  // namespace

namespace Sim {

// The parent window appears only in the call's arguments; the library's login gets no window. When
// an outcome is forced, the callback is not handed on, so this method does not cause it to run.
bool SimBackend::LoginModeless(uint64_t parentWindow, const char* clientKey, const wchar_t* domainKey,
                               LoginFinishedCallback loginFinished, const wchar_t* userName,
                               const wchar_t* password, bool acceptTOS, bool showDialogDuringAutoLogin) {
    // Null and empty passwords are treated alike. The flag lets the arguments show whether a
    // password was given without showing its text.
    const bool hasPassword = password != nullptr && password[0] != L'\0';
    // The callback is shown by the address of the parameter, which tells only whether one was
    // given and means nothing after this call returns. This has to come before the callback is
    // moved into the library, as a moved-from function may test as empty.
    SimCall call("LoginModeless", {Arg(static_cast<int64_t>(parentWindow)), Arg(clientKey), Arg(domainKey),
                                   ArgCallback(loginFinished ? &loginFinished : nullptr), Arg(userName),
                                   hasPassword ? ArgSecret() : std::string(), ArgBool(acceptTOS),
                                   ArgBool(showDialogDuringAutoLogin)});
    CheckMainThread("WebServicesUIPrivate::LoginModeless");
    if (call.Forced())
        return call.Bool();
    return Lib().LoginModeless(Key(clientKey), Wide(domainKey), std::move(loginFinished), Wide(userName),
                               Wide(password), acceptTOS, showDialogDuringAutoLogin);
}

// As with the login, the window is not passed on, and a forced outcome returns without handing the
// closed callback to the library.
bool SimBackend::ShowAccountSettingsModeless(uint64_t parentWindow, const char* clientKey,
                                             DialogClosedCallback closed) {
    SimCall call("ShowAccountSettingsModeless", {Arg(static_cast<int64_t>(parentWindow)), Arg(clientKey),
                                                 ArgCallback(closed ? &closed : nullptr)});
    CheckMainThread("WebServicesUIPrivate::ShowAccountSettingsModeless");
    if (call.Forced())
        return call.Bool();
    return Lib().ShowAccountSettingsModeless(Key(clientKey), std::move(closed));
}

bool SimBackend::ActivateLoginDialog() {
    SimCall call("ActivateLoginDialog", {});
    CheckMainThread("WebServicesUIPrivate::ActivateLoginDialog");
    return call.Forced() ? call.Bool() : Lib().ActivateLoginDialog();
}

bool SimBackend::ActivateAccountSettingsDialog() {
    SimCall call("ActivateAccountSettingsDialog", {});
    CheckMainThread("WebServicesUIPrivate::ActivateAccountSettingsDialog");
    return call.Forced() ? call.Bool() : Lib().ActivateAccountSettingsDialog();
}

// A forced outcome changes only this answer, not the dialog, so the reply can differ from the
// library's real state.
bool SimBackend::IsLoginDialogVisible() {
    SimCall call("IsLoginDialogVisible", {});
    return call.Forced() ? call.Bool() : Lib().IsLoginDialogVisible();
}

bool SimBackend::IsAccountSettingsDialogVisible() {
    SimCall call("IsAccountSettingsDialogVisible", {});
    return call.Forced() ? call.Bool() : Lib().IsAccountSettingsDialogVisible();
}

void SimBackend::CloseLoginDialog() {
    SimCall call("CloseLoginDialog", {});
    CheckMainThread("WebServicesUIPrivate::CloseLoginDialog");
    // There is no result to force here, so a forced outcome of either kind just suppresses the
    // close and leaves the dialog as it was.
    if (!call.Forced())
        Lib().CloseLoginDialog();
}

void SimBackend::CloseAccountSettingsDialog() {
    SimCall call("CloseAccountSettingsDialog", {});
    CheckMainThread("WebServicesUIPrivate::CloseAccountSettingsDialog");
    if (!call.Forced())
        Lib().CloseAccountSettingsDialog();
}

WebServicesUI::IWebServicesMenuItem* SimBackend::GetLoginButtonMenu(const char* clientKey) {
    SimCall call("GetLoginButtonMenu", {Arg(clientKey)});
    // Only a forced failure matters: a forced value cannot describe a menu, so in that case the
    // menu is still built from the library's state.
    if (call.Forced() && call.Failure())
        return nullptr;
    const MenuState state = Lib().Menu(Key(clientKey));
    // Without an initialized library there is no menu at all, which differs from the signed-out
    // menu returned for an initialized one.
    if (!state.initialized)
        return nullptr;
    // The state is copied into the type that the common menu builder takes, so the simulation
    // holds no menu layout of its own here.
    WebServicesUI::Common::LoginMenuState shown;
    shown.signedIn = state.signedIn;
    shown.userName = state.userName;
    shown.displayName = state.displayName;
    shown.email = state.email;
    // A signed-out state keeps the default image URL; every signed-in user gets the same fixed
    // picture.
    if (state.signedIn)
        shown.imageUrl = L"https://profile.quorvane.invalid/avatar/default.png";
    return WebServicesUI::Common::LoginMenuFor(shown);
}

// Returns null on failure, otherwise a duplicate of the text. The duplicate is needed because the
// URL lives in a local string, and it leaves the caller with a buffer to release.
wchar_t* SimBackend::GetSignedExchangeUrlForBrowser(const char* clientKey, const wchar_t* productLine,
                                                    const wchar_t* release) {
    SimCall call("GetSignedExchangeUrlForBrowser", {Arg(clientKey), Arg(productLine), Arg(release)});
    if (call.Forced())
        return call.Failure() ? nullptr : Sim::DuplicateWide(call.Text());
    std::wstring url;
    if (!Lib().SignedExchangeUrl(Sim::WideFromUtf8(Key(clientKey)), Wide(productLine), Wide(release), url))
        return nullptr;
    return Sim::DuplicateWide(url);
}

// The command id is passed through unchecked, so whether it is known is decided by the library,
// whose result is returned.
bool SimBackend::ExecuteCommand(const char* clientKey, const wchar_t* commandId) {
    SimCall call("ExecuteCommand", {Arg(clientKey), Arg(commandId)});
    return call.Forced() ? call.Bool() : Lib().ExecuteCommand(Key(clientKey), Wide(commandId));
}

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
