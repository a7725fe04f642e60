// The library's JSON forms, the same for every backend:
//   token spec  {"name": text (required, not empty), "type": integer, "scope": text, "audience": text}
//   token       {"encryptedToken": Base64, "encryption": "rsa" | "aes", "expiresAt": seconds,
//                "spec": token spec}; RSA (with the cryptor's public key) for short tokens (type
//                1), AES otherwise; the token text itself never appears
//   cookie jar  {"cookies": [{"name", "value", "domain", "path", "expires", "secure", "httpOnly"}]}
// Contracts as WebServicesPrivate documents them. Pure functions, any thread (the cryptor
// serialises itself).
#pragma once

#include "crypto/IRsaCryptor.h"
#include "webservices/NetworkCookieJar.h"
#include "webservices/OAuth2Token.h"
#include "webservices/OAuth2TokenSpec.h"

#include <QJsonObject>

#include <memory>

namespace Quorvane {
namespace WebServices {
namespace Common {

bool JsonToOAuth2TokenSpec(const QJsonObject& json, OAuth2TokenSpec& spec);
bool OAuth2TokenSpecToJson(const OAuth2TokenSpec& spec, QJsonObject& json);
bool OAuth2TokenToJson(const OAuth2Token& token, QJsonObject& json,
                       const std::shared_ptr<IRsaCryptor>& cryptor);
bool JsonToNetworkCookieJar(const QJsonObject& json, NetworkCookieJar& cookies);
bool NetworkCookieJarToJson(const NetworkCookieJar& cookies, QJsonObject& json);

}  // namespace Common
}  // namespace WebServices
}  // namespace Quorvane
