// Codecs of the OAuth2 token requests: the token spec a request body may carry, the
// token refresh retry schedule in both directions, and the encryption of a token text for the
// product that asked for it. Plain functions over their arguments, callable from any thread
// (the cryptor passed in serialises its own calls).
#pragma once

#include "crypto/IRsaCryptor.h"
#include "webservices/OAuth2TokenSpec.h"
#include "webservices/RetrySchedule.h"

#include <json/value.h>

#include <memory>
#include <string>

namespace Quorvane {
namespace SSO {

// Converts a JSON token spec with the library's own reader (the value is written as
// JSON text and read back as a Qt JSON object; a value that is not an object reads as an empty
// one). Empty when the library rejects it. `jsonText`, when given, receives the written text.
std::shared_ptr<WebServices::OAuth2TokenSpec> ConvertOAuth2TokenSpec(const Json::Value& value,
                                                                     std::string* jsonText = nullptr);

// The token spec in the body's "OAuth2TokenSpec", or empty when the body carries none or the
// library rejects it (then logged at error level): the request goes on with the default token.
std::shared_ptr<WebServices::OAuth2TokenSpec> ReadOAuth2TokenSpec(const Json::Value& body);

// {"maxRetryPeriod": n, "RetrySteps": [{"maxPeriod": n, "interval": n}, ...]}; "RetrySteps" is
// null for a schedule without steps.
Json::Value RetryScheduleToJson(const StdUtil::RetrySchedule& schedule);

// The schedule of its JSON form; never fails. Missing numbers read as 0; a "RetrySteps" that is
// missing or not an array gives no steps, an element that is not an object a step of zeros.
// What would silently become zeros is also told in `*fault` (when given; empty when there is
// nothing to tell, else the first one found): a value that is neither null nor an object, a
// step that is not an object, a number that is present but cannot be read as a 64-bit integer
// (a text, an object, a value out of range).
StdUtil::RetrySchedule JsonToRetrySchedule(const Json::Value& value, std::string* fault = nullptr);

// Encrypts a token text for a product: one RSA block under the public key for short tokens
// (`specType` 1), AES otherwise. False when the cryptor refuses (its error text says why).
bool EncryptOAuth2Token(WebServices::IRsaCryptor& cryptor, int specType, const std::string& plain,
                        std::string* encrypted);

}  // namespace SSO
}  // namespace Quorvane
