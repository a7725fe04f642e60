// The simulation as the backend of the web-services interface: each operation records the
// call (WebServicesSimulator's call record), answers a forced outcome when one is set, and
// otherwise asks the simulated library (SimLibrary). The operations' bodies are split by the
// interface class they serve over SimManagerCalls.cpp, SimClientCalls.cpp, SimPrivateCalls.cpp,
// SimJsonCalls.cpp, SimUIManagerCalls.cpp and SimUICalls.cpp.
//
// Threads: as IWebServicesBackend; the object holds no state of its own (the simulated
// library guards its own), so any thread may call it.
#pragma once

#include "webservices/IWebServicesBackend.h"

namespace Quorvane {
namespace WebServices {
namespace Sim {

// Translates between the wide buffers, optional out-pointers and QString keys of
// IWebServicesBackend and the simulated library, which works on wide strings and references. In
// the per-client group a call is recorded before its outcome is known, so the record holds failed
// and forced calls too. A forced call there returns without asking the library, so it leaves the
// simulated session as it was. Text leaves in one of two ways: copied into the caller's buffer
// with an int result, or as a duplicate made for the caller and handed over as a pointer.
class SimBackend final : public IWebServicesBackend {
public:
    // The one instance; never freed.
    static SimBackend& Instance();

    // --- WebServicesManager
    bool IsInitialized() override;
    int GetSupportFileSearchPaths(wchar_t* buffer, int size) override;
    void SetSupportFileSearchPaths(const wchar_t* paths) override;
    void AddObserver(IWebServicesObserver* observer) override;
    void RemoveObserver(IWebServicesObserver* observer) override;
    bool IsLoginExpired() override;
    uint32_t GetLoginExpiryDate() override;
    int GetServer() override;
    int GetUserId(wchar_t* buffer, int size) override;
    int GetLoginStateFile(wchar_t* buffer, int size) override;
    int GetLdapDomainKey(wchar_t* buffer, int size) override;
    bool HasProxyInfo() override;
    bool ClearProxyInfo() override;
    bool HasProxyAuthentication(const wchar_t* hostName, int port) override;
    bool GetProxyAuthentication(const wchar_t* hostName, int port, wchar_t* userName, int userNameSize,
                                wchar_t* password, int passwordSize, SignDataCallbackFunc signData) override;
    bool SetProxyAuthentication(const wchar_t* hostName, int port, const wchar_t* userName,
                                const wchar_t* password, SignDataCallbackFunc signData) override;

    // --- WebServicesManagerEx
    bool IsLoggedIn(const QString& clientKey) override;
    // The key is recorded but not passed on, as in IsLoggedIn: the library is asked about its one
    // sign-in, whichever client calls. The token calls below do pass the key.
    bool IsLoginValid(const QString& clientKey) override;
    bool IsTokenAvailable(const QString& clientKey) override;
    bool IsTokenExpired(const QString& clientKey) override;
    // A forced value is read as a 64-bit number and narrowed to 32 bits, so "4294967297" comes
    // back as 1. A forced failure gives 0.
    uint32_t GetTokenExpiryDate(const QString& clientKey) override;
    // The result is what CopyToBuffer returns for the token text. A forced call answers at once,
    // even with waitToGetValidToken set.
    int GetAccessToken(const QString& clientKey, wchar_t* buffer, int size,
                       bool waitToGetValidToken) override;
    bool RefreshToken(const QString& clientKey, bool waitToFinish) override;
    // A forced call returns a default-constructed configuration whether it was forced to fail or
    // to a value, as the forced text is not turned into one.
    WebServicesConfiguration GetConfiguration(const QString& clientKey) override;
    // The record keeps the client key, the server and the product line code of the configuration,
    // not its other settings.
    bool SetConfiguration(const QString& clientKey, const WebServicesConfiguration& configuration) override;
    bool SetServer(const QString& clientKey, int server) override;
    // This getter and the three after it read the one signed-in account, so the client key does
    // not select a user. Signed out, they copy an empty string.
    int GetLoginUserName(const QString& clientKey, wchar_t* buffer, int size) override;
    int GetUserEmail(const QString& clientKey, wchar_t* buffer, int size) override;
    int GetUserFirstName(const QString& clientKey, wchar_t* buffer, int size) override;
    int GetUserLastName(const QString& clientKey, wchar_t* buffer, int size) override;
    // On false *info is null; on true it holds a duplicate made for the caller. A null `info` is
    // accepted and turns the call into a test of whether the information is there.
    bool GetUserInfo(const QString& clientKey, wchar_t** info) override;
    // Either pointer may be null. They are written only when the library supplies the quota, so
    // after a false or forced result they keep what the caller had in them.
    bool GetCloudStorageQuota(const QString& clientKey, int64_t* totalQuota, int64_t* usedQuota) override;
    // Returns the length of the cookie in bytes, or 0 with *cookie null when there is none.
    int GetLoginCookie(const QString& clientKey, char** cookie) override;
    bool IsCacheEnabled(const QString& clientKey, int cacheType) override;
    bool EnableCache(const QString& clientKey, int cacheType, bool enable) override;
    bool IsCacheAvailable(const QString& clientKey, int cacheType) override;
    bool InvalidateCache(const QString& clientKey, int cacheType) override;
    bool IsOAuth2Enabled(const QString& clientKey) override;
    // This overload can only switch OAuth2 on; switching it off takes the bool overload. Both are
    // recorded under the same name, so one forced outcome serves whichever is called next.
    bool EnableOAuth2(const QString& clientKey, const OAuth2TokenSpec* spec) override;
    bool EnableOAuth2(const QString& clientKey, bool enable) override;
    // A forced call clears `token` first and then fills in the forced text and, when one is given,
    // the spec.
    bool GetOAuth2AccessToken(OAuth2Token& token, const QString& clientKey, const OAuth2TokenSpec* spec,
                              SignDataCallbackFunc signData, bool queryIfNotAvailable) override;
    bool IsOAuth2TokenExpired(const QString& clientKey, const OAuth2TokenSpec* spec) override;
    uint32_t GetOAuth2TokenExpiryDate(const QString& clientKey, const OAuth2TokenSpec* spec) override;
    bool IsOAuth2TokenAvailable(const QString& clientKey, const OAuth2TokenSpec* spec) override;
    bool RefreshOAuth2Token(const QString& clientKey, const OAuth2TokenSpec* spec,
                            bool waitToFinish) override;
    // Null means failure. The encrypted consumer secret is masked in the record, and of the
    // request parameters only their count is kept.
    wchar_t* SignRequest(const QString& clientKey, const wchar_t* url, const RequestParam* params,
                         int paramCount, int httpMethod, int parsingMode, const wchar_t* encryptedConsumerKey,
                         const wchar_t* encryptedConsumerSecret, SignDataCallbackFunc signData) override;
    wchar_t* SignUrlForBrowser(const QString& clientKey, const wchar_t* url, bool isEncoded,
                               SignDataCallbackFunc signData) override;
    // A URL that does not fit urlBuffer turns a successful start into a failure with
    // LoginErrorServer. Both out-pointers may be null.
    bool InitiateLogin(const QString& clientKey, const wchar_t* domainKey, wchar_t* urlBuffer,
                       int urlBufferSize, int* loginErrorEx, int* httpCode) override;
    // Shares its recorded name with the overload without cookies, so an outcome forced for
    // "CompleteLogin" applies to both.
    bool CompleteLogin(const QString& clientKey, const NetworkCookieJar& cookies) override;
    bool CompleteLogin(const QString& clientKey) override;
    // False can also mean that the URL did not fit, in which case the library has already carried
    // out its part of the call.
    bool InitiateLogout(const QString& clientKey, wchar_t* urlBuffer, int urlBufferSize,
                        NetworkCookieJar& cookies, SignDataCallbackFunc signData) override;
    bool CompleteLogout(const QString& clientKey) override;

    // --- WebServicesPrivate
    bool AddClient(const QString& clientId, int64_t pid, const QString& executableFile,
                   const QString& productName) override;
    bool RemoveClient(const QString& clientId) override;
    bool RaiseEvent(const QString& clientKey, int webServicesEvent) override;
    bool RestoreLogin(const QString& clientKey, bool forceReload) override;
    QString GetLoginInfo(const QString& clientKey, SignDataCallbackFunc signData) override;
    std::string GetSessionState() override;
    QString GetUrl(const QString& urlKey) override;
    QString GetUrl(int urlCode) override;
    UrlOverrideMap GetUrlOverrides(int server) override;
    bool SetUrlOverrides(int server, const UrlOverrideMap& overrides) override;
    bool ClearUrlOverrides(int server) override;
    QString Encrypt(const QString& text) override;
    bool GetCurrentConfigurationConsumerKey(const QString& clientKey, QString& consumerKey,
                                            QString& encryptedConsumerSecret) override;
    StdUtil::RetrySchedule GetActiveOAuth2TokenRefreshRetrySchedule(const QString& clientKey,
                                                                    const OAuth2TokenSpec* spec) override;
    bool SetOAuth2TokenRefreshRetrySchedule(const QString& clientKey, const OAuth2TokenSpec* spec,
                                            const StdUtil::RetrySchedule& schedule) override;
    bool JsonToOAuth2TokenSpec(const QJsonObject& json, OAuth2TokenSpec& spec) override;
    bool OAuth2TokenSpecToJson(const OAuth2TokenSpec& spec, QJsonObject& json) override;
    // The cryptor is taken by value, so the call holds its own share of it for as long as it runs.
    bool OAuth2TokenToJson(const OAuth2Token& token, QJsonObject& json,
                           std::shared_ptr<IRsaCryptor> cryptor) override;
    bool JsonToNetworkCookieJar(const QJsonObject& json, NetworkCookieJar& cookies) override;
    bool NetworkCookieJarToJson(const NetworkCookieJar& cookies, QJsonObject& json) override;

    // --- WebServicesUIManagerEx
    bool UIIsLoginValid(const QString& clientKey) override;
    // The UI prefix is needed: the manager's IsLoggedIn above has the same parameters, and two
    // functions of one class cannot differ by nothing but their purpose.
    bool UIIsLoggedIn(const QString& clientKey) override;
    bool Logout(const QString& clientKey) override;
    bool ShowAccountSettings(const QString& clientKey) override;

    // --- WebServicesUIPrivate
    bool LoginModeless(uint64_t parentWindow, const char* clientKey, const wchar_t* domainKey,
                       LoginFinishedCallback loginFinished, const wchar_t* userName, const wchar_t* password,
                       bool acceptTOS, bool showDialogDuringAutoLogin) override;
    // The client key is a char pointer here and can be null, unlike the QString references of the
    // manager calls; Arg(const char*) renders a null one as "(null)".
    bool ShowAccountSettingsModeless(uint64_t parentWindow, const char* clientKey,
                                     DialogClosedCallback closed) override;
    bool ActivateLoginDialog() override;
    bool ActivateAccountSettingsDialog() override;
    bool IsLoginDialogVisible() override;
    bool IsAccountSettingsDialogVisible() override;
    void CloseLoginDialog() override;
    void CloseAccountSettingsDialog() override;
    MenuItem* GetLoginButtonMenu(const char* clientKey) override;
    wchar_t* GetSignedExchangeUrlForBrowser(const char* clientKey, const wchar_t* productLine,
                                            const wchar_t* release) override;
    bool ExecuteCommand(const char* clientKey, const wchar_t* commandId) override;
};

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
