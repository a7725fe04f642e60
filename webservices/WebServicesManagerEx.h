// The per-client part of the manager: sign-in state, tokens, configuration, user data, caches,
// OAuth2, request signing and the two-step sign-in and sign-out. `clientKey` is the key under
// which the product was registered with WebServicesPrivate::AddClient; calls for a key that is
// not registered answer as for a client without configuration (false, 0, empty) except the
// machine-wide sign-in state (IsLoggedIn, IsLoginValid, user data), which is the same for all.
//
// Threads and buffers: as WebServicesManager (any thread, concurrently). A returned `wchar_t*`
// (or a `wchar_t*`/`char*` output) belongs to the caller, who frees it with
// FreeWebServicesMemory. Token texts and cookies are secrets: log them nowhere.
#pragma once

#include "webservices/NetworkCookieJar.h"
#include "webservices/OAuth2Token.h"
#include "webservices/OAuth2TokenSpec.h"
#include "webservices/WebServicesConfiguration.h"
#include "webservices/WebServicesExport.h"
#include "webservices/WebServicesManager.h"
#include "webservices/WebServicesTypes.h"

#include <QString>

#include <cstdint>

namespace Quorvane {
namespace WebServices {

class QV_WEBSERVICES_EXPORT WebServicesManagerEx : public WebServicesManager {
public:
    static WebServicesManagerEx* GetInstanceEx();

    // A user is signed in / signed in with a login that has not expired.
    bool IsLoggedIn(const QString& clientKey);
    bool IsLoginValid(const QString& clientKey);

    // The client's legacy access token.
    bool IsTokenAvailable(const QString& clientKey);
    bool IsTokenExpired(const QString& clientKey);
    uint32_t GetTokenExpiryDate(const QString& clientKey);
    // Copies the token into the buffer (size in wide characters); returns the characters
    // copied. With `waitToGetValidToken` a missing or expired token is obtained first.
    int GetAccessToken(const QString& clientKey, wchar_t* buffer, int size, bool waitToGetValidToken);
    // Issues a new token; without `waitToFinish` the refresh runs on a library thread and the
    // result only says that it was started.
    bool RefreshToken(const QString& clientKey, bool waitToFinish);

    // A snapshot of the client's configuration (a default one for an unknown key).
    WebServicesConfiguration GetConfiguration(const QString& clientKey);
    bool SetConfiguration(const QString& clientKey, const WebServicesConfiguration& configuration);
    // Switches the library to another service environment for everybody (ServerChanged).
    bool SetServer(const QString& clientKey, int server);

    int GetLoginUserName(const QString& clientKey, wchar_t* buffer, int size);
    int GetUserEmail(const QString& clientKey, wchar_t* buffer, int size);
    int GetUserFirstName(const QString& clientKey, wchar_t* buffer, int size);
    int GetUserLastName(const QString& clientKey, wchar_t* buffer, int size);
    // The signed-in user's data as JSON text in `*info` (caller frees); false when signed out.
    bool GetUserInfo(const QString& clientKey, wchar_t** info);
    bool GetCloudStorageQuota(const QString& clientKey, int64_t* totalQuota, int64_t* usedQuota);
    // The sign-in cookie as a zero-terminated byte string in `*cookie` (caller frees); returns
    // its length in bytes, 0 when signed out.
    int GetLoginCookie(const QString& clientKey, char** cookie);

    // Caches (`CacheType`), switched per client; on by default.
    bool IsCacheEnabled(const QString& clientKey, int cacheType);
    bool EnableCache(const QString& clientKey, int cacheType, bool enable);
    bool IsCacheAvailable(const QString& clientKey, int cacheType);
    bool InvalidateCache(const QString& clientKey, int cacheType);

    // OAuth2 per client. The form with a token spec switches OAuth2 on and makes that
    // token spec the client's default token; a null `spec` anywhere means the default.
    bool IsOAuth2Enabled(const QString& clientKey);
    bool EnableOAuth2(const QString& clientKey, const OAuth2TokenSpec* spec);
    bool EnableOAuth2(const QString& clientKey, bool enable);
    // Fills `token`. An expired token is refreshed first; a missing one is queried (signed
    // with `signData`) only when `queryIfNotAvailable`.
    bool GetOAuth2AccessToken(OAuth2Token& token, const QString& clientKey, const OAuth2TokenSpec* spec,
                              SignDataCallbackFunc signData, bool queryIfNotAvailable);
    bool IsOAuth2TokenExpired(const QString& clientKey, const OAuth2TokenSpec* spec);
    uint32_t GetOAuth2TokenExpiryDate(const QString& clientKey, const OAuth2TokenSpec* spec);
    bool IsOAuth2TokenAvailable(const QString& clientKey, const OAuth2TokenSpec* spec);
    bool RefreshOAuth2Token(const QString& clientKey, const OAuth2TokenSpec* spec, bool waitToFinish);

    // OAuth 1.0a signatures (HMAC-SHA1). `SignRequest` returns the value of an
    // "Authorization: OAuth ..." header for the request; `SignUrlForBrowser` the URL with the
    // signed OAuth parameters appended. Empty consumer texts mean the client's configuration.
    // Null on failure. `params` may be null when `paramCount` is 0.
    wchar_t* SignRequest(const QString& clientKey, const wchar_t* url, const RequestParam* params,
                         int paramCount, int httpMethod, int parsingMode, const wchar_t* encryptedConsumerKey,
                         const wchar_t* encryptedConsumerSecret, SignDataCallbackFunc signData);
    wchar_t* SignUrlForBrowser(const QString& clientKey, const wchar_t* url, bool isEncoded,
                               SignDataCallbackFunc signData);

    // Two-step sign-in: InitiateLogin yields the URL a browser signs in at; CompleteLogin hands
    // back the cookies the browser received (or, without a jar, relies on the sign-in having
    // reached the library directly). `loginErrorEx` (a `LoginErrorEx`) and `httpCode` are
    // always written.
    bool InitiateLogin(const QString& clientKey, const wchar_t* domainKey, wchar_t* urlBuffer,
                       int urlBufferSize, int* loginErrorEx, int* httpCode);
    bool CompleteLogin(const QString& clientKey, const NetworkCookieJar& cookies);
    bool CompleteLogin(const QString& clientKey);
    // Two-step sign-out: the URL a browser signs out at and the cookies it needs for it;
    // CompleteLogout then signs the user out.
    bool InitiateLogout(const QString& clientKey, wchar_t* urlBuffer, int urlBufferSize,
                        NetworkCookieJar& cookies, SignDataCallbackFunc signData);
    bool CompleteLogout(const QString& clientKey);

private:
    WebServicesManagerEx();
    ~WebServicesManagerEx();
    friend class WebServicesManager;
};

}  // namespace WebServices
}  // namespace Quorvane
