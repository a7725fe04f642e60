// Random values of the authorization flow: the PKCE verifier and its S256 challenge
// (RFC 7636), state and nonce. Random bytes come from OpenSSL's RAND_bytes (its default
// generator is thread-safe); everything is safe from any thread. The verifier is a secret
// until the code has been exchanged: never log it.
#pragma once

#include <cstddef>
#include <string>

namespace Quorvane {
namespace Oidc {

// `count` random bytes; false (and `bytes` empty) when the generator fails.
bool RandomBytes(size_t count, std::string& bytes);

// Base64url of `count` random bytes (32 bytes give 43 characters); empty when the generator
// fails. Used for state and nonce.
std::string RandomUrlToken(size_t count = 32);

// BASE64URL(SHA-256(ASCII(verifier))).
std::string PkceS256Challenge(const std::string& verifier);

struct PkcePair {
    std::string verifier;   // 43 characters from 32 random bytes
    std::string challenge;  // its S256 challenge
};

// A fresh pair; false when the generator fails.
bool MakePkcePair(PkcePair& pair);

}  // namespace Oidc
}  // namespace Quorvane
