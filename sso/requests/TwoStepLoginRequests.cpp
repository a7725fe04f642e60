// Two-step login and logout requests: the library yields a URL (and, for sign-out, cookies) that
// the product uses in a browser outside the server, and the product hands the outcome back.
// Cookies only pass through here as JSON; their values are secrets, so log lines carry their
// number or a fully masked text. Executors run on the request handler threads, several at once;
// they keep no state.
#include "sso/requests/TwoStepLoginRequests.h"

#include "crypto/ProcessCryptor.h"
#include "shared/qvlog/ILogger.h"
#include "shared/qvlog/LogText.h"
#include "shared/qvlog/Logger.h"
#include "sso/requests/BodyFields.h"
#include "sso/requests/RequestTable.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesManagerEx.h"
#include "webservices/WebServicesPrivate.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <boost/format.hpp>

#include <cwchar>
#include <string>
#include <vector>

namespace Quorvane {
namespace SSO {

namespace {

using WebServices::NetworkCookieJar;
using WebServices::WebServicesManagerEx;
using WebServices::WebServicesPrivate;

constexpr int kLoginUrlBufferSize = 1024;
constexpr int kLogoutUrlBufferSize = 4096;

// The text is built only when the main logger takes Info records.
template <typename MakeText>
void LogInfo(MakeText makeText) {
    Log::Logger& logger = Log::MainLogger();
    if (logger.IsEnabled(Log::kLevelInfo)) {
        logger.LogInfo(QString::fromStdString(makeText()).toStdWString().c_str());
    }
}

void LogError(const std::string& message) {
    Log::MainLogger().LogError(QString::fromStdString(message).toStdWString().c_str());
}

// The text of a zero-filled caller buffer up to its first zero, never past its end.
std::string BufferText(const std::vector<wchar_t>& buffer) {
    return Text::WideToUtf8(std::wstring(buffer.data(), wcsnlen(buffer.data(), buffer.size())));
}

bool InitiateLogin(const QString& key, const Json::Value& body, Json::Value& response) {
    BodyReader reader(body);
    const std::wstring domainKey = reader.WideString("DomainKey");
    if (Rejected("InitiateLogin", reader)) {
        return false;
    }
    std::vector<wchar_t> url(kLoginUrlBufferSize, L'\0');
    int loginErrorEx = 0;
    int httpCode = 0;
    const bool result = Manager().InitiateLogin(key, domainKey.c_str(), url.data(), kLoginUrlBufferSize,
                                                &loginErrorEx, &httpCode);
    // A failed start still carries all four fields: the product needs them to tell the reason.
    response["Url"] = BufferText(url);
    response["LoginErrorEx"] = loginErrorEx;
    response["LoginError"] = CoarseLoginError(loginErrorEx);
    response["HttpCode"] = httpCode;
    return result;
}

bool CompleteLogin(const QString& key, const Json::Value& body, Json::Value& response) {
    (void)response;
    if (!body.isObject() && !body.isNull()) {
        LogRejected("CompleteLogin", "Request body is not a JSON object");
        return false;
    }
    const Json::Value& cookies = BodyReader(body).Field("LoginCookies");
    if (cookies.isNull()) {
        LogInfo([] { return std::string("Login cookies not found in CompleteLogin request"); });
        return Manager().CompleteLogin(key);
    }
    NetworkCookieJar jar;
    std::string text;
    const bool filled = JsonToCookieJar(cookies, jar, text);
    LogInfo([&] {
        return (boost::format("%1% login cookies found in CompleteLogin request") % jar.GetCookieCount())
            .str();
    });
    if (!filled) {
        LogError((boost::format("Failed to read json into NetworkCookieJar object: %1%") %
                  Log::MaskForLog(text, true))
                     .str());
    }
    // The cookies that were read may still be enough for the library to complete the sign-in.
    return Manager().CompleteLogin(key, jar);
}

bool InitiateLogout(const QString& key, const Json::Value& body, Json::Value& response) {
    (void)body;
    std::vector<wchar_t> url(kLogoutUrlBufferSize, L'\0');
    NetworkCookieJar jar;
    if (!Manager().InitiateLogout(key, url.data(), kLogoutUrlBufferSize, jar, &SignDataCallback)) {
        return false;
    }
    response["Url"] = BufferText(url);
    Json::Value cookies;
    const bool converted = CookieJarToJson(jar, cookies);
    response["LoginCookies"] = cookies;
    LogInfo([&] {
        return (boost::format("Returning %1% cookies in InitiateLogout request") % jar.GetCookieCount())
            .str();
    });
    return converted;
}

bool CompleteLogout(const QString& key, const Json::Value& body, Json::Value& response) {
    (void)body;
    (void)response;
    return Manager().CompleteLogout(key);
}

}  // namespace

int CoarseLoginError(int loginErrorEx) {
    switch (loginErrorEx) {
        case WebServices::LoginErrorNone:
            return 0;
        case WebServices::LoginErrorInvalidCredentials:
        case WebServices::LoginErrorUnauthorized:
            return 1;
        default:
            return 2;
    }
}

bool JsonToCookieJar(const Json::Value& cookies, NetworkCookieJar& jar, std::string& text) {
    text = Text::WriteJson(cookies);
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(text.data(), static_cast<int>(text.size())));
    // Anything but an object (an array, a text, a number) holds no cookies the library can read.
    if (!document.isObject()) {
        return false;
    }
    return WebServicesPrivate::JsonToNetworkCookieJar(document.object(), jar);
}

bool CookieJarToJson(const NetworkCookieJar& jar, Json::Value& cookies) {
    QJsonObject object;
    const bool converted = WebServicesPrivate::NetworkCookieJarToJson(jar, object);
    const QByteArray text = QJsonDocument(object).toJson();
    if (!Text::ParseJson(std::string(text.constData(), static_cast<size_t>(text.size())), cookies)) {
        cookies = Json::Value();
    }
    return converted;
}

const std::vector<RequestEntry>& TwoStepLoginRequests() {
    static const std::vector<RequestEntry> entries = {
        {"InitiateLogin", &InitiateLogin},
        {"CompleteLogin", &CompleteLogin},
        {"InitiateLogout", &InitiateLogout},
        {"CompleteLogout", &CompleteLogout},
    };
    return entries;
}

}  // namespace SSO
}  // namespace Quorvane
