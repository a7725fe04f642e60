// Cryptographic helpers of the simulated web-services library on OpenSSL: random bytes and
// opaque token texts, HMAC-SHA1 for OAuth 1.0a, AES-256-GCM for the configuration texts
// encrypted with the installation key, constant-time comparison. Pure functions, any thread.
#pragma once

#include <string>

namespace Quorvane {
namespace WebServices {
namespace Sim {

// `count` bytes from the operating system's generator; false only if it fails.
bool RandomBytes(size_t count, std::string& bytes);
// `prefix` followed by `count` random bytes in unpadded Base64url; empty if randomness fails.
std::string RandomToken(const std::string& prefix, size_t count);
std::string HmacSha1(const std::string& key, const std::string& data);
// AES-256-GCM with a random 12-byte nonce: nonce | ciphertext | 16-byte tag.
bool AesGcmEncrypt(const std::string& key, const std::string& plain, std::string& sealed);
bool AesGcmDecrypt(const std::string& key, const std::string& sealed, std::string& plain);
bool ConstantTimeEquals(const std::string& a, const std::string& b);

std::string Base64(const std::string& bytes);
std::string Base64Url(const std::string& bytes);  // unpadded
bool FromBase64(const std::string& text, std::string& bytes);
// RFC 3986 percent-encoding: everything but A-Z a-z 0-9 - . _ ~ (as OAuth 1.0a requires).
std::string PercentEncode(const std::string& bytes);

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
