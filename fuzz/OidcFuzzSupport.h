// What the OpenID Connect fuzz targets share: the invariant checks every provider-facing
// parser must keep (error texts are one line for a log; an ID token is accepted only when its
// claims meet the expectations), signing keys made in the process, and HTTP statuses for fuzz
// bytes. Single-threaded, like the targets.
#pragma once

#include "webservices/oidc/IdTokenVerifier.h"

#include <cstdint>
#include <string>

struct evp_pkey_st;

namespace QvFuzz {

// Prints which invariant broke and aborts, so that libFuzzer keeps the input.
[[noreturn]] void Broken(const std::string& what);

// Aborts when `text` holds a control character (a line break would split a log line).
void RequireOneLine(const std::string& text, const char* what);

// Aborts unless the claims of an accepted ID token meet `expect`, judged again from the
// payload JSON: issuer, subject, audience and azp, exp and iat with the skew, nonce.
void RequireAcceptable(const Quorvane::Oidc::IdTokenClaims& claims,
                       const Quorvane::Oidc::IdTokenExpectations& expect);

// The expectations the targets verify ID tokens against (a fixed clock).
Quorvane::Oidc::IdTokenExpectations FuzzExpectations(bool nonce, bool subject);

// A key set of an RSA 2048 key (kid "rsa") and an EC P-256 key (kid "ec") made at the first
// call, whose private halves were freed at once: no token can be signed for it.
const std::string& KeySetWithoutPrivateKeys();

// An EC P-384 key pair made in the process (kid "signer"), for tokens the harness signs.
class Es384Signer {
public:
    Es384Signer();
    ~Es384Signer();
    Es384Signer(const Es384Signer&) = delete;
    Es384Signer& operator=(const Es384Signer&) = delete;

    // The public key as a JWK object text.
    std::string Jwk() const;
    // The raw R||S ES384 signature of `input` (96 bytes).
    std::string Sign(const std::string& input) const;

private:
    evp_pkey_st* key;
};

// A status for a fuzz byte: 2xx, a redirect, client and server errors, and odd ones (0, 600).
long StatusFor(uint8_t byte);

}  // namespace QvFuzz
