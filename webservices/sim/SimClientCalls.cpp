// The simulation backend's per-client calls of WebServicesManagerEx.
#include "webservices/sim/SimBackend.h"

#include "webservices/sim/SimCallLog.h"
#include "webservices/sim/SimLibrary.h"
#include "webservices/sim/SimText.h"

#include <algorithm>

namespace Quorvane {
namespace WebServices {

using Sim::Arg;
using Sim::ArgBool;
using Sim::ArgCallback;
using Sim::ArgSpec;
using Sim::CopyToBuffer;
using Sim::Lib;
using Sim::SimCall;
using Sim::Wide;

namespace {

// Answers the per-client operations in one pattern: a SimCall records the arguments, a forced
// outcome is returned from it, and otherwise the key and texts are converted to wide strings and
// passed to the library. Results are first gathered in locals and then copied to the caller's
// buffer or pointers, so most of the code after a library call deals with null pointers, short
// buffers and failures. The user-name, e-mail and name getters share CopyUserField, which reads
// the signed-in account instead of anything kept per client.
std::string ArgFn(SignDataCallbackFunc f) {
    return ArgCallback(reinterpret_cast<void*>(f));
}

// Copies a user field of the signed-in account (empty when signed out).
template <typename Field>
int CopyUserField(wchar_t* buffer, int size, Field field) {
    // The library fills a local Account, so the field is read from a copy that a sign-out on
    // another thread cannot change. The domain key is a required output of the call and is not
    // used here.
    Sim::Account account;
    std::wstring domainKey;
    if (!Lib().SignedInAccount(account, domainKey))
        return CopyToBuffer(std::wstring(), buffer, size);
    return CopyToBuffer(field(account), buffer, size);
}

}  // namespace

namespace Sim {

bool SimBackend::IsLoggedIn(const QString& clientKey) {
    // Each operation builds exactly one SimCall. Its constructor takes a use of the forced
    // outcome, so a second one in the same operation would record the call twice and use up two.
    SimCall call("IsLoggedIn", {Arg(clientKey)});
    return call.Forced() ? call.Bool() : Lib().IsLoggedIn();
}

bool SimBackend::IsLoginValid(const QString& clientKey) {
    SimCall call("IsLoginValid", {Arg(clientKey)});
    return call.Forced() ? call.Bool() : Lib().IsLoginValid();
}

bool SimBackend::IsTokenAvailable(const QString& clientKey) {
    SimCall call("IsTokenAvailable", {Arg(clientKey)});
    // Tokens are asked for by client, so the key is converted and passed on, unlike in the two
    // login checks above.
    return call.Forced() ? call.Bool() : Lib().IsTokenAvailable(Wide(clientKey));
}

bool SimBackend::IsTokenExpired(const QString& clientKey) {
    SimCall call("IsTokenExpired", {Arg(clientKey)});
    return call.Forced() ? call.Bool() : Lib().IsTokenExpired(Wide(clientKey));
}

uint32_t SimBackend::GetTokenExpiryDate(const QString& clientKey) {
    SimCall call("GetTokenExpiryDate", {Arg(clientKey)});
    return call.Forced() ? static_cast<uint32_t>(call.Int()) : Lib().TokenExpiryDate(Wide(clientKey));
}

int SimBackend::GetAccessToken(const QString& clientKey, wchar_t* buffer, int size,
                               bool waitToGetValidToken) {
    SimCall call("GetAccessToken", {Arg(clientKey), Arg(int64_t{size}), ArgBool(waitToGetValidToken)});
    if (call.Forced())
        return CopyToBuffer(call.Text(), buffer, size);
    std::wstring token;
    Lib().AccessToken(Wide(clientKey), waitToGetValidToken, token);
    const int copied = CopyToBuffer(token, buffer, size);
    // Blanks the local token once it is no longer needed. This has to follow the copy, because it
    // turns each character into a null.
    std::fill(token.begin(), token.end(), L'\0');
    return copied;
}

bool SimBackend::RefreshToken(const QString& clientKey, bool waitToFinish) {
    SimCall call("RefreshToken", {Arg(clientKey), ArgBool(waitToFinish)});
    return call.Forced() ? call.Bool() : Lib().RefreshToken(Wide(clientKey), waitToFinish);
}

WebServicesConfiguration SimBackend::GetConfiguration(const QString& clientKey) {
    SimCall call("GetConfiguration", {Arg(clientKey)});
    if (call.Forced())
        return WebServicesConfiguration();
    return Lib().Configuration(Wide(clientKey));
}

bool SimBackend::SetConfiguration(const QString& clientKey, const WebServicesConfiguration& configuration) {
    // Zeroed so that the record shows an empty product code if GetProductLineCode writes nothing.
    // The 256 passed with it counts wide characters, not bytes.
    wchar_t product[256] = {};
    configuration.GetProductLineCode(product, 256);
    SimCall call("SetConfiguration", {Arg(clientKey), Arg(int64_t{configuration.GetServer()}), Arg(product)});
    return call.Forced() ? call.Bool() : Lib().SetConfiguration(Wide(clientKey), configuration);
}

bool SimBackend::SetServer(const QString& clientKey, int server) {
    SimCall call("SetServer", {Arg(clientKey), Arg(int64_t{server})});
    return call.Forced() ? call.Bool() : Lib().SetServer(Wide(clientKey), server);
}

int SimBackend::GetLoginUserName(const QString& clientKey, wchar_t* buffer, int size) {
    SimCall call("GetLoginUserName", {Arg(clientKey), Arg(int64_t{size})});
    // The forced text goes through the same CopyToBuffer as a real name, so a short buffer is
    // treated alike in both cases.
    if (call.Forced())
        return CopyToBuffer(call.Text(), buffer, size);
    return CopyUserField(buffer, size, [](const Sim::Account& a) { return a.userName; });
}

int SimBackend::GetUserEmail(const QString& clientKey, wchar_t* buffer, int size) {
    SimCall call("GetUserEmail", {Arg(clientKey), Arg(int64_t{size})});
    if (call.Forced())
        return CopyToBuffer(call.Text(), buffer, size);
    return CopyUserField(buffer, size, [](const Sim::Account& a) { return a.email; });
}

int SimBackend::GetUserFirstName(const QString& clientKey, wchar_t* buffer, int size) {
    SimCall call("GetUserFirstName", {Arg(clientKey), Arg(int64_t{size})});
    if (call.Forced())
        return CopyToBuffer(call.Text(), buffer, size);
    return CopyUserField(buffer, size, [](const Sim::Account& a) { return a.firstName; });
}

int SimBackend::GetUserLastName(const QString& clientKey, wchar_t* buffer, int size) {
    SimCall call("GetUserLastName", {Arg(clientKey), Arg(int64_t{size})});
    if (call.Forced())
        return CopyToBuffer(call.Text(), buffer, size);
    return CopyUserField(buffer, size, [](const Sim::Account& a) { return a.lastName; });
}

bool SimBackend::GetUserInfo(const QString& clientKey, wchar_t** info) {
    SimCall call("GetUserInfo", {Arg(clientKey)});
    // Cleared before anything can fail, so the caller can test *info after any return without
    // having set it first.
    if (info != nullptr)
        *info = nullptr;
    std::wstring json;
    if (call.Forced()) {
        // Failure is tested here, not Bool, because the forced value is the JSON text itself: Bool
        // would parse {"id":1} as the number 0 and report a failure.
        if (call.Failure())
            return false;
        json = call.Text();
    } else if (!Lib().UserInfoJson(json)) {
        return false;
    }
    // The duplicate is made only when there is a pointer to receive it; otherwise nobody would
    // hold it.
    if (info != nullptr)
        *info = Sim::DuplicateWide(json);
    return true;
}

bool SimBackend::GetCloudStorageQuota(const QString& clientKey, int64_t* totalQuota, int64_t* usedQuota) {
    SimCall call("GetCloudStorageQuota", {Arg(clientKey)});
    if (call.Forced())
        return call.Bool();
    // Locals take the library's results, so a failed call leaves the caller's variables unchanged
    // and either pointer can be null.
    int64_t total = 0;
    int64_t used = 0;
    if (!Lib().CloudStorageQuota(total, used))
        return false;
    if (totalQuota != nullptr)
        *totalQuota = total;
    if (usedQuota != nullptr)
        *usedQuota = used;
    return true;
}

int SimBackend::GetLoginCookie(const QString& clientKey, char** cookie) {
    SimCall call("GetLoginCookie", {Arg(clientKey)});
    // As in GetUserInfo, the pointer is cleared before the first return, so a result of 0 from a
    // failure comes with a null cookie.
    if (cookie != nullptr)
        *cookie = nullptr;
    std::string bytes;
    if (call.Forced()) {
        if (call.Failure())
            return 0;
        // Forced values are held as UTF-8 and Text widens them, so the text is turned back into
        // bytes here to match what LoginCookie delivers.
        bytes = call.Text().empty() ? std::string() : Sim::Utf8(call.Text());
    } else if (!Lib().LoginCookie(bytes)) {
        return 0;
    }
    if (cookie != nullptr)
        *cookie = Sim::DuplicateBytes(bytes);
    // Counts bytes, not characters: a forced value of one "é" gives 2. A cookie of no bytes gives
    // 0, the same number as a failure.
    return static_cast<int>(bytes.size());
}

bool SimBackend::IsCacheEnabled(const QString& clientKey, int cacheType) {
    SimCall call("IsCacheEnabled", {Arg(clientKey), Arg(int64_t{cacheType})});
    return call.Forced() ? call.Bool() : Lib().IsCacheEnabled(Wide(clientKey), cacheType);
}

bool SimBackend::EnableCache(const QString& clientKey, int cacheType, bool enable) {
    // The flag is part of the record, so switching a cache on and switching it off can be told
    // apart under the one call name.
    SimCall call("EnableCache", {Arg(clientKey), Arg(int64_t{cacheType}), ArgBool(enable)});
    return call.Forced() ? call.Bool() : Lib().EnableCache(Wide(clientKey), cacheType, enable);
}

bool SimBackend::IsCacheAvailable(const QString& clientKey, int cacheType) {
    SimCall call("IsCacheAvailable", {Arg(clientKey), Arg(int64_t{cacheType})});
    return call.Forced() ? call.Bool() : Lib().IsCacheAvailable(Wide(clientKey), cacheType);
}

bool SimBackend::InvalidateCache(const QString& clientKey, int cacheType) {
    SimCall call("InvalidateCache", {Arg(clientKey), Arg(int64_t{cacheType})});
    return call.Forced() ? call.Bool() : Lib().InvalidateCache(Wide(clientKey), cacheType);
}

bool SimBackend::IsOAuth2Enabled(const QString& clientKey) {
    SimCall call("IsOAuth2Enabled", {Arg(clientKey)});
    return call.Forced() ? call.Bool() : Lib().IsOAuth2Enabled(Wide(clientKey));
}

bool SimBackend::EnableOAuth2(const QString& clientKey, const OAuth2TokenSpec* spec) {
    // A null spec is recorded as "(default)". The call below passes a fixed true, so even then
    // this overload enables.
    SimCall call("EnableOAuth2", {Arg(clientKey), ArgSpec(spec)});
    return call.Forced() ? call.Bool() : Lib().EnableOAuth2(Wide(clientKey), spec, true);
}

bool SimBackend::EnableOAuth2(const QString& clientKey, bool enable) {
    // Records "true" or "false" where the other overload records a spec name; the second argument
    // is what tells the two apart in the record. The library gets a null spec from here.
    SimCall call("EnableOAuth2", {Arg(clientKey), ArgBool(enable)});
    return call.Forced() ? call.Bool() : Lib().EnableOAuth2(Wide(clientKey), nullptr, enable);
}

bool SimBackend::GetOAuth2AccessToken(OAuth2Token& token, const QString& clientKey,
                                      const OAuth2TokenSpec* spec, SignDataCallbackFunc signData,
                                      bool queryIfNotAvailable) {
    SimCall call("GetOAuth2AccessToken",
                 {Arg(clientKey), ArgSpec(spec), ArgFn(signData), ArgBool(queryIfNotAvailable)});
    if (call.Forced()) {
        // Done before the failure test, so a forced failure does not leave an earlier token in the
        // caller's object.
        token.Clear();
        if (call.Failure())
            return false;
        const std::wstring text = call.Text();
        token.SetToken(text.c_str());
        // Without a spec the token keeps whatever spec Clear left in it.
        if (spec != nullptr)
            token.SetSpec(*spec);
        return true;
    }
    return Lib().OAuth2AccessToken(token, Wide(clientKey), spec, signData, queryIfNotAvailable);
}

bool SimBackend::IsOAuth2TokenExpired(const QString& clientKey, const OAuth2TokenSpec* spec) {
    SimCall call("IsOAuth2TokenExpired", {Arg(clientKey), ArgSpec(spec)});
    return call.Forced() ? call.Bool() : Lib().IsOAuth2TokenExpired(Wide(clientKey), spec);
}

uint32_t SimBackend::GetOAuth2TokenExpiryDate(const QString& clientKey, const OAuth2TokenSpec* spec) {
    SimCall call("GetOAuth2TokenExpiryDate", {Arg(clientKey), ArgSpec(spec)});
    return call.Forced() ? static_cast<uint32_t>(call.Int())
                         : Lib().OAuth2TokenExpiryDate(Wide(clientKey), spec);
}

bool SimBackend::IsOAuth2TokenAvailable(const QString& clientKey, const OAuth2TokenSpec* spec) {
    SimCall call("IsOAuth2TokenAvailable", {Arg(clientKey), ArgSpec(spec)});
    return call.Forced() ? call.Bool() : Lib().IsOAuth2TokenAvailable(Wide(clientKey), spec);
}

bool SimBackend::RefreshOAuth2Token(const QString& clientKey, const OAuth2TokenSpec* spec,
                                    bool waitToFinish) {
    SimCall call("RefreshOAuth2Token", {Arg(clientKey), ArgSpec(spec), ArgBool(waitToFinish)});
    return call.Forced() ? call.Bool() : Lib().RefreshOAuth2Token(Wide(clientKey), spec, waitToFinish);
}

wchar_t* SimBackend::SignRequest(const QString& clientKey, const wchar_t* url, const RequestParam* params,
                                 int paramCount, int httpMethod, int parsingMode,
                                 const wchar_t* encryptedConsumerKey, const wchar_t* encryptedConsumerSecret,
                                 SignDataCallbackFunc signData) {
    // The secret is replaced by "***" but keeps its place, so the callback is still the eighth
    // recorded argument. The parameters appear only as a count.
    SimCall call("SignRequest",
                 {Arg(clientKey), Arg(url), Arg(int64_t{paramCount}), Arg(int64_t{httpMethod}),
                  Arg(int64_t{parsingMode}), Arg(encryptedConsumerKey), Sim::ArgSecret(), ArgFn(signData)});
    // Only a forced failure gives null. A forced success with an empty value still goes through
    // DuplicateWide.
    if (call.Forced())
        return call.Failure() ? nullptr : Sim::DuplicateWide(call.Text());
    std::wstring header;
    if (!Lib().SignRequest(Wide(clientKey), Wide(url), params, paramCount, httpMethod, parsingMode,
                           Wide(encryptedConsumerKey), Wide(encryptedConsumerSecret), signData, header))
        return nullptr;
    return Sim::DuplicateWide(header);
}

wchar_t* SimBackend::SignUrlForBrowser(const QString& clientKey, const wchar_t* url, bool isEncoded,
                                       SignDataCallbackFunc signData) {
    SimCall call("SignUrlForBrowser", {Arg(clientKey), Arg(url), ArgBool(isEncoded), ArgFn(signData)});
    if (call.Forced())
        return call.Failure() ? nullptr : Sim::DuplicateWide(call.Text());
    std::wstring signedUrl;
    // The signed URL is used only when the library reports success; whatever a failed call left in
    // the local is dropped with it.
    if (!Lib().SignUrlForBrowser(Wide(clientKey), Wide(url), isEncoded, signData, signedUrl))
        return nullptr;
    return Sim::DuplicateWide(signedUrl);
}

bool SimBackend::InitiateLogin(const QString& clientKey, const wchar_t* domainKey, wchar_t* urlBuffer,
                               int urlBufferSize, int* loginErrorEx, int* httpCode) {
    SimCall call("InitiateLogin", {Arg(clientKey), Arg(domainKey), Arg(int64_t{urlBufferSize})});
    // Both values start out as "no error" and 0 and are written to the caller on every path below,
    // so the caller never reads a leftover of its own. A forced call reports 0 as the HTTP code.
    int errorEx = LoginErrorNone;
    int http = 0;
    bool ok = false;
    if (call.Forced()) {
        // A forced success writes nothing to urlBuffer; only the result and the two codes are set.
        // A forced failure is reported as a server error.
        ok = call.Bool();
        if (!ok)
            errorEx = LoginErrorServer;
    } else {
        std::wstring url;
        ok = Lib().InitiateLogin(Wide(clientKey), Wide(domainKey), url, errorEx, http);
        // With a null buffer the length is not checked and the caller just learns the outcome.
        // Otherwise the URL needs room for its terminator: 10 characters fit a size of 11 but not
        // of 10. A negative size counts as 0, because cast directly to size_t it would become huge
        // and let any URL pass.
        if (ok && urlBuffer != nullptr) {
            // A cut URL is of no use to the caller.
            if (url.size() >= static_cast<size_t>(urlBufferSize > 0 ? urlBufferSize : 0)) {
                ok = false;
                errorEx = LoginErrorServer;
            }
            // Runs for a URL that is too long as well, so the buffer may be written even though
            // the result is false.
            CopyToBuffer(url, urlBuffer, urlBufferSize);
        }
    }
    if (loginErrorEx != nullptr)
        *loginErrorEx = errorEx;
    if (httpCode != nullptr)
        *httpCode = http;
    return ok;
}

bool SimBackend::CompleteLogin(const QString& clientKey, const NetworkCookieJar& cookies) {
    // Only the number of cookies is recorded, for example "cookies:3", which keeps their contents
    // out of the record.
    SimCall call("CompleteLogin", {Arg(clientKey), "cookies:" + std::to_string(cookies.GetCookieCount())});
    return call.Forced() ? call.Bool() : Lib().CompleteLogin(Wide(clientKey), &cookies);
}

bool SimBackend::CompleteLogin(const QString& clientKey) {
    SimCall call("CompleteLogin", {Arg(clientKey)});
    // The null jar tells the library that this overload was used; the other one passes a pointer
    // even when its jar is empty.
    return call.Forced() ? call.Bool() : Lib().CompleteLogin(Wide(clientKey), nullptr);
}

bool SimBackend::InitiateLogout(const QString& clientKey, wchar_t* urlBuffer, int urlBufferSize,
                                NetworkCookieJar& cookies, SignDataCallbackFunc signData) {
    SimCall call("InitiateLogout", {Arg(clientKey), Arg(int64_t{urlBufferSize}), ArgFn(signData)});
    if (call.Forced())
        return call.Bool();
    std::wstring url;
    // The library runs before the length check, so a false from that check comes after the library
    // has already accepted the logout.
    if (!Lib().InitiateLogout(Wide(clientKey), url, cookies, signData))
        return false;
    // The same limit as in InitiateLogin, but with no exception for a null buffer: a size of 0
    // gives false even for an empty URL, since 0 >= 0.
    if (url.size() >= static_cast<size_t>(urlBufferSize > 0 ? urlBufferSize : 0)) {
        CopyToBuffer(url, urlBuffer, urlBufferSize);
        return false;
    }
    CopyToBuffer(url, urlBuffer, urlBufferSize);
    return true;
}

bool SimBackend::CompleteLogout(const QString& clientKey) {
    // Recorded under its own name, so a forced outcome can make this second half of a logout fail
    // while InitiateLogout still succeeds.
    SimCall call("CompleteLogout", {Arg(clientKey)});
    return call.Forced() ? call.Bool() : Lib().CompleteLogout(Wide(clientKey));
}

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
