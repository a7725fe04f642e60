// The simulation backend's calls of WebServicesPrivate for the single-sign-on server.
#include "webservices/sim/SimBackend.h"

#include "webservices/sim/SimCallLog.h"
#include "webservices/sim/SimLibrary.h"
#include "webservices/sim/SimText.h"

namespace Quorvane {
namespace WebServices {

using Sim::Arg;
using Sim::ArgBool;
using Sim::ArgCallback;
using Sim::ArgSpec;
using Sim::Lib;
using Sim::SimCall;
using Sim::Wide;

namespace Sim {

// Answers the single-sign-on calls in one pattern: a SimCall is built from the call's name and
// arguments, and if an outcome is forced for it, that outcome is converted to the return type and
// the library is not asked. Otherwise the strings are widened and the call goes to the shared
// library object from Lib(). A forced success therefore changes no library state: after a forced
// AddClient the library has not been told of the client. The name literals are the keys by which
// calls are told apart, so renaming one breaks whoever forces or counts it.
bool SimBackend::AddClient(const QString& clientId, int64_t pid, const QString& executableFile,
                           const QString& productName) {
    SimCall call("AddClient", {Arg(clientId), Arg(pid), Arg(executableFile), Arg(productName)});
    if (call.Forced())
        return call.Bool();
    return Lib().AddClient(Wide(clientId), pid, Wide(executableFile), Wide(productName));
}

bool SimBackend::RemoveClient(const QString& clientId) {
    SimCall call("RemoveClient", {Arg(clientId)});
    return call.Forced() ? call.Bool() : Lib().RemoveClient(Wide(clientId));
}

bool SimBackend::RaiseEvent(const QString& clientKey, int webServicesEvent) {
    SimCall call("RaiseEvent", {Arg(clientKey), Arg(int64_t{webServicesEvent})});
    return call.Forced() ? call.Bool() : Lib().RaiseEvent(Wide(clientKey), webServicesEvent);
}

bool SimBackend::RestoreLogin(const QString& clientKey, bool forceReload) {
    SimCall call("RestoreLogin", {Arg(clientKey), ArgBool(forceReload)});
    return call.Forced() ? call.Bool() : Lib().RestoreLogin(Wide(clientKey), forceReload);
}

// The callback is passed on to the library, which gets it even when it is null. For the argument
// list it is cast to a plain pointer, because ArgCallback takes no function type.
QString SimBackend::GetLoginInfo(const QString& clientKey, SignDataCallbackFunc signData) {
    SimCall call("GetLoginInfo", {Arg(clientKey), ArgCallback(reinterpret_cast<void*>(signData))});
    if (call.Forced())
        return Sim::Q(call.Text());
    return Lib().LoginInfo(Wide(clientKey), signData);
}

std::string SimBackend::GetSessionState() {
    SimCall call("GetSessionState", {});
    if (call.Forced())
        return Sim::Utf8(call.Text());
    return Lib().SessionState();
}

QString SimBackend::GetUrl(const QString& urlKey) {
    SimCall call("GetUrl", {Arg(urlKey)});
    return call.Forced() ? Sim::Q(call.Text()) : Sim::Q(Lib().Url(Wide(urlKey)));
}

// Uses the same call name as the overload that takes a key, so a lookup by name treats both as one
// call; only the argument tells them apart.
QString SimBackend::GetUrl(int urlCode) {
    SimCall call("GetUrl", {Arg(int64_t{urlCode})});
    return call.Forced() ? Sim::Q(call.Text()) : Sim::Q(Lib().Url(urlCode));
}

// Any forced outcome, failure or value, gives an empty map, because a forced text is not turned
// into overrides.
UrlOverrideMap SimBackend::GetUrlOverrides(int server) {
    SimCall call("GetUrlOverrides", {Arg(int64_t{server})});
    return call.Forced() ? UrlOverrideMap() : Lib().UrlOverrides(server);
}

bool SimBackend::SetUrlOverrides(int server, const UrlOverrideMap& overrides) {
    // Only the number of overrides enters the argument list: a map of three entries appears as 3,
    // without its keys or values.
    SimCall call("SetUrlOverrides", {Arg(int64_t{server}), Arg(static_cast<int64_t>(overrides.size()))});
    return call.Forced() ? call.Bool() : Lib().SetUrlOverrides(server, overrides);
}

bool SimBackend::ClearUrlOverrides(int server) {
    SimCall call("ClearUrlOverrides", {Arg(int64_t{server})});
    return call.Forced() ? call.Bool() : Lib().ClearUrlOverrides(server);
}

QString SimBackend::Encrypt(const QString& text) {
    // The plain text is replaced by the ArgSecret marker, so it does not reach the call's
    // arguments. Keep it that way when changing this call.
    SimCall call("Encrypt", {Sim::ArgSecret()});
    return call.Forced() ? Sim::Q(call.Text()) : Sim::Q(Lib().Encrypt(Wide(text)));
}

// Both output strings are overwritten on every path, so a caller must look at the return value
// before using them.
bool SimBackend::GetCurrentConfigurationConsumerKey(const QString& clientKey, QString& consumerKey,
                                                    QString& encryptedConsumerSecret) {
    SimCall call("GetCurrentConfigurationConsumerKey", {Arg(clientKey)});
    if (call.Forced()) {
        // The forced text becomes the consumer key and the secret is emptied, since one forced
        // value cannot carry both. The result comes from the failure flag and not from the text,
        // so any forced value counts as success.
        consumerKey = Sim::Q(call.Text());
        encryptedConsumerSecret.clear();
        return !call.Failure();
    }
    std::wstring key;
    std::wstring secret;
    const bool ok = Lib().CurrentConsumerKey(Wide(clientKey), key, secret);
    // The outputs are copied before the result is returned, also when the lookup failed; they then
    // hold whatever the library left in the two local strings.
    consumerKey = Sim::Q(key);
    encryptedConsumerSecret = Sim::Q(secret);
    return ok;
}

StdUtil::RetrySchedule SimBackend::GetActiveOAuth2TokenRefreshRetrySchedule(const QString& clientKey,
                                                                            const OAuth2TokenSpec* spec) {
    SimCall call("GetActiveOAuth2TokenRefreshRetrySchedule", {Arg(clientKey), ArgSpec(spec)});
    if (call.Forced()) {
        StdUtil::RetrySchedule schedule;
        // A forced number fills only the maximum retry period: forcing 60 gives a schedule with
        // maxRetryPeriod 60 and its other fields as default-constructed.
        schedule.maxRetryPeriod = call.Int();
        return schedule;
    }
    return Lib().RetrySchedule(Wide(clientKey), spec);
}

bool SimBackend::SetOAuth2TokenRefreshRetrySchedule(const QString& clientKey, const OAuth2TokenSpec* spec,
                                                    const StdUtil::RetrySchedule& schedule) {
    // The schedule is summed up as its maximum period and its number of steps; the steps
    // themselves reach the library but not the argument list.
    SimCall call("SetOAuth2TokenRefreshRetrySchedule",
                 {Arg(clientKey), ArgSpec(spec), Arg(schedule.maxRetryPeriod),
                  Arg(static_cast<int64_t>(schedule.steps.size()))});
    return call.Forced() ? call.Bool() : Lib().SetRetrySchedule(Wide(clientKey), spec, schedule);
}

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
