// Reading the provider's HTTP answers: a JSON object body, and the error an unsuccessful
// answer stands for (RFC 6749 section 5.2 "error"/"error_description"), as an OidcError whose
// message names the endpoint. The provider's texts are cut to 300 characters and stripped of
// control characters; the body is never quoted otherwise. Pure functions, safe from any thread.
#pragma once

#include "webservices/oidc/IHttpClient.h"
#include "webservices/oidc/OidcError.h"

#include <json/value.h>

#include <string>

namespace Quorvane {
namespace Oidc {

// The error of an answer with a status other than 2xx: kServer for 5xx and 429, kInvalidGrant
// for "invalid_grant", kDenied for "access_denied", kProvider otherwise. `where` names the
// endpoint ("token endpoint https://...").
OidcError AnswerError(const std::string& where, const HttpResponse& response);

// A 2xx answer whose body is a JSON object; otherwise AnswerError or kProtocol.
bool ParseJsonAnswer(const std::string& where, const HttpResponse& response, Json::Value& object,
                     OidcError& error);

// A provider's text made safe for one log line.
std::string ProviderText(const std::string& text);

}  // namespace Oidc
}  // namespace Quorvane
