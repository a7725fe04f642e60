// The request and response envelopes of the product protocol: decoding and verifying a request
// (timestamp window and, for the signed requests, the RSA signature over the WriteJson text of
// its "Payload"), and encoding a response. Stateless; every function may be called from any
// number of threads at once as far as the cryptor and the logger allow.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace Quorvane {
namespace Log {
class ILogger;
}
namespace WebServices {
class IRsaCryptor;
}
}  // namespace Quorvane

// A request's timestamp may differ from the server's clock by this much either way (inclusive).
constexpr int64_t kTimestampToleranceSeconds = 60;

// Decodes one request envelope. All four outputs are cleared first; `name` is set as soon as it
// has been read, `sessionId` and `body` only on success. On failure `error` says why, except for
// signature failures, which are logged to `logger` at Error level (nothing with a null logger)
// and leave `error` empty. Envelope parts of unexpected JSON types fail with an error text;
// nothing is thrown. `cryptor` verifies the signatures of the signed requests.
// With `peerVouched` (the request came over the local socket, whose peer the kernel names) a
// signed request without a signature passes; one that carries a signature is still verified.
bool DecodeRequest(const std::string& text, std::string* sessionId, std::string* name, Json::Value* body,
                   std::string* error, Quorvane::WebServices::IRsaCryptor* cryptor,
                   Quorvane::Log::ILogger* logger, bool peerVouched = false);

// Same, with the current time given in seconds since 1970 (for tests of the window).
bool DecodeRequestAt(const std::string& text, int64_t nowSeconds, std::string* sessionId, std::string* name,
                     Json::Value* body, std::string* error, Quorvane::WebServices::IRsaCryptor* cryptor,
                     Quorvane::Log::ILogger* logger, bool peerVouched = false);

// {"Body": body or {} when null, "Result": result, "Type": "response"} written by WriteJson.
bool EncodeResponse(bool result, const Json::Value& body, std::string* text);

// True for the twelve request names that must carry a valid signature (exact, case-sensitive).
bool IsSignedRequest(const std::string& name);
