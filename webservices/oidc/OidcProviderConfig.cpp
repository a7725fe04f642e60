#include "webservices/oidc/OidcProviderConfig.h"

#include "text/TextHelpers.h"
#include "webservices/oidc/ProviderAnswer.h"

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace Quorvane {
namespace Oidc {

namespace {

constexpr size_t kMaxFileBytes = 1 << 20;
// Deeper than any provider file: input nested further is refused before it costs stack.
constexpr int kMaxJsonNesting = 64;

// The sign-in flow puts these into the authorization URL itself. A file entry with the same name
// is refused, since it would send the parameter twice or fix a value that must be fresh for each
// flow, such as state or nonce.
const char* const kReservedAuthorizationParameters[] = {
    "client_id", "redirect_uri", "response_type",  "scope",
    "state",     "nonce",        "code_challenge", "code_challenge_method",
};

// Names come from the file's member names: made safe for one log line.
std::string Field(const std::string& name, const std::string& problem) {
    return "field \"" + ProviderText(name) + "\": " + problem;
}

// Splits at runs of whitespace, tabs and line ends included, so no item is empty: "  a   b " gives
// "a" and "b", and a blank text gives an empty list.
std::vector<std::string> SplitSpaces(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string item;
    while (in >> item)
        out.push_back(item);
    return out;
}

// A scope token: printable ASCII except space, '"' and '\' (RFC 6749 section 3.3).
bool ValidScope(const std::string& scope) {
    if (scope.empty())
        return false;
    // Read as unsigned char, bytes from 0x80 up compare as 128 to 255, so non-ASCII text is
    // refused by the upper bound whether or not plain char is signed.
    for (unsigned char c : scope) {
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\\')
            return false;
    }
    return true;
}

// A missing member and an explicit JSON null both arrive as null. For an optional field that is
// success and leaves `out` untouched, so the caller's default stays. An empty text passes unless
// the field is required.
bool ReadText(const Json::Value& value, const std::string& name, bool required, std::string& out,
              std::string& error) {
    if (value.isNull()) {
        if (required) {
            error = Field(name, "required text is missing");
            return false;
        }
        return true;
    }
    if (!value.isString()) {
        error = Field(name, "must be a text");
        return false;
    }
    out = value.asString();
    if (required && out.empty()) {
        error = Field(name, "must not be empty");
        return false;
    }
    return true;
}

bool ReadScopes(const Json::Value& value, const std::string& name, std::vector<std::string>& out,
                std::string& error) {
    if (!value.isArray()) {
        error = Field(name, "must be an array of texts");
        return false;
    }
    // The file's list replaces what `out` held, the default scopes included, instead of adding to
    // it. An empty array passes here; callers that need an entry check for it themselves. Item
    // numbers in errors count from 0, so ["openid", "a b"] reports item 1.
    out.clear();
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        if (!value[i].isString() || !ValidScope(value[i].asString())) {
            error = Field(name, "item " + std::to_string(i) + " is not a scope (a text without spaces)");
            return false;
        }
        out.push_back(value[i].asString());
    }
    return true;
}

// Reads one entry of tokenSpecs. Members left out keep the defaults of TokenRequest, and
// ResolveTokenRequest later fills empty scopes and audience from the token spec. An unknown member
// is an error, so a misspelt one is reported instead of silently ignored.
bool ReadTokenSpec(const std::string& specName, const Json::Value& value, TokenSpecMapping& mapping,
                   std::string& error) {
    const std::string base = "tokenSpecs." + specName;
    if (!value.isObject()) {
        error = Field(base, "must be an object");
        return false;
    }
    mapping.name = specName;
    for (const std::string& member : value.getMemberNames()) {
        const Json::Value& v = value[member];
        const std::string name = base + "." + member;
        if (member == "scopes") {
            if (!ReadScopes(v, name, mapping.request.scopes, error))
                return false;
        } else if (member == "audience") {
            if (!ReadText(v, name, false, mapping.request.audience, error))
                return false;
        } else if (member == "resource") {
            if (!ReadText(v, name, false, mapping.request.resource, error))
                return false;
        } else if (member == "grant") {
            // A null grant leaves this text empty, which matches neither name below and is
            // refused; leave the member out to keep the default grant.
            std::string grant;
            if (!ReadText(v, name, false, grant, error))
                return false;
            if (grant == "refresh_token") {
                mapping.request.grant = TokenGrant::kRefresh;
            } else if (grant == "token_exchange") {
                mapping.request.grant = TokenGrant::kTokenExchange;
            } else {
                error = Field(name, "must be \"refresh_token\" or \"token_exchange\"");
                return false;
            }
        } else {
            error = Field(name, "unknown member");
            return false;
        }
    }
    return true;
}

bool ReadBrowserCommand(const Json::Value& value, std::vector<std::string>& argv, std::string& error) {
    const std::string name = "browserCommand";
    argv.clear();
    if (value.isString()) {
        // No quoting is understood here: a program path or argument that contains a space needs
        // the array form, whose items are kept exactly as written.
        argv = SplitSpaces(value.asString());
    } else if (value.isArray()) {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            if (!value[i].isString()) {
                error = Field(name, "item " + std::to_string(i) + " must be a text");
                return false;
            }
            argv.push_back(value[i].asString());
        }
        if (!argv.empty() && argv[0].empty()) {
            error = Field(name, "the program must not be empty");
            return false;
        }
    } else {
        error = Field(name, "must be a text or an array of texts");
        return false;
    }
    // Catches a blank text and an empty array. Past this point argv[0] exists and is not empty,
    // because SplitSpaces yields no empty items and the array branch has checked its first one.
    if (argv.empty()) {
        error = Field(name, "must name a program");
        return false;
    }
    return true;
}

}  // namespace

std::string JoinScopes(const std::vector<std::string>& scopes) {
    std::string out;
    for (const std::string& s : scopes) {
        if (!out.empty())
            out += ' ';
        out += s;
    }
    return out;
}

bool TokenRequest::IsDefault() const {
    return scopes.empty() && audience.empty() && resource.empty() && grant == TokenGrant::kRefresh;
}

std::string TokenRequest::ScopeText() const {
    return JoinScopes(scopes);
}

std::string TokenRequest::CacheKey() const {
    // Scopes in a canonical order, so that "a b" and "b a" share a token.
    std::vector<std::string> sorted = scopes;
    // std::unique drops only neighbouring duplicates, so the sort must come first.
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // Each text with its length in front: audiences and resources (from the file or a product's
    // token spec) may hold any byte, so no separator alone keeps two requests apart.
    auto field = [](const std::string& text) { return std::to_string(text.size()) + ':' + text; };
    // Example: a refresh request with scopes "b", "a", "b", audience "api" and no resource gives
    // "r3:a b3:api0:". Empty fields are written too, so an audience and a resource with the same
    // text give different keys.
    return std::string(grant == TokenGrant::kRefresh ? "r" : "x") + field(JoinScopes(sorted)) +
           field(audience) + field(resource);
}

std::string OidcProviderConfig::ScopeText() const {
    return JoinScopes(scopes);
}

std::vector<std::string> DefaultScopes() {
    return {"openid", "profile", "email", "offline_access"};
}

namespace {

// Strict JSON for a file a person writes: no trailing commas, nothing after the value, no
// repeated member. The error is JsonCpp's first one with its place, "line L, column C: ...".
bool ParseStrictJson(const std::string& text, Json::Value& root, std::string& error) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowTrailingCommas"] = false;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    builder["stackLimit"] = kMaxJsonNesting;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        if (reader->parse(text.data(), text.data() + text.size(), &root, &errors))
            return true;
    } catch (const std::exception&) {
        error = "the JSON is nested deeper than " + std::to_string(kMaxJsonNesting) + " levels";
        return false;
    }
    // JsonCpp writes each error as "* Line L, Column C\n  message\n".
    // The message runs to the next error, and may quote the file with its line breaks.
    const size_t placeEnd = std::min(errors.find('\n'), errors.size());
    const std::string place = errors.substr(0, placeEnd);
    const size_t nextError = errors.find("\n* ", placeEnd);
    std::string message =
        placeEnd < errors.size() ? errors.substr(placeEnd + 1, std::min(nextError, errors.size()) - placeEnd - 1)
                                 : std::string();
    unsigned line = 0;
    unsigned column = 0;
    const size_t from = message.find_first_not_of(' ');
    message = from == std::string::npos ? std::string() : message.substr(from);
    while (!message.empty() && (message.back() == '.' || message.back() == ' ' || message.back() == '\n'))
        message.pop_back();
    // The message may quote the file (a repeated member's name): its control characters are
    // shown escaped, so that the error stays one line.
    std::string quoted;
    for (const unsigned char c : message) {
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            quoted += escaped;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    message = quoted;
    if (std::sscanf(place.c_str(), "* Line %u, Column %u", &line, &column) == 2)
        error = "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                (message.empty() ? std::string("not valid JSON") : message);
    else
        error = "not valid JSON";
    return false;
}

}  // namespace

bool ParseOidcProviderConfig(const std::string& text, OidcProviderConfig& config, std::string& error) {
    config = OidcProviderConfig();
    config.scopes = DefaultScopes();
    Json::Value root;
    if (!ParseStrictJson(text, root, error))
        return false;
    if (!root.isObject()) {
        error = "the file holds no JSON object";
        return false;
    }
    for (const std::string& member : root.getMemberNames()) {
        static const std::set<std::string> kKnown = {
            "issuer",
            "clientId",
            "clientSecret",
            "scopes",
            "extraAuthorizationParameters",
            "tokenSpecs",
            "browserCommand",
            "timeoutSeconds",
            "postLogoutRedirectUri",
            "redirectUri",
        };
        if (kKnown.count(member) == 0) {
            error = Field(member, "unknown member");
            return false;
        }
    }
    if (!ReadText(root["issuer"], "issuer", true, config.issuer, error))
        return false;
    std::string urlError;
    UrlParts issuerParts;
    if (!CheckEndpointUrl(config.issuer, "the issuer", urlError)) {
        error = Field("issuer", urlError);
        return false;
    }
    ParseUrl(config.issuer, issuerParts);
    if (!issuerParts.query.empty() || !issuerParts.fragment.empty() ||
        config.issuer.find('?') != std::string::npos || config.issuer.find('#') != std::string::npos) {
        error = Field("issuer", "must not have a query or fragment");
        return false;
    }
    if (!ReadText(root["clientId"], "clientId", true, config.clientId, error))
        return false;
    if (!ReadText(root["clientSecret"], "clientSecret", false, config.clientSecret, error))
        return false;
    if (root.isMember("scopes")) {
        if (!ReadScopes(root["scopes"], "scopes", config.scopes, error))
            return false;
        if (std::find(config.scopes.begin(), config.scopes.end(), "openid") == config.scopes.end()) {
            error = Field("scopes", "must contain \"openid\"");
            return false;
        }
    }
    if (root.isMember("extraAuthorizationParameters")) {
        const Json::Value& extra = root["extraAuthorizationParameters"];
        if (!extra.isObject()) {
            error = Field("extraAuthorizationParameters", "must be an object of texts");
            return false;
        }
        for (const std::string& name : extra.getMemberNames()) {
            const std::string field = "extraAuthorizationParameters." + name;
            if (std::find(std::begin(kReservedAuthorizationParameters),
                          std::end(kReservedAuthorizationParameters),
                          name) != std::end(kReservedAuthorizationParameters)) {
                error = Field(field, "is set by the sign-in flow itself");
                return false;
            }
            if (name.empty() || !extra[name].isString()) {
                error = Field(field, "must be a text");
                return false;
            }
            config.extraAuthorizationParameters.emplace_back(name, extra[name].asString());
        }
    }
    if (root.isMember("tokenSpecs")) {
        const Json::Value& specs = root["tokenSpecs"];
        if (!specs.isObject()) {
            error = Field("tokenSpecs", "must be an object (token spec name -> mapping)");
            return false;
        }
        for (const std::string& name : specs.getMemberNames()) {
            if (name.empty()) {
                error = Field("tokenSpecs", "a token spec name must not be empty");
                return false;
            }
            TokenSpecMapping mapping;
            if (!ReadTokenSpec(name, specs[name], mapping, error))
                return false;
            config.tokenSpecs.push_back(std::move(mapping));
        }
    }
    if (root.isMember("browserCommand") &&
        !ReadBrowserCommand(root["browserCommand"], config.browserCommand, error))
        return false;
    if (root.isMember("timeoutSeconds")) {
        const Json::Value& t = root["timeoutSeconds"];
        // isInt64 first: JsonCpp throws when a larger number is read as one.
        if (!t.isInt64() || t.asInt64() < 1 || t.asInt64() > 300) {
            error = Field("timeoutSeconds", "must be an integer from 1 to 300");
            return false;
        }
        config.timeoutSeconds = static_cast<int>(t.asInt64());
    }
    if (!ReadText(root["postLogoutRedirectUri"], "postLogoutRedirectUri", false, config.postLogoutRedirectUri,
                  error))
        return false;
    if (root.isMember("redirectUri")) {
        std::string uri;
        if (!ReadText(root["redirectUri"], "redirectUri", true, uri, error))
            return false;
        std::string problem;
        if (!ParseRedirectTarget(uri, config.redirect, problem)) {
            error = Field("redirectUri", problem);
            return false;
        }
    }
    return true;
}

bool LoadOidcProviderConfig(const std::string& path, OidcProviderConfig& config, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    std::string text;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
        text.append(buffer, got);
        if (text.size() > kMaxFileBytes) {
            std::fclose(file);
            error = "is larger than 1 MiB";
            return false;
        }
    }
    const int readError = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (readError != 0) {
        error = std::string("cannot be read: ") + std::strerror(readError);
        return false;
    }
    return ParseOidcProviderConfig(text, config, error);
}

TokenRequest ResolveTokenRequest(const OidcProviderConfig& config, const std::string& specName,
                                 const std::string& specScope, const std::string& specAudience,
                                 const std::string& specResource) {
    for (const TokenSpecMapping& mapping : config.tokenSpecs) {
        if (mapping.name == specName && !specName.empty()) {
            TokenRequest request = mapping.request;
            if (request.scopes.empty())
                request.scopes = SplitSpaces(specScope);
            if (request.audience.empty() && request.resource.empty()) {
                request.audience = specAudience;
                request.resource = specResource;
            }
            return request;
        }
    }
    TokenRequest request;
    request.scopes = SplitSpaces(specScope);
    request.audience = specAudience;
    request.resource = specResource;
    return request;
}

}  // namespace Oidc
}  // namespace Quorvane
