// The event server: a thin owner of one TcpServerImp built with isEventServer set. Every posted
// event is queued for each connection that exists at that moment and handed out by the
// products' event polls. As on the request server, only connections of the server's own user
// are served. Start, Stop and IsReady are called by the host thread; PostEvent by
// any thread, several at once.
#pragma once

#include "ipc/transport/IRequestHandler.h"
#include "shared/qvlog/ILogger.h"

#include <cstddef>
#include <memory>
#include <string>

class TcpServerImp;

namespace Quorvane {
namespace Ipc {

class TcpEventServer {
public:
    TcpEventServer(const std::string& registryName, std::shared_ptr<Quorvane::Log::ILogger> logger);
    ~TcpEventServer();
    TcpEventServer(const TcpEventServer&) = delete;
    TcpEventServer& operator=(const TcpEventServer&) = delete;

    // Starts with 2 handler threads and the idle limit (10 s unless SetLimits changed it). The
    // server core passes no handler; with one, every event would be refused.
    bool Start(const std::string& serverName, const std::string& processName,
               std::shared_ptr<IRequestHandler> handler);
    // Always true.
    bool Stop();
    bool IsReady();
    // Queues a copy of `size` bytes at `data` on every current connection. False when not
    // started or when some connection refused it; true with no connection.
    bool PostEvent(const char* data, std::size_t size);

    // Idle limit and longest wait of one event poll (both 10 s by default; 0 keeps the value);
    // call before Start.
    void SetLimits(unsigned long long idleLimitMs, unsigned long long eventWaitMs);
    // Events a connection may hold unpolled (100000 by default); one more drops the connection.
    // Call before Start.
    void SetEventQueueLimit(std::size_t events);
    // Connections held at once (512 by default); further ones are closed at accept, with a Warn
    // line at most once a minute. 0 keeps the value; call before Start.
    void SetMaxConnections(unsigned long long connections);
    int Port() const;

    // Also listens on the UNIX stream socket `path`, as TcpServer::SetLocalSocket; events are
    // posted to its connections as to the others. Call before Start.
    void SetLocalSocket(const std::string& path);
    // The socket path while it is listened on, else empty.
    std::string LocalSocketPath() const;

private:
    std::unique_ptr<TcpServerImp> imp;
};

}  // namespace Ipc
}  // namespace Quorvane
