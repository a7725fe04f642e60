// The manager's per-client calls: each goes to the active backend.
#include "webservices/WebServicesManagerEx.h"

#include "webservices/ActiveBackend.h"

namespace Quorvane {
namespace WebServices {

// Adds the calls made on behalf of one client to the base manager and owns the single process-wide
// instance. Each method passes its client key and other arguments to the backend that
// ActiveBackend() returns at that moment and hands the result back unchanged. No tokens, sessions
// or settings are held here, and no locks are taken, so thread safety, waiting and argument checks
// rest with the backend. A new per-client call therefore needs a matching backend method.
WebServicesManagerEx::WebServicesManagerEx() = default;
WebServicesManagerEx::~WebServicesManagerEx() = default;

WebServicesManagerEx* WebServicesManagerEx::GetInstanceEx() {
    // Initialising a local static is thread-safe, so simultaneous first calls still create one
    // object. As it is never destroyed, code that runs during process exit, such as static
    // destructors, can still use the pointer.
    static WebServicesManagerEx* instance = new WebServicesManagerEx();  // never freed
    return instance;
}

bool WebServicesManagerEx::IsLoggedIn(const QString& clientKey) {
    return ActiveBackend().IsLoggedIn(clientKey);
}

bool WebServicesManagerEx::IsLoginValid(const QString& clientKey) {
    return ActiveBackend().IsLoginValid(clientKey);
}

bool WebServicesManagerEx::IsTokenAvailable(const QString& clientKey) {
    return ActiveBackend().IsTokenAvailable(clientKey);
}

bool WebServicesManagerEx::IsTokenExpired(const QString& clientKey) {
    return ActiveBackend().IsTokenExpired(clientKey);
}

uint32_t WebServicesManagerEx::GetTokenExpiryDate(const QString& clientKey) {
    return ActiveBackend().GetTokenExpiryDate(clientKey);
}

// `waitToGetValidToken` is only passed on: no thread or timeout is added here, so the caller is
// held for as long as the backend takes.
int WebServicesManagerEx::GetAccessToken(const QString& clientKey, wchar_t* buffer, int size,
                                         bool waitToGetValidToken) {
    return ActiveBackend().GetAccessToken(clientKey, buffer, size, waitToGetValidToken);
}

bool WebServicesManagerEx::RefreshToken(const QString& clientKey, bool waitToFinish) {
    return ActiveBackend().RefreshToken(clientKey, waitToFinish);
}

// Returns a copy, so editing it changes nothing in the library until it is given back through
// SetConfiguration.
WebServicesConfiguration WebServicesManagerEx::GetConfiguration(const QString& clientKey) {
    return ActiveBackend().GetConfiguration(clientKey);
}

bool WebServicesManagerEx::SetConfiguration(const QString& clientKey,
                                            const WebServicesConfiguration& configuration) {
    return ActiveBackend().SetConfiguration(clientKey, configuration);
}

// Takes a client key, although the matching GetServer in the base class takes none.
bool WebServicesManagerEx::SetServer(const QString& clientKey, int server) {
    return ActiveBackend().SetServer(clientKey, server);
}

int WebServicesManagerEx::GetLoginUserName(const QString& clientKey, wchar_t* buffer, int size) {
    return ActiveBackend().GetLoginUserName(clientKey, buffer, size);
}

int WebServicesManagerEx::GetUserEmail(const QString& clientKey, wchar_t* buffer, int size) {
    return ActiveBackend().GetUserEmail(clientKey, buffer, size);
}

int WebServicesManagerEx::GetUserFirstName(const QString& clientKey, wchar_t* buffer, int size) {
    return ActiveBackend().GetUserFirstName(clientKey, buffer, size);
}

int WebServicesManagerEx::GetUserLastName(const QString& clientKey, wchar_t* buffer, int size) {
    return ActiveBackend().GetUserLastName(clientKey, buffer, size);
}

// Unlike the buffer getters there is no size: the backend stores a pointer through `info`. This
// layer neither allocates nor frees that text, so its ownership follows the backend's rules.
bool WebServicesManagerEx::GetUserInfo(const QString& clientKey, wchar_t** info) {
    return ActiveBackend().GetUserInfo(clientKey, info);
}

// Both pointers go on unchecked, total before used; they have the same type, so swapping them
// would compile unnoticed.
bool WebServicesManagerEx::GetCloudStorageQuota(const QString& clientKey, int64_t* totalQuota,
                                                int64_t* usedQuota) {
    return ActiveBackend().GetCloudStorageQuota(clientKey, totalQuota, usedQuota);
}

// Also returns its text through a pointer to a pointer, here in narrow characters, with an int as
// the result rather than a bool.
int WebServicesManagerEx::GetLoginCookie(const QString& clientKey, char** cookie) {
    return ActiveBackend().GetLoginCookie(clientKey, cookie);
}

// `cacheType` is a plain int in all four cache calls and is not range-checked here, so an unknown
// value reaches the backend.
bool WebServicesManagerEx::IsCacheEnabled(const QString& clientKey, int cacheType) {
    return ActiveBackend().IsCacheEnabled(clientKey, cacheType);
}

bool WebServicesManagerEx::EnableCache(const QString& clientKey, int cacheType, bool enable) {
    return ActiveBackend().EnableCache(clientKey, cacheType, enable);
}

bool WebServicesManagerEx::IsCacheAvailable(const QString& clientKey, int cacheType) {
    return ActiveBackend().IsCacheAvailable(clientKey, cacheType);
}

bool WebServicesManagerEx::InvalidateCache(const QString& clientKey, int cacheType) {
    return ActiveBackend().InvalidateCache(clientKey, cacheType);
}

bool WebServicesManagerEx::IsOAuth2Enabled(const QString& clientKey) {
    return ActiveBackend().IsOAuth2Enabled(clientKey);
}

// Overload choice matters here: a pointer to OAuth2TokenSpec, or nullptr, selects this version,
// but a pointer of an unrelated type would silently convert to bool and select the one below.
bool WebServicesManagerEx::EnableOAuth2(const QString& clientKey, const OAuth2TokenSpec* spec) {
    return ActiveBackend().EnableOAuth2(clientKey, spec);
}

// Call this with a real bool: a literal 0 converts equally well to a null pointer and to false, so
// the compiler rejects it as ambiguous.
bool WebServicesManagerEx::EnableOAuth2(const QString& clientKey, bool enable) {
    return ActiveBackend().EnableOAuth2(clientKey, enable);
}

// `token` is the output and comes first, ahead of the client key, unlike in the other calls; the
// bool tells whether the call succeeded.
bool WebServicesManagerEx::GetOAuth2AccessToken(OAuth2Token& token, const QString& clientKey,
                                                const OAuth2TokenSpec* spec, SignDataCallbackFunc signData,
                                                bool queryIfNotAvailable) {
    return ActiveBackend().GetOAuth2AccessToken(token, clientKey, spec, signData, queryIfNotAvailable);
}

bool WebServicesManagerEx::IsOAuth2TokenExpired(const QString& clientKey, const OAuth2TokenSpec* spec) {
    return ActiveBackend().IsOAuth2TokenExpired(clientKey, spec);
}

uint32_t WebServicesManagerEx::GetOAuth2TokenExpiryDate(const QString& clientKey,
                                                        const OAuth2TokenSpec* spec) {
    return ActiveBackend().GetOAuth2TokenExpiryDate(clientKey, spec);
}

bool WebServicesManagerEx::IsOAuth2TokenAvailable(const QString& clientKey, const OAuth2TokenSpec* spec) {
    return ActiveBackend().IsOAuth2TokenAvailable(clientKey, spec);
}

bool WebServicesManagerEx::RefreshOAuth2Token(const QString& clientKey, const OAuth2TokenSpec* spec,
                                              bool waitToFinish) {
    return ActiveBackend().RefreshOAuth2Token(clientKey, spec, waitToFinish);
}

// The result is the backend's raw pointer, neither copied nor recorded here, so this layer will
// not release it later. `paramCount` must match the `params` array, because a bare pointer carries
// no length.
wchar_t* WebServicesManagerEx::SignRequest(const QString& clientKey, const wchar_t* url,
                                           const RequestParam* params, int paramCount, int httpMethod,
                                           int parsingMode, const wchar_t* encryptedConsumerKey,
                                           const wchar_t* encryptedConsumerSecret,
                                           SignDataCallbackFunc signData) {
    return ActiveBackend().SignRequest(clientKey, url, params, paramCount, httpMethod, parsingMode,
                                       encryptedConsumerKey, encryptedConsumerSecret, signData);
}

wchar_t* WebServicesManagerEx::SignUrlForBrowser(const QString& clientKey, const wchar_t* url, bool isEncoded,
                                                 SignDataCallbackFunc signData) {
    return ActiveBackend().SignUrlForBrowser(clientKey, url, isEncoded, signData);
}

// Besides the bool, results come back through the URL buffer and two int pointers. None is touched
// here, so whether a null pointer is accepted depends on the backend.
bool WebServicesManagerEx::InitiateLogin(const QString& clientKey, const wchar_t* domainKey,
                                         wchar_t* urlBuffer, int urlBufferSize, int* loginErrorEx,
                                         int* httpCode) {
    return ActiveBackend().InitiateLogin(clientKey, domainKey, urlBuffer, urlBufferSize, loginErrorEx,
                                         httpCode);
}

// The jar is const, so this call only supplies cookies to the backend; the overload below is for
// callers that have none to give.
bool WebServicesManagerEx::CompleteLogin(const QString& clientKey, const NetworkCookieJar& cookies) {
    return ActiveBackend().CompleteLogin(clientKey, cookies);
}

bool WebServicesManagerEx::CompleteLogin(const QString& clientKey) {
    return ActiveBackend().CompleteLogin(clientKey);
}

// Here the jar is a non-const reference, so the backend can change the caller's object, the
// reverse of CompleteLogin. Pass a jar that may be modified.
bool WebServicesManagerEx::InitiateLogout(const QString& clientKey, wchar_t* urlBuffer, int urlBufferSize,
                                          NetworkCookieJar& cookies, SignDataCallbackFunc signData) {
    return ActiveBackend().InitiateLogout(clientKey, urlBuffer, urlBufferSize, cookies, signData);
}

// Takes only the client key, so any link to an earlier InitiateLogout has to be kept by the
// backend; nothing is remembered here between the two calls.
bool WebServicesManagerEx::CompleteLogout(const QString& clientKey) {
    return ActiveBackend().CompleteLogout(clientKey);
}
}  // namespace WebServices
}  // namespace Quorvane
