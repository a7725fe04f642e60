// Login button menu and application-frame requests: placeholder list until the family is implemented; its
// requests stay unknown to the dispatcher meanwhile.
#include "sso/requests/RequestTable.h"

namespace Quorvane {
namespace SSO {

const std::vector<RequestEntry>& MenuRequests() {
    static const std::vector<RequestEntry> entries;
    return entries;
}

}  // namespace SSO
}  // namespace Quorvane
