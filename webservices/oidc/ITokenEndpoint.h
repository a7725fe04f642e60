// What GrantManager needs of the provider: the refresh grant and token exchange. OidcClient
// implements it; tests script it. Implementations must accept calls from several threads.
#pragma once

#include "webservices/oidc/IdTokenVerifier.h"
#include "webservices/oidc/OidcError.h"
#include "webservices/oidc/OidcProviderConfig.h"

#include <cstdint>
#include <string>

namespace Quorvane {
namespace Oidc {

// A token endpoint answer. Every token is a secret: never logged.
struct TokenResponse {
    std::string accessToken;
    std::string tokenType;     // "Bearer"
    std::string refreshToken;  // empty when the provider did not send one (keep the old one)
    std::string idToken;       // empty when none was sent
    std::string scope;         // as granted; empty when the provider did not say
    int64_t expiresIn = 0;     // seconds; 0 when the provider did not say
    int64_t expiresAt = 0;     // seconds since the epoch (now + expiresIn); 0 when unknown
    bool hasIdClaims = false;  // idToken was present and verified
    IdTokenClaims idClaims;
};

class ITokenEndpoint {
public:
    virtual ~ITokenEndpoint() = default;
    // refresh_token grant; the request's scopes (when any) narrow the access token's scope and
    // its resource/audience are sent. A returned ID token has been verified (no nonce).
    // An "invalid_grant" answer gives kind kInvalidGrant.
    virtual OidcError Refresh(const std::string& refreshToken, const TokenRequest& request,
                              TokenResponse& out) = 0;
    // RFC 8693 token exchange of `subjectToken` (an access token) for the request's
    // scopes/audience/resource.
    virtual OidcError ExchangeToken(const std::string& subjectToken, const TokenRequest& request,
                                    TokenResponse& out) = 0;
};

}  // namespace Oidc
}  // namespace Quorvane
