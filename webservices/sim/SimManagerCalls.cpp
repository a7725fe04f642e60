// The manager's calls without client key, on the simulated library.
#include "webservices/WebServicesManager.h"

#include "webservices/sim/SimCallLog.h"
#include "webservices/sim/SimLibrary.h"
#include "webservices/sim/SimText.h"
#include "webservices/WebServicesManagerEx.h"

#include <algorithm>

namespace Quorvane {
namespace WebServices {

using Sim::Arg;
using Sim::ArgCallback;
using Sim::ArgSecret;
using Sim::CopyToBuffer;
using Sim::SimCall;
using Sim::Wide;

namespace {
Sim::SimLibrary& Lib() {
    return Sim::SimLibrary::Instance();
}
}  // namespace

WebServicesManager::WebServicesManager() = default;
WebServicesManager::~WebServicesManager() = default;

bool WebServicesManager::IsInitialized() {
    // Not recorded: the server asks before every request.
    return Lib().IsInitialized();
}

WebServicesManager* WebServicesManager::GetInstance() {
    return WebServicesManagerEx::GetInstanceEx();
}

int WebServicesManager::GetSupportFileSearchPaths(wchar_t* buffer, int size) {
    SimCall call("GetSupportFileSearchPaths", {Arg(int64_t{size})});
    if (call.Forced())
        return CopyToBuffer(call.Text(), buffer, size);
    return CopyToBuffer(Lib().SupportFileSearchPaths(), buffer, size);
}

void WebServicesManager::SetSupportFileSearchPaths(const wchar_t* paths) {
    SimCall call("SetSupportFileSearchPaths", {Arg(paths)});
    if (!call.Forced())
        Lib().SetSupportFileSearchPaths(Wide(paths));
}

void WebServicesManager::AddObserver(IWebServicesObserver* observer) {
    SimCall call("AddObserver", {ArgCallback(observer)});
    if (!call.Forced())
        Lib().Worker().AddObserver(observer);
}

void WebServicesManager::RemoveObserver(IWebServicesObserver* observer) {
    SimCall call("RemoveObserver", {ArgCallback(observer)});
    // Never skipped: the caller relies on hearing nothing afterwards.
    Lib().Worker().RemoveObserver(observer);
}

bool WebServicesManager::IsLoginExpired() {
    SimCall call("IsLoginExpired", {});
    return call.Forced() ? call.Bool() : Lib().IsLoginExpired();
}

uint32_t WebServicesManager::GetLoginExpiryDate() {
    SimCall call("GetLoginExpiryDate", {});
    return call.Forced() ? static_cast<uint32_t>(call.Int()) : Lib().LoginExpiryDate();
}

int WebServicesManager::GetServer() {
    SimCall call("GetServer", {});
    return call.Forced() ? static_cast<int>(call.Int()) : Lib().Server();
}

int WebServicesManager::GetUserId(wchar_t* buffer, int size) {
    SimCall call("GetUserId", {Arg(int64_t{size})});
    if (call.Forced())
        return CopyToBuffer(call.Text(), buffer, size);
    Sim::Account account;
    std::wstring domainKey;
    return Lib().SignedInAccount(account, domainKey) ? CopyToBuffer(account.userId, buffer, size)
                                                     : CopyToBuffer(std::wstring(), buffer, size);
}

int WebServicesManager::GetLoginStateFile(wchar_t* buffer, int size) {
    SimCall call("GetLoginStateFile", {Arg(int64_t{size})});
    if (call.Forced())
        return CopyToBuffer(call.Text(), buffer, size);
    return CopyToBuffer(Lib().LoginStateFile(), buffer, size);
}

int WebServicesManager::GetLdapDomainKey(wchar_t* buffer, int size) {
    SimCall call("GetLdapDomainKey", {Arg(int64_t{size})});
    if (call.Forced())
        return CopyToBuffer(call.Text(), buffer, size);
    Sim::Account account;
    std::wstring domainKey;
    Lib().SignedInAccount(account, domainKey);
    return CopyToBuffer(domainKey, buffer, size);
}

bool WebServicesManager::HasProxyInfo() {
    SimCall call("HasProxyInfo", {});
    return call.Forced() ? call.Bool() : Lib().HasProxyInfo();
}

bool WebServicesManager::ClearProxyInfo() {
    SimCall call("ClearProxyInfo", {});
    return call.Forced() ? call.Bool() : Lib().ClearProxyInfo();
}

bool WebServicesManager::HasProxyAuthentication(const wchar_t* hostName, int port) {
    SimCall call("HasProxyAuthentication", {Arg(hostName), Arg(int64_t{port})});
    return call.Forced() ? call.Bool() : Lib().HasProxyAuthentication(Wide(hostName), port);
}

bool WebServicesManager::GetProxyAuthentication(const wchar_t* hostName, int port, wchar_t* userName,
                                                int userNameSize, wchar_t* password, int passwordSize,
                                                SignDataCallbackFunc signData) {
    SimCall call("GetProxyAuthentication",
                 {Arg(hostName), Arg(int64_t{port}), Arg(int64_t{userNameSize}), Arg(int64_t{passwordSize}),
                  ArgCallback(reinterpret_cast<void*>(signData))});
    if (call.Forced())
        return call.Bool();
    std::wstring user;
    std::wstring secret;
    if (!Lib().GetProxyAuthentication(Wide(hostName), port, user, secret, signData))
        return false;
    CopyToBuffer(user, userName, userNameSize);
    CopyToBuffer(secret, password, passwordSize);
    std::fill(secret.begin(), secret.end(), L'\0');
    return true;
}

bool WebServicesManager::SetProxyAuthentication(const wchar_t* hostName, int port, const wchar_t* userName,
                                                const wchar_t* password, SignDataCallbackFunc signData) {
    SimCall call("SetProxyAuthentication", {Arg(hostName), Arg(int64_t{port}), Arg(userName), ArgSecret(),
                                            ArgCallback(reinterpret_cast<void*>(signData))});
    if (call.Forced())
        return call.Bool();
    return Lib().SetProxyAuthentication(Wide(hostName), port, Wide(userName), Wide(password), signData);
}

}  // namespace WebServices
}  // namespace Quorvane
