/*
 * Builds error values, tells the kinds worth retrying from the rest, and gives each kind a fixed
 * name. Nothing here keeps state, so the functions may run on any thread.
 */
#include "webservices/oidc/OidcError.h"

#include <utility>

namespace Quorvane {
namespace Oidc {

bool OidcError::Retryable() const {
    return kind == OidcErrorKind::kNetwork || kind == OidcErrorKind::kTimeout ||
           kind == OidcErrorKind::kServer;
}

// The texts are taken by value and moved in, so a caller that passes a temporary pays for no copy.
OidcError OidcError::Make(OidcErrorKind kind, std::string message, std::string code, long httpStatus) {
    OidcError error;
    error.kind = kind;
    error.message = std::move(message);
    error.code = std::move(code);
    error.httpStatus = httpStatus;
    return error;
}

const char* KindName(OidcErrorKind kind) {
    // Without a default case, compilers that warn about unhandled enumerators point here when a
    // kind is added.
    switch (kind) {
        case OidcErrorKind::kNone:
            return "none";
        case OidcErrorKind::kNetwork:
            return "network";
        case OidcErrorKind::kTimeout:
            return "timeout";
        case OidcErrorKind::kServer:
            return "server";
        case OidcErrorKind::kProvider:
            return "provider";
        case OidcErrorKind::kInvalidGrant:
            return "invalid_grant";
        case OidcErrorKind::kProtocol:
            return "protocol";
        case OidcErrorKind::kConfig:
            return "config";
        case OidcErrorKind::kStore:
            return "store";
        case OidcErrorKind::kCancelled:
            return "cancelled";
        case OidcErrorKind::kDenied:
            return "denied";
    }
    // Reached for a value that matches no enumerator, such as a cast integer.
    return "unknown";
}

}  // namespace Oidc
}  // namespace Quorvane
