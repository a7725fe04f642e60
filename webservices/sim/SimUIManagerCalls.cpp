// The simulation backend's calls of the user-interface manager WebServicesUIManagerEx.
#include "webservices/sim/SimBackend.h"

#include "webservices/sim/SimCallLog.h"
#include "webservices/sim/SimLibrary.h"
#include "webservices/sim/SimLog.h"
#include "webservices/sim/SimText.h"

namespace Quorvane {
namespace WebServices {

using Sim::Arg;
using Sim::CheckMainThread;
using Sim::Lib;
using Sim::SimCall;
using Sim::Utf8;

namespace Sim {

// Serves the login queries, logout and modal account settings of the user-interface manager, with
// forced outcomes taking precedence over the library. The two queries carry a "UI." prefix in
// their call names, which must be used when forcing or counting them. Except for the account
// settings, the client key is only noted in the arguments, so the library's answer does not depend
// on it.
bool SimBackend::UIIsLoginValid(const QString& clientKey) {
    SimCall call("UI.IsLoginValid", {Arg(clientKey)});
    return call.Forced() ? call.Bool() : Lib().IsLoginValid();
}

bool SimBackend::UIIsLoggedIn(const QString& clientKey) {
    SimCall call("UI.IsLoggedIn", {Arg(clientKey)});
    return call.Forced() ? call.Bool() : Lib().IsLoggedIn();
}

// The thread check runs even when the outcome is forced; a forced success leaves the library
// signed in.
bool SimBackend::Logout(const QString& clientKey) {
    SimCall call("Logout", {Arg(clientKey)});
    CheckMainThread("WebServicesUIManagerEx::Logout");
    return call.Forced() ? call.Bool() : Lib().Logout();
}

bool SimBackend::ShowAccountSettings(const QString& clientKey) {
    SimCall call("ShowAccountSettings", {Arg(clientKey)});
    CheckMainThread("WebServicesUIManagerEx::ShowAccountSettings");
    // Here the client key does reach the library, converted to UTF-8 since it identifies clients
    // by narrow strings in dialogs.
    return call.Forced() ? call.Bool() : Lib().ShowAccountSettingsModal(Utf8(clientKey));
}

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
