// Judging what a browser sent to the redirect listener, apart from the sockets: the bytes
// received so far on one connection go in; out comes whether more must be read, or the HTTP
// answer to send and, for a sign-in result, the result. A request is complete at the end of
// its headers (a body is never read); more than 8 KiB without that end is refused. Only a GET
// of the redirect path whose query has a code or an error (not empty), the expected state and,
// where the provider names itself, its issuer ("iss", RFC 9207) is a result: the code or the
// provider's error. A code or error with another state (or none), with another issuer, or
// without the issuer the provider promised, gets an error page and is no result, so that a
// stray or forged request never ends the sign-in. Everything else (other paths and methods, a
// malformed request line or query) gets an error page too. The provider's error texts are cut
// and stripped of control characters before they go into a result or a page; the pages are
// HTML-escaped. The redirect URI of the provider file is parsed here as well. Pure functions,
// safe from any thread.
#pragma once

#include <string>

namespace Quorvane {
namespace Oidc {

// The path of the default redirect URI.
constexpr const char* kRedirectCallbackPath = "/callback";

// Where the browser sign-in's redirect comes back to: the port and path the listener serves on
// 127.0.0.1, and the URI the flows send.
struct RedirectTarget {
    std::string uri;  // as the provider file writes it; empty: http://127.0.0.1:<port>/callback
    int port = 0;     // 0: any free port
    std::string path = kRedirectCallbackPath;

    // The URI to send once the listener listens on `boundPort`.
    std::string UriFor(int boundPort) const;
};

// Parses a pinned redirect URI: http, host 127.0.0.1 or localhost, an explicit port from 1 to
// 65535, a path of letters, digits and "-._~/" (default "/"), nothing else (no user, query or
// fragment). False with the reason in `error`, which quotes no more of `uri` than is safe.
bool ParseRedirectTarget(const std::string& uri, RedirectTarget& target, std::string& error);

// What a result must match.
struct RedirectExpectations {
    std::string state;  // the authorization request's state, not empty
    std::string path = kRedirectCallbackPath;
    std::string issuer;           // an "iss" in the response must equal it (empty: not compared)
    bool issuerRequired = false;  // the provider promised "iss": a response without it is refused
};

struct RedirectResult {
    enum class Outcome {
        kCode,           // right state, a code: `code` is set
        kProviderError,  // the provider sent "error" (with the right state): error, errorDescription
        kTimeout,        // no result within the time limit
        kCancelled,      // Cancel() was called
        kFailed,         // the listener could not run (see message)
    };
    Outcome outcome = Outcome::kFailed;
    std::string code;  // a secret until exchanged
    std::string error;
    std::string errorDescription;
    std::string message;  // one line for people (provider's message included), no code in it
};

struct RedirectRequestVerdict {
    enum class Kind {
        kIncomplete,  // the headers have not ended yet: read more
        kAnswered,    // send `answer` and close; the wait goes on
        kResult,      // send `answer` and close; `result` ends the wait
    };
    Kind kind = Kind::kIncomplete;
    std::string answer;     // a complete HTTP/1.1 answer with an HTML page
    RedirectResult result;  // kResult only: kCode or kProviderError
};

// Judges the bytes one connection sent so far against what the sign-in expects.
RedirectRequestVerdict JudgeRedirectRequest(const std::string& received, const RedirectExpectations& expected);
// The same for the default path and a provider that does not name itself.
RedirectRequestVerdict JudgeRedirectRequest(const std::string& received, const std::string& expectedState);

}  // namespace Oidc
}  // namespace Quorvane
