// Account, token and cache requests: the signed-in user and the state of the sign-in, the
// legacy access token, the client's caches, the support file search paths, raising library
// events and the library's session state. Each executor makes one library call on a handler
// thread (several at once) and copies the outcome into the response; none keeps state.
#include "crypto/ProcessCryptor.h"
#include "sso/requests/BodyFields.h"
#include "sso/requests/RequestTable.h"
#include "text/TextHelpers.h"
#include "webservices/WebServicesManagerEx.h"
#include "webservices/WebServicesPrivate.h"
#include "webservices/WebServicesUIPrivate.h"

#include <QString>

#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

namespace Quorvane {
namespace SSO {

namespace {

using WebServices::FreeWebServicesMemory;
using WebServices::WebServicesManager;
using WebServices::WebServicesManagerEx;
using WebServices::WebServicesPrivate;

// Sizes count wide characters, not bytes. On Linux, where wchar_t has 4 bytes, the search path
// buffer takes 4096 * 4 = 16384 bytes.
constexpr int kTextBufferSize = 256;
constexpr int kAccessTokenBufferSize = 128;
constexpr int kSearchPathsBufferSize = 4096;

// Runs a library call that fills a caller buffer of `size` wide characters, all zero at the
// start, and answers the text up to the first zero (never past the buffer's end).
template <typename Fill>
std::string FillBuffer(int size, Fill fill) {
    // The zero fill matters when the call writes nothing: the answer is then an empty text instead
    // of leftover memory.
    std::vector<wchar_t> buffer(static_cast<size_t>(size), L'\0');
    fill(buffer.data(), size);
    // wcsnlen stops at the buffer's size, so a call that fills all 128 characters and leaves out
    // the closing zero gives a text of 128 characters.
    return Text::WideToUtf8(std::wstring(buffer.data(), wcsnlen(buffer.data(), buffer.size())));
}

// Wide text of the search paths: UTF-8, or failing that the multibyte encoding of the current
// locale, so that paths written in a legacy encoding still arrive.
std::wstring SearchPathsToWide(const std::string& paths) {
    // An empty result from a text that is not empty is the only sign that the bytes were not valid
    // UTF-8, so both must be looked at. Empty input is returned as it is and does not reach the
    // locale conversion.
    std::wstring wide = Text::Utf8ToWide(paths);
    if (!wide.empty() || paths.empty()) {
        return wide;
    }
    // The locale conversion runs twice: the first pass, with no destination, only counts the wide
    // characters, and the second writes them. In a Latin-1 locale the 6 bytes of "/opt/é" fail as
    // UTF-8, since the last byte starts a sequence that does not go on, and then count as 6
    // characters.
    std::mbstate_t state{};
    const char* source = paths.c_str();
    const size_t length = std::mbsrtowcs(nullptr, &source, 0, &state);
    // mbsrtowcs answers (size_t)-1 for bytes the locale cannot decode. This must be caught before
    // the value is used as a length.
    if (length == static_cast<size_t>(-1)) {
        return std::wstring();
    }
    wide.assign(length, L'\0');
    // The second pass has to begin at the first byte and in the initial conversion state, or its
    // output might not match the counted length.
    source = paths.c_str();
    state = std::mbstate_t{};
    // The limit is the count without the closing zero, so the call writes exactly the string's own
    // characters and the string keeps its own terminator.
    std::mbsrtowcs(&wide[0], &source, length, &state);
    return wide;
}

// State and user queries.

bool IsLoggedIn(const QString& key, const Json::Value&, Json::Value& response) {
    // The returned true says that the request was carried out. The answer itself is in the field,
    // so a user who is not signed in still gives a successful request.
    response["IsLoggedIn"] = Manager().IsLoggedIn(key);
    return true;
}

bool IsLoginValid(const QString& key, const Json::Value&, Json::Value& response) {
    response["IsLoginValid"] = Manager().IsLoginValid(key);
    return true;
}

// The key is left unnamed because the dialog check takes none: clients asking at the same moment
// get the same answer.
bool IsLoginInProgress(const QString&, const Json::Value&, Json::Value& response) {
    response["IsLoginInProgress"] = WebServicesUI::WebServicesUIPrivate::IsLoginDialogVisible();
    return true;
}

bool IsTokenAvailable(const QString& key, const Json::Value&, Json::Value& response) {
    response["IsTokenAvailable"] = Manager().IsTokenAvailable(key);
    return true;
}

bool IsTokenExpired(const QString& key, const Json::Value&, Json::Value& response) {
    response["IsTokenExpired"] = Manager().IsTokenExpired(key);
    return true;
}

bool GetTokenExpiryDate(const QString& key, const Json::Value&, Json::Value& response) {
    // The cast selects JsonCpp's unsigned 32-bit form, whatever integer type the library call
    // returns.
    response["TokenExpiryDate"] = Json::UInt(Manager().GetTokenExpiryDate(key));
    return true;
}

// Unlike the token queries, the login expiry is asked for without a client key, so it is not tied
// to the client that sends the request.
bool IsLoginExpired(const QString&, const Json::Value&, Json::Value& response) {
    response["IsLoginExpired"] = Manager().IsLoginExpired();
    return true;
}

bool GetLoginExpiryDate(const QString&, const Json::Value&, Json::Value& response) {
    response["LoginExpiryDate"] = Json::UInt(Manager().GetLoginExpiryDate());
    return true;
}

bool GetLoginUserName(const QString& key, const Json::Value&, Json::Value& response) {
    // Capturing the key by reference is fine because FillBuffer runs the lambda before it returns.
    // The call's own result is not looked at, so a missing name shows up as an empty text in a
    // successful response.
    response["LoginUserName"] = FillBuffer(
        kTextBufferSize, [&](wchar_t* buffer, int size) { Manager().GetLoginUserName(key, buffer, size); });
    return true;
}

bool GetUserId(const QString&, const Json::Value&, Json::Value& response) {
    // This call takes no key, so the lambda captures nothing.
    response["UserId"] =
        FillBuffer(kTextBufferSize, [](wchar_t* buffer, int size) { Manager().GetUserId(buffer, size); });
    return true;
}

bool GetUserEmail(const QString& key, const Json::Value&, Json::Value& response) {
    response["UserEmail"] = FillBuffer(
        kTextBufferSize, [&](wchar_t* buffer, int size) { Manager().GetUserEmail(key, buffer, size); });
    return true;
}

bool GetUserFirstName(const QString& key, const Json::Value&, Json::Value& response) {
    response["UserFirstName"] = FillBuffer(
        kTextBufferSize, [&](wchar_t* buffer, int size) { Manager().GetUserFirstName(key, buffer, size); });
    return true;
}

bool GetUserLastName(const QString& key, const Json::Value&, Json::Value& response) {
    response["UserLastName"] = FillBuffer(
        kTextBufferSize, [&](wchar_t* buffer, int size) { Manager().GetUserLastName(key, buffer, size); });
    return true;
}

bool GetLoginStateFile(const QString&, const Json::Value&, Json::Value& response) {
    // The answer is limited to kTextBufferSize, not to the larger size used for the search paths.
    response["LoginStateFile"] = FillBuffer(
        kTextBufferSize, [](wchar_t* buffer, int size) { Manager().GetLoginStateFile(buffer, size); });
    return true;
}

bool GetLdapDomainKey(const QString&, const Json::Value&, Json::Value& response) {
    response["LdapDomainKey"] = FillBuffer(
        kTextBufferSize, [](wchar_t* buffer, int size) { Manager().GetLdapDomainKey(buffer, size); });
    return true;
}

bool GetLoginInfo(const QString& key, const Json::Value&, Json::Value& response) {
    // The library gets the address of SignDataCallback with the key and answers a QString, so no
    // fixed buffer limits the length of this text.
    response["LoginInfo"] = WebServicesPrivate::GetLoginInfo(key, &SignDataCallback).toStdString();
    return true;
}

bool GetUserInfo(const QString& key, const Json::Value&, Json::Value& response) {
    // The library sets this pointer to memory that the executor must give back. It starts as null
    // so that it has a defined value if the call sets nothing.
    wchar_t* info = nullptr;
    const bool ok = Manager().GetUserInfo(key, &info);
    if (ok) {
        response["UserInfo"] = Text::WideToUtf8(info);
    }
    // Released only after the text was copied into the response, and on the failure path too, so
    // memory handed out by a failed call is not lost.
    FreeWebServicesMemory(info);
    return ok;
}

bool GetCloudStorageQuota(const QString& key, const Json::Value&, Json::Value& response) {
    int64_t total = 0;
    int64_t used = 0;
    // On failure the response gets no quota fields, so a client cannot mistake the initial zeros
    // for a real quota.
    if (!Manager().GetCloudStorageQuota(key, &total, &used)) {
        return false;
    }
    // The casts select JsonCpp's signed 64-bit form, so values above 2147483647 are kept whole.
    response["TotalQuota"] = Json::Int64(total);
    response["UsedQuota"] = Json::Int64(used);
    return true;
}

bool GetLoginCookie(const QString& key, const Json::Value&, Json::Value& response) {
    char* cookie = nullptr;
    // The count decides the outcome: zero or a negative number answers false without a LoginCookie
    // field. A count of 3 with a null pointer still answers true, with an empty text.
    const int count = Manager().GetLoginCookie(key, &cookie);
    bool result = false;
    if (count > 0) {
        // The cookie's length is that of its zero-terminated text, whatever the count says.
        response["LoginCookie"] = std::string(cookie != nullptr ? cookie : "");
        result = true;
    }
    // Must follow the copy into std::string above, and runs whatever the count was.
    FreeWebServicesMemory(cookie);
    return result;
}

// Legacy token requests.

bool GetAccessToken(const QString& key, const Json::Value& body, Json::Value& response) {
    BodyReader reader(body);
    // A missing field reads as false. A text such as "true" is not converted by asBool, so it
    // makes the reader fail and the request is refused.
    const bool waitToGetValidToken = reader.Bool("WaitToGetValidToken");
    if (Rejected("GetAccessToken", reader)) {
        return false;
    }
    // An empty token does not turn the result into false: the client has to look at the text. At
    // most 128 wide characters are returned.
    response["AccessToken"] = FillBuffer(kAccessTokenBufferSize, [&](wchar_t* buffer, int size) {
        Manager().GetAccessToken(key, buffer, size, waitToGetValidToken);
    });
    return true;
}

bool RefreshToken(const QString& key, const Json::Value& body, Json::Value&) {
    BodyReader reader(body);
    const bool waitToFinish = reader.Bool("WaitToFinish");
    if (Rejected("RefreshToken", reader)) {
        return false;
    }
    // The result is the library's own verdict and the response gets no field, unlike
    // GetAccessToken, which answers true once its body was read.
    return Manager().RefreshToken(key, waitToFinish);
}

// Cache requests.

bool IsCacheEnabled(const QString& key, const Json::Value& body, Json::Value& response) {
    BodyReader reader(body);
    // A missing CacheType reads as 0 and is passed on as 0. No range is checked here.
    const int cacheType = reader.Int("CacheType");
    if (Rejected("IsCacheEnabled", reader)) {
        return false;
    }
    response["IsCacheEnabled"] = Manager().IsCacheEnabled(key, cacheType);
    return true;
}

bool EnableCache(const QString& key, const Json::Value& body, Json::Value&) {
    BodyReader reader(body);
    // Both fields are read before the single check, which works because the reader keeps its first
    // failure. A missing Enable reads as false, so {"CacheType": 1} switches cache type 1 off.
    const int cacheType = reader.Int("CacheType");
    const bool enable = reader.Bool("Enable");
    if (Rejected("EnableCache", reader)) {
        return false;
    }
    Manager().EnableCache(key, cacheType, enable);
    // True means only that the body was readable and the call was made; no outcome of the call is
    // reported.
    return true;
}

bool IsCacheAvailable(const QString& key, const Json::Value& body, Json::Value& response) {
    BodyReader reader(body);
    const int cacheType = reader.Int("CacheType");
    if (Rejected("IsCacheAvailable", reader)) {
        return false;
    }
    // Availability is a separate library question from IsCacheEnabled, and the two answers go into
    // different fields.
    response["IsCacheAvailable"] = Manager().IsCacheAvailable(key, cacheType);
    return true;
}

bool InvalidateCache(const QString& key, const Json::Value& body, Json::Value&) {
    BodyReader reader(body);
    const int cacheType = reader.Int("CacheType");
    // The check has to come before the call: a failed read gives 0, and without the return here
    // the cache of type 0 would be invalidated instead.
    if (Rejected("InvalidateCache", reader)) {
        return false;
    }
    Manager().InvalidateCache(key, cacheType);
    return true;
}

// Process-wide settings, events and state.

bool GetSupportFileSearchPaths(const QString&, const Json::Value&, Json::Value& response) {
    // The static call uses neither a client key nor Manager(), so the paths belong to the process
    // and not to one client.
    response["Paths"] = FillBuffer(kSearchPathsBufferSize, [](wchar_t* buffer, int size) {
        WebServicesManager::GetSupportFileSearchPaths(buffer, size);
    });
    return true;
}

bool SetSupportFileSearchPaths(const QString&, const Json::Value& body, Json::Value&) {
    BodyReader reader(body);
    const std::string paths = reader.String("Paths");
    if (Rejected("SetSupportFileSearchPaths", reader)) {
        return false;
    }
    // The converted text is a temporary that lives until the call returns. A missing Paths field
    // sets an empty text, as no paths were named.
    WebServicesManager::SetSupportFileSearchPaths(SearchPathsToWide(paths).c_str());
    return true;
}

bool RaiseEvent(const QString& key, const Json::Value& body, Json::Value&) {
    BodyReader reader(body);
    // The event number goes to the library as sent, with a missing field read as 0. Whether
    // raising it worked is the library's answer.
    const int webServicesEvent = reader.Int("WebServicesEvent");
    if (Rejected("RaiseEvent", reader)) {
        return false;
    }
    return WebServicesPrivate::RaiseEvent(key, webServicesEvent);
}

bool GetSessionState(const QString&, const Json::Value&, Json::Value& response) {
    Json::Value state;  // stays null when the text does not parse
    Text::ParseJson(WebServicesPrivate::GetSessionState(), state);
    // Set even when parsing failed, so the field is then present as null. The three fields below
    // do not depend on the parse and are filled in either way.
    response["SessionState"] = state;
    response["IdentityBackend"] = WebServicesPrivate::GetIdentityBackendName();
    response["Issuer"] = WebServicesPrivate::GetIdentityIssuer();
    response["SecretStore"] = WebServicesPrivate::GetSecretStoreDescription();
    return true;
}

}  // namespace

// The list is built once, on the first call, and the reference stays valid until the program ends.
// The executors have internal linkage, so a new one can be reached from other files only through
// an entry here.
const std::vector<RequestEntry>& AccountRequests() {
    static const std::vector<RequestEntry> entries = {
        {"IsLoggedIn", &IsLoggedIn},
        {"IsLoginValid", &IsLoginValid},
        {"IsLoginInProgress", &IsLoginInProgress},
        {"IsTokenAvailable", &IsTokenAvailable},
        {"IsTokenExpired", &IsTokenExpired},
        {"GetTokenExpiryDate", &GetTokenExpiryDate},
        {"IsLoginExpired", &IsLoginExpired},
        {"GetLoginExpiryDate", &GetLoginExpiryDate},
        {"GetAccessToken", &GetAccessToken},
        {"RefreshToken", &RefreshToken},
        {"GetLoginUserName", &GetLoginUserName},
        {"GetUserId", &GetUserId},
        {"GetUserEmail", &GetUserEmail},
        {"GetUserFirstName", &GetUserFirstName},
        {"GetUserLastName", &GetUserLastName},
        {"GetUserInfo", &GetUserInfo},
        {"GetLoginInfo", &GetLoginInfo},
        {"GetCloudStorageQuota", &GetCloudStorageQuota},
        {"GetLoginCookie", &GetLoginCookie},
        {"GetLoginStateFile", &GetLoginStateFile},
        {"GetLdapDomainKey", &GetLdapDomainKey},
        {"IsCacheEnabled", &IsCacheEnabled},
        {"EnableCache", &EnableCache},
        {"IsCacheAvailable", &IsCacheAvailable},
        {"InvalidateCache", &InvalidateCache},
        {"GetSupportFileSearchPaths", &GetSupportFileSearchPaths},
        {"SetSupportFileSearchPaths", &SetSupportFileSearchPaths},
        {"RaiseEvent", &RaiseEvent},
        {"GetSessionState", &GetSessionState},
    };
    return entries;
}

}  // namespace SSO
}  // namespace Quorvane
