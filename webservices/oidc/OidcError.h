// The outcome of an OpenID Connect operation: a kind that callers branch on, the provider's
// OAuth error code when it sent one, and a message for people. Every unit of this folder
// returns it (or a bool with a text) instead of throwing. Messages name the endpoint and carry
// the provider's error and error_description, but never a token, code, verifier or secret,
// so they may be logged as they are. A plain value, safe to copy between threads.
#pragma once

#include <string>

namespace Quorvane {
namespace Oidc {

enum class OidcErrorKind {
    kNone,          // success
    kNetwork,       // no answer: connection refused, DNS, TLS, reset (worth retrying)
    kTimeout,       // the call's time limit passed (worth retrying)
    kServer,        // HTTP 5xx or 429 from the provider (worth retrying)
    kProvider,      // the provider refused the request (OAuth error other than invalid_grant)
    kInvalidGrant,  // "invalid_grant": the refresh token or code is expired or revoked; sign out
    kProtocol,      // an answer that breaks the protocol: bad JSON, failed ID token check...
    kConfig,        // the provider file or discovery does not allow the operation
    kStore,         // the new refresh token could not be stored (GrantManager)
    kCancelled,     // cancelled by the caller
    kDenied,        // the user or the provider denied the authorization (access_denied...)
};

struct OidcError {
    OidcErrorKind kind = OidcErrorKind::kNone;
    std::string code;     // OAuth "error" when the provider sent one ("invalid_grant", ...)
    std::string message;  // one line for people, safe to log
    long httpStatus = 0;  // 0 when there was no HTTP answer
    // kProtocol only: an ID token named another issuer or subject than expected. On a renewal
    // this ends the grant (the provider answers for someone else).
    bool identityMismatch = false;

    bool Ok() const { return kind == OidcErrorKind::kNone; }
    // Network, time-out and server errors: the same request may succeed later.
    bool Retryable() const;

    static OidcError Make(OidcErrorKind kind, std::string message, std::string code = std::string(),
                          long httpStatus = 0);
};

// Name of a kind for messages and tests ("network", "invalid_grant", ...).
const char* KindName(OidcErrorKind kind);

}  // namespace Oidc
}  // namespace Quorvane
