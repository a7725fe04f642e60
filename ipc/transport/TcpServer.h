// The request server as the server core sees it: a thin owner of one TcpServerImp (built with
// isEventServer false) that forwards every operation. Only connections whose socket belongs to
// the server's own user are served; others are closed at accept, before a byte is read. Start,
// Stop, IsReady and the setters are called by the host thread; the request handler is called
// on the server's handler threads.
#pragma once

#include "ipc/transport/IRequestHandler.h"
#include "shared/qvlog/ILogger.h"

#include <cstdint>
#include <memory>
#include <string>

class TcpServerImp;

namespace Quorvane {
namespace Ipc {

class TcpServer {
public:
    // Constructs, not started. `registryName` is the shared-memory server registry.
    TcpServer(const std::string& registryName, std::shared_ptr<Quorvane::Log::ILogger> logger);
    // Stops if started, then releases everything.
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Starts the listener and `connectionThreads` handler threads (2 when 0 or less), which run
    // at most that many requests at once; a connection without a message for `idleLimitMs` is
    // dropped (10 s when 0). A handler that also implements IAsyncRequestHandler may answer
    // waiting requests later without holding a thread. False for a blank server name, in which
    // case nothing is started, not even by a later Start.
    bool Start(const std::string& serverName, const std::string& processName,
               std::shared_ptr<IRequestHandler> handler, int connectionThreads,
               unsigned long long idleLimitMs);
    // Answers already handed over are written (each within the idle limit), every other
    // connection is closed, the threads are joined and the registry record removed. Always true.
    bool Stop();
    // Listening, registered and accepting.
    bool IsReady();

    // Longest wait of an event poll sent to this server (10 s by default); call before Start.
    void SetEventWaitMs(unsigned long long ms);
    // Largest request payload read (1 MiB by default, at most the frame's 64 MiB): a frame
    // announcing more is refused at its header with an Error line and its connection dropped.
    // 0 keeps the value; call before Start.
    void SetMaxRequestBytes(unsigned long long bytes);
    // Payload bytes all connections hold at once (64 MiB by default; payloads of up to 2 KiB are
    // not counted): a connection whose payload does not fit waits, reading nothing and holding
    // no thread, until enough is freed, and is dropped when that takes longer than the idle
    // limit. 0 keeps the value; call before Start.
    void SetPayloadBudget(unsigned long long bytes);
    // Connections held at once (512 by default); further ones are closed at accept, with a Warn
    // line at most once a minute. 0 keeps the value; call before Start.
    void SetMaxConnections(unsigned long long connections);
    // The bound port; 0 before listening.
    int Port() const;

    // Also listens on the UNIX stream socket `path` (created 0600 in a 0700 folder), for
    // processes of the server's own user as the kernel tells (others are refused at accept).
    // Its requests go to `localHandler` when given, else to the server's handler. A socket that
    // cannot be made is logged and the port serves on. Call before Start.
    void SetLocalSocket(const std::string& path, std::shared_ptr<IRequestHandler> localHandler = nullptr);
    // The socket path while it is listened on, else empty.
    std::string LocalSocketPath() const;

private:
    std::unique_ptr<TcpServerImp> imp;
};

}  // namespace Ipc
}  // namespace Quorvane
