/*
 * Judges the results of the OpenID Connect code by rules written out again here, and makes the
 * keys and signatures to feed it. A check returns quietly when its rule holds and ends the process
 * through Broken when it does not. FuzzExpectations supplies values that RequireAcceptable can
 * compare an accepted payload with. A token signed by Es384Signer's Sign matches the key its Jwk
 * publishes.
 */
#include "fuzz/OidcFuzzSupport.h"

#include "webservices/oidc/Base64Url.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace QvFuzz {

using namespace Quorvane::Oidc;

namespace {

// A key parameter as big-endian bytes, left-padded to `padTo` when it is not 0.
std::string BnParam(EVP_PKEY* key, const char* name, int padTo) {
    // Starting from null makes OpenSSL allocate the number, which is then freed here.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        Broken("cannot read a key parameter");
    // RSA values take their shortest form, so a 2048-bit modulus gives 256 bytes. EC coordinates
    // need the fixed width, because one with a leading zero byte would otherwise come out too
    // short for a JWK.
    const int length = padTo > 0 ? padTo : BN_num_bytes(bn);
    std::string out(static_cast<size_t>(length), '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(&out[0]), length);
    BN_free(bn);
    return out;
}

// kid and crv go into the JSON unescaped, so they must be plain text; the Base64url alphabet needs
// no escaping.
std::string EcJwk(EVP_PKEY* key, const char* kid, const char* crv, int coordinate) {
    return std::string("{\"kty\":\"EC\",\"use\":\"sig\",\"kid\":\"") + kid + "\",\"crv\":\"" + crv +
           "\",\"x\":\"" + Base64UrlEncode(BnParam(key, OSSL_PKEY_PARAM_EC_PUB_X, coordinate)) +
           "\",\"y\":\"" + Base64UrlEncode(BnParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, coordinate)) + "\"}";
}

// False for a missing member, a number written as a string, or a value that is not finite. The
// payload must already be known to be an object.
bool Numeric(const Json::Value& payload, const char* name, double& out) {
    const Json::Value& v = payload[name];
    if (!v.isNumeric())
        return false;
    out = v.asDouble();
    return std::isfinite(out);
}

}  // namespace

// Callers depend on this not returning: they use pointers right after the null check that leads
// here, and do no cleanup first.
void Broken(const std::string& what) {
    std::fprintf(stderr, "OpenID Connect invariant broken: %s\n", what.c_str());
    std::abort();
}

void RequireOneLine(const std::string& text, const char* what) {
    // The loop variable is unsigned so that UTF-8 bytes from 0x80 up are not negative, and thus
    // below 0x20, where char is signed. Tabs are refused as well.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F)
            Broken(std::string(what) + " is not one line: " + text);
    }
}

// An empty nonce or subject means that none is expected, and RequireAcceptable then skips that
// comparison.
IdTokenExpectations FuzzExpectations(bool nonce, bool subject) {
    IdTokenExpectations expect;
    expect.issuer = "https://op.example";
    expect.clientId = "fuzz-client";
    expect.nonce = nonce ? "nonce-1" : "";
    expect.subject = subject ? "sub-1" : "";
    expect.now = 1700000000;
    expect.skewSeconds = 60;
    return expect;
}

void RequireAcceptable(const IdTokenClaims& claims, const IdTokenExpectations& expect) {
    const Json::Value& payload = claims.all;
    if (!payload.isObject())
        Broken("accepted claims without a payload object");
    // A claim that is missing or not a string reads as empty, so it can never equal a non-empty
    // expected value.
    auto text = [&payload](const char* name) {
        const Json::Value& v = payload[name];
        return v.isString() ? v.asString() : std::string();
    };
    if (text("iss") != expect.issuer)
        Broken("accepted an ID token of another issuer");
    // An empty sub is refused even when no particular subject is expected.
    if (text("sub").empty() || (!expect.subject.empty() && text("sub") != expect.subject))
        Broken("accepted an ID token without the expected subject");
    if (!expect.nonce.empty() && text("nonce") != expect.nonce)
        Broken("accepted an ID token without the sign-in's nonce");
    // The client must be an audience; any other audience needs azp naming the client.
    const Json::Value& aud = payload["aud"];
    // For aud ["fuzz-client", "x"] both flags become true, so azp must be "fuzz-client". Array
    // items that are not strings set neither flag.
    bool forClient = aud.isString() && aud.asString() == expect.clientId;
    bool others = aud.isString() && aud.asString() != expect.clientId;
    if (aud.isArray()) {
        for (const Json::Value& a : aud) {
            if (a.isString()) {
                forClient = forClient || a.asString() == expect.clientId;
                others = others || a.asString() != expect.clientId;
            }
        }
    }
    if (!forClient)
        Broken("accepted an ID token that is not for the client");
    // An azp that is present must name the client even when the client is the sole audience.
    if ((others || !text("azp").empty()) && text("azp") != expect.clientId)
        Broken("accepted an ID token for other audiences without azp naming the client");
    double exp = 0;
    double iat = 0;
    // With now 1700000000 and a skew of 60, an exp of 1699999941 still passes and 1699999940 does
    // not.
    if (!Numeric(payload, "exp", exp) || !(static_cast<double>(expect.now) < exp + expect.skewSeconds))
        Broken("accepted an expired ID token or one without exp");
    // The extra second with a strict comparison admits fractions: 1700000060.9 passes for the same
    // clock and skew, 1700000061 does not.
    if (!Numeric(payload, "iat", iat) || !(iat < static_cast<double>(expect.now + expect.skewSeconds + 1)))
        Broken("accepted an ID token issued in the future or without iat");
}

const std::string& KeySetWithoutPrivateKeys() {
    static const std::string document = [] {
        // The bit count is read as a size_t from a variable argument list, where a plain int would
        // have the wrong type; hence the cast.
        EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
        EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        if (!rsa || !ec)
            Broken("key generation failed");
        const std::string text = "{\"keys\":[{\"kty\":\"RSA\",\"use\":\"sig\",\"kid\":\"rsa\",\"n\":\"" +
                                 Base64UrlEncode(BnParam(rsa, OSSL_PKEY_PARAM_RSA_N, 0)) + "\",\"e\":\"" +
                                 Base64UrlEncode(BnParam(rsa, OSSL_PKEY_PARAM_RSA_E, 0)) + "\"}," +
                                 EcJwk(ec, "ec", "P-256", 32) + "]}";
        EVP_PKEY_free(rsa);
        EVP_PKEY_free(ec);
        return text;
    }();
    return document;
}

Es384Signer::Es384Signer() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384")) {
    if (!key)
        Broken("key generation failed");
}

Es384Signer::~Es384Signer() {
    EVP_PKEY_free(key);
}

std::string Es384Signer::Jwk() const {
    return EcJwk(key, "signer", "P-384", 48);
}

std::string Es384Signer::Sign(const std::string& input) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // A P-384 signature in DER takes at most 104 bytes, so the buffer has room to spare.
    unsigned char der[256];
    size_t derLength = sizeof der;
    if (!ctx || EVP_DigestSignInit(ctx, nullptr, EVP_sha384(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx, der, &derLength, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1)
        Broken("ES384 signing failed");
    EVP_MD_CTX_free(ctx);
    const unsigned char* p = der;
    // Parsing advances the pointer it is given, so it gets the copy p.
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLength));
    if (!sig)
        Broken("ES384 signature not DER");
    // Each half is padded to 48 bytes, so S starts at offset 48 even when R has leading zeros.
    // Both numbers belong to sig and are freed with it.
    std::string raw(96, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(&raw[0]), 48);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(&raw[48]), 48);
    ECDSA_SIG_free(sig);
    return raw;
}

long StatusFor(uint8_t byte) {
    static const long kStatuses[] = {200, 200, 200, 201, 204, 299, 302, 400,
                                     401, 403, 404, 429, 500, 503, 0,   600};
    // The modulo maps every byte into the table: 18 gives index 2, which is 200. With 16 entries,
    // each is reached by 16 byte values.
    return kStatuses[byte % (sizeof kStatuses / sizeof kStatuses[0])];
}

}  // namespace QvFuzz
