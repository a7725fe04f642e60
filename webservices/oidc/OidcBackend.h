// The OpenID Connect backend of the web-services interface. The machine-wide sign-in is one
// account at the provider of the provider file: signed in through the system browser
// (authorization code with PKCE and a one-shot loopback redirect listener), through the device
// flow when no browser can be started, or in two steps with a pasted redirect. The account's
// grant (GrantManager) gives the access tokens that products ask for, refreshed once at a time
// and cached per token spec, and renewed shortly before the main token expires. With a secret
// store (OidcBackendOptions::secretStore) the grant outlives the process: every new refresh
// token is stored before anything of its answer is handed out, a sign-in whose grant cannot be
// stored fails, the next run restores the sign-in from the store, and sign-out removes it.
// Sign-out revokes the refresh token. Observers hear the same
// notifications, in the same order and from the backend's own notification thread, as the
// simulation sends for sign-in, token availability, refresh and sign-out.
// What the library offers beyond that has no counterpart here (login cookies, cloud storage,
// OAuth 1.0a signing, signed browser URLs, account settings, service environments): those
// calls answer their failure value (false, 0, null, empty) and log, once per call, "<call> is
// not supported by the OpenID Connect backend".
//
// Threads. Every operation may be called from any thread; the dialog operations come from the
// host's main thread, which never waits for the network here: a sign-in runs on a sign-in
// thread of its own, revocation on the task thread, refreshes the caller does not wait for
// (and their retries) on the refresher thread, and the network calls of token and two-step
// requests on the calling (request handler) thread. Dialog callbacks are posted to the main
// thread; notifications go through `notifier`. The renewal thread restores the stored sign-in
// at start (and on RestoreLogin with ForceReload) and renews tokens before they expire; it waits
// on `renewalChanged` with `mutex`. `mutex` guards every member declared after it;
// it is never held across a network call, a GrantManager call that may reach the provider, a
// signing callback or an observer callback. Lock order: `mutex`, then GrantManager's own
// (Clear, Snapshot, CachedAccessToken, RefreshDueAt, Restore), then the workers' queue locks;
// GrantStore's lock is never taken under `mutex` (only its atomic EndGenerations()).
#pragma once

#include "webservices/IWebServicesBackend.h"
#include "webservices/WebServicesExport.h"
#include "webservices/common/NotificationWorker.h"
#include "webservices/oidc/GrantManager.h"
#include "webservices/oidc/GrantStore.h"
#include "webservices/oidc/HttpClient.h"
#include "webservices/oidc/OidcClient.h"
#include "webservices/oidc/OidcProviderConfig.h"
#include "webservices/oidc/RedirectListener.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Quorvane {
namespace WebServices {

struct OidcBackendOptions {
    // The HTTP client of every call; null: libcurl with the provider file's time limit and the
    // proxy of the environment (https_proxy, all_proxy), with credentials from
    // SetProxyAuthentication.
    std::shared_ptr<Oidc::IHttpClient> http;
    // How long a browser sign-in waits for the redirect.
    int64_t signInTimeoutMs = 300000;
    // Where the grant is kept between runs; null: in this process only. The description says
    // which store it is and why, logged once by the constructor (at Warn when the store is a
    // fallback).
    std::shared_ptr<Secrets::ISecretStore> secretStore;
    std::string secretStoreDescription;
    bool secretStoreFellBack = false;
    // Set when the store's saved sign-in could not be read as it opened (a secrets file moved
    // aside): logged at Warn by the constructor and told by GetSessionState.
    std::string secretStoreSetAside;
    // The service the grant's entries are kept under (one per account of the host).
    std::string secretService = "qvsso";
};

class QV_WEBSERVICES_EXPORT OidcBackend final : public IWebServicesBackend {
public:
    // Opens the secret store that `choice` ("auto", "secret-service" or "file") names into
    // `options`; the file store keeps its key in `keyDirectory` and its file in
    // `stateDirectory` (empty: the defaults). False with one line in `error`.
    static bool OpenSecretStore(const std::string& choice, const std::string& keyDirectory,
                                OidcBackendOptions& options, std::string& error,
                                const std::string& stateDirectory = std::string());

    // Reads the provider file (LoadOidcProviderConfig): false with one line in `error` that names
    // the field or says why the file cannot be used, without naming the file.
    static bool ReadProviderFile(const std::string& providerFile, Oidc::OidcProviderConfig& config,
                                 std::string& error);

    // Reads the provider file. Null with one line in `error` that names the field or says why the
    // file cannot be used, without naming the file (LoadOidcProviderConfig).
    static std::unique_ptr<OidcBackend> Load(const std::string& providerFile, std::string& error,
                                             const OidcBackendOptions& options = OidcBackendOptions());

    explicit OidcBackend(const Oidc::OidcProviderConfig& config,
                         const OidcBackendOptions& options = OidcBackendOptions());
    ~OidcBackend() override;  // Shutdown()
    OidcBackend(const OidcBackend&) = delete;
    OidcBackend& operator=(const OidcBackend&) = delete;

    // Cancels the sign-in in progress (its callback dropped), stops the task and notification
    // threads after their work, and joins every thread. Afterwards the backend answers as a
    // library that is not initialised. Not from an observer callback.
    void Shutdown();

    // Where the user signs in now: the authorization URL of the browser sign-in, or the device
    // flow's verification address with its user code; empty when no sign-in is in progress.
    std::string SignInPrompt();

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
    bool IsLoginValid(const QString& clientKey) override;
    bool IsTokenAvailable(const QString& clientKey) override;
    bool IsTokenExpired(const QString& clientKey) override;
    uint32_t GetTokenExpiryDate(const QString& clientKey) override;
    int GetAccessToken(const QString& clientKey, wchar_t* buffer, int size,
                       bool waitToGetValidToken) override;
    bool RefreshToken(const QString& clientKey, bool waitToFinish) override;
    WebServicesConfiguration GetConfiguration(const QString& clientKey) override;
    bool SetConfiguration(const QString& clientKey, const WebServicesConfiguration& configuration) override;
    bool SetServer(const QString& clientKey, int server) override;
    int GetLoginUserName(const QString& clientKey, wchar_t* buffer, int size) override;
    int GetUserEmail(const QString& clientKey, wchar_t* buffer, int size) override;
    int GetUserFirstName(const QString& clientKey, wchar_t* buffer, int size) override;
    int GetUserLastName(const QString& clientKey, wchar_t* buffer, int size) override;
    bool GetUserInfo(const QString& clientKey, wchar_t** info) override;
    bool GetCloudStorageQuota(const QString& clientKey, int64_t* totalQuota, int64_t* usedQuota) override;
    int GetLoginCookie(const QString& clientKey, char** cookie) override;
    bool IsCacheEnabled(const QString& clientKey, int cacheType) override;
    bool EnableCache(const QString& clientKey, int cacheType, bool enable) override;
    bool IsCacheAvailable(const QString& clientKey, int cacheType) override;
    bool InvalidateCache(const QString& clientKey, int cacheType) override;
    bool IsOAuth2Enabled(const QString& clientKey) override;
    bool EnableOAuth2(const QString& clientKey, const OAuth2TokenSpec* spec) override;
    bool EnableOAuth2(const QString& clientKey, bool enable) override;
    bool GetOAuth2AccessToken(OAuth2Token& token, const QString& clientKey, const OAuth2TokenSpec* spec,
                              SignDataCallbackFunc signData, bool queryIfNotAvailable) override;
    bool IsOAuth2TokenExpired(const QString& clientKey, const OAuth2TokenSpec* spec) override;
    uint32_t GetOAuth2TokenExpiryDate(const QString& clientKey, const OAuth2TokenSpec* spec) override;
    bool IsOAuth2TokenAvailable(const QString& clientKey, const OAuth2TokenSpec* spec) override;
    bool RefreshOAuth2Token(const QString& clientKey, const OAuth2TokenSpec* spec,
                            bool waitToFinish) override;
    wchar_t* SignRequest(const QString& clientKey, const wchar_t* url, const RequestParam* params,
                         int paramCount, int httpMethod, int parsingMode, const wchar_t* encryptedConsumerKey,
                         const wchar_t* encryptedConsumerSecret, SignDataCallbackFunc signData) override;
    wchar_t* SignUrlForBrowser(const QString& clientKey, const wchar_t* url, bool isEncoded,
                               SignDataCallbackFunc signData) override;
    bool InitiateLogin(const QString& clientKey, const wchar_t* domainKey, wchar_t* urlBuffer,
                       int urlBufferSize, int* loginErrorEx, int* httpCode) override;
    bool CompleteLogin(const QString& clientKey, const NetworkCookieJar& cookies) override;
    bool CompleteLogin(const QString& clientKey) override;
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
    std::string IdentityBackendName() override { return "openid-connect"; }
    std::string IdentityIssuer() override { return config.issuer; }  // set once, at construction
    // The store's kind, place and why it was taken (set once, at construction); "none" without
    // a store.
    std::string SecretStoreDescription() override;
    std::string LastFailureReason() override;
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
    bool OAuth2TokenToJson(const OAuth2Token& token, QJsonObject& json,
                           std::shared_ptr<IRsaCryptor> cryptor) override;
    bool JsonToNetworkCookieJar(const QJsonObject& json, NetworkCookieJar& cookies) override;
    bool NetworkCookieJarToJson(const NetworkCookieJar& cookies, QJsonObject& json) override;

    // --- WebServicesUIManagerEx
    bool UIIsLoginValid(const QString& clientKey) override;
    bool UIIsLoggedIn(const QString& clientKey) override;
    bool Logout(const QString& clientKey) override;
    void LogoutAndReport(const QString& clientKey, LogoutReport done) override;
    bool ShowAccountSettings(const QString& clientKey) override;

    // --- WebServicesUIPrivate
    bool LoginModeless(uint64_t parentWindow, const char* clientKey, const wchar_t* domainKey,
                       LoginFinishedCallback loginFinished, const wchar_t* userName, const wchar_t* password,
                       bool acceptTOS, bool showDialogDuringAutoLogin) override;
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

private:
    struct CacheState {
        bool enabled = true;
        bool invalidated = false;
    };
    // What a client was handed for one token spec (the token itself stays in the grant).
    struct HandedToken {
        OAuth2TokenSpec spec;
        int64_t expiresAt = 0;
    };
    struct Client {
        WebServicesConfiguration configuration;
        bool oauth2Enabled = false;
        bool hasDefaultSpec = false;
        OAuth2TokenSpec defaultSpec;
        std::map<int, CacheState> caches;
        bool legacyTokenAnnounced = false;
        std::map<std::wstring, HandedToken> oauth2Tokens;  // by spec key
        std::map<std::wstring, StdUtil::RetrySchedule> retrySchedules;
        bool twoStepPending = false;
        Oidc::AuthorizationRequest twoStep;  // holds the PKCE verifier: a secret
    };
    struct User {
        std::wstring userId;  // the subject
        std::wstring userName;
        std::wstring email;
        std::wstring firstName;
        std::wstring lastName;
        std::wstring displayName;
    };
    struct SignIn {
        bool active = false;
        User user;
        int64_t loginTime = 0;
        uint64_t generation = 0;  // bumped by every sign-in and sign-out
    };
    // One sign-in through the browser or the device flow, run by its own thread. `cancel`,
    // `listener` (its Cancel), `browserFailed` and `finished` are safe from any thread; the
    // members below them are guarded by the backend's mutex.
    struct Flow {
        uint64_t id = 0;
        std::thread thread;
        Oidc::Cancellation cancel;
        Oidc::RedirectListener listener;
        std::atomic<bool> browserFailed{false};
        std::atomic<bool> finished{false};
        bool deviceOnly = false;  // set before the thread starts: no browser, the device flow at once
        LoginFinishedCallback callback;
        std::string clientKey;
        std::string prompt;           // the authorization URL, or the device flow's instruction
        std::string signInUrl;        // the browser sign-in's authorization URL, once it is opened
        std::chrono::steady_clock::time_point lastLaunch;  // when the browser last opened it
        // Shows the page again, off the main thread (the desktop's openers may take seconds);
        // `againRunning` (any thread) says it has not finished yet.
        std::thread again;
        std::atomic<bool> againRunning{false};
        std::string verificationUri;  // the device flow's page and code, when it runs
        std::string userCode;
    };

    // --- OidcBackend.cpp: shared helpers
    Client* FindClientLocked(const std::wstring& key);
    // Every notification goes through here: to the notifier at once, or, while a sign-out's
    // revocation is outstanding, held behind that sign-out's LoggedOut.
    void EmitLocked(const Common::Notification& notification);
    // The revocation of sign-out `signOut` is over: its LoggedOut and what was held behind it
    // go out, up to the next sign-out still revoking.
    void ReleaseLocked(uint64_t signOut);
    void NotifyLocked(Common::Callback callback);
    void NotifyKeyLocked(Common::Callback callback, const std::wstring& consumerKey);
    // `callback` once plain and once with the client's (OAuth2) consumer key, as the library
    // sends a token's news.
    void NotifyTokenLocked(Common::Callback callback, const Client& client);
    void NotifyOAuth2Locked(Common::Callback callback, const Client& client);
    // Logs, once per call name, that the call has no counterpart here.
    void Unsupported(const char* call);
    int CopyUserField(std::wstring User::*field, wchar_t* buffer, int size);

    // --- OidcBackendTokens.cpp
    // Retries of a failed refresh when the product set no schedule: every 5 s for a minute,
    // then every 30 s up to ten minutes.
    // Seconds since the epoch, the clock of grants and token expiry.
    static int64_t Now();
    static StdUtil::RetrySchedule DefaultSchedule();
    OAuth2TokenSpec EffectiveSpecLocked(const Client& client, const OAuth2TokenSpec* spec) const;
    Oidc::TokenRequest RequestFor(const OAuth2TokenSpec& spec) const;
    StdUtil::RetrySchedule ScheduleLocked(const Client& client, const OAuth2TokenSpec& spec) const;
    // The calling thread's reason for its last failed token call (LastFailureReason).
    static void SetFailureReason(const std::string& reason);
    // Asks the grant for the token of `spec` (network); on a dead grant signs the user out.
    // Sets the calling thread's failure reason.
    Oidc::OidcError FetchToken(const OAuth2TokenSpec& spec, bool forceRefresh,
                               const StdUtil::RetrySchedule* retry, Oidc::AccessToken& token);
    // Takes the tokens of a finished sign-in: grant, user data, notifications. Network
    // (userinfo, the tokens of clients with their own token spec). False with `error`.
    bool CompleteSignIn(const Oidc::TokenResponse& tokens, std::string& error);
    // The user of `claims`, with the provider's userinfo for `accessToken` where it answers.
    User FetchUser(const Oidc::IdTokenClaims& claims, const std::string& accessToken);
    // Announces the sign-in of `user` (the grant is taken already): the tokens of clients with a
    // token spec of their own (network), then the notifications. With `replaced` a previous
    // account is signed out first; with `restored` nothing happens when someone is signed in.
    // False, and nothing announced, when the grant manager no longer holds the grant of
    // `grantGeneration` (a sign-out or another sign-in came meanwhile).
    bool AnnounceSignIn(const User& user, int64_t mainExpiresAt, const Oidc::Grant* replaced,
                        uint64_t grantGeneration, bool restored);

    // --- OidcBackendRenewal.cpp
    // Restores the sign-in of an earlier run from the store (network: renews its token).
    void RestoreFromStore();
    // The renewal thread: restores, then renews the tokens before they expire.
    void RunRenewal();
    // Renews the main token and the tokens of clients with their own token spec, with the
    // active retry schedule, and tells the clients as a refresh they asked for. False on failure.
    bool RenewTokens(uint64_t generation);
    // Local sign-out with its notifications; the refresh and access tokens are revoked on the
    // task thread, after which observers hear LoggedOut. False when nobody was signed in. With
    // `replaced` the grant was replaced already (another account signed in) and that one is
    // revoked. With `report`, a revocation posted to the task thread takes it (leaving it
    // empty) and runs it there after the revocation with what could not be revoked; a report
    // left behind is the caller's to run once `mutex` is released.
    bool SignOut(bool revoke);
    bool SignOutLocked(bool revoke, const Oidc::Grant* replaced = nullptr, LogoutReport* report = nullptr);
    // Revokes the tokens at the provider (network, no lock held); one line naming what could
    // not be revoked, empty when all was.
    std::string RevokeAtProvider(const std::string& refreshToken, const std::string& accessToken);
    // Refreshes on the refresher thread after `delayMs`, retrying on the client's schedule.
    void RefreshInBackground(const std::wstring& key, const OAuth2TokenSpec* spec, bool legacy,
                             int64_t delayMs = 0);
    bool RefreshNow(const std::wstring& key, const OAuth2TokenSpec* spec, bool legacy, bool useSchedule);

    // The caller proves that it is the server by signing `purpose` through its callback.
    static bool SignedByCaller(SignDataCallbackFunc signData, const std::string& purpose,
                               std::string* signature = nullptr);

    // --- OidcBackendFlows.cpp
    static void CancelFlow(Flow& flow);
    void RunBrowserSignIn(std::shared_ptr<Flow> flow);
    bool RunDeviceSignIn(const std::shared_ptr<Flow>& flow, std::string& error);
    void FinishFlow(const std::shared_ptr<Flow>& flow, bool success, const std::string& error);
    void ReapFlowsLocked();
    // Shows the open browser sign-in's page again for a product that asks for it, on the
    // flow's `again` thread, unless there is no page (no browser sign-in), it was shown within
    // the last few seconds, or it is being shown still.
    void ShowSignInPageAgainLocked(Flow& flow);
    // Joins the flow's threads; waits at most for the openers' limits. REQUIRES: the flow has
    // ended or is cancelled; its `again` thread takes no lock, so the mutex may be held.
    static void JoinFlow(Flow& flow);

    Oidc::OidcProviderConfig config;
    OidcBackendOptions options;
    std::shared_ptr<Oidc::HttpClient> curl;  // null when the options gave a client
    std::shared_ptr<Oidc::IHttpClient> http;
    std::unique_ptr<Oidc::OidcClient> client;
    std::unique_ptr<Oidc::GrantStore> grantStore;  // null: the grant lives in this process only
    std::unique_ptr<Oidc::GrantManager> grants;
    Common::NotificationWorker notifier;
    Common::NotificationWorker tasks;      // revocation, tokens of newly enabled clients
    Common::NotificationWorker refresher;  // refreshes nobody waits for, with their retry waits
    std::atomic<bool> initialized{true};
    Oidc::Cancellation stopping;  // cancelled by Shutdown: ends the waits of background work

    std::thread renewal;

    std::mutex mutex;
    std::condition_variable renewalChanged;
    bool renewalStop = false;
    bool restorePending = false;  // the renewal thread is to restore the stored sign-in
    bool restoring = false;       // it is restoring now
    // Why the sign-in saved by an earlier run could not be read at start (a secrets file moved
    // aside, a stored grant that does not parse, a store that did not answer); empty: it could.
    std::string savedSignInUnreadable;
    int64_t renewNotBefore = 0;   // no renewal before this time (after a failure, a pause)
    std::map<std::wstring, Client> clients;
    SignIn signIn;
    std::wstring supportFileSearchPaths;
    std::map<int, UrlOverrideMap> urlOverrides;
    std::wstring proxyHost;  // from the environment; empty: none
    int proxyPort = 0;
    std::map<std::wstring, std::pair<std::wstring, std::wstring>> proxyCredentials;  // "host:port"
    std::set<std::string> unsupportedLogged;
    struct Held {
        Common::Notification notification;
        uint64_t signOut = 0;  // not 0: the LoggedOut of that sign-out, sent once released
        bool released = false;
    };
    std::deque<Held> held;  // empty unless a sign-out's revocation is outstanding
    uint64_t nextSignOut = 1;
    uint64_t nextFlowId = 1;
    std::shared_ptr<Flow> flow;                    // the sign-in the dialog shows; null: closed
    std::vector<std::shared_ptr<Flow>> pastFlows;  // cancelled or finished, threads to join
    struct FinishedSignIn {
        LoginFinishedCallback callback;
        bool success = false;
        std::wstring message;
    };
    std::map<uint64_t, FinishedSignIn> finishedSignIns;  // by flow id, until the main thread calls them
};

}  // namespace WebServices
}  // namespace Quorvane
