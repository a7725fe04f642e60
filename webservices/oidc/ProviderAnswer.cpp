/*
 * Turns a provider's HTTP answer into a JSON object or an OidcError. ParseJsonAnswer looks at the
 * status first and hands everything outside 2xx to AnswerError, which takes the error code and
 * description from the body once ProviderText has cleaned them.
 */
#include "webservices/oidc/ProviderAnswer.h"

#include "text/TextHelpers.h"

namespace Quorvane {
namespace Oidc {

std::string ProviderText(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        // Tested before each byte is added: 300 bytes pass whole, 301 give the first 300 and
        // "...".
        if (out.size() >= 300) {
            out += "...";
            break;
        }
        out += (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
    }
    return out;
}

OidcError AnswerError(const std::string& where, const HttpResponse& response) {
    Json::Value body;
    std::string code;
    std::string description;
    // A body that is not a JSON object, such as an HTML page, leaves both texts empty, and the
    // message then carries the status alone.
    if (Text::ParseJson(response.body, body) && body.isObject()) {
        if (body["error"].isString())
            code = ProviderText(body["error"].asString());
        if (body["error_description"].isString())
            description = ProviderText(body["error_description"].asString());
    }
    std::string message = where + " answered HTTP " + std::to_string(response.status);
    if (!code.empty())
        message += ": " + code;
    if (!description.empty())
        message += " (" + description + ")";
    OidcErrorKind kind = OidcErrorKind::kProvider;
    // The status outranks the code: "invalid_grant" with 503 is kServer, with 400 kInvalidGrant.
    if (response.status >= 500 || response.status == 429)
        kind = OidcErrorKind::kServer;
    else if (code == "invalid_grant")
        kind = OidcErrorKind::kInvalidGrant;
    else if (code == "access_denied")
        kind = OidcErrorKind::kDenied;
    return OidcError::Make(kind, message, code, response.status);
}

bool ParseJsonAnswer(const std::string& where, const HttpResponse& response, Json::Value& object,
                     OidcError& error) {
    if (response.status < 200 || response.status > 299) {
        error = AnswerError(where, response);
        return false;
    }
    if (!Text::ParseJson(response.body, object) || !object.isObject()) {
        // Drops what was parsed, so that the caller is not left with an array or a bare value.
        object = Json::Value();
        error = OidcError::Make(OidcErrorKind::kProtocol,
                                where + " answered HTTP " + std::to_string(response.status) +
                                    " with a body that is not a JSON object",
                                std::string(), response.status);
        return false;
    }
    error = OidcError();
    return true;
}

}  // namespace Oidc
}  // namespace Quorvane
