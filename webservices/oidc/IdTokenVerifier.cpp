/*
 * Splits a signed JWT into its parts, reads the claims and accepts them only after a chain of
 * checks. Verify takes the algorithm and key id from the header, gets the key from the JWKS cache,
 * checks the signature, and only then compares the claims with what the caller expects. The first
 * failed check ends the call with an error, and the caller's claims are filled only when all have
 * passed.
 */
#include "webservices/oidc/IdTokenVerifier.h"

#include "text/TextHelpers.h"
#include "webservices/oidc/Base64Url.h"
#include "webservices/oidc/ProviderAnswer.h"

#include <cmath>

namespace Quorvane {
namespace Oidc {

namespace {

constexpr size_t kMaxTokenBytes = 64 * 1024;

OidcError Fail(const std::string& reason) {
    return OidcError::Make(OidcErrorKind::kProtocol, "the ID token " + reason);
}

// The value must be an object because later code looks members up by name, which JsonCpp does not
// allow on an array or a number.
bool DecodeJsonPart(const std::string& part, Json::Value& value) {
    std::string bytes;
    return Base64UrlDecode(part, bytes) && Text::ParseJson(bytes, value) && value.isObject();
}

// A claim of another type counts as missing: a numeric "sub" gives an empty subject, which Verify
// refuses.
std::string Text(const Json::Value& payload, const char* name) {
    const Json::Value& v = payload[name];
    return v.isString() ? v.asString() : std::string();
}

// A NumericDate claim; false when it is missing or not a finite number.
bool Time(const Json::Value& payload, const char* name, int64_t& out) {
    const Json::Value& v = payload[name];
    if (!v.isNumeric())
        return false;
    const double d = v.asDouble();
    // The range check comes before the cast, since converting a double that does not fit int64_t
    // is undefined. The bound also leaves ample room for adding the skew later. Fractions are cut
    // off: 1700000000.9 becomes 1700000000.
    if (!std::isfinite(d) || d < 0 || d > 1e13)
        return false;
    out = static_cast<int64_t>(d);
    return true;
}

// The match is exact, case included, so "rs256" is refused.
bool SupportedAlg(const std::string& alg) {
    static const char* const kAlgs[] = {"RS256", "RS384", "RS512", "PS256",
                                        "PS384", "PS512", "ES256", "ES384"};
    for (const char* a : kAlgs) {
        if (alg == a)
            return true;
    }
    return false;
}

}  // namespace

bool DecodeJwt(const std::string& token, DecodedJwt& jwt, std::string& error) {
    jwt = DecodedJwt();
    if (token.size() > kMaxTokenBytes) {
        error = "is longer than 64 KiB";
        return false;
    }
    const size_t first = token.find('.');
    const size_t second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
    // Exactly two dots are needed: "a.b" and "a.b.c.d" both fail here.
    if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
        error = "is not a signed JWT of three parts";
        return false;
    }
    if (!DecodeJsonPart(token.substr(0, first), jwt.header)) {
        error = "has a header that is not base64url JSON";
        return false;
    }
    // For "aaa.bbbb.cc" the dots are at 3 and 8, so the payload is the 4 characters from index 4.
    if (!DecodeJsonPart(token.substr(first + 1, second - first - 1), jwt.payload)) {
        error = "has a payload that is not base64url JSON";
        return false;
    }
    if (!Base64UrlDecode(token.substr(second + 1), jwt.signature)) {
        error = "has a signature that is not base64url";
        return false;
    }
    // The signature covers the encoded text as received, so this part is kept as it came and not
    // rebuilt from the parsed JSON.
    jwt.signingInput = token.substr(0, second);
    return true;
}

// Only reads and judges nothing: a missing claim keeps its default, and the results of Time are
// dropped here, which is why Verify calls it again for "exp" and "iat".
IdTokenClaims ClaimsFromPayload(const Json::Value& payload) {
    IdTokenClaims claims;
    claims.issuer = Text(payload, "iss");
    claims.subject = Text(payload, "sub");
    // The JWT standard allows "aud" to be one text or an array of them; both end up as a list.
    const Json::Value& aud = payload["aud"];
    if (aud.isString()) {
        claims.audience.push_back(aud.asString());
    } else if (aud.isArray()) {
        for (const Json::Value& a : aud) {
            if (a.isString())
                claims.audience.push_back(a.asString());
        }
    }
    claims.authorizedParty = Text(payload, "azp");
    claims.nonce = Text(payload, "nonce");
    Time(payload, "exp", claims.expiresAt);
    Time(payload, "iat", claims.issuedAt);
    claims.preferredUsername = Text(payload, "preferred_username");
    claims.email = Text(payload, "email");
    claims.givenName = Text(payload, "given_name");
    claims.familyName = Text(payload, "family_name");
    claims.name = Text(payload, "name");
    claims.all = payload;
    return claims;
}

IdTokenVerifier::IdTokenVerifier(JwksCache& keys) : keys(keys) {}

OidcError IdTokenVerifier::Verify(const std::string& idToken, const IdTokenExpectations& expect,
                                  IdTokenClaims& claims) {
    // Cleared first, so a failed call never leaves claims of an earlier token with the caller.
    claims = IdTokenClaims();
    DecodedJwt jwt;
    std::string reason;
    if (!DecodeJwt(idToken, jwt, reason))
        return Fail(reason);
    const Json::Value& algValue = jwt.header["alg"];
    const std::string alg = algValue.isString() ? algValue.asString() : std::string();
    // "none" and HMAC are refused before any key is looked at: with HMAC a public key would
    // serve as the shared secret.
    if (!SupportedAlg(alg))
        return Fail("uses the algorithm \"" + ProviderText(alg) + "\", which is not accepted");
    // The JWS standard requires a token to be refused when it marks a header parameter as critical
    // that the receiver does not understand.
    if (jwt.header.isMember("crit"))
        return Fail("has critical header parameters, which are not understood");
    const Json::Value& kidValue = jwt.header["kid"];
    if (!kidValue.isNull() && !kidValue.isString())
        return Fail("has a kid that is not a text");
    std::shared_ptr<const JwkKey> key;
    // A token without a kid asks for a key with an empty id, leaving the choice to the key cache
    // and the algorithm.
    OidcError error = keys.KeyFor(kidValue.isString() ? kidValue.asString() : std::string(), alg, key);
    if (!error.Ok())
        return error;
    if (!key->Verify(alg, jwt.signingInput, jwt.signature))
        return Fail("signature does not verify");

    IdTokenClaims c = ClaimsFromPayload(jwt.payload);
    if (c.issuer != expect.issuer) {
        OidcError error = Fail("is from issuer \"" + ProviderText(c.issuer) + "\", not \"" + expect.issuer + "\"");
        // Set only for a wrong issuer or subject, so the caller can tell a token of another
        // identity from one that is malformed or expired.
        error.identityMismatch = true;
        return error;
    }
    if (c.subject.empty())
        return Fail("has no subject");
    // An empty expected subject skips the comparison, but the token must still name one.
    if (!expect.subject.empty() && c.subject != expect.subject) {
        OidcError error = Fail("is for another subject than the account's");
        error.identityMismatch = true;
        return error;
    }
    bool forUs = false;
    for (const std::string& a : c.audience)
        forUs = forUs || a == expect.clientId;
    if (!forUs)
        return Fail("is not for this client (aud)");
    // An audience of this client alone needs no azp. With a second audience azp must be this
    // client, and an azp that names another client is refused even for a single audience.
    if ((c.audience.size() > 1 || !c.authorizedParty.empty()) && c.authorizedParty != expect.clientId)
        return Fail("is for several audiences but not authorized for this client (azp)");
    if (!Time(jwt.payload, "exp", c.expiresAt))
        return Fail("has no expiry (exp)");
    // The skew extends the life of the token: with exp 1000 and a skew of 60 it passes at 1059 and
    // fails at 1060.
    if (expect.now >= c.expiresAt + expect.skewSeconds)
        return Fail("has expired");
    if (!Time(jwt.payload, "iat", c.issuedAt))
        return Fail("has no issue time (iat)");
    // The skew also covers a provider clock that runs ahead: at 1000 with a skew of 60, an iat of
    // 1060 passes and 1061 fails.
    if (c.issuedAt > expect.now + expect.skewSeconds)
        return Fail("is issued in the future (iat)");
    // Without an expected nonce the check is skipped, as a token from a refresh has none to match.
    if (!expect.nonce.empty() && c.nonce != expect.nonce)
        return Fail("does not carry this sign-in's nonce");
    claims = std::move(c);
    return OidcError();
}

}  // namespace Oidc
}  // namespace Quorvane
