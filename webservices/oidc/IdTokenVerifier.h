// Verification of an OpenID Connect ID token (a JWS compact serialisation): the signature
// against the provider's keys (RS256/384/512, PS256/384/512, ES256, ES384; "none" and HMAC
// algorithms are refused, whatever the key set holds), then the claims: iss equals the issuer,
// aud contains the client id (and, with several audiences, azp is the client id), exp is in the
// future and iat not in the future (each with a small skew), nonce equals the expected one when
// one is expected, sub is present (and equals the expected one when given).
// IdTokenVerifier holds a reference to a JwksCache, which must outlive it; Verify may be called
// from several threads at once (the cache is thread-safe, the verifier has no state of its own).
#pragma once

#include "webservices/oidc/Jwks.h"
#include "webservices/oidc/OidcError.h"

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Quorvane {
namespace Oidc {

// The claims the backend uses, and all of them as JSON.
struct IdTokenClaims {
    std::string issuer;
    std::string subject;
    std::vector<std::string> audience;
    std::string authorizedParty;  // azp
    std::string nonce;
    int64_t expiresAt = 0;
    int64_t issuedAt = 0;
    std::string preferredUsername;
    std::string email;
    std::string givenName;
    std::string familyName;
    std::string name;
    Json::Value all;  // the payload object
};

struct IdTokenExpectations {
    std::string issuer;
    std::string clientId;
    std::string nonce;    // empty: not checked (refreshed and device-flow ID tokens)
    std::string subject;  // empty: not checked; a refreshed ID token must keep the subject
    int64_t now = 0;      // seconds since the epoch
    int64_t skewSeconds = 60;
};

// The parts of a compact JWS, decoded but not verified.
struct DecodedJwt {
    Json::Value header;
    Json::Value payload;
    std::string signingInput;  // "<header>.<payload>" as received
    std::string signature;     // raw bytes
};

// Splits and decodes a compact JWS (three base64url parts, header and payload JSON objects).
bool DecodeJwt(const std::string& token, DecodedJwt& jwt, std::string& error);

// The claims of a decoded payload (no checks).
IdTokenClaims ClaimsFromPayload(const Json::Value& payload);

class IdTokenVerifier {
public:
    explicit IdTokenVerifier(JwksCache& keys);

    // Verifies `idToken`; on success fills `claims`. Errors are kProtocol with the reason
    // (never the token), or the key fetch's error.
    OidcError Verify(const std::string& idToken, const IdTokenExpectations& expect, IdTokenClaims& claims);

private:
    JwksCache& keys;
};

}  // namespace Oidc
}  // namespace Quorvane
