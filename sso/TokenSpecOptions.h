// Options that pick an OAuth2 token (scopes, audience, resource, a named token spec, how long the
// token must still be valid) and the token spec they stand for, in the wire form of the request
// protocol ("OAuth2TokenSpec": {"name", "type", "scope", "audience", "resource"}). Shared by the
// front ends that build a token spec from a caller's options (the D-Bus service and the qvsso
// tool). Pure functions and a plain value; any thread.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Quorvane {
namespace SSO {

struct TokenSpecOptions {
    std::vector<std::string> scopes;  // each without spaces
    std::string audience;
    std::string resource;  // a resource indicator (an absolute URI), sent to the provider as is
    // A token spec the identity backend knows by name (the provider file's tokenSpecs); empty
    // for one named after its scopes and audience.
    std::string specName;
    int64_t minValidSeconds = 0;  // the token must not expire sooner than this; 0: any valid one

    // No scope, audience, resource or name: the caller means the client's default token.
    bool IsDefault() const { return scopes.empty() && audience.empty() && resource.empty() && specName.empty(); }
};

// Checks the options: a scope that is empty or holds white space, a name, audience or resource
// with control characters, or a negative minimum are refused with `error` naming the option.
bool CheckTokenSpecOptions(const TokenSpecOptions& options, std::string& error);

// The token spec the options stand for: null for the default token; otherwise an object with
// "name" (the given name, or one built from the scopes, audience and resource, so that equal
// options name the same token), "type" 0, "scope" (the scopes joined by single spaces),
// "audience", and "resource" when there is one.
Json::Value TokenSpecJson(const TokenSpecOptions& options);

}  // namespace SSO
}  // namespace Quorvane
