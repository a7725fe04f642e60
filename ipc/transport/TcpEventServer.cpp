/*
 * Passes the event server's calls on to the one TcpServerImp it owns, adding only the fixed
 * choices an event server makes: the event flag, default thread settings and no handler for the
 * local socket.
 */
#include "ipc/transport/TcpEventServer.h"

#include "ipc/transport/TcpServerImp.h"

namespace Quorvane {
namespace Ipc {

TcpEventServer::TcpEventServer(const std::string& registryName,
                               std::shared_ptr<Quorvane::Log::ILogger> logger)
    : imp(new TcpServerImp(registryName, true, std::move(logger))) {}

// Defined here, where TcpServerImp is complete; the header only declares it, and unique_ptr cannot
// delete an incomplete type.
TcpEventServer::~TcpEventServer() = default;

bool TcpEventServer::Start(const std::string& serverName, const std::string& processName,
                           std::shared_ptr<IRequestHandler> handler) {
    // The two zeros are the thread count and the idle limit; zero selects the default or the value
    // set before.
    return imp->Start(serverName, processName, std::move(handler), 0, 0);
}

bool TcpEventServer::Stop() {
    return imp->Stop();
}

bool TcpEventServer::IsReady() {
    return imp->IsReady();
}

bool TcpEventServer::PostEvent(const char* data, std::size_t size) {
    return imp->PostEvent(data, size);
}

void TcpEventServer::SetLimits(unsigned long long idleLimitMs, unsigned long long eventWaitMs) {
    imp->SetIdleLimitMs(idleLimitMs);
    imp->SetEventWaitMs(eventWaitMs);
}

void TcpEventServer::SetEventQueueLimit(std::size_t events) {
    imp->SetEventQueueLimit(events);
}

void TcpEventServer::SetMaxConnections(unsigned long long connections) {
    imp->SetMaxConnections(static_cast<size_t>(connections));
}

int TcpEventServer::Port() const {
    return imp->Port();
}

void TcpEventServer::SetLocalSocket(const std::string& path) {
    // Without a handler of its own, the socket is served like the port.
    imp->SetLocalSocket(path, nullptr);
}

std::string TcpEventServer::LocalSocketPath() const {
    return imp->LocalSocketPath();
}

}  // namespace Ipc
}  // namespace Quorvane
