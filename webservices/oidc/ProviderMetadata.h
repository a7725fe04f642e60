// The provider's metadata from OpenID Connect discovery
// (<issuer>/.well-known/openid-configuration): its endpoints and what it supports. The
// issuer in the document must be the configured one (a trailing "/" aside), and every
// endpoint must pass CheckEndpointUrl. A plain value; the functions are reentrant.
#pragma once

#include "webservices/oidc/IHttpClient.h"
#include "webservices/oidc/OidcError.h"

#include <string>
#include <vector>

namespace Quorvane {
namespace Oidc {

struct ProviderMetadata {
    std::string issuer;                       // as the document gives it (ID tokens must match)
    std::string authorizationEndpoint;        // required
    std::string tokenEndpoint;                // required
    std::string jwksUri;                      // required
    std::string userinfoEndpoint;             // optional (empty: none)
    std::string revocationEndpoint;           // optional
    std::string endSessionEndpoint;           // optional
    std::string deviceAuthorizationEndpoint;  // optional
    std::vector<std::string> scopesSupported;
    std::vector<std::string> grantTypesSupported;  // empty: not advertised
    std::vector<std::string> codeChallengeMethodsSupported;
    std::vector<std::string> tokenEndpointAuthMethodsSupported;
    std::vector<std::string> idTokenSigningAlgValuesSupported;
    // The provider names itself ("iss") in every authorization response (RFC 9207).
    bool authorizationResponseIssParameterSupported = false;

    bool SupportsDeviceFlow() const { return !deviceAuthorizationEndpoint.empty(); }
    // Advertised in grant_types_supported, or not advertised at all.
    bool SupportsGrant(const std::string& grantType) const;
};

// The discovery URL of an issuer.
std::string DiscoveryUrl(const std::string& issuer);

// Parses a discovery document for `expectedIssuer`. False with the reason (naming the member)
// in `error`.
bool ParseProviderMetadata(const std::string& document, const std::string& expectedIssuer,
                           ProviderMetadata& metadata, std::string& error);

// Fetches and parses the document. Errors of kind kNetwork/kTimeout/kServer when the provider
// does not answer well, kProtocol when the document is wrong.
OidcError DiscoverProvider(IHttpClient& http, const std::string& issuer, ProviderMetadata& metadata);

}  // namespace Oidc
}  // namespace Quorvane
