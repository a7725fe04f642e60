// The web-services library's manager: the one process-wide object through which the account
// state, the observers and the library-wide settings (environment, proxy) are reached. The
// calls that need no client key live here; WebServicesManagerEx adds the per-client ones.
//
// Threads: every operation may be called from any thread, several at once. Observer callbacks
// come from the library's own notification thread (see IWebServicesObserver.h).
// Caller buffers: `size` in wide characters; the text is copied with a terminating zero and cut
// to size - 1 characters; the number of characters copied is returned (with a null buffer, the
// text's length; with a size of 0 or less, 0). Nothing is written when there is no text but the
// terminator.
// Calls that take a SignDataCallbackFunc use it to prove the caller's identity; a null callback
// or one that fails makes them fail.
#pragma once

#include "webservices/IWebServicesObserver.h"
#include "webservices/WebServicesExport.h"
#include "webservices/WebServicesTypes.h"

#include <cstdint>

namespace Quorvane {
namespace WebServices {

class QV_WEBSERVICES_EXPORT WebServicesManager {
public:
    // True once the host has initialised the library (and until it is shut down).
    static bool IsInitialized();
    // The library's instance; never null, never freed by the caller. The same object as
    // WebServicesManagerEx::GetInstanceEx().
    static WebServicesManager* GetInstance();

    // Search path list of the library's support files (one text, entries separated by ';').
    static int GetSupportFileSearchPaths(wchar_t* buffer, int size);
    static void SetSupportFileSearchPaths(const wchar_t* paths);

    // Registration of an observer; the same pointer twice is registered once. The observer
    // may be any of the four interfaces of the chain; the library finds the deeper ones.
    void AddObserver(IWebServicesObserver* observer);
    void RemoveObserver(IWebServicesObserver* observer);

    // The machine-wide sign-in: expired when signed in and past its expiry; the expiry in
    // seconds since 1970 (0 when nobody is signed in).
    bool IsLoginExpired();
    uint32_t GetLoginExpiryDate();

    // The service environment in use (a `Server` value).
    int GetServer();

    // Signed-in user's id; the path of the login state file; the domain key of the sign-in.
    int GetUserId(wchar_t* buffer, int size);
    int GetLoginStateFile(wchar_t* buffer, int size);
    int GetLdapDomainKey(wchar_t* buffer, int size);

    // Proxy settings: whether a proxy is configured; clearing it drops stored credentials.
    bool HasProxyInfo();
    bool ClearProxyInfo();

    // Proxy credentials per host and port.
    bool HasProxyAuthentication(const wchar_t* hostName, int port);
    bool GetProxyAuthentication(const wchar_t* hostName, int port, wchar_t* userName, int userNameSize,
                                wchar_t* password, int passwordSize, SignDataCallbackFunc signData);
    bool SetProxyAuthentication(const wchar_t* hostName, int port, const wchar_t* userName,
                                const wchar_t* password, SignDataCallbackFunc signData);

protected:
    WebServicesManager();
    ~WebServicesManager();
    WebServicesManager(const WebServicesManager&) = delete;
    WebServicesManager& operator=(const WebServicesManager&) = delete;
};

}  // namespace WebServices
}  // namespace Quorvane
