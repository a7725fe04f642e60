// Base64url without padding (RFC 4648 section 5, as JOSE and PKCE use it). Pure functions,
// safe from any thread.
#pragma once

#include <string>

namespace Quorvane {
namespace Oidc {

std::string Base64UrlEncode(const std::string& bytes);
std::string Base64UrlEncode(const unsigned char* bytes, size_t length);

// Strict: only the url alphabet, no padding, no whitespace, and no length that cannot occur
// (4n+1). False with `bytes` empty otherwise.
bool Base64UrlDecode(const std::string& text, std::string& bytes);

}  // namespace Oidc
}  // namespace Quorvane
