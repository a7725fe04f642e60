// The identity provider file: which OpenID Connect provider and client the backend uses, and
// how the token specs that products ask for map to OAuth2 requests. JSON, an object with:
//   "issuer"        text, required: https URL (http only for a loopback host), no query
//   "clientId"      text, required
//   "clientSecret"  text, optional: a confidential client; a secret, never logged
//   "scopes"        array of texts, default ["openid","profile","email","offline_access"];
//                   must contain "openid"
//   "extraAuthorizationParameters"  object of texts, optional: added to the authorization
//                   URL ("prompt", "audience", "resource", "access_type", ...); the names the
//                   flow sets itself (client_id, redirect_uri, response_type, scope, state,
//                   nonce, code_challenge, code_challenge_method) are refused
//   "tokenSpecs"    object, optional: token spec name -> {"scopes": [texts], "audience": text,
//                   "resource": text, "grant": "refresh_token" (default) | "token_exchange"}
//   "browserCommand" text or array of texts, optional: the program that opens the
//                   authorization URL, which is appended as its last argument. A text is split
//                   at spaces; an array is the argument vector as it is. Run without a shell.
//   "timeoutSeconds" integer 1..300, default 30: time limit of every HTTP call
//   "postLogoutRedirectUri" text, optional: sent to the end-session endpoint
//   "redirectUri"   text, optional: the redirect URI of the browser and two-step sign-ins,
//                   pinned for providers that compare it as an exact string:
//                   http://127.0.0.1:PORT/PATH or http://localhost:PORT/PATH (the listener
//                   still listens on 127.0.0.1 only). Default: http://127.0.0.1:<a free
//                   port>/callback for the browser, http://127.0.0.1/callback for two steps.
// Unknown members are refused, so that a misspelt name is found. An error text names the
// field: `field "clientId": required text is missing`.
// Plain values and pure functions, safe from any thread.
#pragma once

#include "webservices/oidc/RedirectRequest.h"
#include "webservices/oidc/Url.h"

#include <string>
#include <vector>

namespace Quorvane {
namespace Oidc {

enum class TokenGrant {
    kRefresh,        // refresh_token grant with the token spec's scope (and resource/audience)
    kTokenExchange,  // RFC 8693 token exchange of the account's access token
};

// What to ask the token endpoint for one token spec.
struct TokenRequest {
    std::vector<std::string> scopes;  // empty: the grant's own scope
    std::string audience;             // sent as "audience" when not empty
    std::string resource;             // sent as "resource" (RFC 8707) when not empty
    TokenGrant grant = TokenGrant::kRefresh;

    // The account's main access token: no scope, audience or resource, refresh grant.
    bool IsDefault() const;
    // Identifies the request among an account's cached tokens (equal requests, equal keys).
    std::string CacheKey() const;
    // Scopes joined with spaces.
    std::string ScopeText() const;
};

struct TokenSpecMapping {
    std::string name;  // the OAuth2 token spec name it applies to
    TokenRequest request;
};

struct OidcProviderConfig {
    std::string issuer;
    std::string clientId;
    std::string clientSecret;
    std::vector<std::string> scopes;
    Parameters extraAuthorizationParameters;  // in the file's member order
    std::vector<TokenSpecMapping> tokenSpecs;
    std::vector<std::string> browserCommand;  // empty: the backend's default
    int timeoutSeconds = 30;
    std::string postLogoutRedirectUri;
    RedirectTarget redirect;  // "redirectUri"; its uri is empty when the file has none

    bool IsConfidential() const { return !clientSecret.empty(); }
    // Scopes joined with spaces.
    std::string ScopeText() const;
};

// The defaults: ["openid","profile","email","offline_access"].
std::vector<std::string> DefaultScopes();
// Scopes joined with spaces, as the scope parameter carries them.
std::string JoinScopes(const std::vector<std::string>& scopes);

// Parses the file's text: strict JSON (no trailing commas, no repeated members). False with one
// line in `error` naming the field, or the line and column of a syntax error; `config` is then
// unspecified. The error never contains the client secret.
bool ParseOidcProviderConfig(const std::string& text, OidcProviderConfig& config, std::string& error);
// Reads (at most 1 MiB) and parses a file. The error does not name the file, for the caller to
// name it once: "cannot be read: <the system's reason>", or the parse error above.
bool LoadOidcProviderConfig(const std::string& path, OidcProviderConfig& config, std::string& error);

// The request for a product's token spec (UTF-8 texts). A mapping in the file for that name
// wins; where it leaves scopes empty the token spec's own scope text is used, and where it
// sets neither audience nor resource the token spec's own audience and resource. Without a
// mapping the token spec's own scope (space-separated), audience and resource are used with the
// refresh grant. A token spec without scope, audience, resource and mapping gives the default
// request (the account's main token).
TokenRequest ResolveTokenRequest(const OidcProviderConfig& config, const std::string& specName,
                                 const std::string& specScope, const std::string& specAudience,
                                 const std::string& specResource = std::string());

}  // namespace Oidc
}  // namespace Quorvane
