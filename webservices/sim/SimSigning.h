// Signing helpers of the simulated library: the call of a caller's signing callback, and the
// pieces of an OAuth 1.0a HMAC-SHA1 signature (RFC 5849): URL split into base URI and query
// parameters, parameter normalisation, signature base string and signature. Pure functions.
#pragma once

#include "webservices/WebServicesTypes.h"

#include <string>
#include <vector>

namespace Quorvane {
namespace WebServices {
namespace Sim {

// Has `data` signed by the callback; false when it is null or reports failure.
bool CallSignData(SignDataCallbackFunc signData, const std::string& data, std::string& signature);

struct OAuthParam {
    std::string name;  // raw UTF-8 bytes, not encoded
    std::string value;
};

// "GET", "POST", ... for an `HttpMethod`; unknown values give "GET".
std::string HttpMethodName(int httpMethod);
// Splits an http(s) URL. `strict` refuses text that is not already percent-encoded.
bool SplitUrl(const std::wstring& url, bool strict, std::string& baseUri, std::vector<OAuthParam>& query);
// Encoded "name=value" pairs sorted by name, then value, joined by "&".
std::string NormalizeParameters(const std::vector<OAuthParam>& params);
std::string SignatureBaseString(const std::string& method, const std::string& baseUri,
                                const std::string& normalized);
// Base64 of HMAC-SHA1 with the key "encode(consumerSecret)&encode(tokenSecret)".
std::string OAuth1Signature(const std::string& baseString, const std::string& consumerSecret,
                            const std::string& tokenSecret);

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
