// The library's calls for the single-sign-on server: each goes to the active backend.
#include "webservices/WebServicesPrivate.h"

#include "webservices/ActiveBackend.h"

namespace Quorvane {
namespace WebServices {

// Forwards each static call to the object that ActiveBackend() returns and hands the answer back
// unchanged. The methods here keep no state, take no lock and check no argument, so validation,
// failure values and the any-thread promise rest on ActiveBackend() and the backend. The backend
// is looked up anew on every call instead of being stored. A new operation therefore needs a
// forwarder here and a matching backend method.
bool WebServicesPrivate::AddClient(const QString& clientId, int64_t pid, const QString& executableFile,
                                   const QString& productName) {
    return ActiveBackend().AddClient(clientId, pid, executableFile, productName);
}

bool WebServicesPrivate::RemoveClient(const QString& clientId) {
    return ActiveBackend().RemoveClient(clientId);
}

// The event is passed on as a plain int without a range check: 20, one past the last enumerator,
// still reaches the backend, which has to answer false.
bool WebServicesPrivate::RaiseEvent(const QString& clientKey, int webServicesEvent) {
    return ActiveBackend().RaiseEvent(clientKey, webServicesEvent);
}

bool WebServicesPrivate::RestoreLogin(const QString& clientKey, bool forceReload) {
    return ActiveBackend().RestoreLogin(clientKey, forceReload);
}

QString WebServicesPrivate::GetLoginInfo(const QString& clientKey, SignDataCallbackFunc signData) {
    return ActiveBackend().GetLoginInfo(clientKey, signData);
}

std::string WebServicesPrivate::GetSessionState() {
    return ActiveBackend().GetSessionState();
}

std::string WebServicesPrivate::GetIdentityBackendName() {
    return ActiveBackend().IdentityBackendName();
}

std::string WebServicesPrivate::GetIdentityIssuer() {
    return ActiveBackend().IdentityIssuer();
}

std::string WebServicesPrivate::GetSecretStoreDescription() {
    return ActiveBackend().SecretStoreDescription();
}

std::string WebServicesPrivate::GetLastFailureReason() {
    return ActiveBackend().LastFailureReason();
}

QString WebServicesPrivate::GetUrl(const QString& urlKey) {
    return ActiveBackend().GetUrl(urlKey);
}

// A WebServicesUrlCode argument promotes to int and selects this overload, so GetUrl(UrlLogin)
// asks the backend for code 1.
QString WebServicesPrivate::GetUrl(int urlCode) {
    return ActiveBackend().GetUrl(urlCode);
}

// The map is returned by value, so editing it changes no override until it is passed to
// SetUrlOverrides.
UrlOverrideMap WebServicesPrivate::GetUrlOverrides(int server) {
    return ActiveBackend().GetUrlOverrides(server);
}

bool WebServicesPrivate::SetUrlOverrides(int server, const UrlOverrideMap& overrides) {
    return ActiveBackend().SetUrlOverrides(server, overrides);
}

bool WebServicesPrivate::ClearUrlOverrides(int server) {
    return ActiveBackend().ClearUrlOverrides(server);
}

QString WebServicesPrivate::Encrypt(const QString& text) {
    return ActiveBackend().Encrypt(text);
}

bool WebServicesPrivate::GetCurrentConfigurationConsumerKey(const QString& clientKey, QString& consumerKey,
                                                            QString& encryptedConsumerSecret) {
    return ActiveBackend().GetCurrentConfigurationConsumerKey(clientKey, consumerKey,
                                                              encryptedConsumerSecret);
}

StdUtil::RetrySchedule WebServicesPrivate::GetActiveOAuth2TokenRefreshRetrySchedule(
    const QString& clientKey, const OAuth2TokenSpec* spec) {
    // A null spec is handed on without being dereferenced; the backend resolves it to the client's
    // default token.
    return ActiveBackend().GetActiveOAuth2TokenRefreshRetrySchedule(clientKey, spec);
}

bool WebServicesPrivate::SetOAuth2TokenRefreshRetrySchedule(const QString& clientKey,
                                                            const OAuth2TokenSpec* spec,
                                                            const StdUtil::RetrySchedule& schedule) {
    return ActiveBackend().SetOAuth2TokenRefreshRetrySchedule(clientKey, spec, schedule);
}

bool WebServicesPrivate::JsonToOAuth2TokenSpec(const QJsonObject& json, OAuth2TokenSpec& spec) {
    return ActiveBackend().JsonToOAuth2TokenSpec(json, spec);
}

bool WebServicesPrivate::OAuth2TokenSpecToJson(const OAuth2TokenSpec& spec, QJsonObject& json) {
    return ActiveBackend().OAuth2TokenSpecToJson(spec, json);
}

// The by-value shared_ptr keeps the cryptor alive until the call returns, even if the caller's
// other references go away meanwhile.
bool WebServicesPrivate::OAuth2TokenToJson(const OAuth2Token& token, QJsonObject& json,
                                           std::shared_ptr<IRsaCryptor> cryptor) {
    return ActiveBackend().OAuth2TokenToJson(token, json, cryptor);
}

// The caller's own jar is filled with no rollback here: with three cookies, one malformed, the
// result is false yet the two good ones have been added.
bool WebServicesPrivate::JsonToNetworkCookieJar(const QJsonObject& json, NetworkCookieJar& cookies) {
    return ActiveBackend().JsonToNetworkCookieJar(json, cookies);
}

bool WebServicesPrivate::NetworkCookieJarToJson(const NetworkCookieJar& cookies, QJsonObject& json) {
    return ActiveBackend().NetworkCookieJarToJson(cookies, json);
}
}  // namespace WebServices
}  // namespace Quorvane
