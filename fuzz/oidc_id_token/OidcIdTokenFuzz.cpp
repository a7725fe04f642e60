// Fuzz target: the ID token checks. The first byte holds flags:
//   bit 0  0: the rest is a compact JWT, verified against a key set (RSA "rsa", EC P-256 "ec")
//             whose private keys were freed when it was made: nothing can sign for it, so any
//             accepted token is a forgery the verifier let through.
//          1: the rest is header bytes, a NUL and payload bytes; the harness base64url-encodes
//             them and signs with its own ES384 key ("signer", added to the set), optionally
//             spoiling the signature (bits 3-4: flip the byte at the offset in the second
//             byte, cut the last byte, or add one). Such a token may be accepted only when the
//             signature is untouched, the header says ES384 and names the signer or no kid.
//   bit 1  expect the nonce "nonce-1";  bit 2  expect the subject "sub-1"
// An accepted token's claims must meet the expectations; every error is one line.
#include "fuzz/FuzzSupport.h"
#include "fuzz/OidcFuzzSupport.h"
#include "text/TextHelpers.h"
#include "webservices/oidc/Base64Url.h"
#include "webservices/oidc/IdTokenVerifier.h"
#include "webservices/oidc/Jwks.h"

#include <json/value.h>

#include <memory>
#include <string>

namespace {

using namespace Quorvane::Oidc;
using QvFuzz::Broken;

// A key set served by a cache made once (it fetches again only for a kid it does not hold).
class FixedKeySet {
public:
    explicit FixedKeySet(std::string document)
        : document(std::move(document)), cache([this](std::string& out) {
              out = this->document;
              return OidcError();
          }) {}
    JwksCache& Cache() { return cache; }

private:
    const std::string document;
    JwksCache cache;
};

struct Keys {
    QvFuzz::Es384Signer signer;
    FixedKeySet unsignable{QvFuzz::KeySetWithoutPrivateKeys()};
    // The same keys and the signer's public key.
    FixedKeySet withSigner{
        QvFuzz::KeySetWithoutPrivateKeys().substr(0, QvFuzz::KeySetWithoutPrivateKeys().size() - 2) + "," +
        signer.Jwk() + "]}"};
};

Keys& FixedKeys() {
    static Keys keys;
    return keys;
}

OidcError Verify(FixedKeySet& keys, const std::string& token, const IdTokenExpectations& expect,
                 IdTokenClaims& claims) {
    IdTokenVerifier verifier(keys.Cache());
    const OidcError verdict = verifier.Verify(token, expect, claims);
    QvFuzz::RequireOneLine(verdict.message, "the ID token error");
    return verdict;
}

// True when the harness's signature may verify for this header: ES384 by the signer.
bool NamesTheSigner(const std::string& headerBytes) {
    Json::Value header;
    if (!Quorvane::Text::ParseJson(headerBytes, header) || !header.isObject())
        return false;
    const Json::Value& kid = header["kid"];
    return header["alg"] == "ES384" && (kid.isNull() || kid == "signer");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QvFuzz::InitEnvironment();
    FixedKeys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QvFuzz::InputReader in(data, size);
    const uint8_t flags = in.Byte();
    const IdTokenExpectations expect = QvFuzz::FuzzExpectations(flags & 2, flags & 4);
    IdTokenClaims claims;
    if (!(flags & 1)) {
        if (Verify(FixedKeys().unsignable, in.Rest(), expect, claims).Ok())
            Broken("accepted an ID token for a key set nobody can sign for");
        return 0;
    }

    const uint8_t offset = in.Byte();
    const std::string rest = in.Rest();
    const size_t nul = rest.find('\0');
    const std::string headerBytes = rest.substr(0, nul);
    const std::string payloadBytes = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
    const std::string signingInput = Base64UrlEncode(headerBytes) + "." + Base64UrlEncode(payloadBytes);
    std::string signature = FixedKeys().signer.Sign(signingInput);
    const int spoil = (flags >> 3) & 3;
    if (spoil == 1)
        signature[offset % signature.size()] ^= 0x01;
    else if (spoil == 2)
        signature.pop_back();
    else if (spoil == 3)
        signature.push_back('\0');
    const std::string token = signingInput + "." + Base64UrlEncode(signature);
    if (!Verify(FixedKeys().withSigner, token, expect, claims).Ok())
        return 0;
    if (spoil != 0)
        Broken("accepted an ID token whose signature was spoilt");
    if (!NamesTheSigner(headerBytes))
        Broken("accepted the signer's signature under another algorithm or key");
    QvFuzz::RequireAcceptable(claims, expect);
    return 0;
}
