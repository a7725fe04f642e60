// Name lookup over the handler-thread executors of all request families.
#include "sso/requests/RequestTable.h"

#include "webservices/WebServicesManagerEx.h"

#include <string>
#include <unordered_map>

namespace Quorvane {
namespace SSO {

namespace {

using ExecutorMap = std::unordered_map<std::string, RequestExecutor>;

ExecutorMap BuildExecutorMap() {
    ExecutorMap map;
    for (const auto* family : {&AccountRequests(), &OAuth2Requests(), &TwoStepLoginRequests(),
                               &ConfigurationRequests(), &SigningRequests(), &MenuRequests()}) {
        for (const RequestEntry& entry : *family) {
            if (entry.name != nullptr && entry.execute != nullptr) {
                map.emplace(entry.name, entry.execute);
            }
        }
    }
    return map;
}

}  // namespace

WebServices::WebServicesManagerEx& Manager() {
    return *WebServices::WebServicesManagerEx::GetInstanceEx();
}

RequestExecutor FindRequestExecutor(const std::string& name) {
    // Built once, on first use; read-only afterwards, so concurrent lookups need no lock.
    static const ExecutorMap executors = BuildExecutorMap();
    auto it = executors.find(name);
    return it == executors.end() ? nullptr : it->second;
}

}  // namespace SSO
}  // namespace Quorvane
