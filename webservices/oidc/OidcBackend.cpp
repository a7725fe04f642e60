// The OpenID Connect backend: construction and shutdown, clients and their settings, the
// signed-in user's data, URLs, proxy data, JSON forms, and the calls without a counterpart.
#include "webservices/oidc/OidcBackend.h"

#include "text/TextHelpers.h"
#include "webservices/WebServicesPrivateCore.h"
#include "webservices/common/JsonForms.h"
#include "webservices/common/Log.h"
#include "webservices/common/LoginMenu.h"
#include "webservices/common/Text.h"
#include "webservices/oidc/OidcBackendBrowser.h"
#include "webservices/oidc/secrets/OpenSecretStore.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace Quorvane {
namespace WebServices {

using Common::Callback;
using Common::CopyToBuffer;
using Common::Q;
using Common::Utf8;
using Common::Wide;
using Common::WideFromUtf8;

namespace {

// Size of the buffer SignedByCaller offers to the caller's signing function. A reported length
// above it is refused, so a caller whose signatures are longer cannot pass.
constexpr int kSignatureCapacity = 4096;

// One row of the table both GetUrl overloads scan: the one taking a number finds the key by code,
// the one taking text finds the code by key. Both sides must therefore stay unique.
struct UrlName {
    int code;
    const wchar_t* key;
};

// The library's URL keys and codes; only some have a provider endpoint.
constexpr UrlName kUrlNames[] = {
    {UrlAccounts, L"accounts"},
    {UrlLogin, L"login"},
    {UrlLogout, L"logout"},
    {UrlAccountSettings, L"accountSettings"},
    {UrlProfile, L"profile"},
    {UrlOAuth2Token, L"oauth2Token"},
    {UrlOAuth1RequestToken, L"oauth1RequestToken"},
    {UrlHelp, L"help"},
    {UrlTermsOfService, L"termsOfService"},
    {UrlCloudStorage, L"cloudStorage"},
};

// Builds the map key for proxy credentials, so "Proxy.Local" with port 8080 becomes
// "proxy.local:8080". Only A to Z are lowered, independent of the locale. Storing, reading and the
// comparison with the environment's proxy must all go through here, or entries differing in case
// would not meet.
std::wstring ProxyKey(const std::wstring& host, int port) {
    std::wstring lower;
    for (wchar_t c : host)
        lower += static_cast<wchar_t>(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c);
    return lower + L":" + std::to_wstring(port);
}

// The proxy the environment names for https calls (libcurl's variables); false when none.
bool EnvironmentProxy(std::string& host, int& port) {
    // The order is the precedence: the https variables come before the general ones, and lower
    // case before upper case. An empty variable counts as unset and the search goes on.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || value[0] == '\0')
            continue;
        std::string url(value);
        if (url.find("://") == std::string::npos)
            url = "http://" + url;
        Oidc::UrlParts parts;
        // The first variable that is set decides. When its value cannot be parsed the answer is
        // "no proxy", and the later variables are not tried.
        if (!Oidc::ParseUrl(url, parts))
            return false;
        // Only host and port are taken over. Credentials for this proxy reach the HTTP client
        // through SetProxyAuthentication.
        host = parts.host;
        port = parts.port;
        return true;
    }
    return false;
}

}  // namespace

int64_t OidcBackend::Now() {
    return static_cast<int64_t>(std::time(nullptr));
}

// ---------------------------------------------------------------- lifecycle

bool OidcBackend::OpenSecretStore(const std::string& choice, const std::string& keyDirectory,
                                  OidcBackendOptions& backendOptions, std::string& error,
                                  const std::string& stateDirectory) {
    // Every failure returns before backendOptions is touched, so the caller's options are either
    // filled completely or left as they were, with the reason in `error`.
    Secrets::SecretStoreChoice parsed = Secrets::SecretStoreChoice::kAuto;
    if (!Secrets::ParseSecretStoreChoice(choice, &parsed, &error))
        return false;
    Secrets::SecretStoreOptions storeOptions;
    storeOptions.keyDirectory = keyDirectory;
    storeOptions.stateDirectory = stateDirectory;
    Secrets::OpenedSecretStore opened = Secrets::OpenSecretStore(parsed, storeOptions);
    if (!opened.store) {
        error = opened.error;
        return false;
    }
    // The store moves into the options, and the constructor later builds its GrantStore on it. The
    // other three values only steer what the constructor logs and what GetSessionState reports.
    backendOptions.secretStore = std::move(opened.store);
    backendOptions.secretStoreDescription = opened.description;
    backendOptions.secretStoreFellBack = opened.fellBack;
    backendOptions.secretStoreSetAside = opened.setAside;
    return true;
}

bool OidcBackend::ReadProviderFile(const std::string& providerFile, Oidc::OidcProviderConfig& config,
                                   std::string& error) {
    return Oidc::LoadOidcProviderConfig(providerFile, config, error);
}

// Returns null with `error` set when the provider file cannot be loaded. Otherwise the returned
// backend already has its renewal thread running, because the constructor starts it.
std::unique_ptr<OidcBackend> OidcBackend::Load(const std::string& providerFile, std::string& error,
                                               const OidcBackendOptions& options) {
    Oidc::OidcProviderConfig config;
    if (!Oidc::LoadOidcProviderConfig(providerFile, config, error))
        return nullptr;
    return std::make_unique<OidcBackend>(config, options);
}

// The order of the steps matters: the HTTP client comes before the OIDC client that uses it, the
// grant store before the callback that saves into it, and the renewal thread last of all, since it
// works on the finished object.
OidcBackend::OidcBackend(const Oidc::OidcProviderConfig& providerConfig,
                         const OidcBackendOptions& backendOptions)
    : config(providerConfig), options(backendOptions) {
    std::string host;
    int port = 0;
    if (EnvironmentProxy(host, port)) {
        proxyHost = WideFromUtf8(host);
        proxyPort = port;
    }
    // A client passed in through the options is used as it is, and `curl` then stays null. The
    // proxy methods test `curl` for this reason and leave a foreign client alone.
    http = options.http;
    if (!http) {
        Oidc::HttpOptions httpOptions;
        // The configuration counts in seconds, the HTTP options in milliseconds: 20 becomes 20000.
        // The connect timeout is then capped, so with 5 configured seconds a connect timeout of
        // 10000 would drop to 5000 and never exceed the whole call's limit.
        httpOptions.timeoutMs = static_cast<long>(config.timeoutSeconds) * 1000;
        if (httpOptions.connectTimeoutMs > httpOptions.timeoutMs)
            httpOptions.connectTimeoutMs = httpOptions.timeoutMs;
        // Two pointers to one object: `http` is the interface the OIDC client calls, `curl` keeps
        // the concrete type because SetProxy is called on it.
        curl = std::make_shared<Oidc::HttpClient>(httpOptions);
        http = curl;
    }
    client = std::make_unique<Oidc::OidcClient>(config, http);
    if (options.secretStore)
        grantStore = std::make_unique<Oidc::GrantStore>(options.secretStore, config.issuer, options.secretService);
    // Without a store the grant lives in this process only: GrantManager keeps the new refresh
    // token in memory before it hands out the access token.
    Oidc::GrantManager::StoreRefreshToken store = [](const std::string&, const std::string&, uint64_t,
                                                     std::string&) { return true; };
    if (grantStore) {
        // The callback captures `this` and uses grantStore, so the store must stay in place for as
        // long as `grants` can call it. The generation is handed through to Save unchanged, and a
        // failed Save is reported back to GrantManager with its error.
        store = [this](const std::string& subject, const std::string& refreshToken, uint64_t generation,
                       std::string& error) { return grantStore->Save(subject, refreshToken, generation, error); };
    }
    grants = std::make_unique<Oidc::GrantManager>(*client, std::move(store));
    Common::Logger().LogInfo(Q(WideFromUtf8("Web services on the OpenID Connect provider " + config.issuer +
                                            " (client " + config.clientId + ")"))
                                 .toStdWString()
                                 .c_str());
    if (!options.secretStoreDescription.empty()) {
        const std::wstring text = WideFromUtf8(options.secretStoreDescription);
        if (options.secretStoreFellBack)
            Common::Logger().LogWarn(text.c_str());
        else
            Common::Logger().LogInfo(text.c_str());
    }
    // Kept as a member besides being logged, so that GetSessionState can still report it later
    // under "savedSignInUnreadable".
    if (!options.secretStoreSetAside.empty()) {
        Common::Logger().LogWarn(WideFromUtf8(options.secretStoreSetAside).c_str());
        savedSignInUnreadable = options.secretStoreSetAside;
    }
    // Set before the thread exists, so no lock is needed. From here on RestoreLogin callers off
    // the main thread wait until the first restore is over. Without a store there is nothing to
    // restore and nobody waits.
    restorePending = grantStore != nullptr;
    renewal = std::thread([this] { RunRenewal(); });
}

OidcBackend::~OidcBackend() {
    Shutdown();
}

// Winds down in stages: raise the stop flag, cancel running calls, join the renewal thread, then
// end the sign-in flows, and only then stop the worker queues and the notifier. Joins happen
// without the mutex, so a thread that still needs it can finish.
void OidcBackend::Shutdown() {
    initialized = false;
    {
        // Under the mutex, so that a restore either sees it or has put its grant where the
        // Clear() below cancels its calls.
        std::lock_guard<std::mutex> guard(mutex);
        renewalStop = true;
        // Also wakes callers blocked in RestoreLogin, whose wait condition tests renewalStop.
        // Without this they would sit out their full time limit.
        renewalChanged.notify_all();
    }
    // Cancelling and clearing come before the join below, so that a provider call in progress on
    // the renewal thread is cut short instead of being waited for.
    stopping.Cancel();
    grants->Clear();
    // After a first Shutdown the thread is no longer joinable, so the destructor's own call skips
    // the join.
    if (renewal.joinable())
        renewal.join();
    // The flows are moved to a local list under the mutex and ended outside it. Once the list is
    // taken, neither `flow` nor pastFlows refers to them, while the shared pointers keep them
    // alive until they are joined.
    std::vector<std::shared_ptr<Flow>> ending;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (flow) {
            ending.push_back(flow);
            flow.reset();
        }
        for (auto& past : pastFlows)
            ending.push_back(past);
        pastFlows.clear();
    }
    // All flows are cancelled before the first is joined, so their endings overlap. Two flows that
    // each need two seconds to stop then take about two seconds together, not four.
    for (auto& f : ending)
        CancelFlow(*f);
    for (auto& f : ending)
        JoinFlow(*f);
    // Ends the retry waits of background refreshes; the grant is not revoked (no sign-out).
    grants->Clear();
    refresher.Stop(false);
    tasks.Stop(false);
    notifier.Stop(false);
    ReapBrowsers();
}

std::string OidcBackend::SignInPrompt() {
    std::lock_guard<std::mutex> guard(mutex);
    return flow ? flow->prompt : std::string();
}

// ---------------------------------------------------------------- helpers

OidcBackend::Client* OidcBackend::FindClientLocked(const std::wstring& key) {
    // The pointer refers into `clients` and is good only while the caller holds the mutex, because
    // RemoveClient may erase the entry and AddClient may reset it as soon as the mutex is free.
    auto it = clients.find(key);
    return it == clients.end() ? nullptr : &it->second;
}

// Needs the mutex. While anything is held back, new notifications queue behind it, so observers
// get them in the order they arose. The 0 marks an entry that belongs to no sign-out and may leave
// as soon as it reaches the front.
void OidcBackend::EmitLocked(const Common::Notification& n) {
    if (held.empty())
        notifier.Notify(n);
    else
        held.push_back({n, 0, false});
}

// Marks the entries of one sign-out as released, then sends from the front up to the first entry
// still waiting. With held entries for sign-outs 1, 0, 2, 0, releasing 2 first sends nothing,
// because 1 blocks the front. Releasing 1 afterwards sends all four in order. Had 1 come first,
// the first two would go and the rest would wait for 2.
void OidcBackend::ReleaseLocked(uint64_t signOut) {
    for (Held& h : held) {
        if (h.signOut == signOut)
            h.released = true;
    }
    while (!held.empty() && (held.front().signOut == 0 || held.front().released)) {
        notifier.Notify(held.front().notification);
        held.pop_front();
    }
}

void OidcBackend::NotifyLocked(Callback callback) {
    EmitLocked(Common::PlainNotification(callback));
}

void OidcBackend::NotifyKeyLocked(Callback callback, const std::wstring& consumerKey) {
    EmitLocked(Common::KeyedNotification(callback, consumerKey));
}

// Sends the event twice, first plain and then with the client's consumer key, for observers of
// either form. The caller holds the mutex, which also keeps other notifications from slipping in
// between. The buffer starts zeroed, so a configuration that writes no key yields an empty one.
void OidcBackend::NotifyTokenLocked(Callback callback, const Client& c) {
    wchar_t key[1024] = {};
    c.configuration.GetConsumerKey(key, 1024);
    NotifyLocked(callback);
    NotifyKeyLocked(callback, key);
}

// Same pair of notifications as NotifyTokenLocked, but keyed with the OAuth2 consumer key, which
// the configuration keeps apart from the legacy one.
void OidcBackend::NotifyOAuth2Locked(Callback callback, const Client& c) {
    wchar_t key[1024] = {};
    c.configuration.GetOAuth2ConsumerKey(key, 1024);
    NotifyLocked(callback);
    NotifyKeyLocked(callback, key);
}

// Takes the mutex itself, so it must not be called with the mutex held: std::mutex is not
// recursive and the thread would block on itself. Each call name is logged once, because insert
// reports whether it was new. The logging happens after the mutex is released.
void OidcBackend::Unsupported(const char* call) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!unsupportedLogged.insert(call).second)
            return;
    }
    Common::Logger().LogInfo(QStringLiteral("%1 is not supported by the OpenID Connect backend")
                                 .arg(QString::fromUtf8(call))
                                 .toStdWString()
                                 .c_str());
}

// Asks the caller's function to sign `purpose` and counts a length of 1 to kSignatureCapacity as
// signed. A null function, zero, a negative or a larger length means refusal. It runs foreign
// code, so the methods here call it without holding the mutex. `signature` may be null when only
// the yes or no matters.
bool OidcBackend::SignedByCaller(SignDataCallbackFunc signData, const std::string& purpose,
                                 std::string* signature) {
    if (signData == nullptr)
        return false;
    std::string out(kSignatureCapacity, '\0');
    const int length =
        signData(purpose.data(), static_cast<int>(purpose.size()), &out[0], kSignatureCapacity, nullptr);
    if (length <= 0 || length > kSignatureCapacity)
        return false;
    // The buffer has its full capacity, so it is cut to the reported length: a 256-byte signature
    // gives a 256-byte string without trailing zeros.
    if (signature != nullptr)
        *signature = out.substr(0, static_cast<size_t>(length));
    return true;
}

// The member pointer selects which field of the signed-in user is copied, so the user getters
// share one locking rule. When nobody is signed in the text stays empty and the caller's buffer
// gets an empty string, not the data of an earlier user.
int OidcBackend::CopyUserField(std::wstring User::*field, wchar_t* buffer, int size) {
    std::wstring text;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (signIn.active)
            text = signIn.user.*field;
    }
    return CopyToBuffer(text, buffer, size);
}

// ---------------------------------------------------------------- WebServicesManager

bool OidcBackend::IsInitialized() {
    return initialized.load();
}

int OidcBackend::GetSupportFileSearchPaths(wchar_t* buffer, int size) {
    std::wstring paths;
    {
        std::lock_guard<std::mutex> guard(mutex);
        paths = supportFileSearchPaths;
    }
    return CopyToBuffer(paths, buffer, size);
}

void OidcBackend::SetSupportFileSearchPaths(const wchar_t* paths) {
    std::lock_guard<std::mutex> guard(mutex);
    supportFileSearchPaths = Wide(paths);
}

void OidcBackend::AddObserver(IWebServicesObserver* observer) {
    notifier.AddObserver(observer);
}

void OidcBackend::RemoveObserver(IWebServicesObserver* observer) {
    notifier.RemoveObserver(observer);
}

// True only for a user who is signed in but whose grant is dead. With nobody signed in, both this
// and IsLoginValid return false, so one is not the negation of the other. The grant manager is
// asked after the mutex is released.
bool OidcBackend::IsLoginExpired() {
    bool active = false;
    {
        std::lock_guard<std::mutex> guard(mutex);
        active = signIn.active;
    }
    return active && grants->IsDead();
}

uint32_t OidcBackend::GetLoginExpiryDate() {
    // Providers do not say how long a grant lasts.
    Unsupported("GetLoginExpiryDate");
    return 0;
}

int OidcBackend::GetServer() {
    return ServerProduction;
}

int OidcBackend::GetUserId(wchar_t* buffer, int size) {
    return CopyUserField(&User::userId, buffer, size);
}

int OidcBackend::GetLoginStateFile(wchar_t* buffer, int size) {
    Unsupported("GetLoginStateFile");
    return CopyToBuffer(std::wstring(), buffer, size);
}

int OidcBackend::GetLdapDomainKey(wchar_t* buffer, int size) {
    Unsupported("GetLdapDomainKey");
    return CopyToBuffer(std::wstring(), buffer, size);
}

// Tells whether the environment named a proxy when the backend was constructed. Credentials stored
// for other proxies do not change the answer.
bool OidcBackend::HasProxyInfo() {
    std::lock_guard<std::mutex> guard(mutex);
    return !proxyHost.empty();
}

// Forgets the credentials of every proxy but not the environment's proxy itself. That one is set
// again on the HTTP client with host and port only, so calls keep going through it without user
// and password, and HasProxyInfo stays true.
bool OidcBackend::ClearProxyInfo() {
    std::lock_guard<std::mutex> guard(mutex);
    proxyCredentials.clear();
    if (curl && !proxyHost.empty()) {
        Oidc::ProxySettings proxy;
        proxy.host = Utf8(proxyHost);
        proxy.port = proxyPort;
        curl->SetProxy(proxy);
    }
    return true;
}

bool OidcBackend::HasProxyAuthentication(const wchar_t* hostName, int port) {
    std::lock_guard<std::mutex> guard(mutex);
    return proxyCredentials.count(ProxyKey(Wide(hostName), port)) != 0;
}

bool OidcBackend::GetProxyAuthentication(const wchar_t* hostName, int port, wchar_t* userName,
                                         int userNameSize, wchar_t* password, int passwordSize,
                                         SignDataCallbackFunc signData) {
    const std::wstring key = ProxyKey(Wide(hostName), port);
    // The signature is asked for before the lookup, so a caller that does not sign gets the same
    // false whether or not credentials exist. The purpose names the operation and the proxy, for
    // example "proxy-credentials-read:proxy.local:8080".
    if (!SignedByCaller(signData, "proxy-credentials-read:" + Utf8(key)))
        return false;
    std::pair<std::wstring, std::wstring> credentials;
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto it = proxyCredentials.find(key);
        if (it == proxyCredentials.end())
            return false;
        // Copied out so that the caller's buffers are filled after the mutex is released. On any
        // false return those buffers have not been written.
        credentials = it->second;
    }
    CopyToBuffer(credentials.first, userName, userNameSize);
    CopyToBuffer(credentials.second, password, passwordSize);
    return true;
}

bool OidcBackend::SetProxyAuthentication(const wchar_t* hostName, int port, const wchar_t* userName,
                                         const wchar_t* password, SignDataCallbackFunc signData) {
    const std::wstring host = Wide(hostName);
    if (host.empty())
        return false;
    const std::wstring key = ProxyKey(host, port);
    // The purpose differs from the one for reading, so a signature made for one operation does not
    // carry the text of the other.
    if (!SignedByCaller(signData, "proxy-credentials-write:" + Utf8(key)))
        return false;
    std::lock_guard<std::mutex> guard(mutex);
    // An empty user name removes the stored entry; this is how a caller deletes the credentials of
    // a single proxy.
    if (Wide(userName).empty())
        proxyCredentials.erase(key);
    else
        proxyCredentials[key] = {Wide(userName), Wide(password)};
    // The environment's proxy gets the credentials stored for it.
    if (curl && !proxyHost.empty() && key == ProxyKey(proxyHost, proxyPort)) {
        Oidc::ProxySettings proxy;
        proxy.host = Utf8(proxyHost);
        proxy.port = proxyPort;
        // Looked up again because the entry may just have been erased. In that case user and
        // password stay empty and the HTTP client drops the credentials it had.
        auto it = proxyCredentials.find(key);
        if (it != proxyCredentials.end()) {
            proxy.user = Utf8(it->second.first);
            proxy.password = Utf8(it->second.second);
        }
        curl->SetProxy(proxy);
    }
    return true;
}

// ---------------------------------------------------------------- WebServicesManagerEx: state and user

bool OidcBackend::IsLoggedIn(const QString& /*clientKey*/) {
    // There is one sign-in for the whole backend, shared by all clients, which is why the client
    // key is ignored here and in the user getters.
    std::lock_guard<std::mutex> guard(mutex);
    return signIn.active;
}

// Locks the mutex itself, so GetLoginInfo and GetSessionState call it only after their own locked
// block has ended. Calling it inside would block the thread on itself.
bool OidcBackend::IsLoginValid(const QString& /*clientKey*/) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!signIn.active)
            return false;
    }
    return !grants->IsDead();
}

WebServicesConfiguration OidcBackend::GetConfiguration(const QString& clientKey) {
    std::lock_guard<std::mutex> guard(mutex);
    const Client* c = FindClientLocked(Wide(clientKey));
    return c != nullptr ? c->configuration : WebServicesConfiguration();
}

// Replaces the whole configuration of a client that AddClient has registered. An unknown key is
// refused, not added.
bool OidcBackend::SetConfiguration(const QString& clientKey, const WebServicesConfiguration& configuration) {
    std::lock_guard<std::mutex> guard(mutex);
    Client* c = FindClientLocked(Wide(clientKey));
    if (c == nullptr)
        return false;
    c->configuration = configuration;
    return true;
}

bool OidcBackend::SetServer(const QString& /*clientKey*/, int /*server*/) {
    // The provider file names the one provider; there are no environments to switch.
    Unsupported("SetServer");
    return false;
}

int OidcBackend::GetLoginUserName(const QString& /*clientKey*/, wchar_t* buffer, int size) {
    return CopyUserField(&User::userName, buffer, size);
}

int OidcBackend::GetUserEmail(const QString& /*clientKey*/, wchar_t* buffer, int size) {
    return CopyUserField(&User::email, buffer, size);
}

int OidcBackend::GetUserFirstName(const QString& /*clientKey*/, wchar_t* buffer, int size) {
    return CopyUserField(&User::firstName, buffer, size);
}

int OidcBackend::GetUserLastName(const QString& /*clientKey*/, wchar_t* buffer, int size) {
    return CopyUserField(&User::lastName, buffer, size);
}

// The output is set to null first, so every false return leaves a null pointer and not a stale
// one. A null `info` is allowed and turns the call into a mere test for a signed-in user.
bool OidcBackend::GetUserInfo(const QString& /*clientKey*/, wchar_t** info) {
    if (info != nullptr)
        *info = nullptr;
    QJsonObject o;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!signIn.active)
            return false;
        o.insert(QStringLiteral("userId"), Q(signIn.user.userId));
        o.insert(QStringLiteral("userName"), Q(signIn.user.userName));
        o.insert(QStringLiteral("email"), Q(signIn.user.email));
        o.insert(QStringLiteral("firstName"), Q(signIn.user.firstName));
        o.insert(QStringLiteral("lastName"), Q(signIn.user.lastName));
        o.insert(QStringLiteral("issuer"), QString::fromStdString(config.issuer));
    }
    if (info != nullptr)
        *info = Common::DuplicateWide(
            QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)).toStdWString());
    return true;
}

bool OidcBackend::GetCloudStorageQuota(const QString& /*clientKey*/, int64_t* /*totalQuota*/,
                                       int64_t* /*usedQuota*/) {
    Unsupported("GetCloudStorageQuota");
    return false;
}

int OidcBackend::GetLoginCookie(const QString& /*clientKey*/, char** cookie) {
    if (cookie != nullptr)
        *cookie = nullptr;
    Unsupported("GetLoginCookie");
    return 0;
}

// A cache type without an entry counts as enabled, so entries arise only once EnableCache or
// InvalidateCache is called for that type. An unknown client has no caches and gives false.
bool OidcBackend::IsCacheEnabled(const QString& clientKey, int cacheType) {
    std::lock_guard<std::mutex> guard(mutex);
    const Client* c = FindClientLocked(Wide(clientKey));
    if (c == nullptr)
        return false;
    auto it = c->caches.find(cacheType);
    return it == c->caches.end() || it->second.enabled;
}

bool OidcBackend::EnableCache(const QString& clientKey, int cacheType, bool enable) {
    std::lock_guard<std::mutex> guard(mutex);
    Client* c = FindClientLocked(Wide(clientKey));
    if (c == nullptr)
        return false;
    c->caches[cacheType].enabled = enable;
    return true;
}

// Stricter than IsCacheEnabled: someone must be signed in and the cache must not be marked
// invalidated. A type without an entry passes both tests. EnableCache leaves the invalidated mark
// as it is.
bool OidcBackend::IsCacheAvailable(const QString& clientKey, int cacheType) {
    std::lock_guard<std::mutex> guard(mutex);
    const Client* c = FindClientLocked(Wide(clientKey));
    if (c == nullptr || !signIn.active)
        return false;
    auto it = c->caches.find(cacheType);
    return it == c->caches.end() || (it->second.enabled && !it->second.invalidated);
}

bool OidcBackend::InvalidateCache(const QString& clientKey, int cacheType) {
    std::lock_guard<std::mutex> guard(mutex);
    Client* c = FindClientLocked(Wide(clientKey));
    if (c == nullptr)
        return false;
    c->caches[cacheType].invalidated = true;
    return true;
}

wchar_t* OidcBackend::SignRequest(const QString& /*clientKey*/, const wchar_t* /*url*/,
                                  const RequestParam* /*params*/, int /*paramCount*/, int /*httpMethod*/,
                                  int /*parsingMode*/, const wchar_t* /*encryptedConsumerKey*/,
                                  const wchar_t* /*encryptedConsumerSecret*/,
                                  SignDataCallbackFunc /*signData*/) {
    Unsupported("SignRequest");
    return nullptr;
}

wchar_t* OidcBackend::SignUrlForBrowser(const QString& /*clientKey*/, const wchar_t* /*url*/,
                                        bool /*isEncoded*/, SignDataCallbackFunc /*signData*/) {
    Unsupported("SignUrlForBrowser");
    return nullptr;
}

// ---------------------------------------------------------------- WebServicesPrivate

bool OidcBackend::AddClient(const QString& clientId, int64_t /*pid*/, const QString& /*executableFile*/,
                            const QString& /*productName*/) {
    const std::wstring key = Wide(clientId);
    if (!initialized.load() || key.empty())
        return false;
    std::lock_guard<std::mutex> guard(mutex);
    // Adding a key that already exists resets it: configuration, cache flags and announcement
    // marks start afresh. A configuration must therefore be set after this call, not before.
    Client& c = clients[key] = Client();
    if (signIn.active) {
        // The account's access token serves every client as its legacy token.
        c.legacyTokenAnnounced = true;
        NotifyTokenLocked(Callback::TokenAvailable, c);
    }
    return true;
}

bool OidcBackend::RemoveClient(const QString& clientId) {
    std::lock_guard<std::mutex> guard(mutex);
    return clients.erase(Wide(clientId)) != 0;
}

bool OidcBackend::RaiseEvent(const QString& /*clientKey*/, int webServicesEvent) {
    Callback callback;
    // Three outcomes: an event with a callback is sent to the observers; one without a callback
    // but between EventNone and EventUserActivity is accepted silently; a number outside that
    // range gives false. The range test relies on those two being the ends of the enumeration.
    if (!Common::EventCallback(webServicesEvent, callback)) {
        return webServicesEvent >= WebServicesPrivateCore::EventNone &&
               webServicesEvent <= WebServicesPrivateCore::EventUserActivity;
    }
    std::lock_guard<std::mutex> guard(mutex);
    NotifyLocked(callback);
    return true;
}

bool OidcBackend::RestoreLogin(const QString& /*clientKey*/, bool forceReload) {
    if (!grantStore) {
        // The grant is kept in this process only: there is nothing to read again.
        if (forceReload)
            Unsupported("RestoreLogin with ForceReload");
        std::lock_guard<std::mutex> guard(mutex);
        return signIn.active;
    }
    std::unique_lock<std::mutex> lock(mutex);
    // A new restore is requested only when none is pending or running, nobody is signed in and the
    // backend is not shutting down, so repeated forced calls share a single restore.
    if (forceReload && !signIn.active && !restoring && !restorePending && !renewalStop) {
        restorePending = true;
        // Wakes all waiters because other RestoreLogin callers wait on the same condition
        // variable; notify_one might reach just one of them, and the request would go unnoticed.
        renewalChanged.notify_all();
    }
    // A product waits for the restore in progress (one token renewal), the main thread never.
    if (!Common::IsMainThread()) {
        // The five extra seconds let a provider call that uses up its whole timeout still finish
        // within the wait: with 30 configured seconds the limit is 35.
        const auto limit = std::chrono::seconds(config.timeoutSeconds + 5);
        // The wait releases the mutex, so the restore can store its result. After a timeout or a
        // shutdown the method simply returns the sign-in state of that moment.
        renewalChanged.wait_for(lock, limit, [this] { return renewalStop || (!restorePending && !restoring); });
    }
    return signIn.active;
}

QString OidcBackend::GetLoginInfo(const QString& clientKey, SignDataCallbackFunc signData) {
    QJsonObject info;
    {
        std::lock_guard<std::mutex> guard(mutex);
        info.insert(QStringLiteral("clientId"), clientKey);
        info.insert(QStringLiteral("loggedIn"), signIn.active);
        info.insert(QStringLiteral("userId"), Q(signIn.active ? signIn.user.userId : std::wstring()));
        info.insert(QStringLiteral("userName"), Q(signIn.active ? signIn.user.userName : std::wstring()));
        info.insert(QStringLiteral("issuer"), QString::fromStdString(config.issuer));
        info.insert(QStringLiteral("loginTime"), static_cast<double>(signIn.loginTime));
        info.insert(QStringLiteral("issuedAt"), static_cast<double>(Now()));
    }
    // Added after the locked block because IsLoginValid takes the mutex. The grant can die in
    // between, so loggedIn true with loginValid false is a normal combination.
    info.insert(QStringLiteral("loginValid"), IsLoginValid(clientKey));
    // Serialised once, and these very bytes are both signed and returned. Serialising a second
    // time for the output could not be relied on to give the text that was signed.
    const QByteArray text = QJsonDocument(info).toJson(QJsonDocument::Compact);
    std::string signature;
    if (!SignedByCaller(signData, std::string(text.constData(), static_cast<size_t>(text.size())),
                        &signature))
        return QString();
    QJsonObject out;
    // The signed text goes in as a string, not as a nested object. A receiver must check the
    // signature over that string first and parse it afterwards; parsing and writing it anew may
    // change the bytes.
    out.insert(QStringLiteral("info"), QString::fromUtf8(text));
    out.insert(QStringLiteral("signature"), QString::fromStdString(Text::Base64Encode(signature)));
    return QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact));
}

std::string OidcBackend::GetSessionState() {
    QJsonObject o;
    {
        std::lock_guard<std::mutex> guard(mutex);
        o.insert(QStringLiteral("backend"), QStringLiteral("openid-connect"));
        o.insert(QStringLiteral("issuer"), QString::fromStdString(config.issuer));
        o.insert(QStringLiteral("initialized"), initialized.load());
        o.insert(QStringLiteral("loggedIn"), signIn.active);
        o.insert(QStringLiteral("userName"), Q(signIn.active ? signIn.user.userName : std::wstring()));
        o.insert(QStringLiteral("server"), ServerProduction);
        o.insert(QStringLiteral("clientCount"), static_cast<int>(clients.size()));
        // This backend has no dialog of its own, so a sign-in flow in progress is reported as the
        // visible login dialog.
        o.insert(QStringLiteral("loginDialogVisible"), flow != nullptr);
        o.insert(QStringLiteral("accountSettingsVisible"), false);
        // The address a person signs in at (a browser URL or the device flow's page and code).
        o.insert(QStringLiteral("signInPrompt"), QString::fromStdString(flow ? flow->prompt : std::string()));
        o.insert(QStringLiteral("verificationUri"),
                 QString::fromStdString(flow ? flow->verificationUri : std::string()));
        o.insert(QStringLiteral("userCode"), QString::fromStdString(flow ? flow->userCode : std::string()));
        // The key is present only when there is something to report, so readers must treat its
        // absence as the normal case.
        if (!savedSignInUnreadable.empty())
            o.insert(QStringLiteral("savedSignInUnreadable"), QString::fromStdString(savedSignInUnreadable));
    }
    o.insert(QStringLiteral("loginValid"), IsLoginValid(QString()));
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

QString OidcBackend::GetUrl(const QString& urlKey) {
    const std::wstring key = Wide(urlKey);
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Overrides win over everything below, even for keys missing from the table, and cost no
        // network access. Only those stored for ServerProduction count here, which is the one
        // server GetServer reports.
        auto env = urlOverrides.find(ServerProduction);
        if (env != urlOverrides.end()) {
            auto it = env->second.find(key);
            if (it != env->second.end())
                return Q(it->second);
        }
    }
    // A key not in the table leaves the -1 in place and ends in the unsupported branch below, with
    // an empty result.
    int code = -1;
    for (const UrlName& name : kUrlNames) {
        if (key == name.key)
            code = name.code;
    }
    // The issuer comes from the provider file, so this URL is available without discovery, also on
    // the main thread and while offline.
    if (code == UrlAccounts)
        return QString::fromStdString(config.issuer);
    if (code != UrlLogin && code != UrlLogout && code != UrlProfile && code != UrlOAuth2Token) {
        Unsupported("GetUrl for URLs other than accounts, login, logout, profile and oauth2Token");
        return QString();
    }
    // Discovery may reach the provider: never from the main thread.
    if (Common::IsMainThread() && !client->Metadata())
        return QString();
    if (!client->Discover().Ok())
        return QString();
    // The shared pointer keeps this metadata alive while the endpoint is copied, even if the
    // client replaces its own copy meanwhile.
    const std::shared_ptr<const Oidc::ProviderMetadata> md = client->Metadata();
    switch (code) {
        case UrlLogin:
            return QString::fromStdString(md->authorizationEndpoint);
        case UrlLogout:
            return QString::fromStdString(md->endSessionEndpoint);
        case UrlProfile:
            return QString::fromStdString(md->userinfoEndpoint);
        // Only UrlOAuth2Token can arrive here, because the test before discovery lets just four
        // codes through. A further endpoint needs both an addition to that test and a case of its
        // own, or it would yield the token endpoint.
        default:
            return QString::fromStdString(md->tokenEndpoint);
    }
}

// Goes through the text form, so overrides and the main-thread rule apply equally. A number
// missing from the table gives an empty string without a log entry.
QString OidcBackend::GetUrl(int urlCode) {
    for (const UrlName& name : kUrlNames) {
        if (name.code == urlCode)
            return GetUrl(Q(name.key));
    }
    return QString();
}

UrlOverrideMap OidcBackend::GetUrlOverrides(int server) {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = urlOverrides.find(server);
    return it == urlOverrides.end() ? UrlOverrideMap() : it->second;
}

// Replaces the server's overrides as a whole; keys missing from the new map are gone, not kept. An
// empty map has the same effect as ClearUrlOverrides.
bool OidcBackend::SetUrlOverrides(int server, const UrlOverrideMap& overrides) {
    std::lock_guard<std::mutex> guard(mutex);
    if (overrides.empty())
        urlOverrides.erase(server);
    else
        urlOverrides[server] = overrides;
    return true;
}

bool OidcBackend::ClearUrlOverrides(int server) {
    std::lock_guard<std::mutex> guard(mutex);
    urlOverrides.erase(server);
    return true;
}

QString OidcBackend::Encrypt(const QString& /*text*/) {
    // Consumer keys and secrets have no use with an OpenID Connect provider: configurations
    // carry them in clear.
    Unsupported("Encrypt");
    return QString();
}

bool OidcBackend::GetCurrentConfigurationConsumerKey(const QString& clientKey, QString& consumerKey,
                                                     QString& encryptedConsumerSecret) {
    std::lock_guard<std::mutex> guard(mutex);
    const Client* c = FindClientLocked(Wide(clientKey));
    if (c == nullptr)
        return false;
    // The zeroed buffers guarantee a terminator for fromWCharArray and an empty result if the
    // configuration writes nothing. For an unknown client the method has returned before this,
    // with both output strings unchanged.
    wchar_t buffer[1024] = {};
    c->configuration.GetConsumerKey(buffer, 1024);
    consumerKey = QString::fromWCharArray(buffer);
    wchar_t secret[1024] = {};
    c->configuration.GetConsumerSecret(secret, 1024);
    encryptedConsumerSecret = QString::fromWCharArray(secret);
    return true;
}

bool OidcBackend::JsonToOAuth2TokenSpec(const QJsonObject& json, OAuth2TokenSpec& spec) {
    return Common::JsonToOAuth2TokenSpec(json, spec);
}

bool OidcBackend::OAuth2TokenSpecToJson(const OAuth2TokenSpec& spec, QJsonObject& json) {
    return Common::OAuth2TokenSpecToJson(spec, json);
}

bool OidcBackend::OAuth2TokenToJson(const OAuth2Token& token, QJsonObject& json,
                                    std::shared_ptr<IRsaCryptor> cryptor) {
    return Common::OAuth2TokenToJson(token, json, cryptor);
}

bool OidcBackend::JsonToNetworkCookieJar(const QJsonObject& json, NetworkCookieJar& cookies) {
    return Common::JsonToNetworkCookieJar(json, cookies);
}

bool OidcBackend::NetworkCookieJarToJson(const NetworkCookieJar& cookies, QJsonObject& json) {
    return Common::NetworkCookieJarToJson(cookies, json);
}

// ---------------------------------------------------------------- WebServicesUIManagerEx

bool OidcBackend::UIIsLoginValid(const QString& clientKey) {
    return IsLoginValid(clientKey);
}

bool OidcBackend::UIIsLoggedIn(const QString& clientKey) {
    return IsLoggedIn(clientKey);
}

bool OidcBackend::Logout(const QString& /*clientKey*/) {
    Common::CheckMainThread("WebServicesUIManagerEx::Logout");
    return SignOut(true);
}

void OidcBackend::LogoutAndReport(const QString& /*clientKey*/, LogoutReport done) {
    Common::CheckMainThread("WebServicesUIManagerEx::Logout");
    bool result = false;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // SignOutLocked gets the address of `done` and may take the report over, to be made once
        // revocation has finished. If `done` is still set afterwards, the report is made here,
        // after the mutex is released, so the function may call back into the backend.
        result = SignOutLocked(true, nullptr, &done);
    }
    if (done)
        done(result, std::string());  // nothing was left to revoke
}

bool OidcBackend::ShowAccountSettings(const QString& /*clientKey*/) {
    Unsupported("ShowAccountSettings");
    return false;
}

// ---------------------------------------------------------------- WebServicesUIPrivate (no dialogs)

bool OidcBackend::ShowAccountSettingsModeless(uint64_t /*parentWindow*/, const char* /*clientKey*/,
                                              DialogClosedCallback /*closed*/) {
    Unsupported("ShowAccountSettingsModeless");
    return false;
}

bool OidcBackend::ActivateAccountSettingsDialog() {
    return false;
}

bool OidcBackend::IsAccountSettingsDialogVisible() {
    return false;
}

void OidcBackend::CloseAccountSettingsDialog() {}

IWebServicesBackend::MenuItem* OidcBackend::GetLoginButtonMenu(const char* /*clientKey*/) {
    if (!initialized.load())
        return nullptr;
    WebServicesUI::Common::LoginMenuState state;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // The user's fields are copied whether or not someone is signed in, so signedIn is what
        // tells the menu if they count. The menu itself is built from this copy, outside the
        // mutex.
        state.signedIn = signIn.active;
        state.userName = signIn.user.userName;
        state.displayName = signIn.user.displayName;
        state.email = signIn.user.email;
    }
    return WebServicesUI::Common::LoginMenuFor(state);
}

wchar_t* OidcBackend::GetSignedExchangeUrlForBrowser(const char* /*clientKey*/,
                                                     const wchar_t* /*productLine*/,
                                                     const wchar_t* /*release*/) {
    Unsupported("GetSignedExchangeUrlForBrowser");
    return nullptr;
}

bool OidcBackend::ExecuteCommand(const char* clientKey, const wchar_t* commandId) {
    const std::wstring command = Wide(commandId);
    if (command == L"signOut") {
        // Revocation and its notifications run on the backend's threads.
        SignOut(true);
        // True means the command was recognised and started, not that the sign-out succeeded;
        // SignOut's own result is not passed on.
        return true;
    }
    if (command == L"signIn") {
        // Copied into a string because the lambda runs later, when the caller's pointer may no
        // longer be valid. A null key becomes an empty string. The lambda also holds `this`, so
        // the backend must still exist when the main thread gets to it.
        const std::string key = clientKey == nullptr ? std::string() : std::string(clientKey);
        return Common::PostToMainThread([this, key] {
            // Tested when the lambda runs, not when it is posted: a sign-in may have completed in
            // the meantime, and a second one is then not started. The return value of
            // ExecuteCommand only says whether posting worked.
            if (!IsLoggedIn(QString()))
                LoginModeless(0, key.c_str(), nullptr, nullptr, nullptr, nullptr, false, true);
        });
    }
    Unsupported("ExecuteCommand for commands other than signIn and signOut");
    return false;
}

}  // namespace WebServices
}  // namespace Quorvane
