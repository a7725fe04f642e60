// The simulation backend's calls of WebServicesManager (those without client key), and its instance.
#include "webservices/sim/SimBackend.h"

#include "webservices/sim/SimCallLog.h"
#include "webservices/sim/SimLibrary.h"
#include "webservices/sim/SimText.h"

#include <algorithm>

namespace Quorvane {
namespace WebServices {

using Sim::Arg;
using Sim::ArgCallback;
using Sim::ArgSecret;
using Sim::CopyToBuffer;
using Sim::Lib;
using Sim::SimCall;
using Sim::Wide;

namespace Sim {

// Forwards the manager's calls to the simulated library and lets a test script or similar setup
// replace their results. Apart from IsInitialized, each call first creates a SimCall with its name
// and arguments; if that is forced, its value is returned and the library is normally left alone,
// otherwise Lib() does the work. Text results, forced or real, go through CopyToBuffer, so both
// follow the same rules for buffer and size. The single backend object is created on first use and
// lives until the process ends.
SimBackend& SimBackend::Instance() {
    static SimBackend* instance = new SimBackend();  // never freed
    return *instance;
}

bool SimBackend::IsInitialized() {
    // Not recorded: the server asks before every request.
    return Lib().IsInitialized();
}

int SimBackend::GetSupportFileSearchPaths(wchar_t* buffer, int size) {
    SimCall call("GetSupportFileSearchPaths", {Arg(int64_t{size})});
    if (call.Forced())
        return CopyToBuffer(call.Text(), buffer, size);
    return CopyToBuffer(Lib().SupportFileSearchPaths(), buffer, size);
}

void SimBackend::SetSupportFileSearchPaths(const wchar_t* paths) {
    SimCall call("SetSupportFileSearchPaths", {Arg(paths)});
    // There is no result to replace, so forcing this call means that the paths stay as they were.
    if (!call.Forced())
        Lib().SetSupportFileSearchPaths(Wide(paths));
}

void SimBackend::AddObserver(IWebServicesObserver* observer) {
    SimCall call("AddObserver", {ArgCallback(observer)});
    // A forced call leaves the observer unregistered, so it hears nothing from the worker through
    // this call.
    if (!call.Forced())
        Lib().Worker().AddObserver(observer);
}

void SimBackend::RemoveObserver(IWebServicesObserver* observer) {
    SimCall call("RemoveObserver", {ArgCallback(observer)});
    // Never skipped: the caller relies on hearing nothing afterwards.
    Lib().Worker().RemoveObserver(observer);
}

bool SimBackend::IsLoginExpired() {
    SimCall call("IsLoginExpired", {});
    return call.Forced() ? call.Bool() : Lib().IsLoginExpired();
}

uint32_t SimBackend::GetLoginExpiryDate() {
    SimCall call("GetLoginExpiryDate", {});
    // The forced value is held in a wider type and is narrowed to the 32 bits of the date.
    return call.Forced() ? static_cast<uint32_t>(call.Int()) : Lib().LoginExpiryDate();
}

int SimBackend::GetServer() {
    SimCall call("GetServer", {});
    return call.Forced() ? static_cast<int>(call.Int()) : Lib().Server();
}

int SimBackend::GetUserId(wchar_t* buffer, int size) {
    SimCall call("GetUserId", {Arg(int64_t{size})});
    if (call.Forced())
        return CopyToBuffer(call.Text(), buffer, size);
    Sim::Account account;
    std::wstring domainKey;
    // With nobody signed in an empty string is copied, so the caller's buffer is handled by the
    // same path as for a real id.
    return Lib().SignedInAccount(account, domainKey) ? CopyToBuffer(account.userId, buffer, size)
                                                     : CopyToBuffer(std::wstring(), buffer, size);
}

int SimBackend::GetLoginStateFile(wchar_t* buffer, int size) {
    SimCall call("GetLoginStateFile", {Arg(int64_t{size})});
    if (call.Forced())
        return CopyToBuffer(call.Text(), buffer, size);
    return CopyToBuffer(Lib().LoginStateFile(), buffer, size);
}

int SimBackend::GetLdapDomainKey(wchar_t* buffer, int size) {
    SimCall call("GetLdapDomainKey", {Arg(int64_t{size})});
    if (call.Forced())
        return CopyToBuffer(call.Text(), buffer, size);
    Sim::Account account;
    std::wstring domainKey;
    // The result is not checked: domainKey starts out empty, and whatever the call leaves in it is
    // copied.
    Lib().SignedInAccount(account, domainKey);
    return CopyToBuffer(domainKey, buffer, size);
}

bool SimBackend::HasProxyInfo() {
    SimCall call("HasProxyInfo", {});
    return call.Forced() ? call.Bool() : Lib().HasProxyInfo();
}

bool SimBackend::ClearProxyInfo() {
    SimCall call("ClearProxyInfo", {});
    return call.Forced() ? call.Bool() : Lib().ClearProxyInfo();
}

bool SimBackend::HasProxyAuthentication(const wchar_t* hostName, int port) {
    SimCall call("HasProxyAuthentication", {Arg(hostName), Arg(int64_t{port})});
    return call.Forced() ? call.Bool() : Lib().HasProxyAuthentication(Wide(hostName), port);
}

// The two buffers are written only after the library has returned true. A failure or a forced
// result leaves them as the caller passed them, so the caller should not count on their content
// then.
bool SimBackend::GetProxyAuthentication(const wchar_t* hostName, int port, wchar_t* userName,
                                        int userNameSize, wchar_t* password, int passwordSize,
                                        SignDataCallbackFunc signData) {
    // The buffers themselves are not among the arguments, only their sizes. The cast is needed
    // because a function pointer does not convert to void* implicitly.
    SimCall call("GetProxyAuthentication",
                 {Arg(hostName), Arg(int64_t{port}), Arg(int64_t{userNameSize}), Arg(int64_t{passwordSize}),
                  ArgCallback(reinterpret_cast<void*>(signData))});
    if (call.Forced())
        return call.Bool();
    // Fetched into local strings first, since the library call knows nothing of the caller's
    // buffer sizes; CopyToBuffer applies those afterwards.
    std::wstring user;
    std::wstring secret;
    if (!Lib().GetProxyAuthentication(Wide(hostName), port, user, secret, signData))
        return false;
    CopyToBuffer(user, userName, userNameSize);
    CopyToBuffer(secret, password, passwordSize);
    std::fill(secret.begin(), secret.end(), L'\0');
    return true;
}

bool SimBackend::SetProxyAuthentication(const wchar_t* hostName, int port, const wchar_t* userName,
                                        const wchar_t* password, SignDataCallbackFunc signData) {
    // ArgSecret takes no value, so the password never reaches the SimCall; it goes only to the
    // library call below. Keep it that way when arguments are added.
    SimCall call("SetProxyAuthentication", {Arg(hostName), Arg(int64_t{port}), Arg(userName), ArgSecret(),
                                            ArgCallback(reinterpret_cast<void*>(signData))});
    if (call.Forced())
        return call.Bool();
    return Lib().SetProxyAuthentication(Wide(hostName), port, Wide(userName), Wide(password), signData);
}

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
