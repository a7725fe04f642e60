// The library's calls for the single-sign-on server: client registration, events, restoring
// the sign-in, login and session information, service URLs and their overrides, encryption of
// configuration texts, OAuth2 retry schedules, and the JSON forms of token specifications,
// tokens and cookie jars. All static; any thread, concurrently.
#pragma once

#include "crypto/IRsaCryptor.h"
#include "webservices/NetworkCookieJar.h"
#include "webservices/OAuth2Token.h"
#include "webservices/OAuth2TokenSpec.h"
#include "webservices/RetrySchedule.h"
#include "webservices/WebServicesExport.h"
#include "webservices/WebServicesPrivateCore.h"
#include "webservices/WebServicesTypes.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>

namespace Quorvane {
namespace WebServices {

class QV_WEBSERVICES_EXPORT WebServicesPrivate {
public:
    WebServicesPrivate() = delete;

    // Registers a product under `clientId` (replacing an earlier registration of that key) /
    // removes it with everything kept for it.
    static bool AddClient(const QString& clientId, int64_t pid, const QString& executableFile,
                          const QString& productName);
    static bool RemoveClient(const QString& clientId);

    // Raises a `WebServicesPrivateCore::WebServicesEvent` for the client; false for a value
    // the library does not know.
    static bool RaiseEvent(const QString& clientKey, int webServicesEvent);

    // Restores the sign-in kept in the login state file. Already signed in: true at once
    // unless `forceReload`, which reads the file again.
    static bool RestoreLogin(const QString& clientKey, bool forceReload);

    // JSON text about the sign-in, signed with `signData` ("" when that fails).
    static QString GetLoginInfo(const QString& clientKey, SignDataCallbackFunc signData);
    // JSON text (UTF-8) of the library's session state; no secrets.
    static std::string GetSessionState();
    // The active backend's kind ("simulation", "openid-connect"), its provider's issuer ("" for
    // none) and where it keeps secrets ("none" when it keeps none).
    static std::string GetIdentityBackendName();
    static std::string GetIdentityIssuer();
    static std::string GetSecretStoreDescription();
    // Why the calling thread's last failed token call failed ("" when it gives no reason).
    static std::string GetLastFailureReason();

    // Service URL by key or by `WebServicesUrlCode`, for the current environment, overrides
    // first; "" for an unknown key or code.
    static QString GetUrl(const QString& urlKey);
    static QString GetUrl(int urlCode);
    // URL overrides per environment (`Server`), library-wide.
    static UrlOverrideMap GetUrlOverrides(int server);
    static bool SetUrlOverrides(int server, const UrlOverrideMap& overrides);
    static bool ClearUrlOverrides(int server);

    // Encrypts a configuration text (consumer keys and secrets) with the installation's key;
    // "" on failure.
    static QString Encrypt(const QString& text);
    // The client's consumer key in clear and its consumer secret as configured (encrypted).
    static bool GetCurrentConfigurationConsumerKey(const QString& clientKey, QString& consumerKey,
                                                   QString& encryptedConsumerSecret);

    // Retry schedule of the refresh of a client's token (null `spec`: the default token).
    static StdUtil::RetrySchedule GetActiveOAuth2TokenRefreshRetrySchedule(const QString& clientKey,
                                                                           const OAuth2TokenSpec* spec);
    static bool SetOAuth2TokenRefreshRetrySchedule(const QString& clientKey, const OAuth2TokenSpec* spec,
                                                   const StdUtil::RetrySchedule& schedule);

    // JSON forms. JsonToOAuth2TokenSpec fails (leaving `spec` unchanged) without a non-empty
    // "name" or with a member of the wrong type. OAuth2TokenToJson writes the token encrypted
    // with `cryptor` (RSA for short tokens, AES otherwise) and fails, writing no token text,
    // without a cryptor or when encryption fails. JsonToNetworkCookieJar adds every well-formed
    // cookie and fails when any member is malformed.
    static bool JsonToOAuth2TokenSpec(const QJsonObject& json, OAuth2TokenSpec& spec);
    static bool OAuth2TokenSpecToJson(const OAuth2TokenSpec& spec, QJsonObject& json);
    static bool OAuth2TokenToJson(const OAuth2Token& token, QJsonObject& json,
                                  std::shared_ptr<IRsaCryptor> cryptor);
    static bool JsonToNetworkCookieJar(const QJsonObject& json, NetworkCookieJar& cookies);
    static bool NetworkCookieJarToJson(const NetworkCookieJar& cookies, QJsonObject& json);
};

}  // namespace WebServices
}  // namespace Quorvane
