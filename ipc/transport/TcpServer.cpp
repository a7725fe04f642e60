#include "ipc/transport/TcpServer.h"

#include "ipc/transport/TcpServerImp.h"

namespace Quorvane {
namespace Ipc {

TcpServer::TcpServer(const std::string& registryName, std::shared_ptr<Quorvane::Log::ILogger> logger)
    : imp(new TcpServerImp(registryName, false, std::move(logger))) {}

TcpServer::~TcpServer() = default;

bool TcpServer::Start(const std::string& serverName, const std::string& processName,
                      std::shared_ptr<IRequestHandler> handler, int connectionThreads,
                      unsigned long long idleLimitMs) {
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

int TcpServer::Port() const {
    return imp->Port();
}

}  // namespace Ipc
}  // namespace Quorvane
