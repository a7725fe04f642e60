// Fuzz target: the identity provider file. The input is the file's text. A refused file gives
// a one-line error that does not depend on the client secret's value (it must never show
// it); an accepted one has an issuer that may be called and no parameter the flow sets
// itself; and two token requests share a cache key only when they ask for the same token.
#include "fuzz/FuzzSupport.h"
#include "fuzz/OidcFuzzSupport.h"
#include "text/TextHelpers.h"
#include "webservices/oidc/OidcProviderConfig.h"

#include <json/value.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace Quorvane::Oidc;
using QvFuzz::Broken;

// The same token: grant, scopes as a set, audience and resource.
bool SameToken(const TokenRequest& a, const TokenRequest& b) {
    auto set = [](std::vector<std::string> scopes) {
        std::sort(scopes.begin(), scopes.end());
        scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
        return scopes;
    };
    return a.grant == b.grant && set(a.scopes) == set(b.scopes) && a.audience == b.audience &&
           a.resource == b.resource;
}

void CheckAccepted(const OidcProviderConfig& config) {
    std::string error;
    if (!CheckEndpointUrl(config.issuer, "issuer", error) ||
        config.issuer.find_first_of("?#") != std::string::npos)
        Broken("accepted an issuer that may not be called");
    if (config.clientId.empty() ||
        std::find(config.scopes.begin(), config.scopes.end(), "openid") == config.scopes.end())
        Broken("accepted a file without client id or openid scope");
    for (const char* reserved : {"client_id", "redirect_uri", "state", "nonce", "code_challenge"}) {
        if (FindParameter(config.extraAuthorizationParameters, reserved))
            Broken(std::string("accepted the flow's own parameter ") + reserved);
    }
    if (config.timeoutSeconds < 1 || config.timeoutSeconds > 300)
        Broken("accepted a time limit outside 1..300");
    // A pinned redirect URI is a loopback http URI with a port, served at a plain path.
    const RedirectTarget& redirect = config.redirect;
    if (!redirect.uri.empty()) {
        UrlParts parts;
        if (!ParseUrl(redirect.uri, parts) || parts.scheme != "http" ||
            (parts.host != "127.0.0.1" && parts.host != "localhost") || parts.port != redirect.port ||
            redirect.port < 1 || redirect.port > 65535 || parts.hasUserInfo || !parts.query.empty() ||
            !parts.fragment.empty() || redirect.uri.find_first_of("?#@%") != std::string::npos ||
            redirect.path.empty() || redirect.path[0] != '/' || parts.path != redirect.path)
            Broken("accepted a redirect URI that is not a pinned loopback one: " + redirect.uri);
    } else if (redirect.port != 0 || redirect.path != "/callback") {
        Broken("a pinned port or path without a redirect URI");
    }

    std::vector<TokenRequest> requests = {TokenRequest()};
    for (const TokenSpecMapping& mapping : config.tokenSpecs) {
        requests.push_back(mapping.request);
        requests.push_back(ResolveTokenRequest(config, mapping.name, "", ""));
        if (requests.size() > 64)
            break;
    }
    for (size_t i = 0; i < requests.size(); ++i) {
        for (size_t j = i + 1; j < requests.size(); ++j) {
            if (requests[i].CacheKey() == requests[j].CacheKey() && !SameToken(requests[i], requests[j]))
                Broken("two different token requests share a cache key");
        }
    }
}

// The error for `root` written out again with `secret` as the client secret.
std::string ErrorWithSecret(Json::Value root, const std::string& secret) {
    root["clientSecret"] = secret;
    OidcProviderConfig config;
    std::string error;
    return ParseOidcProviderConfig(Quorvane::Text::WriteJson(root), config, error) ? std::string() : error;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QvFuzz::InitEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    OidcProviderConfig config;
    std::string error;
    if (ParseOidcProviderConfig(text, config, error)) {
        CheckAccepted(config);
    } else {
        if (error.empty())
            Broken("refused without an error");
        QvFuzz::RequireOneLine(error, "the provider file error");
    }

    Json::Value root;
    if (Quorvane::Text::ParseJson(text, root) && root.isObject() && root["clientSecret"].isString()) {
        const std::string secret = root["clientSecret"].asString();
        if (ErrorWithSecret(root, secret) != ErrorWithSecret(root, secret + "-other"))
            Broken("the provider file error depends on the client secret");
    }
    return 0;
}
