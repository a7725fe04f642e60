/*
 * Forwards every operation of the exported class to SSOServerImp, so that hosts compile against a
 * header free of the servers and Qt. No checks are made here; the rules on names and call order
 * are enforced behind the pointer.
 */
#include "core/SSOServer.h"

#include "core/SSOServerImp.h"

namespace Quorvane {
namespace SSO {

SSOServer::SSOServer(const std::string& serverName, const std::string& eventServerName,
                     const std::string& processName)
    : imp(std::make_unique<SSOServerImp>(serverName, eventServerName, processName)) {}

// Defaulted here, where SSOServerImp is a complete type, as unique_ptr needs it to delete the
// object.
SSOServer::~SSOServer() = default;

bool SSOServer::Start(int connectionThreads) {
    return imp->Start(connectionThreads);
}

void SSOServer::SetMaxRequestBytes(unsigned long long bytes) {
    imp->SetMaxRequestBytes(bytes);
}

void SSOServer::SetMaxConnections(unsigned long long connections) {
    imp->SetMaxConnections(connections);
}

bool SSOServer::IsReady() const {
    return imp->IsReady();
}

bool SSOServer::IsIdle() const {
    return imp->IsIdle();
}

unsigned int SSOServer::GetIdleStartTime() const {
    return imp->GetIdleStartTime();
}

bool SSOServer::PostEvent(const std::string& eventName, const Json::Value& body) {
    return imp->SendEvent(eventName, body);
}

}  // namespace SSO
}  // namespace Quorvane
