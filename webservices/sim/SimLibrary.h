// The state and behaviour of the simulated web-services libraries behind the interface
// classes: accounts, the machine-wide sign-in, registered clients with their configuration,
// switches and tokens, the two-step flows, proxy data, URLs, the headless dialogs, and the
// library's own thread. Internal: the simulation backend (SimBackend) and WebServicesSimulator
// call it; nothing else should.
//
// Threads: every operation may be called from any thread, several at once. `lock` guards all
// members below it; it is never held while a caller's callback (signing callback, dialog
// callback, observer) runs: notifications go through `worker`, dialog callbacks through the
// main thread's event loop, and signing callbacks are called with the lock released.
// Lock order: `lock`, then the worker's queue lock. The implementation is split by topic over
// SimLibrary.cpp, SimLibraryTokens.cpp, SimLibraryFlows.cpp and SimLibraryDialogs.cpp.
#pragma once

#include "webservices/NetworkCookieJar.h"
#include "webservices/OAuth2Token.h"
#include "webservices/OAuth2TokenSpec.h"
#include "webservices/RetrySchedule.h"
#include "webservices/sim/SimAccounts.h"
#include "webservices/sim/SimCallLog.h"
#include "webservices/sim/SimWorker.h"
#include "webservices/WebServicesConfiguration.h"
#include "webservices/WebServicesExport.h"
#include "webservices/WebServicesTypes.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace Quorvane {
namespace WebServices {
namespace Sim {

using LoginCallback = std::function<void(bool, std::wstring)>;
using ClosedCallback = std::function<void()>;

// A copy of the sign-in made under the lock by SimLibrary::Menu, so readers need no lock.
// `signedIn` follows signIn.active, not LoginValidLocked(). The three texts stay empty unless it
// is true.
struct MenuState {
    bool initialized = false;
    bool signedIn = false;
    std::wstring userName;
    std::wstring displayName;
    std::wstring email;
};

// Public operations take `lock` themselves where they need it, while the *Locked helpers expect it
// held. std::mutex is not recursive, so code that holds it must use the helpers and members
// directly and never a public method that locks. The destructor is deleted: the one instance
// cannot be destroyed, which keeps the `this` captured by calls posted to the main thread valid
// until the process ends.
class QV_WEBSERVICES_EXPORT SimLibrary {
public:
    static SimLibrary& Instance();

    SimCallLog& CallLog() { return callLog; }
    SimWorker& Worker() { return worker; }

    // --- lifecycle (SimLibrary.cpp)
    bool Initialize(const std::string& accountsFile, std::string& error);
    void Reset();
    bool IsInitialized() const { return initialized.load(); }
    std::string AccountsFile();
    std::string StateFile();
    // Time in seconds, the scale of all expiry values here. It is called with `lock` held
    // (CompleteLogin) and without it (the second call in SignRequest), so it must not take the
    // lock.
    int64_t Now() const;
    void AdvanceClock(int64_t seconds);
    void SetTokenLifetime(int64_t seconds);

    // --- library-wide settings and state (SimLibrary.cpp)
    std::wstring SupportFileSearchPaths();
    void SetSupportFileSearchPaths(const std::wstring& paths);
    bool IsLoginExpired();
    uint32_t LoginExpiryDate();
    int Server();
    bool IsLoggedIn();
    bool IsLoginValid();
    bool SignedInAccount(Account& account, std::wstring& domainKey);
    std::wstring LoginStateFile();
    bool UserInfoJson(std::wstring& json);
    bool CloudStorageQuota(int64_t& total, int64_t& used);
    bool LoginCookie(std::string& cookie);
    std::string SessionState();

    bool HasProxyInfo();
    bool ClearProxyInfo();
    void SetProxyInfo(const std::wstring& host, int port);
    bool HasProxyAuthentication(const std::wstring& host, int port);
    bool GetProxyAuthentication(const std::wstring& host, int port, std::wstring& user,
                                std::wstring& password, SignDataCallbackFunc signData);
    bool SetProxyAuthentication(const std::wstring& host, int port, const std::wstring& user,
                                const std::wstring& password, SignDataCallbackFunc signData);

    // --- clients, configuration, caches, events, URLs (SimLibrary.cpp)
    bool AddClient(const std::wstring& clientId, int64_t pid, const std::wstring& executable,
                   const std::wstring& product);
    bool RemoveClient(const std::wstring& clientId);
    WebServicesConfiguration Configuration(const std::wstring& clientId);
    bool SetConfiguration(const std::wstring& clientId, const WebServicesConfiguration& configuration);
    bool SetServer(const std::wstring& clientId, int server);
    bool CurrentConsumerKey(const std::wstring& clientId, std::wstring& consumerKey,
                            std::wstring& encryptedSecret);
    bool IsCacheEnabled(const std::wstring& clientId, int cacheType);
    bool EnableCache(const std::wstring& clientId, int cacheType, bool enable);
    bool IsCacheAvailable(const std::wstring& clientId, int cacheType);
    bool InvalidateCache(const std::wstring& clientId, int cacheType);
    bool RaiseEvent(const std::wstring& clientId, int event);
    bool RaiseNotification(const std::string& name, bool withKey, const std::wstring& key);
    std::wstring Url(const std::wstring& urlKey);
    std::wstring Url(int urlCode);
    UrlOverrideMap UrlOverrides(int server);
    bool SetUrlOverrides(int server, const UrlOverrideMap& overrides);
    bool ClearUrlOverrides(int server);
    std::wstring Encrypt(const std::wstring& text);
    bool RestoreLogin(const std::wstring& clientId, bool forceReload);
    bool SignIn(const std::wstring& userName, const std::wstring& password);
    bool SignOut();

    // --- tokens (SimLibraryTokens.cpp)
    bool IsTokenAvailable(const std::wstring& clientId);
    bool IsTokenExpired(const std::wstring& clientId);
    uint32_t TokenExpiryDate(const std::wstring& clientId);
    bool AccessToken(const std::wstring& clientId, bool wait, std::wstring& token);
    bool RefreshToken(const std::wstring& clientId, bool wait);
    bool IsOAuth2Enabled(const std::wstring& clientId);
    bool EnableOAuth2(const std::wstring& clientId, const OAuth2TokenSpec* spec, bool enable);
    bool OAuth2AccessToken(OAuth2Token& token, const std::wstring& clientId, const OAuth2TokenSpec* spec,
                           SignDataCallbackFunc signData, bool query);
    bool IsOAuth2TokenExpired(const std::wstring& clientId, const OAuth2TokenSpec* spec);
    uint32_t OAuth2TokenExpiryDate(const std::wstring& clientId, const OAuth2TokenSpec* spec);
    bool IsOAuth2TokenAvailable(const std::wstring& clientId, const OAuth2TokenSpec* spec);
    bool RefreshOAuth2Token(const std::wstring& clientId, const OAuth2TokenSpec* spec, bool wait);
    StdUtil::RetrySchedule RetrySchedule(const std::wstring& clientId, const OAuth2TokenSpec* spec);
    bool SetRetrySchedule(const std::wstring& clientId, const OAuth2TokenSpec* spec,
                          const StdUtil::RetrySchedule& schedule);

    // --- signing and two-step flows (SimLibraryFlows.cpp)
    bool SignRequest(const std::wstring& clientId, const std::wstring& url, const RequestParam* params,
                     int paramCount, int httpMethod, int parsingMode, const std::wstring& consumerKey,
                     const std::wstring& consumerSecret, SignDataCallbackFunc signData, std::wstring& header);
    // Needs a valid sign-in and an unexpired legacy token, whereas SignRequest can also sign
    // without a token. `isEncoded` tells whether `url` is already percent-encoded and is then
    // parsed strictly.
    bool SignUrlForBrowser(const std::wstring& clientId, const std::wstring& url, bool isEncoded,
                           SignDataCallbackFunc signData, std::wstring& signedUrl);
    // An empty result means that the signing callback failed. Being signed out is not an error:
    // the text then says so in its fields.
    QString LoginInfo(const std::wstring& clientId, SignDataCallbackFunc signData);
    // First step of the sign-in. Success gives the URL to open and an `httpCode` of 200; failure
    // leaves `url` empty and gives the reason in `loginErrorEx`. Starting again replaces the
    // client's earlier attempt, whose URL then stops working.
    bool InitiateLogin(const std::wstring& clientId, const std::wstring& domainKey, std::wstring& url,
                       int& loginErrorEx, int& httpCode);
    // Last step, valid only after BrowserLogin has approved a user. A null `cookies` skips the
    // comparison of the ticket cookie; a jar that is passed must hold the matching ticket.
    bool CompleteLogin(const std::wstring& clientId, const NetworkCookieJar* cookies);
    // Hands out the sign-out URL and cookies only; the sign-in stays active until CompleteLogout.
    bool InitiateLogout(const std::wstring& clientId, std::wstring& url, NetworkCookieJar& cookies,
                        SignDataCallbackFunc signData);
    bool CompleteLogout(const std::wstring& clientId);
    // Plays the browser between InitiateLogin and CompleteLogin. The client is found from the URL
    // itself, and `cookies` is changed only on success.
    bool BrowserLogin(const std::wstring& loginUrl, const std::wstring& userName,
                      const std::wstring& password, NetworkCookieJar& cookies);
    // Arms one failure for the next InitiateLogin on an initialized library, whichever client
    // makes it. A second call before that replaces the values of the first.
    void SimulateLoginFailure(int loginErrorEx, int httpCode);
    bool SignedExchangeUrl(const std::wstring& clientId, const std::wstring& productLine,
                           const std::wstring& release, std::wstring& url);

    // --- dialogs and the user-interface library (SimLibraryDialogs.cpp)
    bool LoginModeless(const std::string& clientKey, const std::wstring& domainKey, LoginCallback callback,
                       const std::wstring& userName, const std::wstring& password, bool acceptTOS,
                       bool showDialogDuringAutoLogin);
    // `callback` runs on the main thread after CloseAccountSettingsDialogAsUser. It is dropped
    // without a call if another modeless dialog takes over or CloseAccountSettingsDialog is used.
    bool ShowAccountSettingsModeless(const std::string& clientKey, ClosedCallback callback);
    bool ShowAccountSettingsModal(const std::string& clientKey);
    bool ActivateLoginDialog();
    bool ActivateAccountSettingsDialog();
    bool IsLoginDialogVisible();
    bool IsAccountSettingsDialogVisible();
    // Ends the dialog silently: its callback is dropped. CancelLoginDialog is the way to end it
    // with a failure reported to the callback.
    void CloseLoginDialog();
    void CloseAccountSettingsDialog();
    bool Logout();
    MenuState Menu(const std::string& clientKey);
    // True means that the command is known, not that it succeeded; two commands do their work
    // later on the main thread.
    bool ExecuteCommand(const std::string& clientKey, const std::wstring& commandId);
    // True once the completion is posted, so the callback may not have run yet. With refused
    // credentials it returns false and the dialog stays open for another try.
    bool SubmitLoginDialog(const std::wstring& userName, const std::wstring& password, bool acceptTOS);
    bool CancelLoginDialog();
    std::string LoginDialogClientKey();
    int LoginDialogActivations();
    bool CloseAccountSettingsDialogAsUser();
    int AccountSettingsActivations();
    void SetHoldModalDialogs(bool hold);

private:
    SimLibrary();
    ~SimLibrary() = delete;

    // `expiry` is an absolute time compared with Now(): the token is usable while Now() is
    // smaller, so the default 0 reads as expired. `secret` is not sent; it goes into the OAuth
    // 1.0a signature together with the consumer secret.
    struct Token {
        std::wstring text;
        std::wstring secret;
        int64_t expiry = 0;
    };
    struct OAuth2Entry {
        OAuth2TokenSpec spec;
        Token token;
    };
    struct CacheState {
        bool enabled = true;
        bool invalidated = false;
    };
    // One two-step sign-in. InitiateLogin sets the first four members, BrowserLogin adds
    // `approvedUser` and `ticket`, and CompleteLogin resets the whole. An empty `approvedUser`
    // therefore means that the browser step has not succeeded yet.
    struct PendingLogin {
        bool active = false;
        std::wstring state;
        std::wstring domainKey;
        int64_t expiry = 0;
        std::wstring approvedUser;
        std::wstring ticket;
    };
    struct Client {
        int64_t pid = 0;
        std::wstring executable;
        std::wstring product;
        WebServicesConfiguration configuration;
        bool oauth2Enabled = false;
        bool hasDefaultSpec = false;
        OAuth2TokenSpec defaultSpec;
        std::map<int, CacheState> caches;
        // Check this before reading `legacyToken`, and its expiry after that; the signing calls do
        // both.
        bool hasLegacyToken = false;
        Token legacyToken;
        std::map<std::wstring, OAuth2Entry> oauth2Tokens;
        std::map<std::wstring, StdUtil::RetrySchedule> retrySchedules;
        PendingLogin pendingLogin;
        // Set when InitiateLogout succeeds; CompleteLogout refuses while it is empty.
        std::wstring pendingLogoutNonce;
    };
    // The one sign-in shared by all clients. `active` says that somebody is signed in; whether the
    // sign-in still counts is LoginValidLocked()'s answer. `sessionCookie` also tells one sign-in
    // from the next, which InitiateLogout relies on after it has released the lock.
    struct SignInState {
        bool active = false;
        Account account;
        std::wstring domainKey;
        int64_t loginTime = 0;
        int64_t loginExpiry = 0;
        std::wstring sessionCookie;
    };
    // A dialog goes from Closed to Open to Completing and back to Closed. Completing means that
    // the end is decided and its main-thread call posted; user actions and the visibility queries
    // accept only Open, so an end cannot be decided twice. An automatic sign-in can go straight to
    // Completing.
    enum class DialogState { Closed, Open, Completing };
    // A closed dialog is a default-constructed one, so resetting by assignment also clears the
    // callback, the error and the activation count.
    struct LoginDialog {
        uint64_t id = 0;
        DialogState state = DialogState::Closed;
        LoginCallback callback;
        std::string clientKey;
        std::wstring domainKey;
        bool success = false;
        std::wstring error;
        std::wstring userName;  // the account to sign in when completing with success
        int activations = 0;
    };
    // For a modal dialog the callback is the library's own and ends the local event loop, so it
    // has to run however the dialog ends.
    struct SettingsDialog {
        uint64_t id = 0;
        DialogState state = DialogState::Closed;
        ClosedCallback callback;
        std::string clientKey;
        bool modal = false;
        int activations = 0;
    };

    // All *Locked functions REQUIRE `lock` held.
    Client* FindClientLocked(const std::wstring& clientId);
    bool LoginValidLocked() const;
    void NotifyLocked(Callback callback);
    void NotifyKeyLocked(Callback callback, const std::wstring& consumerKey);
    // `callback` as the library sends a token's news: once plain, once with the client's consumer
    // key (the OAuth2 one for the OAuth2 form).
    void NotifyTokenLocked(Callback callback, const Client& client);
    void NotifyOAuth2Locked(Callback callback, const Client& client);
    std::wstring DecryptConfigTextLocked(const std::wstring& text) const;
    std::wstring ConsumerKeyLocked(const Client& client) const;
    std::wstring OAuth2ConsumerKeyLocked(const Client& client) const;
    // `loginExpiry` is a point in time, not a duration: callers pass Now() plus the account book's
    // login lifetime.
    void SignInLocked(const Account& account, const std::wstring& domainKey, int64_t loginExpiry);
    void SignOutLocked();
    void SaveStateLocked();
    bool IssueTokenLocked(Token& token, const char* prefix, size_t randomBytes);
    void IssueClientTokensLocked(Client& client, bool notify);
    // A fresh legacy token for `client`, announced as available (its first) or refreshed.
    bool RenewLegacyTokenLocked(Client& client);
    OAuth2TokenSpec EffectiveSpecLocked(const Client& client, const OAuth2TokenSpec* spec) const;
    std::wstring UrlLocked(const std::wstring& urlKey) const;
    // Takes `lock` itself, as does CloseSettingsOnMainThread, so neither may be called with it
    // held.
    void CompleteLoginDialogOnMainThread(uint64_t id);
    void CloseSettingsOnMainThread(uint64_t id);

    SimCallLog callLog;
    SimWorker worker;
    // Atomic, so that entry points can refuse before they take the lock.
    std::atomic<bool> initialized{false};
    std::atomic<int64_t> clockOffset{0};
    // Written by SetHoldModalDialogs without the lock.
    std::atomic<bool> holdModalDialogs{false};

    std::mutex lock;
    std::string accountsFile;
    std::string stateFile;
    std::string installationKey;
    AccountBook accounts;
    int64_t tokenLifetime = 3600;
    std::wstring supportFileSearchPaths;
    int server = 0;
    SignInState signIn;
    std::map<std::wstring, Client> clients;
    std::map<int, UrlOverrideMap> urlOverrides;
    bool hasProxyInfo = false;
    std::wstring proxyHost;
    int proxyPort = 0;
    std::map<std::wstring, std::pair<std::wstring, std::wstring>> proxyCredentials;  // "host:port"
    // These two values count only while `loginFailureForced` is true; InitiateLogin clears the
    // flag and leaves the values.
    int forcedLoginErrorEx = 0;
    int forcedLoginHttpCode = 0;
    bool loginFailureForced = false;
    // Shared by both kinds of dialog. It starts at 1 because 0 is the id of a closed dialog, so a
    // posted completion never matches one.
    uint64_t nextDialogId = 1;
    LoginDialog loginDialog;
    SettingsDialog settingsDialog;
};

// The process's simulated library, SimLibrary::Instance(), for the backend's call files.
inline SimLibrary& Lib() {
    return SimLibrary::Instance();
}

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
