// The HTTP seam of the OpenID Connect units: one blocking request/answer call. HttpClient is
// the libcurl implementation; tests put a scripted one in its place. Implementations must
// accept calls from several threads at once.
#pragma once

#include "webservices/oidc/OidcError.h"
#include "webservices/oidc/Url.h"

#include <string>

namespace Quorvane {
namespace Oidc {

class Cancellation;

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    // POST: sent as application/x-www-form-urlencoded. May hold secrets; never logged.
    Parameters form;
    std::string bearerToken;  // Authorization: Bearer <token> when not empty
    std::string basicUser;    // Authorization: Basic (client_secret_basic) when not empty
    std::string basicPassword;
    std::string what = "endpoint";         // names the endpoint in messages: "token endpoint"
    const Cancellation* cancel = nullptr;  // aborts the transfer once cancelled
};

struct HttpResponse {
    long status = 0;
    std::string contentType;
    std::string body;  // may hold tokens: never logged
};

class IHttpClient {
public:
    virtual ~IHttpClient() = default;
    // Sends the request and waits for the answer within the client's time limit. Any HTTP
    // status is a success of the transfer (the caller judges it); false only when no complete
    // answer came, with `error` of kind kNetwork, kTimeout, kConfig (URL not allowed),
    // kProtocol (answer too large) or kCancelled, its message naming `what` and the URL
    // without its query.
    virtual bool Send(const HttpRequest& request, HttpResponse& response, OidcError& error) = 0;
};

}  // namespace Oidc
}  // namespace Quorvane
