// The JSON forms of token specifications, tokens (encrypted) and cookie jars.
#include "webservices/common/JsonForms.h"

#include "text/TextHelpers.h"
#include "webservices/common/Text.h"

#include <QJsonArray>

#include <cmath>
#include <vector>

namespace Quorvane {
namespace WebServices {
namespace Common {

namespace {

// Accepts a member that is missing, or present with the type `check` approves.
template <typename Check>
bool OptionalMember(const QJsonObject& json, const char* name, Check check) {
    // QJsonObject::value gives Undefined for a missing member but Null for an explicit null. So
    // {"scope": null} goes to the check and fails a string test, while {} passes.
    const QJsonValue v = json.value(QLatin1String(name));
    return v.isUndefined() || check(v);
}

bool IsInteger(const QJsonValue& v) {
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    return std::floor(d) == d && std::fabs(d) <= 9.0e15;
}

QJsonObject SpecToJson(const OAuth2TokenSpec& spec) {
    QJsonObject o;
    o.insert(QStringLiteral("name"), QString::fromWCharArray(spec.GetName()));
    o.insert(QStringLiteral("type"), spec.GetType());
    o.insert(QStringLiteral("scope"), QString::fromWCharArray(spec.GetScope()));
    o.insert(QStringLiteral("audience"), QString::fromWCharArray(spec.GetAudience()));
    // Only when set, so that the form of every other spec stays as it was.
    if (spec.GetResource()[0] != L'\0')
        o.insert(QStringLiteral("resource"), QString::fromWCharArray(spec.GetResource()));
    return o;
}

}  // namespace

bool JsonToOAuth2TokenSpec(const QJsonObject& json, OAuth2TokenSpec& spec) {
    const QJsonValue name = json.value(QStringLiteral("name"));
    if (!name.isString() || name.toString().isEmpty())
        return false;
    const auto isString = [](const QJsonValue& v) { return v.isString(); };
    const auto isType = [](const QJsonValue& v) {
        return IsInteger(v) && v.toDouble() >= -2147483648.0 && v.toDouble() <= 2147483647.0;
    };
    if (!OptionalMember(json, "type", isType) || !OptionalMember(json, "scope", isString) ||
        !OptionalMember(json, "audience", isString) || !OptionalMember(json, "resource", isString))
        return false;
    OAuth2TokenSpec parsed;
    parsed.SetName(name.toString().toStdWString().c_str());
    parsed.SetType(json.value(QStringLiteral("type")).toInt(OAuth2TokenStandard));
    parsed.SetScope(json.value(QStringLiteral("scope")).toString().toStdWString().c_str());
    parsed.SetAudience(json.value(QStringLiteral("audience")).toString().toStdWString().c_str());
    parsed.SetResource(json.value(QStringLiteral("resource")).toString().toStdWString().c_str());
    spec = parsed;
    return true;
}

bool OAuth2TokenSpecToJson(const OAuth2TokenSpec& spec, QJsonObject& json) {
    const QJsonObject o = SpecToJson(spec);
    // Merges into the caller's object: members of the same four names are overwritten and others
    // stay.
    for (auto it = o.begin(); it != o.end(); ++it)
        json.insert(it.key(), it.value());
    return true;
}

// Encrypts the token text and inserts the result only after encryption has succeeded, so a false
// return leaves the JSON object untouched. A token without text or a null cryptor is refused
// first.
bool OAuth2TokenToJson(const OAuth2Token& token, QJsonObject& json,
                       const std::shared_ptr<IRsaCryptor>& cryptor) {
    if (token.GetToken() == nullptr || !cryptor)
        return false;
    const std::string plain = Utf8(token.GetToken());
    const bool rsa = token.GetSpec().GetType() == OAuth2TokenShort;
    // The output buffer is sized before the call: for RSA from the key size plus one byte, for AES
    // from the text plus 32 bytes, so a 100-byte token gets 132. The text's length is counted in
    // UTF-8 bytes, not in wide characters.
    std::vector<uint8_t> out(rsa ? cryptor->GetKeySize() + 1 : plain.size() + 32);
    size_t written = 0;
    const auto* in = reinterpret_cast<const uint8_t*>(plain.data());
    const bool ok = rsa ? cryptor->Encrypt(in, plain.size(), out.data(), out.size(), &written)
                        : cryptor->EncryptAes(in, plain.size(), out.data(), out.size(), &written);
    // The reported length is checked too, because Base64Encode below reads that many bytes from
    // the buffer.
    if (!ok || written > out.size())
        return false;
    json.insert(QStringLiteral("encryptedToken"),
                QString::fromStdString(Text::Base64Encode(out.data(), written)));
    json.insert(QStringLiteral("encryption"), rsa ? QStringLiteral("rsa") : QStringLiteral("aes"));
    // JSON has no 64-bit integer type of its own; a double holds whole seconds exactly up to 2^53.
    json.insert(QStringLiteral("expiresAt"), static_cast<double>(token.GetExpiryTime()));
    json.insert(QStringLiteral("spec"), SpecToJson(token.GetSpec()));
    return true;
}

// Adds the readable cookies to the jar without clearing it first. A bad entry is skipped and turns
// the result to false, but the good ones before and after it are still set: of three entries whose
// second has no name, two are stored and false is returned.
bool JsonToNetworkCookieJar(const QJsonObject& json, NetworkCookieJar& cookies) {
    const QJsonValue list = json.value(QStringLiteral("cookies"));
    // A missing or null list counts as no cookies and succeeds; any other value that is not an
    // array fails before the jar is touched.
    if (list.isUndefined() || list.isNull())
        return true;
    if (!list.isArray())
        return false;
    const auto isString = [](const QJsonValue& v) { return v.isString(); };
    const auto isBool = [](const QJsonValue& v) { return v.isBool(); };
    bool allRead = true;
    for (const QJsonValue& entry : list.toArray()) {
        // An entry that is not an object gives an empty object here, so the lookups below are
        // harmless and the isObject test rejects it.
        const QJsonObject c = entry.toObject();
        const QJsonValue name = c.value(QStringLiteral("name"));
        const QJsonValue value = c.value(QStringLiteral("value"));
        if (!entry.isObject() || !name.isString() || name.toString().isEmpty() || !value.isString() ||
            !OptionalMember(c, "domain", isString) || !OptionalMember(c, "path", isString) ||
            !OptionalMember(c, "expires", IsInteger) || !OptionalMember(c, "secure", isBool) ||
            !OptionalMember(c, "httpOnly", isBool)) {
            allRead = false;
            continue;
        }
        NetworkCookie cookie;
        cookie.name = name.toString().toStdWString();
        cookie.value = value.toString().toStdWString();
        cookie.domain = c.value(QStringLiteral("domain")).toString().toStdWString();
        cookie.path = c.value(QStringLiteral("path")).toString().toStdWString();
        // Missing optional members take the defaults of the Qt conversions: empty domain and path,
        // expires 0, secure and httpOnly false.
        cookie.expires = static_cast<int64_t>(c.value(QStringLiteral("expires")).toDouble());
        cookie.secure = c.value(QStringLiteral("secure")).toBool();
        cookie.httpOnly = c.value(QStringLiteral("httpOnly")).toBool();
        cookies.SetCookie(cookie);
    }
    return allRead;
}

bool NetworkCookieJarToJson(const NetworkCookieJar& cookies, QJsonObject& json) {
    QJsonArray list;
    for (const NetworkCookie& c : cookies.GetCookies()) {
        QJsonObject o;
        o.insert(QStringLiteral("name"), Q(c.name));
        o.insert(QStringLiteral("value"), Q(c.value));
        o.insert(QStringLiteral("domain"), Q(c.domain));
        o.insert(QStringLiteral("path"), Q(c.path));
        o.insert(QStringLiteral("expires"), static_cast<double>(c.expires));
        o.insert(QStringLiteral("secure"), c.secure);
        o.insert(QStringLiteral("httpOnly"), c.httpOnly);
        list.append(o);
    }
    // Replaces an earlier "cookies" member; an empty jar is written as an empty array, which reads
    // back as success with nothing added.
    json.insert(QStringLiteral("cookies"), list);
    return true;
}

}  // namespace Common
}  // namespace WebServices
}  // namespace Quorvane
