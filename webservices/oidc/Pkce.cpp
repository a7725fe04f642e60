/*
 * Builds the random and hashed texts of the sign-in: RandomUrlToken encodes the bytes RandomBytes
 * draws, and MakePkcePair hashes such a token into its challenge.
 */
#include "webservices/oidc/Pkce.h"

#include "webservices/oidc/Base64Url.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>

namespace Quorvane {
namespace Oidc {

bool RandomBytes(size_t count, std::string& bytes) {
    bytes.assign(count, '\0');
    if (count == 0)
        return true;
    // RAND_bytes takes an int length, so a larger count fails here instead of being cut by the
    // cast.
    if (count > INT_MAX ||
        RAND_bytes(reinterpret_cast<unsigned char*>(&bytes[0]), static_cast<int>(count)) != 1) {
        bytes.clear();
        return false;
    }
    return true;
}

std::string RandomUrlToken(size_t count) {
    std::string bytes;
    if (count == 0 || !RandomBytes(count, bytes))
        return std::string();
    return Base64UrlEncode(bytes);
}

std::string PkceS256Challenge(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // Hashes the verifier's text, not the random bytes it encodes.
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return Base64UrlEncode(digest, sizeof(digest));
}

bool MakePkcePair(PkcePair& pair) {
    pair.verifier = RandomUrlToken(32);
    // An empty verifier means the generator failed; no old challenge may remain beside it.
    if (pair.verifier.empty()) {
        pair.challenge.clear();
        return false;
    }
    pair.challenge = PkceS256Challenge(pair.verifier);
    return true;
}

}  // namespace Oidc
}  // namespace Quorvane
