// Control and inspection of the simulated web-services libraries.
#include "webservices/WebServicesSimulator.h"

#include "webservices/sim/SimLibrary.h"

namespace Quorvane {
namespace WebServices {

using Sim::Lib;

// Steers and inspects the simulated libraries from outside by forwarding to the one library object
// that the backend calls also use, so changes made here show up in later backend calls. Forced
// outcomes and recorded calls sit in that object's call log and are addressed by call name. The
// methods here build no SimCall, so a forced outcome does not affect them. Initialize writes the
// reason to a non-null error pointer on success too, replacing its old contents.
bool WebServicesSimulator::Initialize(const std::string& accountsFile, std::string* error) {
    std::string reason;
    const bool ok = Lib().Initialize(accountsFile, reason);
    if (error != nullptr)
        *error = reason;
    return ok;
}

void WebServicesSimulator::Reset() {
    Lib().Reset();
}

std::string WebServicesSimulator::GetAccountsFile() {
    return Lib().AccountsFile();
}

std::string WebServicesSimulator::GetStateFile() {
    return Lib().StateFile();
}

std::vector<SimulatedCall> WebServicesSimulator::GetCalls() {
    return Lib().CallLog().Calls();
}

// Names must match exactly, including case and any prefix: "IsLoginValid" does not find
// "UI.IsLoginValid". The order of the log is kept, and an unknown name gives an empty list.
std::vector<SimulatedCall> WebServicesSimulator::GetCalls(const std::string& name) {
    std::vector<SimulatedCall> selected;
    for (auto& call : Lib().CallLog().Calls()) {
        if (call.name == name)
            selected.push_back(std::move(call));
    }
    return selected;
}

int WebServicesSimulator::CountCalls(const std::string& name) {
    // Counting goes through the filtered list, so the count and the list follow the same matching
    // rule.
    return static_cast<int>(GetCalls(name).size());
}

void WebServicesSimulator::ClearCalls() {
    Lib().CallLog().ClearCalls();
}

// The name must be the literal that the backend call gives its SimCall, such as "Logout"; nothing
// here checks that such a call exists.
void WebServicesSimulator::ForceFailure(const std::string& name, int times) {
    Sim::ForcedOutcome outcome;
    outcome.failure = true;
    // All negative counts become -1, so -5 and -1 ask for the same thing, while 0 and positive
    // counts are kept as given.
    outcome.remaining = times < 0 ? -1 : times;
    Lib().CallLog().Force(name, outcome);
}

// The value is held as text and converted by the backend call that meets it, to a bool, number or
// string according to its return type.
void WebServicesSimulator::ForceResult(const std::string& name, const std::string& value, int times) {
    Sim::ForcedOutcome outcome;
    outcome.failure = false;
    outcome.value = value;
    outcome.remaining = times < 0 ? -1 : times;
    Lib().CallLog().Force(name, outcome);
}

void WebServicesSimulator::ClearForcedResults() {
    Lib().CallLog().ClearForced();
}

// Asks the library directly, so it reports the real dialog state even while IsLoginDialogVisible
// has a forced outcome.
bool WebServicesSimulator::IsLoginDialogOpen() {
    return Lib().IsLoginDialogVisible();
}

bool WebServicesSimulator::SubmitLoginDialog(const std::wstring& userName, const std::wstring& password,
                                             bool acceptTOS) {
    return Lib().SubmitLoginDialog(userName, password, acceptTOS);
}

bool WebServicesSimulator::CancelLoginDialog() {
    return Lib().CancelLoginDialog();
}

std::string WebServicesSimulator::GetLoginDialogClientKey() {
    return Lib().LoginDialogClientKey();
}

int WebServicesSimulator::GetLoginDialogActivationCount() {
    return Lib().LoginDialogActivations();
}

bool WebServicesSimulator::IsAccountSettingsDialogOpen() {
    return Lib().IsAccountSettingsDialogVisible();
}

// Uses another library entry than the backend's CloseAccountSettingsDialog, keeping a close by the
// user apart from one by the program.
bool WebServicesSimulator::CloseAccountSettingsDialogAsUser() {
    return Lib().CloseAccountSettingsDialogAsUser();
}

int WebServicesSimulator::GetAccountSettingsActivationCount() {
    return Lib().AccountSettingsActivations();
}

void WebServicesSimulator::SetHoldModalDialogs(bool hold) {
    Lib().SetHoldModalDialogs(hold);
}

bool WebServicesSimulator::SignIn(const std::wstring& userName, const std::wstring& password) {
    return Lib().SignIn(userName, password);
}

bool WebServicesSimulator::SignOut() {
    return Lib().SignOut();
}

bool WebServicesSimulator::BrowserLogin(const std::wstring& loginUrl, const std::wstring& userName,
                                        const std::wstring& password, NetworkCookieJar& cookies) {
    return Lib().BrowserLogin(loginUrl, userName, password, cookies);
}

void WebServicesSimulator::SimulateLoginFailure(int loginErrorEx, int httpCode) {
    Lib().SimulateLoginFailure(loginErrorEx, httpCode);
}

bool WebServicesSimulator::RaiseNotification(const std::string& callbackName) {
    // The false flag says that no consumer key was given; the empty string only fills the
    // parameter.
    return Lib().RaiseNotification(callbackName, false, std::wstring());
}

bool WebServicesSimulator::RaiseNotification(const std::string& callbackName,
                                             const std::wstring& consumerKey) {
    // The flag is true even for an empty key, so an empty consumer key stays distinct from a
    // notification without one.
    return Lib().RaiseNotification(callbackName, true, consumerKey);
}

bool WebServicesSimulator::WaitForNotifications(int timeoutMs) {
    // Notifications are delivered on the worker's own thread, so wait here before checking their
    // effects, and check the result, as the wait is bounded by the timeout.
    return Lib().Worker().WaitIdle(timeoutMs);
}

int64_t WebServicesSimulator::Now() {
    return Lib().Now();
}

void WebServicesSimulator::AdvanceClock(int64_t seconds) {
    Lib().AdvanceClock(seconds);
}

void WebServicesSimulator::SetTokenLifetime(int64_t seconds) {
    Lib().SetTokenLifetime(seconds);
}

void WebServicesSimulator::SetProxyInfo(const std::wstring& hostName, int port) {
    Lib().SetProxyInfo(hostName, port);
}

}  // namespace WebServices
}  // namespace Quorvane
