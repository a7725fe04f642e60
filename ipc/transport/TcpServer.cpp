/*
 * Passes the request server's calls on to the one TcpServerImp it owns, built with the event flag
 * off; it keeps no other state and takes no locks.
 */
#include "ipc/transport/TcpServer.h"

#include "ipc/transport/TcpServerImp.h"

namespace Quorvane {
namespace Ipc {

TcpServer::TcpServer(const std::string& registryName, std::shared_ptr<Quorvane::Log::ILogger> logger)
    : imp(new TcpServerImp(registryName, false, std::move(logger))) {}

// Must stay in this file: deleting the implementation through unique_ptr needs its complete type,
// which the header does not include.
TcpServer::~TcpServer() = default;

bool TcpServer::Start(const std::string& serverName, const std::string& processName,
                      std::shared_ptr<IRequestHandler> handler, int connectionThreads,
                      unsigned long long idleLimitMs) {
    // The handler is moved on, so this object keeps no reference to it.
    return imp->Start(serverName, processName, std::move(handler), connectionThreads, idleLimitMs);
}

bool TcpServer::Stop() {
    return imp->Stop();
}

bool TcpServer::IsReady() {
    return imp->IsReady();
}

void TcpServer::SetEventWaitMs(unsigned long long ms) {
    imp->SetEventWaitMs(ms);
}

void TcpServer::SetMaxRequestBytes(unsigned long long bytes) {
    imp->SetMaxRequestBytes(bytes);
}

void TcpServer::SetPayloadBudget(unsigned long long bytes) {
    imp->SetPayloadBudget(static_cast<size_t>(bytes));
}

void TcpServer::SetMaxConnections(unsigned long long connections) {
    imp->SetMaxConnections(static_cast<size_t>(connections));
}

int TcpServer::Port() const {
    return imp->Port();
}

void TcpServer::SetLocalSocket(const std::string& path, std::shared_ptr<IRequestHandler> localHandler) {
    // A null `localHandler` is passed on as it is and means that the server's own handler takes
    // the socket's requests too.
    imp->SetLocalSocket(path, std::move(localHandler));
}

std::string TcpServer::LocalSocketPath() const {
    return imp->LocalSocketPath();
}

}  // namespace Ipc
}  // namespace Quorvane
