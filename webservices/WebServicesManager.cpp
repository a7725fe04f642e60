// The manager's calls without client key: each goes to the active backend.
#include "webservices/WebServicesManager.h"

#include "webservices/ActiveBackend.h"
#include "webservices/WebServicesManagerEx.h"

namespace Quorvane {
namespace WebServices {

// Forwards the calls that need no client key, arguments and results unchanged, to whatever
// ActiveBackend() returns. The object holds no data of its own: the backend is looked up anew on
// each call, and checks on buffers, null pointers and ranges are left to it. The constructor and
// destructor are protected, so callers can neither create a manager nor delete one through this
// type, and reach it through GetInstance.
WebServicesManager::WebServicesManager() = default;
WebServicesManager::~WebServicesManager() = default;

// Returns the derived singleton as its base, so both accessors give the same object and there is
// no second manager to keep in step.
WebServicesManager* WebServicesManager::GetInstance() {
    return WebServicesManagerEx::GetInstanceEx();
}

// Static, so it can be asked without first fetching the instance; it still consults the backend.
bool WebServicesManager::IsInitialized() {
    return ActiveBackend().IsInitialized();
}

int WebServicesManager::GetSupportFileSearchPaths(wchar_t* buffer, int size) {
    return ActiveBackend().GetSupportFileSearchPaths(buffer, size);
}

void WebServicesManager::SetSupportFileSearchPaths(const wchar_t* paths) {
    ActiveBackend().SetSupportFileSearchPaths(paths);
}

// The pointer is passed on as it is, and this layer neither owns nor deletes the observer.
void WebServicesManager::AddObserver(IWebServicesObserver* observer) {
    ActiveBackend().AddObserver(observer);
}

void WebServicesManager::RemoveObserver(IWebServicesObserver* observer) {
    ActiveBackend().RemoveObserver(observer);
}

bool WebServicesManager::IsLoginExpired() {
    return ActiveBackend().IsLoginExpired();
}

uint32_t WebServicesManager::GetLoginExpiryDate() {
    return ActiveBackend().GetLoginExpiryDate();
}

int WebServicesManager::GetServer() {
    return ActiveBackend().GetServer();
}

int WebServicesManager::GetUserId(wchar_t* buffer, int size) {
    return ActiveBackend().GetUserId(buffer, size);
}

int WebServicesManager::GetLoginStateFile(wchar_t* buffer, int size) {
    return ActiveBackend().GetLoginStateFile(buffer, size);
}

int WebServicesManager::GetLdapDomainKey(wchar_t* buffer, int size) {
    return ActiveBackend().GetLdapDomainKey(buffer, size);
}

bool WebServicesManager::HasProxyInfo() {
    return ActiveBackend().HasProxyInfo();
}

bool WebServicesManager::ClearProxyInfo() {
    return ActiveBackend().ClearProxyInfo();
}

bool WebServicesManager::HasProxyAuthentication(const wchar_t* hostName, int port) {
    return ActiveBackend().HasProxyAuthentication(hostName, port);
}

// Each output buffer travels with its own size, so the two pairs must stay together and in this
// order; swapped int arguments would still compile.
bool WebServicesManager::GetProxyAuthentication(const wchar_t* hostName, int port, wchar_t* userName,
                                                int userNameSize, wchar_t* password, int passwordSize,
                                                SignDataCallbackFunc signData) {
    return ActiveBackend().GetProxyAuthentication(hostName, port, userName, userNameSize, password,
                                                  passwordSize, signData);
}

bool WebServicesManager::SetProxyAuthentication(const wchar_t* hostName, int port, const wchar_t* userName,
                                                const wchar_t* password, SignDataCallbackFunc signData) {
    return ActiveBackend().SetProxyAuthentication(hostName, port, userName, password, signData);
}
}  // namespace WebServices
}  // namespace Quorvane
