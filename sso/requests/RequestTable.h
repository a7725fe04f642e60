// The handler-thread executors of the request families, looked up by request name.
// An executor reads its fields from `body` (missing or null fields read as 0, false or ""),
// makes its web-services calls on behalf of `clientKey`, adds fields to `response` and returns
// the request's result. Executors are called from several handler threads at once and keep no
// state of their own. They never throw: a conversion failure is the request's failure.
#pragma once

#include <QString>
#include <json/value.h>

#include <string>
#include <vector>

namespace Quorvane {
namespace WebServices {
class WebServicesManagerEx;
}

namespace SSO {

using RequestExecutor = bool (*)(const QString& clientKey, const Json::Value& body, Json::Value& response);

struct RequestEntry {
    const char* name;
    RequestExecutor execute;
};

// Each request family lists its handler-thread requests (one function per family unit).
const std::vector<RequestEntry>& AccountRequests();        // account, token and cache requests
const std::vector<RequestEntry>& OAuth2Requests();         // OAuth2 token requests
const std::vector<RequestEntry>& TwoStepLoginRequests();   // two-step login and logout
const std::vector<RequestEntry>& ConfigurationRequests();  // configuration, server and URL requests
const std::vector<RequestEntry>& SigningRequests();        // signing, encryption, proxy credentials
const std::vector<RequestEntry>& MenuRequests();           // login button menu and application frame

// The executor of a handler-thread family request, or nullptr when `name` is not one
// (main-thread and session requests are not in this table). Exact, case-sensitive match.
RequestExecutor FindRequestExecutor(const std::string& name);

// The web-services manager the executors call: the process's one instance.
WebServices::WebServicesManagerEx& Manager();

// Main-thread executors of the families (run by the request manager on the host's main thread).
bool ExecuteSetConfiguration(const QString& clientKey, const Json::Value& body, Json::Value& response);

}  // namespace SSO
}  // namespace Quorvane
