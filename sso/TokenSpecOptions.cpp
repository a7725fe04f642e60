#include "sso/TokenSpecOptions.h"

namespace Quorvane {
namespace SSO {
namespace {

bool HasSpace(const std::string& text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

bool HasControl(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

std::string JoinScopes(const std::vector<std::string>& scopes) {
    std::string joined;
    for (const std::string& scope : scopes) {
        if (!joined.empty())
            joined += ' ';
        joined += scope;
    }
    return joined;
}

}  // namespace

bool CheckTokenSpecOptions(const TokenSpecOptions& options, std::string& error) {
    for (const std::string& scope : options.scopes) {
        if (scope.empty() || HasSpace(scope)) {
            error = "scopes: a scope is empty or holds white space";
            return false;
        }
    }
    if (HasControl(options.audience)) {
        error = "audience: holds a control character";
        return false;
    }
    if (HasControl(options.resource)) {
        error = "resource: holds a control character";
        return false;
    }
    if (HasControl(options.specName)) {
        error = "token-spec: holds a control character";
        return false;
    }
    if (options.minValidSeconds < 0) {
        error = "min-valid: must not be negative";
        return false;
    }
    return true;
}

Json::Value TokenSpecJson(const TokenSpecOptions& options) {
    if (options.IsDefault())
        return Json::Value();
    const std::string scope = JoinScopes(options.scopes);
    Json::Value spec(Json::objectValue);
    // A name of its own for every scope and audience pair: the name is what tells the tokens
    // of one client apart.
    std::string name = "scope:" + scope + " audience:" + options.audience;
    if (!options.resource.empty())
        name += " resource:" + options.resource;
    spec["name"] = options.specName.empty() ? name : options.specName;
    spec["type"] = 0;
    spec["scope"] = scope;
    spec["audience"] = options.audience;
    if (!options.resource.empty())
        spec["resource"] = options.resource;
    return spec;
}

}  // namespace SSO
}  // namespace Quorvane
