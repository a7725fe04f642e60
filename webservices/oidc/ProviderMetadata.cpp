#include "webservices/oidc/ProviderMetadata.h"

#include "text/TextHelpers.h"
#include "webservices/oidc/ProviderAnswer.h"

#include <algorithm>

namespace Quorvane {
namespace Oidc {

namespace {

// Removes one slash at most: "a/" becomes "a", but "a//" becomes "a/".
std::string WithoutTrailingSlash(const std::string& url) {
    return !url.empty() && url.back() == '/' ? url.substr(0, url.size() - 1) : url;
}

bool ReadEndpoint(const Json::Value& doc, const char* member, bool required, std::string& out,
                  std::string& error) {
    const Json::Value& v = doc[member];
    // A null member counts as absent. `out` is left as it was, which is empty here because
    // ParseProviderMetadata resets the metadata first.
    if (v.isNull() && !required)
        return true;
    // An empty text is refused for optional endpoints too, since an empty field in the metadata
    // stands for "not offered".
    if (!v.isString() || v.asString().empty()) {
        error = std::string("discovery member \"") + member + "\" " +
                (v.isNull() ? "is missing" : "must be a URL");
        return false;
    }
    if (!CheckEndpointUrl(v.asString(), std::string("discovery member \"") + member + "\"", error))
        return false;
    out = v.asString();
    return true;
}

bool ReadList(const Json::Value& doc, const char* member, std::vector<std::string>& out, std::string& error) {
    const Json::Value& v = doc[member];
    out.clear();
    if (v.isNull())
        return true;
    if (!v.isArray()) {
        error = std::string("discovery member \"") + member + "\" must be an array";
        return false;
    }
    // Items that are not texts are skipped without an error: ["S256", 5] gives just "S256".
    for (const Json::Value& item : v) {
        if (item.isString())
            out.push_back(item.asString());
    }
    return true;
}

}  // namespace

bool ProviderMetadata::SupportsGrant(const std::string& grantType) const {
    // An empty list means the provider did not say, so the grant is assumed to work and the token
    // endpoint has the last word.
    return grantTypesSupported.empty() || std::find(grantTypesSupported.begin(), grantTypesSupported.end(),
                                                    grantType) != grantTypesSupported.end();
}

std::string DiscoveryUrl(const std::string& issuer) {
    // Dropping the slash first avoids a double one; an issuer's path stays in front of the
    // well-known part.
    return WithoutTrailingSlash(issuer) + "/.well-known/openid-configuration";
}

bool ParseProviderMetadata(const std::string& document, const std::string& expectedIssuer,
                           ProviderMetadata& metadata, std::string& error) {
    metadata = ProviderMetadata();
    Json::Value doc;
    if (!Text::ParseJson(document, doc) || !doc.isObject()) {
        error = "the discovery document is not a JSON object";
        return false;
    }
    if (!doc["issuer"].isString()) {
        error = "discovery member \"issuer\" is missing";
        return false;
    }
    metadata.issuer = doc["issuer"].asString();
    if (WithoutTrailingSlash(metadata.issuer) != WithoutTrailingSlash(expectedIssuer)) {
        error = "the discovery document is for issuer \"" + ProviderText(metadata.issuer) +
                "\", not the configured \"" + expectedIssuer + "\"";
        return false;
    }
    const Json::Value& issParameter = doc["authorization_response_iss_parameter_supported"];
    if (!issParameter.isNull() && !issParameter.isBool()) {
        error = "discovery member \"authorization_response_iss_parameter_supported\" is not a boolean";
        return false;
    }
    metadata.authorizationResponseIssParameterSupported = issParameter.isBool() && issParameter.asBool();
    return ReadEndpoint(doc, "authorization_endpoint", true, metadata.authorizationEndpoint, error) &&
           ReadEndpoint(doc, "token_endpoint", true, metadata.tokenEndpoint, error) &&
           ReadEndpoint(doc, "jwks_uri", true, metadata.jwksUri, error) &&
           ReadEndpoint(doc, "userinfo_endpoint", false, metadata.userinfoEndpoint, error) &&
           ReadEndpoint(doc, "revocation_endpoint", false, metadata.revocationEndpoint, error) &&
           ReadEndpoint(doc, "end_session_endpoint", false, metadata.endSessionEndpoint, error) &&
           ReadEndpoint(doc, "device_authorization_endpoint", false, metadata.deviceAuthorizationEndpoint,
                        error) &&
           ReadList(doc, "scopes_supported", metadata.scopesSupported, error) &&
           ReadList(doc, "grant_types_supported", metadata.grantTypesSupported, error) &&
           ReadList(doc, "code_challenge_methods_supported", metadata.codeChallengeMethodsSupported, error) &&
           ReadList(doc, "token_endpoint_auth_methods_supported", metadata.tokenEndpointAuthMethodsSupported,
                    error) &&
           ReadList(doc, "id_token_signing_alg_values_supported", metadata.idTokenSigningAlgValuesSupported,
                    error);
}

OidcError DiscoverProvider(IHttpClient& http, const std::string& issuer, ProviderMetadata& metadata) {
    HttpRequest request;
    request.url = DiscoveryUrl(issuer);
    request.what = "discovery";
    HttpResponse response;
    OidcError error;
    if (!http.Send(request, response, error))
        return error;
    const std::string where = "discovery " + UrlForMessage(request.url);
    // Parsed here just to check the status and that the body is an object; ParseProviderMetadata
    // parses the text again.
    Json::Value ignored;
    if (!ParseJsonAnswer(where, response, ignored, error))
        return error;
    std::string reason;
    if (!ParseProviderMetadata(response.body, issuer, metadata, reason))
        return OidcError::Make(OidcErrorKind::kProtocol, where + ": " + reason);
    return OidcError();
}

}  // namespace Oidc
}  // namespace Quorvane
