// Simulated web-services library: lifecycle, library-wide state, clients, configuration,
// caches, events, URLs, encryption of configuration texts, and the sign-in itself.
#include "webservices/SimLibrary.h"

#include "webservices/SimCrypto.h"
#include "webservices/SimLog.h"
#include "webservices/SimSigning.h"
#include "webservices/SimStateFile.h"
#include "webservices/SimText.h"
#include "webservices/WebServicesPrivateCore.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <unistd.h>

#include <ctime>
#include <cwctype>

namespace Quorvane {
namespace WebServices {
namespace Sim {

namespace {

constexpr const wchar_t* kEncryptedPrefix = L"qvenc1:";
constexpr int kWaitForWorkerMs = 10000;

struct UrlEntry {
    int code;
    const wchar_t* key;
    const wchar_t* path;  // below the environment's accounts host; absolute when it has a scheme
};

constexpr UrlEntry kUrls[] = {
    {UrlAccounts, L"accounts", L""},
    {UrlLogin, L"login", L"/login"},
    {UrlLogout, L"logout", L"/logout"},
    {UrlAccountSettings, L"accountSettings", L"/settings"},
    {UrlProfile, L"profile", L"/profile"},
    {UrlOAuth2Token, L"oauth2Token", L"/oauth2/token"},
    {UrlOAuth1RequestToken, L"oauth1RequestToken", L"/oauth/request_token"},
    {UrlHelp, L"help", L"https://help.quorvane.invalid"},
    {UrlTermsOfService, L"termsOfService", L"/terms"},
    {UrlCloudStorage, L"cloudStorage", L"https://storage.quorvane.invalid"},
};

std::wstring AccountsHost(int server) {
    switch (server) {
        case ServerProduction:
            return L"https://accounts.quorvane.invalid";
        case ServerStaging:
            return L"https://accounts-staging.quorvane.invalid";
        case ServerDevelopment:
            return L"https://accounts-dev.quorvane.invalid";
        case ServerQuality:
            return L"https://accounts-qa.quorvane.invalid";
        default:
            return L"https://accounts-env" + std::to_wstring(server) + L".quorvane.invalid";
    }
}

std::wstring ProxyKey(const std::wstring& host, int port) {
    std::wstring lower = host;
    for (auto& c : lower)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return lower + L":" + std::to_wstring(port);
}

bool EventCallback(int event, Callback& callback) {
    using E = WebServicesPrivateCore;
    switch (event) {
        case E::EventLoggedIn:
            callback = Callback::LoggedIn;
            return true;
        case E::EventLoggedOut:
            callback = Callback::LoggedOut;
            return true;
        case E::EventAccountCreated:
            callback = Callback::AccountCreated;
            return true;
        case E::EventTokenRefreshed:
            callback = Callback::TokenRefreshed;
            return true;
        case E::EventServerChanged:
            callback = Callback::ServerChanged;
            return true;
        case E::EventAboutToLogout:
            callback = Callback::AboutToLogout;
            return true;
        case E::EventLoggingOut:
            callback = Callback::LoggingOut;
            return true;
        case E::EventTokenAvailable:
            callback = Callback::TokenAvailable;
            return true;
        case E::EventOAuth2TokenAvailable:
            callback = Callback::OAuth2TokenAvailable;
            return true;
        case E::EventOAuth2TokenRefreshed:
            callback = Callback::OAuth2TokenRefreshed;
            return true;
        case E::EventOAuth2TokenDiscarded:
            callback = Callback::OAuth2TokenDiscarded;
            return true;
        case E::EventTokenQueryFailed:
            callback = Callback::TokenQueryFailed;
            return true;
        case E::EventOAuth2TokenQueryFailed:
            callback = Callback::OAuth2TokenQueryFailed;
            return true;
        case E::EventLoginDialogTimeoutInVeDEDIdaruv:
            callback = Callback::LoginDialogTimeoutInVeDEDIdaruv;
            return true;
        default:
            return false;
    }
}

void LogWarning(const std::string& text) {
    Logger().LogWarn(WideFromUtf8(text).c_str());
}

}  // namespace

SimLibrary& SimLibrary::Instance() {
    // Never destroyed: the host may still call in from static destructors. The worker thread
    // is stopped by `stopper` when the process exits normally.
    static SimLibrary* library = new SimLibrary();
    static struct Stopper {
        ~Stopper() { library->worker.Stop(false); }
    } stopper;
    return *library;
}

SimLibrary::SimLibrary() = default;

bool SimLibrary::Initialize(const std::string& file, std::string& error) {
    AccountBook book;
    if (!LoadAccounts(file, book, error))
        return false;
    // Left behind by a write that a crash or power cut interrupted.
    RemoveStaleTemporaryFiles(StateFilePathFor(file));
    RemoveStaleTemporaryFiles(KeyFilePathFor(file));
    std::string key;
    std::string keyError;
    if (!LoadOrCreateInstallationKey(KeyFilePathFor(file), key, keyError)) {
        // Texts encrypted in this run will not decrypt in the next one; nothing else depends on it.
        LogWarning("Installation key unavailable (" + keyError + "); using a key for this run only");
        if (!RandomBytes(32, key)) {
            error = "no random bytes for the installation key";
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        accountsFile = file;
        stateFile = StateFilePathFor(file);
        installationKey = key;
        accounts = std::move(book);
        tokenLifetime = accounts.tokenLifetime;
    }
    initialized.store(true);
    Logger().LogInfo(L"Web-services library initialised");
    return true;
}

void SimLibrary::Reset() {
    initialized.store(false);
    worker.ClearObservers();
    worker.WaitIdle(kWaitForWorkerMs);
    {
        std::lock_guard<std::mutex> guard(lock);
        accountsFile.clear();
        stateFile.clear();
        installationKey.clear();
        accounts = AccountBook();
        tokenLifetime = 3600;
        supportFileSearchPaths.clear();
        server = 0;
        signIn = SignInState();
        clients.clear();
        urlOverrides.clear();
        hasProxyInfo = false;
        proxyHost.clear();
        proxyPort = 0;
        proxyCredentials.clear();
        loginFailureForced = false;
        loginDialog = LoginDialog();
        settingsDialog = SettingsDialog();
    }
    // Work queued by a call that was still running is delivered to nobody; the thread ends
    // and a fresh one starts with the next notification.
    worker.ClearObservers();
    worker.Stop(true);
    clockOffset.store(0);
    holdModalDialogs.store(false);
    callLog.ClearCalls();
    callLog.ClearForced();
}

std::string SimLibrary::AccountsFile() {
    std::lock_guard<std::mutex> guard(lock);
    return accountsFile;
}

std::string SimLibrary::StateFile() {
    std::lock_guard<std::mutex> guard(lock);
    return stateFile;
}

int64_t SimLibrary::Now() const {
    return static_cast<int64_t>(std::time(nullptr)) + clockOffset.load();
}

void SimLibrary::AdvanceClock(int64_t seconds) {
    clockOffset.fetch_add(seconds);
}

void SimLibrary::SetTokenLifetime(int64_t seconds) {
    std::lock_guard<std::mutex> guard(lock);
    tokenLifetime = seconds > 0 ? seconds : 1;
}

std::wstring SimLibrary::SupportFileSearchPaths() {
    std::lock_guard<std::mutex> guard(lock);
    return supportFileSearchPaths;
}

void SimLibrary::SetSupportFileSearchPaths(const std::wstring& paths) {
    std::lock_guard<std::mutex> guard(lock);
    supportFileSearchPaths = paths;
}

bool SimLibrary::IsLoginExpired() {
    std::lock_guard<std::mutex> guard(lock);
    return signIn.active && Now() >= signIn.loginExpiry;
}

uint32_t SimLibrary::LoginExpiryDate() {
    std::lock_guard<std::mutex> guard(lock);
    if (!signIn.active || signIn.loginExpiry <= 0)
        return 0;
    return signIn.loginExpiry > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(signIn.loginExpiry);
}

int SimLibrary::Server() {
    std::lock_guard<std::mutex> guard(lock);
    return server;
}

bool SimLibrary::IsLoggedIn() {
    std::lock_guard<std::mutex> guard(lock);
    return signIn.active;
}

bool SimLibrary::IsLoginValid() {
    std::lock_guard<std::mutex> guard(lock);
    return LoginValidLocked();
}

bool SimLibrary::LoginValidLocked() const {
    return signIn.active && Now() < signIn.loginExpiry;
}

bool SimLibrary::SignedInAccount(Account& account, std::wstring& domainKey) {
    std::lock_guard<std::mutex> guard(lock);
    if (!signIn.active)
        return false;
    account = signIn.account;
    domainKey = signIn.domainKey;
    return true;
}

std::wstring SimLibrary::LoginStateFile() {
    std::lock_guard<std::mutex> guard(lock);
    return WideFromUtf8(stateFile);
}

bool SimLibrary::UserInfoJson(std::wstring& json) {
    std::lock_guard<std::mutex> guard(lock);
    if (!signIn.active)
        return false;
    QJsonObject o;
    o.insert(QStringLiteral("userId"), Q(signIn.account.userId));
    o.insert(QStringLiteral("userName"), Q(signIn.account.userName));
    o.insert(QStringLiteral("email"), Q(signIn.account.email));
    o.insert(QStringLiteral("firstName"), Q(signIn.account.firstName));
    o.insert(QStringLiteral("lastName"), Q(signIn.account.lastName));
    o.insert(QStringLiteral("domainKey"), Q(signIn.domainKey));
    json = QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)).toStdWString();
    return true;
}

bool SimLibrary::CloudStorageQuota(int64_t& total, int64_t& used) {
    std::lock_guard<std::mutex> guard(lock);
    if (!signIn.active)
        return false;
    total = signIn.account.storageTotal;
    used = signIn.account.storageUsed;
    return true;
}

bool SimLibrary::LoginCookie(std::string& cookie) {
    std::lock_guard<std::mutex> guard(lock);
    if (!signIn.active)
        return false;
    cookie = "qv_sso_session=" + Utf8(signIn.sessionCookie);
    return true;
}

std::string SimLibrary::SessionState() {
    std::lock_guard<std::mutex> guard(lock);
    QJsonObject o;
    o.insert(QStringLiteral("initialized"), initialized.load());
    o.insert(QStringLiteral("loggedIn"), signIn.active);
    o.insert(QStringLiteral("loginValid"), LoginValidLocked());
    o.insert(QStringLiteral("userName"), Q(signIn.active ? signIn.account.userName : std::wstring()));
    o.insert(QStringLiteral("loginExpiry"), static_cast<double>(signIn.active ? signIn.loginExpiry : 0));
    o.insert(QStringLiteral("server"), server);
    o.insert(QStringLiteral("clientCount"), static_cast<int>(clients.size()));
    o.insert(QStringLiteral("loginDialogVisible"), loginDialog.state == DialogState::Open);
    o.insert(QStringLiteral("accountSettingsVisible"), settingsDialog.state == DialogState::Open);
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

bool SimLibrary::HasProxyInfo() {
    std::lock_guard<std::mutex> guard(lock);
    return hasProxyInfo;
}

bool SimLibrary::ClearProxyInfo() {
    std::lock_guard<std::mutex> guard(lock);
    hasProxyInfo = false;
    proxyHost.clear();
    proxyPort = 0;
    proxyCredentials.clear();
    return true;
}

void SimLibrary::SetProxyInfo(const std::wstring& host, int port) {
    std::lock_guard<std::mutex> guard(lock);
    hasProxyInfo = !host.empty();
    proxyHost = host;
    proxyPort = port;
}

bool SimLibrary::HasProxyAuthentication(const std::wstring& host, int port) {
    std::lock_guard<std::mutex> guard(lock);
    return proxyCredentials.count(ProxyKey(host, port)) != 0;
}

bool SimLibrary::GetProxyAuthentication(const std::wstring& host, int port, std::wstring& user,
                                        std::wstring& password, SignDataCallbackFunc signData) {
    std::string signature;
    if (!CallSignData(signData, "proxy-credentials-read:" + Utf8(ProxyKey(host, port)), signature))
        return false;
    std::lock_guard<std::mutex> guard(lock);
    auto it = proxyCredentials.find(ProxyKey(host, port));
    if (it == proxyCredentials.end())
        return false;
    user = it->second.first;
    password = it->second.second;
    return true;
}

bool SimLibrary::SetProxyAuthentication(const std::wstring& host, int port, const std::wstring& user,
                                        const std::wstring& password, SignDataCallbackFunc signData) {
    if (host.empty())
        return false;
    std::string signature;
    if (!CallSignData(signData, "proxy-credentials-write:" + Utf8(ProxyKey(host, port)), signature))
        return false;
    std::lock_guard<std::mutex> guard(lock);
    if (user.empty())
        proxyCredentials.erase(ProxyKey(host, port));
    else
        proxyCredentials[ProxyKey(host, port)] = {user, password};
    return true;
}

SimLibrary::Client* SimLibrary::FindClientLocked(const std::wstring& clientId) {
    auto it = clients.find(clientId);
    return it == clients.end() ? nullptr : &it->second;
}

bool SimLibrary::AddClient(const std::wstring& clientId, int64_t pid, const std::wstring& executable,
                           const std::wstring& product) {
    if (!initialized.load() || clientId.empty())
        return false;
    std::lock_guard<std::mutex> guard(lock);
    Client client;
    client.pid = pid;
    client.executable = executable;
    client.product = product;
    Client& stored = clients[clientId] = std::move(client);
    if (signIn.active)
        IssueClientTokensLocked(stored, true);
    return true;
}

bool SimLibrary::RemoveClient(const std::wstring& clientId) {
    std::lock_guard<std::mutex> guard(lock);
    return clients.erase(clientId) != 0;
}

WebServicesConfiguration SimLibrary::Configuration(const std::wstring& clientId) {
    std::lock_guard<std::mutex> guard(lock);
    const Client* client = FindClientLocked(clientId);
    return client != nullptr ? client->configuration : WebServicesConfiguration();
}

bool SimLibrary::SetConfiguration(const std::wstring& clientId,
                                  const WebServicesConfiguration& configuration) {
    std::lock_guard<std::mutex> guard(lock);
    Client* client = FindClientLocked(clientId);
    if (client == nullptr)
        return false;
    client->configuration = configuration;
    return true;
}

bool SimLibrary::SetServer(const std::wstring& clientId, int newServer) {
    std::lock_guard<std::mutex> guard(lock);
    Client* client = FindClientLocked(clientId);
    if (client == nullptr)
        return false;
    client->configuration.SetServer(newServer);
    if (server != newServer) {
        server = newServer;
        NotifyLocked(Callback::ServerChanged);
    }
    return true;
}

std::wstring SimLibrary::DecryptConfigTextLocked(const std::wstring& text) const {
    const std::wstring prefix = kEncryptedPrefix;
    if (text.compare(0, prefix.size(), prefix) != 0)
        return text;  // configured in clear
    std::string sealed;
    std::string plain;
    if (!FromBase64(Utf8(text.substr(prefix.size())), sealed) ||
        !AesGcmDecrypt(installationKey, sealed, plain))
        return std::wstring();
    return WideFromUtf8(plain);
}

std::wstring SimLibrary::ConsumerKeyLocked(const Client& client) const {
    wchar_t buffer[1024] = {};
    client.configuration.GetConsumerKey(buffer, 1024);
    return DecryptConfigTextLocked(buffer);
}

std::wstring SimLibrary::OAuth2ConsumerKeyLocked(const Client& client) const {
    wchar_t buffer[1024] = {};
    client.configuration.GetOAuth2ConsumerKey(buffer, 1024);
    return DecryptConfigTextLocked(buffer);
}

bool SimLibrary::CurrentConsumerKey(const std::wstring& clientId, std::wstring& consumerKey,
                                    std::wstring& encryptedSecret) {
    std::lock_guard<std::mutex> guard(lock);
    const Client* client = FindClientLocked(clientId);
    if (client == nullptr)
        return false;
    consumerKey = ConsumerKeyLocked(*client);
    wchar_t buffer[1024] = {};
    client->configuration.GetConsumerSecret(buffer, 1024);
    encryptedSecret = buffer;
    return true;
}

bool SimLibrary::IsCacheEnabled(const std::wstring& clientId, int cacheType) {
    std::lock_guard<std::mutex> guard(lock);
    const Client* client = FindClientLocked(clientId);
    if (client == nullptr)
        return false;
    auto it = client->caches.find(cacheType);
    return it == client->caches.end() || it->second.enabled;
}

bool SimLibrary::EnableCache(const std::wstring& clientId, int cacheType, bool enable) {
    std::lock_guard<std::mutex> guard(lock);
    Client* client = FindClientLocked(clientId);
    if (client == nullptr)
        return false;
    client->caches[cacheType].enabled = enable;
    return true;
}

bool SimLibrary::IsCacheAvailable(const std::wstring& clientId, int cacheType) {
    std::lock_guard<std::mutex> guard(lock);
    const Client* client = FindClientLocked(clientId);
    if (client == nullptr || !signIn.active)
        return false;
    auto it = client->caches.find(cacheType);
    return it == client->caches.end() || (it->second.enabled && !it->second.invalidated);
}

bool SimLibrary::InvalidateCache(const std::wstring& clientId, int cacheType) {
    std::lock_guard<std::mutex> guard(lock);
    Client* client = FindClientLocked(clientId);
    if (client == nullptr)
        return false;
    client->caches[cacheType].invalidated = true;
    return true;
}

bool SimLibrary::RaiseEvent(const std::wstring& /*clientId*/, int event) {
    Callback callback;
    if (!EventCallback(event, callback)) {
        // Known values without an observer callback are only recorded.
        return event >= WebServicesPrivateCore::EventNone &&
               event <= WebServicesPrivateCore::EventUserActivity;
    }
    std::lock_guard<std::mutex> guard(lock);
    NotifyLocked(callback);
    return true;
}

bool SimLibrary::RaiseNotification(const std::string& name, bool withKey, const std::wstring& key) {
    Callback callback;
    if (!CallbackFromName(name, withKey, callback))
        return false;
    std::lock_guard<std::mutex> guard(lock);
    if (withKey)
        NotifyKeyLocked(callback, key);
    else
        NotifyLocked(callback);
    return true;
}

void SimLibrary::NotifyLocked(Callback callback) {
    Notification n;
    n.callback = callback;
    worker.Notify(n);
}

void SimLibrary::NotifyKeyLocked(Callback callback, const std::wstring& consumerKey) {
    Notification n;
    n.callback = callback;
    n.withConsumerKey = true;
    n.consumerKeyNull = consumerKey.empty();
    n.consumerKey = consumerKey;
    worker.Notify(n);
}

void SimLibrary::NotifyTokenLocked(Callback callback, const Client& client) {
    NotifyLocked(callback);
    NotifyKeyLocked(callback, ConsumerKeyLocked(client));
}

void SimLibrary::NotifyOAuth2Locked(Callback callback, const Client& client) {
    NotifyLocked(callback);
    NotifyKeyLocked(callback, OAuth2ConsumerKeyLocked(client));
}

std::wstring SimLibrary::UrlLocked(const std::wstring& urlKey) const {
    auto env = urlOverrides.find(server);
    if (env != urlOverrides.end()) {
        auto it = env->second.find(urlKey);
        if (it != env->second.end())
            return it->second;
    }
    for (const UrlEntry& e : kUrls) {
        if (urlKey == e.key) {
            const std::wstring path = e.path;
            return path.compare(0, 8, L"https://") == 0 ? path : AccountsHost(server) + path;
        }
    }
    return std::wstring();
}

std::wstring SimLibrary::Url(const std::wstring& urlKey) {
    std::lock_guard<std::mutex> guard(lock);
    return UrlLocked(urlKey);
}

std::wstring SimLibrary::Url(int urlCode) {
    for (const UrlEntry& e : kUrls) {
        if (e.code == urlCode)
            return Url(std::wstring(e.key));
    }
    return std::wstring();
}

UrlOverrideMap SimLibrary::UrlOverrides(int env) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = urlOverrides.find(env);
    return it == urlOverrides.end() ? UrlOverrideMap() : it->second;
}

bool SimLibrary::SetUrlOverrides(int env, const UrlOverrideMap& overrides) {
    std::lock_guard<std::mutex> guard(lock);
    if (overrides.empty())
        urlOverrides.erase(env);
    else
        urlOverrides[env] = overrides;
    return true;
}

bool SimLibrary::ClearUrlOverrides(int env) {
    std::lock_guard<std::mutex> guard(lock);
    urlOverrides.erase(env);
    return true;
}

std::wstring SimLibrary::Encrypt(const std::wstring& text) {
    std::string key;
    {
        std::lock_guard<std::mutex> guard(lock);
        key = installationKey;
    }
    std::string sealed;
    if (key.empty() || !AesGcmEncrypt(key, Utf8(text), sealed))
        return std::wstring();
    return kEncryptedPrefix + WideFromUtf8(Base64(sealed));
}

bool SimLibrary::RestoreLogin(const std::wstring& /*clientId*/, bool forceReload) {
    if (!initialized.load())
        return false;
    std::lock_guard<std::mutex> guard(lock);
    if (signIn.active && !forceReload)
        return true;
    LoginState state;
    std::string error;
    if (!LoadLoginState(stateFile, state, error)) {
        LogWarning("Login state not restored: " + error);
        return signIn.active;
    }
    if (state.userName.empty()) {
        SignOutLocked();
        return false;
    }
    const Account* account = accounts.Find(state.userName);
    if (account == nullptr || state.loginExpiry <= Now()) {
        Logger().LogInfo(L"The saved sign-in is no longer valid");
        SignOutLocked();
        return false;
    }
    SignInLocked(*account, state.domainKey, state.loginExpiry);
    return true;
}

bool SimLibrary::SignIn(const std::wstring& userName, const std::wstring& password) {
    if (!initialized.load())
        return false;
    std::lock_guard<std::mutex> guard(lock);
    const Account* account = nullptr;
    if (CheckCredentials(accounts, userName, password, true, &account) != CredentialCheck::Accepted)
        return false;
    SignInLocked(*account, account->domainKey, Now() + accounts.loginLifetime);
    return true;
}

bool SimLibrary::SignOut() {
    std::lock_guard<std::mutex> guard(lock);
    if (!signIn.active)
        return false;
    SignOutLocked();
    return true;
}

void SimLibrary::SignInLocked(const Account& account, const std::wstring& domainKey, int64_t loginExpiry) {
    if (signIn.active && EqualsIgnoreCase(signIn.account.userName, account.userName)) {
        signIn.loginExpiry = loginExpiry;
        signIn.domainKey = domainKey;
        SaveStateLocked();
        return;
    }
    if (signIn.active)
        SignOutLocked();
    signIn.active = true;
    signIn.account = account;
    signIn.domainKey = domainKey.empty() ? account.domainKey : domainKey;
    signIn.loginTime = Now();
    signIn.loginExpiry = loginExpiry;
    signIn.sessionCookie = WideFromUtf8(RandomToken("", 24));
    NotifyLocked(Callback::LoggedIn);
    for (auto& entry : clients) {
        for (auto& cache : entry.second.caches)
            cache.second.invalidated = false;
        IssueClientTokensLocked(entry.second, true);
    }
    SaveStateLocked();
    Logger().LogInfo(L"Signed in");
}

void SimLibrary::SignOutLocked() {
    if (!signIn.active)
        return;
    NotifyLocked(Callback::AboutToLogout);
    NotifyLocked(Callback::LoggingOut);
    for (auto& entry : clients) {
        Client& client = entry.second;
        if (!client.oauth2Tokens.empty()) {
            NotifyOAuth2Locked(Callback::OAuth2TokenDiscarded, client);
        }
        client.oauth2Tokens.clear();
        client.hasLegacyToken = false;
        client.legacyToken = Token();
        client.pendingLogin = PendingLogin();
        client.pendingLogoutNonce.clear();
    }
    signIn = SignInState();
    SaveStateLocked();
    NotifyLocked(Callback::LoggedOut);
    Logger().LogInfo(L"Signed out");
}

void SimLibrary::SaveStateLocked() {
    if (stateFile.empty())
        return;
    LoginState state;
    if (signIn.active) {
        state.userName = signIn.account.userName;
        state.domainKey = signIn.domainKey;
        state.loginTime = signIn.loginTime;
        state.loginExpiry = signIn.loginExpiry;
    }
    state.server = server;
    std::string error;
    if (SaveLoginState(stateFile, state, error))
        return;
    LogWarning("Login state not saved: " + error);
    // A sign-out that cannot be written (a full disk) must not come back after a restart:
    // removing the old file needs no space, and a missing file restores nobody.
    if (!signIn.active && unlink(stateFile.c_str()) == 0)
        LogWarning("Removed the saved sign-in instead");
}

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
