// Configuration, server and URL requests: placeholder list until the family is implemented; its requests stay
// unknown to the dispatcher meanwhile.
#include "sso/requests/RequestTable.h"

namespace Quorvane {
namespace SSO {

const std::vector<RequestEntry>& ConfigurationRequests() {
    static const std::vector<RequestEntry> entries;
    return entries;
}

// Main-thread "SetConfiguration"; fails until the family is implemented.
bool ExecuteSetConfiguration(const QString& /*clientKey*/, const Json::Value& /*body*/,
                             Json::Value& /*response*/) {
    return false;
}

}  // namespace SSO
}  // namespace Quorvane
