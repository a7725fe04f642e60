// The OAuth 2.0 / OpenID Connect client of one provider and one client id: discovery, the
// authorization URL (PKCE S256, state, nonce), code exchange, refresh, token exchange
// (RFC 8693), device authorization (RFC 8628) with polling, revocation (RFC 7009), userinfo
// and the end-session URL. It holds no account state (GrantManager does). Confidential clients
// authenticate with client_secret_basic, or client_secret_post when the provider advertises
// only that; public clients send client_id.
// Every network operation discovers the provider first if that has not succeeded yet, so a
// provider that is down at start is found later. Error messages name the endpoint and carry
// the provider's error/error_description, never a token, code, verifier or secret.
// Thread-safety: all operations may be called from any thread at once, never from a thread
// that must not block (each may wait up to the HTTP time limit; PollDeviceToken up to the
// device code's lifetime). `mutex` guards only the discovered metadata, which is replaced whole
// and never held across a network call; the JWKS cache has its own lock.
#pragma once

#include "webservices/oidc/Cancellation.h"
#include "webservices/oidc/IHttpClient.h"
#include "webservices/oidc/ITokenEndpoint.h"
#include "webservices/oidc/IdTokenVerifier.h"
#include "webservices/oidc/Jwks.h"
#include "webservices/oidc/OidcProviderConfig.h"
#include "webservices/oidc/ProviderMetadata.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Quorvane {
namespace Oidc {

// One authorization code flow in progress. `codeVerifier` is a secret.
struct AuthorizationRequest {
    std::string url;  // open this in the browser
    std::string redirectUri;
    std::string state;
    std::string nonce;
    std::string codeVerifier;
};

// The code and state of a redirect, from a full redirect URL, its query, or a bare code.
struct RedirectParameters {
    std::string code;
    std::string state;  // empty when not given
    std::string issuer;  // "iss" (RFC 9207); empty when not given
    std::string error;
    std::string errorDescription;
};

// A device authorization in progress. `deviceCode` is a secret; the user code is shown.
struct DeviceAuthorization {
    std::string deviceCode;
    std::string userCode;
    std::string verificationUri;
    std::string verificationUriComplete;  // empty when the provider sent none
    int64_t expiresIn = 0;                // seconds
    int64_t interval = 5;                 // seconds between polls
};

struct UserInfo {
    std::string subject;
    std::string preferredUsername;
    std::string email;
    std::string givenName;
    std::string familyName;
    std::string name;
    Json::Value all;
};

struct OidcClientOptions {
    // Seconds since the epoch; the system clock unless replaced (tests).
    std::function<int64_t()> now;
    // Sleeps `ms` unless cancelled; true when cancelled. Default: Cancellation::WaitFor (or a
    // plain sleep without a cancellation). Tests replace it to run polling without waiting.
    std::function<bool(int64_t ms, const Cancellation* cancel)> sleep;
    int64_t clockSkewSeconds = 60;
};

class OidcClient : public ITokenEndpoint {
public:
    OidcClient(const OidcProviderConfig& config, std::shared_ptr<IHttpClient> http,
               const OidcClientOptions& options = OidcClientOptions());
    ~OidcClient() override;
    OidcClient(const OidcClient&) = delete;
    OidcClient& operator=(const OidcClient&) = delete;

    const OidcProviderConfig& Config() const { return config; }

    // Fetches the discovery document unless that has succeeded before.
    OidcError Discover();
    // The metadata, or null before discovery succeeded.
    std::shared_ptr<const ProviderMetadata> Metadata() const;
    // Uses `metadata` instead of discovery (tests; a cached document).
    void SetMetadata(const ProviderMetadata& metadata);

    // A new flow for `redirectUri`: fresh state, nonce and PKCE pair, and the authorization
    // URL with the configured scopes and extra parameters, plus prompt=consent when
    // offline_access is asked for and the extra parameters set no prompt. `scopes` empty: the
    // configured ones. kConfig when the provider does not offer S256.
    OidcError BeginAuthorization(const std::string& redirectUri, AuthorizationRequest& request,
                                 const std::vector<std::string>& scopes = {});

    // Exchanges the code of `request`'s flow (with its verifier) and verifies the ID token,
    // which must be present and carry the flow's nonce.
    OidcError ExchangeCode(const AuthorizationRequest& request, const std::string& code, TokenResponse& out);

    OidcError Refresh(const std::string& refreshToken, const TokenRequest& request,
                      TokenResponse& out) override;
    OidcError ExchangeToken(const std::string& subjectToken, const TokenRequest& request,
                            TokenResponse& out) override;

    // RFC 8628: asks for a device code (kConfig when the provider has no device endpoint).
    OidcError StartDeviceAuthorization(DeviceAuthorization& device,
                                       const std::vector<std::string>& scopes = {});
    // Polls the token endpoint at the device's interval (5 s more after each slow_down) until
    // the user approved (tokens in `out`, ID token verified when sent), denied (kDenied),
    // the device code expired (kDenied, code "expired_token"), `cancel` (kCancelled) or
    // another error. Network errors and 5xx answers are retried at the interval until expiry.
    OidcError PollDeviceToken(const DeviceAuthorization& device, const Cancellation* cancel,
                              TokenResponse& out);

    // RFC 7009; `tokenTypeHint` "refresh_token" or "access_token". kConfig when the provider
    // has no revocation endpoint.
    OidcError Revoke(const std::string& token, const std::string& tokenTypeHint);

    // The userinfo endpoint with the access token; when `expectedSubject` is given the answer's
    // sub must equal it (kProtocol otherwise).
    OidcError FetchUserInfo(const std::string& accessToken, const std::string& expectedSubject,
                            UserInfo& info);

    // The end-session URL with id_token_hint, client_id, post_logout_redirect_uri (when
    // configured) and `state` (when given); empty when the provider has no end-session endpoint
    // or has not been discovered. It carries the ID token: log it through UrlForMessage.
    std::string EndSessionUrl(const std::string& idTokenHint, const std::string& state = std::string()) const;

    // The ID token checks with this client's issuer and client id, for tokens from elsewhere.
    OidcError VerifyIdToken(const std::string& idToken, const std::string& nonce, const std::string& subject,
                            IdTokenClaims& claims);

    // Reads a pasted redirect: a full URL (query or fragment), a "code=...&state=..." text, or a
    // bare code. False when nothing usable is in it.
    static bool ParseRedirect(const std::string& text, RedirectParameters& parameters);

private:
    OidcError MetadataOrDiscover(std::shared_ptr<const ProviderMetadata>& metadata);
    OidcError PostToken(const std::string& what, Parameters form, TokenResponse& out,
                        const Cancellation* cancel, const std::string& nonce, const std::string& subject);
    void AddClientAuthentication(const ProviderMetadata& metadata, HttpRequest& request) const;
    // Discovers, and starts a request to the metadata's `endpoint`, named `what` in messages
    // (kConfig when the provider has none).
    OidcError PrepareRequest(std::string ProviderMetadata::*endpoint, const std::string& what,
                             const char* method, std::shared_ptr<const ProviderMetadata>& metadata,
                             HttpRequest& request);
    // PrepareRequest for a form POST with the client's authentication added.
    OidcError PrepareFormPost(std::string ProviderMetadata::*endpoint, const std::string& what, Parameters form,
                              const Cancellation* cancel, std::shared_ptr<const ProviderMetadata>& metadata,
                              HttpRequest& request);
    // Sends and reads a JSON object answer; `where` names the endpoint for messages.
    OidcError SendForJson(const HttpRequest& request, Json::Value& answer, std::string& where);
    // PrepareFormPost, then SendForJson.
    OidcError PostFormForJson(std::string ProviderMetadata::*endpoint, const std::string& what,
                              Parameters form, const Cancellation* cancel,
                              std::shared_ptr<const ProviderMetadata>& metadata, Json::Value& answer,
                              std::string& where);
    IdTokenExpectations Expectations(const ProviderMetadata& metadata, const std::string& nonce,
                                     const std::string& subject, int64_t now) const;
    int64_t Now() const;

    OidcProviderConfig config;
    std::shared_ptr<IHttpClient> http;
    OidcClientOptions options;
    mutable std::mutex mutex;
    std::shared_ptr<const ProviderMetadata> metadata;  // guarded by mutex
    JwksCache jwks;
    IdTokenVerifier verifier;
};

}  // namespace Oidc
}  // namespace Quorvane
