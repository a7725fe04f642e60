// The request list of the tool's help text.
#include "client/tool/RequestCatalog.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace Quorvane {
namespace Client {

const RequestInfo kRequestCatalog[] = {
    {"Handshake", "Pid, ProductName, ExecutableFile, QvSSOClientVersion", "SessionId, ServerVersion", true,
     true},
    {"Goodbye", "", "", true, false},
    {"PingSSOServer", "ClientPid", "ServerPid, ServerName, EventServerName", false, false},
    {"GetClientInfo", "", "ProductInstanceInfo, ProductInfo", false, false},
    {"FreezeSSOServerProcess", "ClientPid", "", false, true},
    {"IsLoggedIn", "", "IsLoggedIn", false, false},
    {"IsLoginValid", "", "IsLoginValid", false, false},
    {"IsLoginInProgress", "", "IsLoginInProgress", false, false},
    {"IsTokenAvailable", "", "IsTokenAvailable", false, false},
    {"IsTokenExpired", "", "IsTokenExpired", false, false},
    {"GetTokenExpiryDate", "", "TokenExpiryDate", false, false},
    {"IsLoginExpired", "", "IsLoginExpired", false, false},
    {"GetLoginExpiryDate", "", "LoginExpiryDate", false, false},
    {"GetAccessToken", "WaitToGetValidToken", "AccessToken", false, false},
    {"RefreshToken", "WaitToFinish", "", false, false},
    {"GetLoginUserName", "", "LoginUserName", false, false},
    {"GetUserId", "", "UserId", false, false},
    {"GetUserEmail", "", "UserEmail", false, false},
    {"GetUserFirstName", "", "UserFirstName", false, false},
    {"GetUserLastName", "", "UserLastName", false, false},
    {"GetUserInfo", "", "UserInfo", false, false},
    {"GetLoginInfo", "", "LoginInfo", false, true},
    {"GetCloudStorageQuota", "", "TotalQuota, UsedQuota", false, false},
    {"GetLoginCookie", "", "LoginCookie", false, false},
    {"GetLoginStateFile", "", "LoginStateFile", false, false},
    {"GetLdapDomainKey", "", "LdapDomainKey", false, false},
    {"IsCacheEnabled", "CacheType", "IsCacheEnabled", false, false},
    {"EnableCache", "CacheType, Enable", "", false, false},
    {"IsCacheAvailable", "CacheType", "IsCacheAvailable", false, false},
    {"InvalidateCache", "CacheType", "", false, false},
    {"GetSupportFileSearchPaths", "", "Paths", false, false},
    {"SetSupportFileSearchPaths", "Paths", "", false, false},
    {"RaiseEvent", "WebServicesEvent", "", false, false},
    {"GetSessionState", "", "SessionState, IdentityBackend, Issuer, SecretStore", false, false},
    {"EnableOAuth2", "OAuth2TokenSpec, Enable", "", false, false},
    {"IsOAuth2Enabled", "", "IsOAuth2Enabled", false, false},
    {"GetOAuth2AccessToken", "OAuth2TokenSpec, QueryIfNotAvailable, FormatVersion, InTheClear",
     "OAuth2AccessToken or OAuth2Token, InTheClear (on the server's socket), ErrorMessage", false, true},
    {"IsOAuth2TokenExpired", "OAuth2TokenSpec", "IsOAuth2TokenExpired", false, false},
    {"GetOAuth2TokenExpiryDate", "OAuth2TokenSpec", "OAuth2TokenExpiryDate", false, false},
    {"IsOAuth2TokenAvailable", "OAuth2TokenSpec", "IsOAuth2TokenAvailable", false, false},
    {"RefreshOAuth2Token", "OAuth2TokenSpec, WaitToFinish", "", false, false},
    {"GetActiveOAuth2TokenRefreshRetrySchedule", "OAuth2TokenSpec", "RetrySchedule", false, false},
    {"SetOAuth2TokenRefreshRetrySchedule", "OAuth2TokenSpec, RetrySchedule", "", false, false},
    {"RestoreLogin", "ForceReload", "", true, false},
    {"Login",
     "ParentWindow, DomainKey, UserName, Password, AcceptTOS, ShowDialogDuringAutoLogin, "
     "ShowDialogAsModeless",
     "ErrorMessage, CanceledByAnotherProcess", true, true},
    {"ActivateLoginDialog", "", "", true, false},
    {"Logout", "", "NotRevoked", true, true},
    {"ShowAccountSettings", "ParentWindow, ShowDialogAsModeless", "CanceledByAnotherProcess", true, false},
    {"ActivateAccountSettingsDialog", "", "", true, false},
    {"InitiateLogin", "DomainKey", "Url, LoginErrorEx, LoginError, HttpCode", false, true},
    {"CompleteLogin", "LoginCookies", "", false, true},
    {"InitiateLogout", "", "Url, LoginCookies", false, false},
    {"CompleteLogout", "", "", false, false},
    {"GetConfiguration", "", "WebServicesConfiguration", false, false},
    {"SetConfiguration", "WebServicesConfiguration", "", true, false},
    {"GetServer", "", "Server", false, false},
    {"SetServer", "Server", "", false, false},
    {"GetUrl", "UrlKey, UrlCode", "Url", false, false},
    {"GetUrlOverrides", "Server", "UrlOverrides", false, false},
    {"SetUrlOverrides", "Server, UrlOverrides", "", false, false},
    {"ClearUrlOverrides", "Server", "", false, false},
    {"SignRequest", "Url, HttpMethod, ParsingMode, EncryptedConsumerKey, EncryptedConsumerSecret, Params",
     "Signature", false, true},
    {"SignUrlForBrowser", "Url, IsEncoded", "Signature", false, true},
    {"Encrypt", "Text", "EncryptedText", false, false},
    {"GetCurrentConfigurationConsumerKey", "", "ConsumerKey, EncryptedConsumerSecret", false, false},
    {"HasProxyAuthentication", "HostName, Port", "HasProxyAuthentication", false, false},
    {"GetProxyAuthentication", "HostName, Port", "UserName, Password", false, true},
    {"SetProxyAuthentication", "HostName, Port, UserName, Password", "", false, true},
    {"HasProxyInfo", "", "HasProxyInfo", false, false},
    {"ClearProxyInfo", "", "", false, false},
    {"GetLoginButtonMenu", "", "LoginButtonMenu", false, false},
    {"GetSignedExchangeUrlForBrowser", "ProductLine, Release", "SignedUrl", false, false},
    {"ExecuteApplicationFrameCommand", "CommandId", "", false, false},
};

// Counted from the array itself, so a row can be added or removed without a change here. The
// definition has to stand in this file, below the table: the header declares the array without a
// length, and sizeof cannot be applied to that declaration. The loops over the table, here and in
// the help text, stop at this count, because no closing null row marks the end.
const size_t kRequestCatalogSize = sizeof(kRequestCatalog) / sizeof(kRequestCatalog[0]);

// Walks the table from the start and returns a pointer to the first row with that name, so a
// second row of the same name would not be found. The pointer leads into the constant table: the
// caller does not free it and may keep it. name must not be null, since strcmp reads it at once.
const RequestInfo* FindRequestInfo(const char* name) {
    for (size_t i = 0; i < kRequestCatalogSize; ++i) {
        // The whole text has to match: "Login" passes over "GetLoginInfo" and stops at its own
        // row, while "login" finds nothing.
        if (std::strcmp(kRequestCatalog[i].name, name) == 0)
            return &kRequestCatalog[i];
    }
    // A name that is not listed is an ordinary outcome, so a caller tests for null before it uses
    // the row.
    return nullptr;
}

namespace {

std::string Lower(const std::string& text) {
    std::string lower = text;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Edits (insert, delete, change, swap of neighbours) that turn `a` into `b`.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::string NearestRequestName(const std::string& name) {
    constexpr size_t kMostEdits = 2;
    // Request names are short; a longer text is no misspelling of one.
    if (name.size() > 128)
        return std::string();
    const std::string lower = Lower(name);
    std::string best;
    size_t bestDistance = kMostEdits + 1;
    for (size_t i = 0; i < kRequestCatalogSize; ++i) {
        const size_t distance = EditDistance(lower, Lower(kRequestCatalog[i].name));
        if (distance < bestDistance) {
            bestDistance = distance;
            best = kRequestCatalog[i].name;
        }
    }
    return best;
}

}  // namespace Client
}  // namespace Quorvane
