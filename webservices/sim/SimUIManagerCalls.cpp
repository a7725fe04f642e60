// The user-interface library's manager, on the simulated library.
#include "webservices/WebServicesUIManagerEx.h"

#include "webservices/sim/SimCallLog.h"
#include "webservices/sim/SimLibrary.h"
#include "webservices/sim/SimLog.h"
#include "webservices/sim/SimText.h"

namespace Quorvane {
namespace WebServicesUI {

using WebServices::Sim::Arg;
using WebServices::Sim::SimCall;

namespace {
WebServices::Sim::SimLibrary& Lib() {
    return WebServices::Sim::SimLibrary::Instance();
}
}  // namespace

WebServicesUIManagerEx::WebServicesUIManagerEx() = default;
WebServicesUIManagerEx::~WebServicesUIManagerEx() = default;

WebServicesUIManagerEx* WebServicesUIManagerEx::GetInstanceEx() {
    static WebServicesUIManagerEx* instance = new WebServicesUIManagerEx();  // never freed
    return instance;
}

bool WebServicesUIManagerEx::IsLoginValid(const QString& clientKey) {
    SimCall call("UI.IsLoginValid", {Arg(clientKey)});
    return call.Forced() ? call.Bool() : Lib().IsLoginValid();
}

bool WebServicesUIManagerEx::IsLoggedIn(const QString& clientKey) {
    SimCall call("UI.IsLoggedIn", {Arg(clientKey)});
    return call.Forced() ? call.Bool() : Lib().IsLoggedIn();
}

bool WebServicesUIManagerEx::Logout(const QString& clientKey) {
    SimCall call("Logout", {Arg(clientKey)});
    WebServices::Sim::CheckMainThread("WebServicesUIManagerEx::Logout");
    return call.Forced() ? call.Bool() : Lib().Logout();
}

bool WebServicesUIManagerEx::ShowAccountSettings(const QString& clientKey) {
    SimCall call("ShowAccountSettings", {Arg(clientKey)});
    WebServices::Sim::CheckMainThread("WebServicesUIManagerEx::ShowAccountSettings");
    return call.Forced() ? call.Bool() : Lib().ShowAccountSettingsModal(WebServices::Sim::Utf8(clientKey));
}

}  // namespace WebServicesUI
}  // namespace Quorvane
