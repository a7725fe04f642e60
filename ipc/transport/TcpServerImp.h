// The TCP server behind TcpServer and TcpEventServer. One listener thread runs the listener's
// I/O service (resolve 127.0.0.1, listen on a system-chosen port, publish the port in the
// server registry, accept); the handler threads run the connections' I/O service, which wakes
// them only when a connection is readable or writable, a connection's deadline passes, or an
// event or a completed request is handed to a connection. A handler thread runs one step of one
// connection at a time, so the handler-thread count bounds how many requests run at once; a
// connection waiting for anything (data, an event, a request completed elsewhere) holds none.
// One more thread writes the last-request time to the registry (RegistryRefresher).
//
// Only processes of the server's own user get in: every accepted connection's peer socket is
// looked up in the kernel (PeerAdmission) before anything is read from it, and a connection
// of another user, or one whose owner cannot be told, is closed at once. So is a connection
// beyond the connection limit, while the connections already there are served on. Refusals are
// logged once a minute per user (LogThrottle) with the count of those held back.
//
// Threads. The host thread calls Start, Stop, IsReady, the setters and (event server)
// PostEvent; PostEvent may also come from any thread that raises an event. HandleResolve and
// HandleAccept run on the listener thread, which alone uses admission and the throttles.
// ConnectionClosed and NoteActivity are called by connections on the handler threads.
//
// Locks. connectionsMutex guards `connections` (listener appends, handler threads remove, Stop
// copies, PostEvent iterates) and is the mutex of `drained`; it is never held while a
// connection's handler runs, and PostEvent holds it only around QueueEvent, which takes the
// connection's leaf lock. stopMutex/stopSignal only cut short the listener's retry sleeps when
// the server stops. No lock of this class is held while a request handler runs.
#pragma once

#include "ipc/transport/IRequestHandler.h"
#include "ipc/transport/LocalSocketListener.h"
#include "ipc/transport/LogThrottle.h"
#include "ipc/transport/PayloadBudget.h"
#include "ipc/transport/PeerAdmission.h"
#include "ipc/transport/PeerCredentials.h"
#include "ipc/transport/RegistryRefresher.h"
#include "ipc/transport/TcpServerConnection.h"
#include "shared/qvlog/ILogger.h"
#include "shared/sync/Mutex.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TcpServerImp : private TcpServerConnection::Owner {
public:
    static constexpr int kDefaultConnectionThreads = 2;
    static constexpr uint64_t kDefaultIdleLimitMs = 10000;
    // Largest request payload the request server reads; the frame itself allows 64 MiB.
    static constexpr uint64_t kDefaultMaxRequestBytes = 1024 * 1024;
    // Event polls carry no payload; a frame to the event server above this drops the connection.
    static constexpr uint64_t kMaxEventPollBytes = 4096;
    // Payload bytes the request server's connections hold at once.
    static constexpr size_t kDefaultPayloadBudgetBytes = 64 * 1024 * 1024;
    static constexpr size_t kDefaultMaxConnections = 512;

    TcpServerImp(const std::string& registryName, bool isEventServer,
                 std::shared_ptr<Quorvane::Log::ILogger> logger);
    // Stops the server if it runs.
    ~TcpServerImp() override;
    TcpServerImp(const TcpServerImp&) = delete;
    TcpServerImp& operator=(const TcpServerImp&) = delete;

    // Starts the listener thread and the handler threads; listening begins asynchronously
    // (IsReady tells when). Non-empty names and handler, and counts above 0, replace what the
    // server has. A handler that also implements IAsyncRequestHandler answers waiting requests
    // through it. True when started (also when it already was); false for a blank server name,
    // an unusable shared directory or threads that could not be created (all logged), and then
    // nothing runs and a later Start tries again. A stopped server may be started again.
    bool Start(const std::string& serverName, const std::string& processName,
               std::shared_ptr<Quorvane::Ipc::IRequestHandler> handler, int connectionThreads,
               unsigned long long idleLimitMs);
    // Stops accepting and closes the listening socket, so products connecting from then on are
    // refused at once; answers already handed over are written (each within the idle limit)
    // while every other connection closes; then joins the threads and removes the registry
    // record. Always true.
    bool Stop();
    bool IsReady() const { return ready.load(); }
    // Queues a copy of the bytes on every current connection (event server).
    bool PostEvent(const char* data, size_t size);

    // Defaults used by Start unless it is given other values; call before Start.
    void SetIdleLimitMs(uint64_t ms);
    // Longest wait of one event poll; call before Start.
    void SetEventWaitMs(uint64_t ms);
    // Events a connection may hold unpolled before it is dropped; call before Start.
    void SetEventQueueLimit(size_t events);
    // Largest request payload read (request server; at most the frame's limit); 0 keeps it.
    // Call before Start.
    void SetMaxRequestBytes(uint64_t bytes);
    // Payload bytes all connections of the request server hold at once; 0 keeps it. Call
    // before Start.
    void SetPayloadBudget(size_t bytes);
    // Connections held at once; further ones are closed at accept. 0 keeps it. Call before Start.
    void SetMaxConnections(size_t connections);
    // Where the owners of connecting sockets are looked up; tests point it at sources that
    // cannot answer. Call before Start.
    void SetPeerCredentialSources(const PeerCredentials::Sources& sources);

    // The bound port; 0 before listening.
    int Port() const { return port.load(); }

    // Listens on the UNIX stream socket `path` too, once the loopback port listens. Its
    // connections are the server's like any other (limits, events, Stop) but are answered by
    // `localHandler` when given (the request server's handler for peers the kernel vouches
    // for), else by the server's handler. An empty path: no socket. Call before Start.
    void SetLocalSocket(const std::string& path, std::shared_ptr<Quorvane::Ipc::IRequestHandler> localHandler);
    // The socket path while it is listened on, else empty. Any thread.
    std::string LocalSocketPath() const;

private:
    void ConnectionListenerThread();
    void HandleResolve(const boost::system::error_code& error,
                       const boost::asio::ip::tcp::resolver::results_type& results);
    void HandleAccept(std::shared_ptr<TcpServerConnection> connection,
                      const boost::system::error_code& error);
    void StartAccept(const std::shared_ptr<TcpServerConnection>& connection);
    // True when the accepted connection may be served: its socket belongs to this server's
    // user and the connection limit leaves room. Otherwise logged (rate-limited) and false.
    bool Admit(TcpServerConnection& connection, size_t connected);
    // Creates the next accept target and arms the accept, retrying every second for ten minutes.
    // Without `logArming` (after a refused connection) the arming is not logged: no line may
    // follow from a connection that was not admitted but the rate-limited refusal.
    void ArmNextAccept(bool logArming = true);
    void RequestHandlerThread();
    // A connection answered by `handler`, or by the server's handler when it is null.
    std::shared_ptr<TcpServerConnection> NewConnection(
        const std::shared_ptr<Quorvane::Ipc::IRequestHandler>& handler = nullptr);
    // Sleeps `ms` unless the server stops meanwhile; false when it stops.
    bool SleepUnlessStopping(uint64_t ms);
    void StopThreads();
    // Closes the listening socket and runs out the aborted accept. REQUIRES: the listener
    // thread has ended.
    void CloseAcceptor();
    std::vector<std::shared_ptr<TcpServerConnection>> CurrentConnections();

    // TcpServerConnection::Owner
    void ConnectionClosed(const std::shared_ptr<TcpServerConnection>& connection) override;
    void NoteActivity() override;

    bool LogEnabled(int level) const;
    void Log(int level, const std::string& text) const;

    const std::string registryName;
    std::string serverName;
    std::string processName;
    const bool isEventServer;
    boost::asio::io_context ioService;  // run by the listener thread only
    // Run by the handler threads; every connection's socket, strand and timer belong to it.
    // Connections share ownership, so a late completion never outlives the service it posts to.
    const std::shared_ptr<boost::asio::io_context> connectionService;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> connectionWork;
    boost::asio::ip::tcp::resolver resolver;
    boost::asio::ip::tcp::endpoint endpoint;
    boost::asio::ip::tcp::acceptor acceptor;
    std::atomic<int> port{0};
    const uint64_t pid;
    int connectionThreads = kDefaultConnectionThreads;
    uint64_t idleLimitMs = kDefaultIdleLimitMs;
    uint64_t eventWaitMs = TcpServerConnection::kDefaultEventWaitMs;
    size_t eventQueueLimit = TcpServerConnection::kDefaultEventQueueLimit;
    uint64_t maxRequestBytes = kDefaultMaxRequestBytes;
    size_t payloadBudgetBytes = kDefaultPayloadBudgetBytes;
    size_t maxConnections = kDefaultMaxConnections;
    std::shared_ptr<PayloadBudget> payloadBudget;  // request server; made by Start
    PeerAdmission admission;                                        // listener thread
    LogThrottle limitRefusals;                                      // listener thread; one key
    Quorvane::Sync::Mutex connectionsMutex;
    std::vector<std::shared_ptr<TcpServerConnection>> connections GUARDED_BY(connectionsMutex);
    std::condition_variable drained;  // `connections` became empty
    std::unique_ptr<boost::thread> listener;
    std::shared_ptr<boost::thread_group> threads;  // the handler threads
    std::atomic<bool> stopping{false};
    std::atomic<bool> started{false};
    // Start got as far as the threads; only then can a registry record exist for Stop to remove.
    std::atomic<bool> launched{false};
    std::shared_ptr<Quorvane::Ipc::IRequestHandler> requestHandler;
    std::atomic<bool> ready{false};
    const std::shared_ptr<Quorvane::Log::ILogger> logger;
    RegistryRefresher refresher;
    Quorvane::Sync::Mutex stopMutex;
    std::condition_variable stopSignal;

    // The UNIX socket beside the port. localPath and localHandler are set before Start;
    // localListener is made and used on the listener thread and closed by Stop after that
    // thread has ended; localListening is read by any thread.
    void OpenLocalSocket();
    void CloseLocalSocket();
    void AdmitLocal(std::shared_ptr<TcpServerConnection> connection);
    // An admitted connection (either door) joins `connections` and starts reading.
    void Register(const std::shared_ptr<TcpServerConnection>& connection);
    std::string localPath;
    std::shared_ptr<Quorvane::Ipc::IRequestHandler> localHandler;
    std::unique_ptr<LocalSocketListener> localListener;
    LogThrottle localLimitRefusals;  // listener thread
    std::atomic<bool> localListening{false};
};
