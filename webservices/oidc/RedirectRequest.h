// Judging what a browser sent to the redirect listener, apart from the sockets: the bytes
// received so far on one connection go in; out comes whether more must be read, or the HTTP
// answer to send and, for a sign-in result, the result. A request is complete at the end of
// its headers (a body is never read); more than 8 KiB without that end is refused. Only a GET
// of /callback whose query has a code or an error (not empty) is a result: with the expected
// state it is the code or the provider's error, with another state (or none) kWrongState.
// Everything else (other paths and methods, a malformed request line or query) gets an error
// page. The provider's error texts are cut and stripped of control characters before they go
// into a result or a page; the pages are HTML-escaped. Pure functions, safe from any thread.
#pragma once

#include <string>

namespace Quorvane {
namespace Oidc {

// The path of the redirect URI the listener serves and the judge accepts results on.
constexpr const char* kRedirectCallbackPath = "/callback";

struct RedirectResult {
    enum class Outcome {
        kCode,           // right state, a code: `code` is set
        kProviderError,  // the provider sent "error" (with the right state): error, errorDescription
        kWrongState,     // a code or error whose state is not the expected one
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
    RedirectResult result;  // kResult only: kCode, kProviderError or kWrongState
};

// Judges the bytes one connection sent so far against the sign-in's state.
RedirectRequestVerdict JudgeRedirectRequest(const std::string& received, const std::string& expectedState);

}  // namespace Oidc
}  // namespace Quorvane
