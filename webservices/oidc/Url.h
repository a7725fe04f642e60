// URL pieces the OpenID Connect units need: percent-encoding, form and query texts, the
// scheme/host/port/path of an absolute URL, and the rule for which endpoint URLs may be
// called (https, or http only to a loopback host). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Quorvane {
namespace Oidc {

using Parameters = std::vector<std::pair<std::string, std::string>>;

// RFC 3986 unreserved characters stay, every other byte becomes %XX.
std::string PercentEncode(const std::string& text);
// Decodes %XX and, with `plusIsSpace`, "+" as a space (form encoding). False on a bad escape.
bool PercentDecode(const std::string& text, std::string& decoded, bool plusIsSpace);

// "a=1&b=2" with each name and value percent-encoded, in the given order.
std::string FormEncode(const Parameters& parameters);
// Parses "a=1&b=2" (a query or a form body; "+" is a space). False on a bad escape.
bool ParseQuery(const std::string& query, Parameters& parameters);
// First value of `name`, or null.
const std::string* FindParameter(const Parameters& parameters, const std::string& name);

struct UrlParts {
    std::string scheme;  // lower case: "https"
    std::string host;    // lower case, IPv6 without brackets: "::1"
    int port = 0;        // explicit port, or the scheme's default (443, 80)
    std::string path;    // "/" when empty
    std::string query;   // without "?"
    std::string fragment;
    bool hasUserInfo = false;
};

// Splits an absolute http(s) URL. False for anything else (other schemes, no host, bad port).
bool ParseUrl(const std::string& url, UrlParts& parts);

// 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(const std::string& host);

// True for https URLs and for http URLs whose host is a loopback address; no user info.
// Otherwise false with a reason in `error` that names `what` ("token endpoint").
bool CheckEndpointUrl(const std::string& url, const std::string& what, std::string& error);

// `url` with its query and fragment removed, for messages (queries may carry codes).
std::string UrlForMessage(const std::string& url);

// Appends the parameters to `url` with "?" or "&" as needed.
std::string AppendQuery(const std::string& url, const Parameters& parameters);

}  // namespace Oidc
}  // namespace Quorvane
