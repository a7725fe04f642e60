// The user-interface library's manager: each call goes to the active backend.
#include "webservices/WebServicesUIManagerEx.h"

#include "webservices/ActiveBackend.h"

namespace Quorvane {
namespace WebServicesUI {

using WebServices::ActiveBackend;

// Forwards sign-in queries, sign-out and the settings dialog to whatever ActiveBackend() returns
// at the moment of the call. The object holds no state and caches no backend. The private
// constructor and deleted copies leave GetInstanceEx as the way to reach it.
WebServicesUIManagerEx::WebServicesUIManagerEx() = default;
WebServicesUIManagerEx::~WebServicesUIManagerEx() = default;

WebServicesUIManagerEx* WebServicesUIManagerEx::GetInstanceEx() {
    // Initialisation of a local static runs once even when several threads make the first call
    // together.
    static WebServicesUIManagerEx* instance = new WebServicesUIManagerEx();  // never freed
    return instance;
}

bool WebServicesUIManagerEx::IsLoginValid(const QString& clientKey) {
    return ActiveBackend().UIIsLoginValid(clientKey);
}

bool WebServicesUIManagerEx::IsLoggedIn(const QString& clientKey) {
    return ActiveBackend().UIIsLoggedIn(clientKey);
}

bool WebServicesUIManagerEx::Logout(const QString& clientKey) {
    return ActiveBackend().Logout(clientKey);
}

void WebServicesUIManagerEx::LogoutAndReport(const QString& clientKey,
                                             std::function<void(bool, const std::string&)> done) {
    ActiveBackend().LogoutAndReport(clientKey, std::move(done));
}

bool WebServicesUIManagerEx::ShowAccountSettings(const QString& clientKey) {
    return ActiveBackend().ShowAccountSettings(clientKey);
}
}  // namespace WebServicesUI
}  // namespace Quorvane
