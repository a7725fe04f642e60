#include "sso/requests/RequestOrigin.h"

namespace Quorvane {
namespace SSO {

namespace {
thread_local bool currentPeerVouched = false;
}  // namespace

ScopedRequestOrigin::ScopedRequestOrigin(bool peerVouched) : previous(currentPeerVouched) {
    currentPeerVouched = peerVouched;
}

ScopedRequestOrigin::~ScopedRequestOrigin() {
    currentPeerVouched = previous;
}

bool IsPeerVouchedRequest() {
    return currentPeerVouched;
}

}  // namespace SSO
}  // namespace Quorvane
