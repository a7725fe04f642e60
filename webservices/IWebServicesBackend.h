// What sits behind the web-services interface: the interface classes (WebServicesManager,
// WebServicesManagerEx, WebServicesPrivate, WebServicesUIManagerEx, WebServicesUIPrivate) hold
// no logic and forward every call, with its arguments unchanged, to the one active backend
// (ActiveBackend.h). A backend is the whole account library: the simulation (webservices/sim/)
// or a real identity backend (webservices/oidc/). Each operation has the contract documented
// at the interface call of the same name; the calls of WebServicesUIManagerEx carry a "UI"
// prefix here, apart from the manager's calls of the same names.
//
// Threads: every operation may be called from any thread, several at once, except those the
// interface documents as main-thread calls (the dialogs, Logout, ShowAccountSettings).
// Observer callbacks come from the backend's own notification thread, never from the caller's.
// Buffers, returned memory and secrets follow the interface's rules.
#pragma once

#include "crypto/IRsaCryptor.h"
#include "webservices/IWebServicesMenuItem.h"
#include "webservices/IWebServicesObserver.h"
#include "webservices/NetworkCookieJar.h"
#include "webservices/OAuth2Token.h"
#include "webservices/OAuth2TokenSpec.h"
#include "webservices/RetrySchedule.h"
#include "webservices/WebServicesConfiguration.h"
#include "webservices/WebServicesTypes.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Quorvane {
namespace WebServices {

class IWebServicesBackend {
public:
    using LoginFinishedCallback = std::function<void(bool loginSuccessful, std::wstring errorMessage)>;
    using DialogClosedCallback = std::function<void()>;
    using MenuItem = WebServicesUI::IWebServicesMenuItem;

    virtual ~IWebServicesBackend() = default;

    // --- WebServicesManager
    virtual bool IsInitialized() = 0;
    virtual int GetSupportFileSearchPaths(wchar_t* buffer, int size) = 0;
    virtual void SetSupportFileSearchPaths(const wchar_t* paths) = 0;
    virtual void AddObserver(IWebServicesObserver* observer) = 0;
    virtual void RemoveObserver(IWebServicesObserver* observer) = 0;
    virtual bool IsLoginExpired() = 0;
    virtual uint32_t GetLoginExpiryDate() = 0;
    virtual int GetServer() = 0;
    virtual int GetUserId(wchar_t* buffer, int size) = 0;
    virtual int GetLoginStateFile(wchar_t* buffer, int size) = 0;
    virtual int GetLdapDomainKey(wchar_t* buffer, int size) = 0;
    virtual bool HasProxyInfo() = 0;
    virtual bool ClearProxyInfo() = 0;
    virtual bool HasProxyAuthentication(const wchar_t* hostName, int port) = 0;
    virtual bool GetProxyAuthentication(const wchar_t* hostName, int port, wchar_t* userName,
                                        int userNameSize, wchar_t* password, int passwordSize,
                                        SignDataCallbackFunc signData) = 0;
    virtual bool SetProxyAuthentication(const wchar_t* hostName, int port, const wchar_t* userName,
                                        const wchar_t* password, SignDataCallbackFunc signData) = 0;

    // --- WebServicesManagerEx
    virtual bool IsLoggedIn(const QString& clientKey) = 0;
    virtual bool IsLoginValid(const QString& clientKey) = 0;
    virtual bool IsTokenAvailable(const QString& clientKey) = 0;
    virtual bool IsTokenExpired(const QString& clientKey) = 0;
    virtual uint32_t GetTokenExpiryDate(const QString& clientKey) = 0;
    virtual int GetAccessToken(const QString& clientKey, wchar_t* buffer, int size,
                               bool waitToGetValidToken) = 0;
    virtual bool RefreshToken(const QString& clientKey, bool waitToFinish) = 0;
    virtual WebServicesConfiguration GetConfiguration(const QString& clientKey) = 0;
    virtual bool SetConfiguration(const QString& clientKey,
                                  const WebServicesConfiguration& configuration) = 0;
    virtual bool SetServer(const QString& clientKey, int server) = 0;
    virtual int GetLoginUserName(const QString& clientKey, wchar_t* buffer, int size) = 0;
    virtual int GetUserEmail(const QString& clientKey, wchar_t* buffer, int size) = 0;
    virtual int GetUserFirstName(const QString& clientKey, wchar_t* buffer, int size) = 0;
    virtual int GetUserLastName(const QString& clientKey, wchar_t* buffer, int size) = 0;
    virtual bool GetUserInfo(const QString& clientKey, wchar_t** info) = 0;
    virtual bool GetCloudStorageQuota(const QString& clientKey, int64_t* totalQuota, int64_t* usedQuota) = 0;
    virtual int GetLoginCookie(const QString& clientKey, char** cookie) = 0;
    virtual bool IsCacheEnabled(const QString& clientKey, int cacheType) = 0;
    virtual bool EnableCache(const QString& clientKey, int cacheType, bool enable) = 0;
    virtual bool IsCacheAvailable(const QString& clientKey, int cacheType) = 0;
    virtual bool InvalidateCache(const QString& clientKey, int cacheType) = 0;
    virtual bool IsOAuth2Enabled(const QString& clientKey) = 0;
    virtual bool EnableOAuth2(const QString& clientKey, const OAuth2TokenSpec* spec) = 0;
    virtual bool EnableOAuth2(const QString& clientKey, bool enable) = 0;
    virtual bool GetOAuth2AccessToken(OAuth2Token& token, const QString& clientKey,
                                      const OAuth2TokenSpec* spec, SignDataCallbackFunc signData,
                                      bool queryIfNotAvailable) = 0;
    virtual bool IsOAuth2TokenExpired(const QString& clientKey, const OAuth2TokenSpec* spec) = 0;
    virtual uint32_t GetOAuth2TokenExpiryDate(const QString& clientKey, const OAuth2TokenSpec* spec) = 0;
    virtual bool IsOAuth2TokenAvailable(const QString& clientKey, const OAuth2TokenSpec* spec) = 0;
    virtual bool RefreshOAuth2Token(const QString& clientKey, const OAuth2TokenSpec* spec,
                                    bool waitToFinish) = 0;
    virtual wchar_t* SignRequest(const QString& clientKey, const wchar_t* url, const RequestParam* params,
                                 int paramCount, int httpMethod, int parsingMode,
                                 const wchar_t* encryptedConsumerKey, const wchar_t* encryptedConsumerSecret,
                                 SignDataCallbackFunc signData) = 0;
    virtual wchar_t* SignUrlForBrowser(const QString& clientKey, const wchar_t* url, bool isEncoded,
                                       SignDataCallbackFunc signData) = 0;
    virtual bool InitiateLogin(const QString& clientKey, const wchar_t* domainKey, wchar_t* urlBuffer,
                               int urlBufferSize, int* loginErrorEx, int* httpCode) = 0;
    virtual bool CompleteLogin(const QString& clientKey, const NetworkCookieJar& cookies) = 0;
    virtual bool CompleteLogin(const QString& clientKey) = 0;
    virtual bool InitiateLogout(const QString& clientKey, wchar_t* urlBuffer, int urlBufferSize,
                                NetworkCookieJar& cookies, SignDataCallbackFunc signData) = 0;
    virtual bool CompleteLogout(const QString& clientKey) = 0;

    // --- WebServicesPrivate
    virtual bool AddClient(const QString& clientId, int64_t pid, const QString& executableFile,
                           const QString& productName) = 0;
    virtual bool RemoveClient(const QString& clientId) = 0;
    virtual bool RaiseEvent(const QString& clientKey, int webServicesEvent) = 0;
    virtual bool RestoreLogin(const QString& clientKey, bool forceReload) = 0;
    virtual QString GetLoginInfo(const QString& clientKey, SignDataCallbackFunc signData) = 0;
    virtual std::string GetSessionState() = 0;
    virtual QString GetUrl(const QString& urlKey) = 0;
    virtual QString GetUrl(int urlCode) = 0;
    virtual UrlOverrideMap GetUrlOverrides(int server) = 0;
    virtual bool SetUrlOverrides(int server, const UrlOverrideMap& overrides) = 0;
    virtual bool ClearUrlOverrides(int server) = 0;
    virtual QString Encrypt(const QString& text) = 0;
    virtual bool GetCurrentConfigurationConsumerKey(const QString& clientKey, QString& consumerKey,
                                                    QString& encryptedConsumerSecret) = 0;
    virtual StdUtil::RetrySchedule GetActiveOAuth2TokenRefreshRetrySchedule(const QString& clientKey,
                                                                            const OAuth2TokenSpec* spec) = 0;
    virtual bool SetOAuth2TokenRefreshRetrySchedule(const QString& clientKey, const OAuth2TokenSpec* spec,
                                                    const StdUtil::RetrySchedule& schedule) = 0;
    virtual bool JsonToOAuth2TokenSpec(const QJsonObject& json, OAuth2TokenSpec& spec) = 0;
    virtual bool OAuth2TokenSpecToJson(const OAuth2TokenSpec& spec, QJsonObject& json) = 0;
    virtual bool OAuth2TokenToJson(const OAuth2Token& token, QJsonObject& json,
                                   std::shared_ptr<IRsaCryptor> cryptor) = 0;
    virtual bool JsonToNetworkCookieJar(const QJsonObject& json, NetworkCookieJar& cookies) = 0;
    virtual bool NetworkCookieJarToJson(const NetworkCookieJar& cookies, QJsonObject& json) = 0;

    // --- What the backend is, for "GetSessionState" (and `qvsso status`); the defaults are the
    // simulation's. Any thread.
    // The kind of backend: "simulation" or "openid-connect".
    virtual std::string IdentityBackendName() { return "simulation"; }
    // The issuer of the identity provider; empty when there is none.
    virtual std::string IdentityIssuer() { return std::string(); }
    // Where the backend keeps its secrets (refresh token, client secret), as a person reads it,
    // e.g. the store's kind and place; "none" when it keeps no secret at rest.
    virtual std::string SecretStoreDescription() { return "none"; }
    // Why the last failed token call of the calling thread failed (GetOAuth2AccessToken,
    // RefreshOAuth2Token, GetAccessToken, RefreshToken), as one line for people: the provider's
    // error and error_description, or the HTTP status and the endpoint, never a secret. Each of
    // those calls sets it on its thread, to empty when it succeeds; empty also when the backend
    // gives no reasons (the simulation).
    virtual std::string LastFailureReason() { return std::string(); }

    // --- WebServicesUIManagerEx
    virtual bool UIIsLoginValid(const QString& clientKey) = 0;
    virtual bool UIIsLoggedIn(const QString& clientKey) = 0;
    virtual bool Logout(const QString& clientKey) = 0;
    // Logout that also tells what the provider could not revoke: `done` runs exactly once, on
    // any thread and with no lock of the backend held, with Logout's result and one line for
    // people (empty when everything was revoked or nothing needed it). The default has nothing
    // to revoke and reports at once.
    using LogoutReport = std::function<void(bool result, const std::string& notRevoked)>;
    virtual void LogoutAndReport(const QString& clientKey, LogoutReport done) {
        const bool result = Logout(clientKey);
        done(result, std::string());
    }
    virtual bool ShowAccountSettings(const QString& clientKey) = 0;

    // --- WebServicesUIPrivate
    virtual bool LoginModeless(uint64_t parentWindow, const char* clientKey, const wchar_t* domainKey,
                               LoginFinishedCallback loginFinished, const wchar_t* userName,
                               const wchar_t* password, bool acceptTOS, bool showDialogDuringAutoLogin) = 0;
    virtual bool ShowAccountSettingsModeless(uint64_t parentWindow, const char* clientKey,
                                             DialogClosedCallback closed) = 0;
    virtual bool ActivateLoginDialog() = 0;
    virtual bool ActivateAccountSettingsDialog() = 0;
    virtual bool IsLoginDialogVisible() = 0;
    virtual bool IsAccountSettingsDialogVisible() = 0;
    virtual void CloseLoginDialog() = 0;
    virtual void CloseAccountSettingsDialog() = 0;
    virtual MenuItem* GetLoginButtonMenu(const char* clientKey) = 0;
    virtual wchar_t* GetSignedExchangeUrlForBrowser(const char* clientKey, const wchar_t* productLine,
                                                    const wchar_t* release) = 0;
    virtual bool ExecuteCommand(const char* clientKey, const wchar_t* commandId) = 0;
};

}  // namespace WebServices
}  // namespace Quorvane
