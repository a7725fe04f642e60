// One OAuth2 access token as the library hands it out: the token text, the token spec it
// was issued for, and its expiry time. A plain value filled by
// WebServicesManagerEx::GetOAuth2AccessToken; one object is not safe for concurrent
// modification. The token text is a secret: log it nowhere.
#pragma once

#include "webservices/OAuth2TokenSpec.h"
#include "webservices/WebServicesExport.h"

#include <cstdint>
#include <string>

namespace Quorvane {
namespace WebServices {

class QV_WEBSERVICES_EXPORT OAuth2Token {
public:
    OAuth2Token();
    ~OAuth2Token();
    OAuth2Token(const OAuth2Token& other);
    OAuth2Token& operator=(const OAuth2Token& other);

    // The token text; null while the object holds no token.
    const wchar_t* GetToken() const;
    void SetToken(const wchar_t* token);
    const OAuth2TokenSpec& GetSpec() const;
    void SetSpec(const OAuth2TokenSpec& spec);
    // Seconds since 1970-01-01T00:00:00 UTC; 0 when unknown.
    int64_t GetExpiryTime() const;
    void SetExpiryTime(int64_t secondsSinceEpoch);
    // Wipes the token text and resets the object.
    void Clear();

private:
    bool hasToken;
    std::wstring token;
    OAuth2TokenSpec spec;
    int64_t expiryTime;
};

}  // namespace WebServices
}  // namespace Quorvane
