// OAuth2 token requests: switching OAuth2 on or off for a client, the state, expiry and refresh
// of its tokens, the refresh retry schedule, and the token itself, which leaves the server only
// encrypted with the process cryptor. Executors run on the request handler threads, several at
// once; they keep no state.
#include "crypto/ProcessCryptor.h"
#include "shared/qvlog/Logger.h"
#include "sso/requests/BodyFields.h"
#include "sso/requests/OAuth2Codecs.h"
#include "sso/requests/RequestOrigin.h"
#include "sso/requests/RequestTable.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesManagerEx.h"
#include "webservices/WebServicesPrivate.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <boost/format.hpp>

#include <memory>
#include <string>

namespace Quorvane {
namespace SSO {

namespace {

using WebServices::OAuth2Token;
using WebServices::OAuth2TokenSpec;
using WebServices::WebServicesManagerEx;
using WebServices::WebServicesPrivate;

// Size in bytes of the buffer for the cryptor's error text, including the terminating zero.
constexpr size_t kErrorTextSize = 256;
// Lowest "FormatVersion" answered with the token as a JSON object; lower numbers, and a missing
// field read as 0, get the base64 text.
constexpr int kJsonTokenFormat = 2;

void LogError(const std::wstring& message) {
    Log::MainLogger().LogError(message.c_str());
}

// Overwrites a secret held in a string before the memory is given back.
void Wipe(std::string& secret) {
    // Writing through a volatile pointer keeps the compiler from dropping the stores as dead. The
    // loop must run before clear(), which sets the size to 0 and would leave nothing to overwrite.
    volatile char* bytes = &secret[0];
    for (size_t i = 0; i < secret.size(); ++i) {
        bytes[i] = 0;
    }
    secret.clear();
}

// A failed token call answers, beside the result, why it failed when the library knows it (the
// provider's refusal, an unreachable endpoint...); without a reason the body stays as it was.
bool Failed(Json::Value& response) {
    const std::string reason = WebServicesPrivate::GetLastFailureReason();
    if (!reason.empty()) {
        response["ErrorMessage"] = reason;
    }
    return false;
}

// The result only says that the question was answered; the state itself is in the response field.
bool IsOAuth2Enabled(const QString& key, const Json::Value&, Json::Value& response) {
    response["IsOAuth2Enabled"] = Manager().IsOAuth2Enabled(key);
    return true;
}

// With a token spec in the body, "Enable" is not even read, so an unreadable "Enable" does not
// reject such a request.
bool EnableOAuth2(const QString& key, const Json::Value& body, Json::Value& response) {
    (void)response;
    BodyReader reader(body);
    const Json::Value& specValue = reader.Field("OAuth2TokenSpec");
    if (!specValue.isNull()) {
        // A token spec wins over "Enable"; one the library rejects fails the request.
        std::shared_ptr<OAuth2TokenSpec> spec = ConvertOAuth2TokenSpec(specValue);
        // An empty spec ends the expression before the manager is called. The spec is converted
        // directly here, not through ReadOAuth2TokenSpec, because falling back to the default
        // token would enable something other than what was asked for.
        return spec && Manager().EnableOAuth2(key, spec.get());
    }
    // A body with neither field reads as false and so switches OAuth2 off for the client.
    const bool enable = reader.Bool("Enable");
    if (Rejected("EnableOAuth2", reader)) {
        return false;
    }
    return Manager().EnableOAuth2(key, enable);
}

// The token in the JSON form of the library, which encrypts it with the same cryptor.
bool TokenToJson(const OAuth2Token& token, const std::shared_ptr<WebServices::IRsaCryptor>& cryptor,
                 Json::Value& json) {
    QJsonObject object;
    if (!WebServicesPrivate::OAuth2TokenToJson(token, object, cryptor)) {
        // Without the token text the answer would be a token object without a token.
        LogError(L"Failed to convert OAuth2 token to JSON");
        return false;
    }
    // Qt and JsonCpp share no value type, so the object crosses over as UTF-8 text and is parsed
    // again; a parse failure becomes the request's failure.
    const QByteArray text = QJsonDocument(object).toJson();
    return Text::ParseJson(std::string(text.constData(), static_cast<size_t>(text.size())), json);
}

bool GetOAuth2AccessToken(const QString& key, const Json::Value& body, Json::Value& response) {
    BodyReader reader(body);
    const bool queryIfNotAvailable = reader.Bool("QueryIfNotAvailable");
    const int formatVersion = reader.Int("FormatVersion");
    const bool inTheClear = reader.Bool("InTheClear");
    if (Rejected("GetOAuth2AccessToken", reader)) {
        return false;
    }
    std::shared_ptr<OAuth2TokenSpec> spec = ReadOAuth2TokenSpec(body);

    OAuth2Token token;
    if (!Manager().GetOAuth2AccessToken(token, key, spec.get(), &SignDataCallback, queryIfNotAvailable)) {
        return Failed(response);
    }
    std::shared_ptr<WebServices::IRsaCryptor> cryptor = GetProcessCryptor();
    if (!cryptor) {
        token.Clear();
        return false;
    }

    std::string plain = Text::WideToUtf8(token.GetToken());
    std::string encrypted;
    const bool encryptedOk = EncryptOAuth2Token(*cryptor, token.GetSpec().GetType(), plain, &encrypted);
    // A peer on the server's own socket is this user's process as the kernel tells (perhaps at
    // the far end of a forwarded socket, where no key material is): it may have the token as
    // it is, beside the encrypted form. The member's name keeps it out of every log.
    if (encryptedOk && inTheClear && IsPeerVouchedRequest())
        response["InTheClear"]["OAuth2AccessToken"] = plain;
    Wipe(plain);
    if (!encryptedOk) {
        char errorText[kErrorTextSize] = {};
        cryptor->GetErrorText(errorText, sizeof(errorText));
        errorText[kErrorTextSize - 1] = 0;
        const std::string message =
            (boost::format("Failed to encrypt OAuth2 token. Error: %1%") % errorText).str();
        LogError(QString::fromUtf8(message.c_str()).toStdWString());
        token.Clear();
        return false;
    }

    bool result = true;
    if (formatVersion < kJsonTokenFormat) {
        response["OAuth2AccessToken"] = Text::Base64Encode(encrypted);
    } else {
        Json::Value json;
        result = TokenToJson(token, cryptor, json);
        if (result) {
            response["OAuth2Token"] = json;
        }
    }
    token.Clear();
    return result;
}

// Without a usable spec the question is put for the default token; a rejected spec does not fail
// the request.
bool IsOAuth2TokenExpired(const QString& key, const Json::Value& body, Json::Value& response) {
    std::shared_ptr<OAuth2TokenSpec> spec = ReadOAuth2TokenSpec(body);
    response["IsOAuth2TokenExpired"] = Manager().IsOAuth2TokenExpired(key, spec.get());
    return true;
}

bool GetOAuth2TokenExpiryDate(const QString& key, const Json::Value& body, Json::Value& response) {
    std::shared_ptr<OAuth2TokenSpec> spec = ReadOAuth2TokenSpec(body);
    // The cast picks the unsigned integer form of the JSON value.
    response["OAuth2TokenExpiryDate"] = Json::UInt(Manager().GetOAuth2TokenExpiryDate(key, spec.get()));
    return true;
}

bool IsOAuth2TokenAvailable(const QString& key, const Json::Value& body, Json::Value& response) {
    std::shared_ptr<OAuth2TokenSpec> spec = ReadOAuth2TokenSpec(body);
    response["IsOAuth2TokenAvailable"] = Manager().IsOAuth2TokenAvailable(key, spec.get());
    return true;
}

bool RefreshOAuth2Token(const QString& key, const Json::Value& body, Json::Value& response) {
    BodyReader reader(body);
    const bool waitToFinish = reader.Bool("WaitToFinish");
    if (Rejected("RefreshOAuth2Token", reader)) {
        return false;
    }
    std::shared_ptr<OAuth2TokenSpec> spec = ReadOAuth2TokenSpec(body);
    return Manager().RefreshOAuth2Token(key, spec.get(), waitToFinish) || Failed(response);
}

bool GetActiveOAuth2TokenRefreshRetrySchedule(const QString& key, const Json::Value& body,
                                              Json::Value& response) {
    std::shared_ptr<OAuth2TokenSpec> spec = ReadOAuth2TokenSpec(body);
    // A schedule without steps is answered with "RetrySteps" null, not with an empty array.
    response["RetrySchedule"] =
        RetryScheduleToJson(WebServicesPrivate::GetActiveOAuth2TokenRefreshRetrySchedule(key, spec.get()));
    return true;
}

// The schedule is checked in full before the library is called, so a faulty one changes nothing.
bool SetOAuth2TokenRefreshRetrySchedule(const QString& key, const Json::Value& body, Json::Value&) {
    // A null body passes this test. Its schedule then reads as null, which is no fault, and a
    // period of 0 without steps is handed to the library.
    if (!body.isObject() && !body.isNull()) {
        LogRejected("SetOAuth2TokenRefreshRetrySchedule", "Request body is not a JSON object");
        return false;
    }
    BodyReader reader(body);
    std::string fault;
    // The fault text is what separates a number sent as 0 from one that could not be read, since
    // both are 0 in the schedule.
    const StdUtil::RetrySchedule schedule = JsonToRetrySchedule(reader.Field("RetrySchedule"), &fault);
    if (!fault.empty()) {
        // What cannot be read would otherwise become 0: retries without pause.
        LogRejected("SetOAuth2TokenRefreshRetrySchedule", fault);
        return false;
    }
    std::shared_ptr<OAuth2TokenSpec> spec = ReadOAuth2TokenSpec(body);
    return WebServicesPrivate::SetOAuth2TokenRefreshRetrySchedule(key, spec.get(), schedule);
}

}  // namespace

// The static list is built once, on the first call, and lives until the process ends, so the
// reference stays valid. The request table keeps the first entry for a name, so a name used by an
// earlier family would hide the one here.
const std::vector<RequestEntry>& OAuth2Requests() {
    static const std::vector<RequestEntry> entries = {
        {"IsOAuth2Enabled", &IsOAuth2Enabled},
        {"EnableOAuth2", &EnableOAuth2},
        {"GetOAuth2AccessToken", &GetOAuth2AccessToken},
        {"IsOAuth2TokenExpired", &IsOAuth2TokenExpired},
        {"GetOAuth2TokenExpiryDate", &GetOAuth2TokenExpiryDate},
        {"IsOAuth2TokenAvailable", &IsOAuth2TokenAvailable},
        {"RefreshOAuth2Token", &RefreshOAuth2Token},
        {"GetActiveOAuth2TokenRefreshRetrySchedule", &GetActiveOAuth2TokenRefreshRetrySchedule},
        {"SetOAuth2TokenRefreshRetrySchedule", &SetOAuth2TokenRefreshRetrySchedule},
    };
    return entries;
}

}  // namespace SSO
}  // namespace Quorvane
