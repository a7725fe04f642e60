// Signing keys made in the test process, for ID tokens the verifier must accept or refuse:
// RSA 2048 and EC P-256 key pairs with their public JWK, compact JWS signing (RS256, PS256,
// ES256), and the forged forms (alg none, HMAC keyed with the public key). Not thread-safe;
// each test uses its own keys or the shared ones read-only.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct evp_pkey_st;

namespace QvOidcTest {

// The clock and the issuer of the tokens the tests sign.
constexpr int64_t kNow = 1700000000;
constexpr const char* kIssuer = "https://id.example.test";

class TestSigningKey {
public:
    static std::unique_ptr<TestSigningKey> Rsa(const std::string& kid);
    static std::unique_ptr<TestSigningKey> Ec(const std::string& kid);
    ~TestSigningKey();

    const std::string& Kid() const { return kid; }
    // The public key as a JWK ("use": "sig", with kid; no alg, so that one RSA key serves
    // RS256 and PS256).
    Json::Value Jwk() const;
    // The public key's PEM (SubjectPublicKeyInfo), the HMAC secret of the classic forgery.
    std::string PublicPem() const;
    // A compact JWS of `payload` with alg `alg` ("RS256", "PS256", "ES256") and this key's kid.
    std::string Sign(const std::string& alg, const Json::Value& payload) const;

private:
    TestSigningKey(std::string kid, evp_pkey_st* key) : kid(std::move(kid)), key(key) {}
    std::string kid;
    evp_pkey_st* key;
};

// {"keys": [...]} of the keys' JWKs.
std::string JwksDocument(const std::vector<const TestSigningKey*>& keys);

// base64url(header) + "." + base64url(payload), the part every JWS signs.
std::string SigningInput(const Json::Value& header, const Json::Value& payload);
// An HS256 token keyed with `secret`, and an unsigned one ("alg": "none", empty signature).
std::string HmacJwt(const std::string& secret, const std::string& kid, const Json::Value& payload);
std::string UnsignedJwt(const Json::Value& payload);

}  // namespace QvOidcTest
