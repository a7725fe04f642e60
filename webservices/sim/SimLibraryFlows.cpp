// Simulated web-services library: OAuth 1.0a request and URL signing, the signed login
// information, the two-step sign-in and sign-out with their cookies and the browser side of
// the sign-in, and the signed exchange URL.
#include "webservices/sim/SimLibrary.h"

#include "webservices/sim/SimCrypto.h"
#include "webservices/sim/SimLog.h"
#include "webservices/sim/SimSigning.h"
#include "webservices/sim/SimText.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace Quorvane {
namespace WebServices {
namespace Sim {

namespace {

// Signs OAuth 1.0a requests and carries the two-step sign-in and sign-out, using one client's
// entry and the shared sign-in. Signing copies the keys and the token under the lock, releases it,
// builds the base string and only then calls the signing callback, which may therefore call the
// library again. A sign-in runs InitiateLogin, BrowserLogin, CompleteLogin, tied together by the
// state value and the ticket in `pendingLogin`. A sign-out runs InitiateLogout, then
// CompleteLogout. Output texts are cleared first and filled only when every check has passed.
constexpr int64_t kLoginTransactionLifetime = 600;  // seconds a started two-step sign-in stays valid

// The bare host name, without scheme, port or path, as a cookie's domain needs it.
std::wstring Host(const std::wstring& url) {
    return QUrl(QString::fromStdWString(url)).host().toStdWString();
}

// Encodes the UTF-8 bytes, not the wide characters: a space becomes %20, "&" becomes %26 and "é"
// becomes %C3%A9.
std::string Enc(const std::wstring& text) {
    return PercentEncode(Utf8(text));
}

// The protocol parameters without the signature. Each call draws a new nonce (16 bytes, 22
// characters), so a caller must use one result both for the base string and for the output, or the
// signature would not match. An empty token leaves oauth_token out altogether.
std::vector<OAuthParam> OAuthParams(const std::string& consumerKey, const std::string& token, int64_t now) {
    std::vector<OAuthParam> params;
    params.push_back({"oauth_consumer_key", consumerKey});
    params.push_back({"oauth_nonce", RandomToken("", 16)});
    params.push_back({"oauth_signature_method", "HMAC-SHA1"});
    params.push_back({"oauth_timestamp", std::to_string(now)});
    if (!token.empty())
        params.push_back({"oauth_token", token});
    params.push_back({"oauth_version", "1.0"});
    return params;
}

}  // namespace

bool SimLibrary::SignRequest(const std::wstring& clientId, const std::wstring& url,
                             const RequestParam* params, int paramCount, int httpMethod, int parsingMode,
                             const std::wstring& consumerKeyIn, const std::wstring& consumerSecretIn,
                             SignDataCallbackFunc signData, std::wstring& header) {
    header.clear();
    // A null `params` is fine as long as the count is 0.
    if (url.empty() || paramCount < 0 || (paramCount > 0 && params == nullptr))
        return false;
    std::string consumerKey;
    std::string consumerSecret;
    std::string tokenText;
    std::string tokenSecret;
    {
        std::lock_guard<std::mutex> guard(lock);
        const Client* client = FindClientLocked(clientId);
        if (client == nullptr)
            return false;
        wchar_t buffer[1024] = {};
        std::wstring key = consumerKeyIn;
        // Key and secret fall back to the configuration separately, so a caller may pass just one
        // of them.
        if (key.empty()) {
            client->configuration.GetConsumerKey(buffer, 1024);
            key = buffer;
        }
        std::wstring secret = consumerSecretIn;
        if (secret.empty()) {
            client->configuration.GetConsumerSecret(buffer, 1024);
            secret = buffer;
        }
        // Passed and configured texts are treated alike: both go through decryption, which needs
        // the lock.
        consumerKey = Utf8(DecryptConfigTextLocked(key));
        consumerSecret = Utf8(DecryptConfigTextLocked(secret));
        // A missing or expired token is no error here: the token texts stay empty and the request
        // is signed with the consumer's key and secret alone. With an expiry of 1000 the token is
        // used at 999 and no longer at 1000.
        if (LoginValidLocked() && client->hasLegacyToken && Now() < client->legacyToken.expiry) {
            tokenText = Utf8(client->legacyToken.text);
            tokenSecret = Utf8(client->legacyToken.secret);
        }
    }
    // Tested after decryption, so a text that decrypts to nothing is refused as well.
    if (consumerKey.empty() || consumerSecret.empty())
        return false;
    std::string baseUri;
    std::vector<OAuthParam> all;
    if (!SplitUrl(url, false, baseUri, all))
        return false;
    // The URL's own query parameters are then left out of the signature; those in `params` are
    // still signed.
    if (parsingMode == IgnoreUrlQuery)
        all.clear();
    for (int i = 0; i < paramCount; ++i) {
        const RequestParam& p = params[i];
        // Names and values come with explicit lengths and need no terminating null. A null pointer
        // is accepted with length 0 and stands for an empty text.
        if (p.nameLength < 0 || p.valueLength < 0 || (p.nameLength > 0 && p.name == nullptr) ||
            (p.valueLength > 0 && p.value == nullptr))
            return false;
        all.push_back({std::string(p.name == nullptr ? "" : p.name, static_cast<size_t>(p.nameLength)),
                       std::string(p.value == nullptr ? "" : p.value, static_cast<size_t>(p.valueLength))});
    }
    // Kept apart from `all`, because the header carries only these while the signature covers the
    // request's parameters too.
    const std::vector<OAuthParam> oauth = OAuthParams(consumerKey, tokenText, Now());
    all.insert(all.end(), oauth.begin(), oauth.end());
    // Every parameter must be in `all` by now, since normalizing works on the complete set. The
    // two signatures are added later because both are computed from this string.
    const std::string base =
        SignatureBaseString(HttpMethodName(httpMethod), baseUri, NormalizeParameters(all));
    const std::string signature = OAuth1Signature(base, consumerSecret, tokenSecret);
    std::string clientSignature;
    // The caller's signature covers the same base string as the HMAC; without it no header is
    // produced.
    if (!CallSignData(signData, base, clientSignature))
        return false;
    std::vector<OAuthParam> out = oauth;
    out.push_back({"oauth_signature", signature});
    out.push_back({"xoauth_client_signature", Base64(clientSignature)});
    // Ordered by name, which puts oauth_signature right before oauth_signature_method and
    // xoauth_client_signature last.
    std::sort(out.begin(), out.end(),
              [](const OAuthParam& a, const OAuthParam& b) { return a.name < b.name; });
    std::string text = "OAuth ";
    for (size_t i = 0; i < out.size(); ++i) {
        if (i > 0)
            text += ", ";
        // Encoding the values keeps quotes and commas out of them, so the header can be split
        // again. A signature ending in "+w=" is written as "%2Bw%3D".
        text += PercentEncode(out[i].name) + "=\"" + PercentEncode(out[i].value) + "\"";
    }
    header = WideFromUtf8(text);
    return true;
}

bool SimLibrary::SignUrlForBrowser(const std::wstring& clientId, const std::wstring& url, bool isEncoded,
                                   SignDataCallbackFunc signData, std::wstring& signedUrl) {
    signedUrl.clear();
    std::string consumerKey;
    std::string consumerSecret;
    std::string tokenText;
    std::string tokenSecret;
    {
        std::lock_guard<std::mutex> guard(lock);
        const Client* client = FindClientLocked(clientId);
        // There is no fallback to the consumer's key alone: a URL for the browser must carry the
        // user's token.
        if (client == nullptr || !LoginValidLocked() || !client->hasLegacyToken ||
            Now() >= client->legacyToken.expiry)
            return false;
        consumerKey = Utf8(ConsumerKeyLocked(*client));
        wchar_t buffer[1024] = {};
        client->configuration.GetConsumerSecret(buffer, 1024);
        consumerSecret = Utf8(DecryptConfigTextLocked(buffer));
        tokenText = Utf8(client->legacyToken.text);
        tokenSecret = Utf8(client->legacyToken.secret);
    }
    if (consumerKey.empty() || consumerSecret.empty())
        return false;
    std::string baseUri;
    std::vector<OAuthParam> all;
    if (!SplitUrl(url, isEncoded, baseUri, all))
        return false;
    const std::vector<OAuthParam> oauth = OAuthParams(consumerKey, tokenText, Now());
    all.insert(all.end(), oauth.begin(), oauth.end());
    // Signed as GET, the method a browser uses to open a URL.
    const std::string base = SignatureBaseString("GET", baseUri, NormalizeParameters(all));
    const std::string signature = OAuth1Signature(base, consumerSecret, tokenSecret);
    std::string clientSignature;
    if (!CallSignData(signData, base, clientSignature))
        return false;
    const QUrl parsed(QString::fromStdWString(url), isEncoded ? QUrl::StrictMode : QUrl::TolerantMode);
    // The fragment has to go, because parameters appended after a "#" would not be part of the
    // query.
    std::string text = parsed.toString(QUrl::FullyEncoded | QUrl::RemoveFragment).toStdString();
    // A URL ending in "page?a=1" continues with "&", one ending in "page" starts its query with
    // "?".
    text += parsed.hasQuery() ? '&' : '?';
    std::vector<OAuthParam> extra = oauth;
    extra.push_back({"oauth_signature", signature});
    extra.push_back({"xoauth_client_signature", Base64(clientSignature)});
    // No sorting is needed: OAuth 1.0a sorts the parameters when the signature is checked.
    for (size_t i = 0; i < extra.size(); ++i) {
        if (i > 0)
            text += '&';
        text += PercentEncode(extra[i].name) + '=' + PercentEncode(extra[i].value);
    }
    signedUrl = WideFromUtf8(text);
    return true;
}

QString SimLibrary::LoginInfo(const std::wstring& clientId, SignDataCallbackFunc signData) {
    QJsonObject info;
    {
        std::lock_guard<std::mutex> guard(lock);
        info.insert(QStringLiteral("clientId"), Q(clientId));
        info.insert(QStringLiteral("loggedIn"), signIn.active);
        info.insert(QStringLiteral("loginValid"), LoginValidLocked());
        info.insert(QStringLiteral("userId"), Q(signIn.active ? signIn.account.userId : std::wstring()));
        info.insert(QStringLiteral("userName"), Q(signIn.active ? signIn.account.userName : std::wstring()));
        info.insert(QStringLiteral("domainKey"), Q(signIn.domainKey));
        // JSON numbers are doubles here, which hold whole seconds exactly up to 2^53.
        info.insert(QStringLiteral("loginTime"), static_cast<double>(signIn.loginTime));
        info.insert(QStringLiteral("loginExpiry"), static_cast<double>(signIn.loginExpiry));
        info.insert(QStringLiteral("server"), server);
        info.insert(QStringLiteral("issuedAt"), static_cast<double>(Now()));
    }
    // The callback signs exactly these bytes. They are then embedded as a string, not as a nested
    // object, so a reader can check the signature on the same bytes without formatting the JSON
    // again.
    const QByteArray text = QJsonDocument(info).toJson(QJsonDocument::Compact);
    std::string signature;
    if (!CallSignData(signData, std::string(text.constData(), static_cast<size_t>(text.size())), signature))
        return QString();
    QJsonObject out;
    out.insert(QStringLiteral("info"), QString::fromUtf8(text));
    out.insert(QStringLiteral("signature"), QString::fromStdString(Base64(signature)));
    return QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact));
}

void SimLibrary::SimulateLoginFailure(int loginErrorEx, int httpCode) {
    std::lock_guard<std::mutex> guard(lock);
    loginFailureForced = true;
    forcedLoginErrorEx = loginErrorEx;
    forcedLoginHttpCode = httpCode;
}

bool SimLibrary::InitiateLogin(const std::wstring& clientId, const std::wstring& domainKey, std::wstring& url,
                               int& loginErrorEx, int& httpCode) {
    url.clear();
    loginErrorEx = LoginErrorNone;
    httpCode = 0;
    if (!initialized.load()) {
        loginErrorEx = LoginErrorNotInitialized;
        return false;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (loginFailureForced) {
        // Cleared before returning, so the call after this one proceeds normally. An uninitialized
        // library returns earlier and leaves the failure armed.
        loginFailureForced = false;
        loginErrorEx = forcedLoginErrorEx;
        httpCode = forcedLoginHttpCode;
        return false;
    }
    Client* client = FindClientLocked(clientId);
    if (client == nullptr) {
        loginErrorEx = LoginErrorUnknownClient;
        return false;
    }
    // 18 bytes give 24 Base64url characters, which can go into the URL below without
    // percent-encoding.
    const std::string state = RandomToken("", 18);
    if (state.empty()) {
        loginErrorEx = LoginErrorServer;
        return false;
    }
    // Built from scratch, so a user approved in an earlier attempt does not carry over to this
    // one.
    PendingLogin pending;
    pending.active = true;
    pending.state = WideFromUtf8(state);
    pending.domainKey = domainKey;
    // Started at 1000, the attempt is accepted up to 1599 and refused from 1600.
    pending.expiry = Now() + kLoginTransactionLifetime;
    client->pendingLogin = pending;
    std::string text = Utf8(UrlLocked(L"login")) + "?client_id=" + Enc(clientId) + "&state=" + state;
    if (!domainKey.empty())
        text += "&domain=" + Enc(domainKey);
    url = WideFromUtf8(text);
    httpCode = 200;
    return true;
}

bool SimLibrary::BrowserLogin(const std::wstring& loginUrl, const std::wstring& userName,
                              const std::wstring& password, NetworkCookieJar& cookies) {
    const QUrl u(QString::fromStdWString(loginUrl));
    // Reading the values fully decoded undoes the encoding that InitiateLogin applied to the
    // client ID.
    const QUrlQuery q(u);
    const std::wstring clientId =
        q.queryItemValue(QStringLiteral("client_id"), QUrl::FullyDecoded).toStdWString();
    const std::wstring state = q.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded).toStdWString();
    std::lock_guard<std::mutex> guard(lock);
    Client* client = FindClientLocked(clientId);
    // The state must belong to the client's current attempt, so the URL of a replaced attempt is
    // refused here. It is compared in constant time because it acts as a secret.
    if (client == nullptr || !client->pendingLogin.active || state.empty() ||
        !ConstantTimeEquals(Utf8(state), Utf8(client->pendingLogin.state)) ||
        Now() >= client->pendingLogin.expiry)
        return false;
    const Account* account = nullptr;
    // The `true` is the acceptance of the terms: this browser step always counts them as accepted.
    if (CheckCredentials(accounts, userName, password, true, &account) != CredentialCheck::Accepted)
        return false;
    const std::string ticket = RandomToken("", 24);
    if (ticket.empty())
        return false;
    // Nothing in the attempt was changed before this point, so a failed try can be repeated. A
    // repeated success replaces the ticket, and a cookie from the earlier one no longer matches.
    client->pendingLogin.approvedUser = account->userName;
    client->pendingLogin.ticket = WideFromUtf8(ticket);
    const std::wstring host = u.host().toStdWString();
    NetworkCookie ticketCookie;
    ticketCookie.name = L"qv_login_ticket";
    ticketCookie.value = client->pendingLogin.ticket;
    ticketCookie.domain = host;
    ticketCookie.path = L"/";
    // The ticket cookie ends together with the attempt it belongs to.
    ticketCookie.expires = client->pendingLogin.expiry;
    ticketCookie.secure = true;
    ticketCookie.httpOnly = true;
    cookies.SetCookie(ticketCookie);
    NetworkCookie stateCookie;
    stateCookie.name = L"qv_login_state";
    stateCookie.value = state;
    stateCookie.domain = host;
    stateCookie.path = L"/";
    stateCookie.secure = true;
    cookies.SetCookie(stateCookie);
    return true;
}

bool SimLibrary::CompleteLogin(const std::wstring& clientId, const NetworkCookieJar* cookies) {
    std::lock_guard<std::mutex> guard(lock);
    Client* client = FindClientLocked(clientId);
    if (client == nullptr || !client->pendingLogin.active)
        return false;
    if (Now() >= client->pendingLogin.expiry) {
        // An expired attempt is discarded. The refusals below for a missing approval or a wrong
        // ticket keep it, so the caller can try again until it expires.
        client->pendingLogin = PendingLogin();
        return false;
    }
    if (client->pendingLogin.approvedUser.empty())
        return false;
    if (cookies != nullptr) {
        std::wstring ticket;
        if (!cookies->FindCookie(L"qv_login_ticket", ticket) ||
            !ConstantTimeEquals(Utf8(ticket), Utf8(client->pendingLogin.ticket)))
            return false;
    }
    const Account* account = accounts.Find(client->pendingLogin.approvedUser);
    // Copied first, as the reset on the next line clears it.
    const std::wstring domainKey = client->pendingLogin.domainKey;
    // An attempt is used up here even if its account no longer exists, so a ticket cannot complete
    // a second sign-in.
    client->pendingLogin = PendingLogin();
    if (account == nullptr)
        return false;
    SignInLocked(*account, domainKey, Now() + accounts.loginLifetime);
    return true;
}

bool SimLibrary::InitiateLogout(const std::wstring& clientId, std::wstring& url, NetworkCookieJar& cookies,
                                SignDataCallbackFunc signData) {
    url.clear();
    std::wstring sessionCookie;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (FindClientLocked(clientId) == nullptr || !signIn.active)
            return false;
        // Remembers which sign-in this is, for the comparison after the lock has been released and
        // taken again.
        sessionCookie = signIn.sessionCookie;
    }
    const std::string nonce = RandomToken("", 18);
    std::string signature;
    // The callback runs without the lock. The signed text names the client and the nonce, so the
    // signature fits this one sign-out only.
    if (nonce.empty() || !CallSignData(signData, "logout:" + Utf8(clientId) + ":" + nonce, signature))
        return false;
    std::lock_guard<std::mutex> guard(lock);
    Client* client = FindClientLocked(clientId);
    // Meanwhile another thread may have removed the client or signed out, or signed out and in
    // again; only the session cookie shows the last case. The client is looked up anew because the
    // earlier lookup ended with its lock.
    if (client == nullptr || !signIn.active || signIn.sessionCookie != sessionCookie)
        return false;
    client->pendingLogoutNonce = WideFromUtf8(nonce);
    const std::wstring logoutUrl = UrlLocked(L"logout");
    // Nonce and signature are Base64url and need no encoding, unlike the client ID.
    url = WideFromUtf8(Utf8(logoutUrl) + "?client_id=" + Enc(clientId) + "&nonce=" + nonce +
                       "&sig=" + Base64Url(signature));
    const std::wstring host = Host(logoutUrl);
    NetworkCookie session;
    session.name = L"qv_sso_session";
    session.value = signIn.sessionCookie;
    session.domain = host;
    session.path = L"/";
    // The session cookie lasts as long as the sign-in itself.
    session.expires = signIn.loginExpiry;
    session.secure = true;
    session.httpOnly = true;
    cookies.SetCookie(session);
    NetworkCookie user;
    user.name = L"qv_user";
    user.value = signIn.account.userId;
    user.domain = host;
    user.path = L"/";
    user.secure = true;
    cookies.SetCookie(user);
    return true;
}

bool SimLibrary::CompleteLogout(const std::wstring& clientId) {
    std::lock_guard<std::mutex> guard(lock);
    Client* client = FindClientLocked(clientId);
    if (client == nullptr || client->pendingLogoutNonce.empty() || !signIn.active)
        return false;
    // Ends the machine-wide sign-in, so the other clients are signed out too.
    SignOutLocked();
    return true;
}

// The result does not depend on the client. The sign-in must be valid, not just active, and each
// call draws a new code of 24 bytes, which is 32 characters in the URL.
bool SimLibrary::SignedExchangeUrl(const std::wstring& /*clientId*/, const std::wstring& productLine,
                                   const std::wstring& release, std::wstring& url) {
    url.clear();
    std::lock_guard<std::mutex> guard(lock);
    if (!LoginValidLocked())
        return false;
    const std::string code = RandomToken("", 24);
    if (code.empty())
        return false;
    url = WideFromUtf8(Utf8(UrlLocked(L"accounts")) + "/exchange?code=" + code +
                       "&product=" + Enc(productLine) + "&release=" + Enc(release));
    return true;
}

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
