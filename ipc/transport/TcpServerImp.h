// The TCP server behind TcpServer and TcpEventServer: one listener thread runs the I/O service
// (resolve 127.0.0.1, listen on a system-chosen port, publish the port in the server registry,
// accept), and a pool of handler threads visits the accepted connections in turn, one
// processing pass per visit, through the pendingConnections queue.
//
// Threads. The host thread calls Start, Stop, IsReady and (event server) PostEvent; PostEvent
// may also come from any thread that raises an event. HandleResolve and HandleAccept run on the
// listener thread, one at a time. RequestHandlerThread and UpdateLastRequestTime run on the
// handler threads.
//
// Locks. connectionsMutex guards `connections` (listener appends, handler threads remove, Stop
// stops and clears, PostEvent iterates). pendingConnections has its own lock. workMutex is the
// mutex of workSignal, on which idle handler threads block. registryUpdateMutex guards
// lastRegistryUpdate and the registry write it controls. stopMutex/stopSignal only cut short
// the listener's retry sleeps when the server stops. No lock of this class is held while a
// request handler runs.
#pragma once

#include "ipc/transport/IRequestHandler.h"
#include "ipc/transport/StdSafeQueue.h"
#include "ipc/transport/TcpServerConnection.h"
#include "shared/qvlog/ILogger.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TcpServerImp {
public:
    static constexpr int kDefaultConnectionThreads = 2;
    static constexpr uint64_t kDefaultIdleLimitMs = 10000;

    TcpServerImp(const std::string& registryName, bool isEventServer,
                 std::shared_ptr<Quorvane::Log::ILogger> logger);
    // Stops the server if it runs.
    ~TcpServerImp();
    TcpServerImp(const TcpServerImp&) = delete;
    TcpServerImp& operator=(const TcpServerImp&) = delete;

    // Starts the listener thread and the handler threads; listening begins asynchronously
    // (IsReady tells when). Non-empty names and handler, and counts above 0, replace what the
    // server has. True when started (also when it already was); false for a blank server name,
    // an unusable shared directory or threads that could not be created (all logged).
    bool Start(const std::string& serverName, const std::string& processName,
               std::shared_ptr<Quorvane::Ipc::IRequestHandler> handler, int connectionThreads,
               unsigned long long idleLimitMs);
    // Stops connections, the I/O service and the threads, removes the registry record. Always true.
    bool Stop();
    bool IsReady() const { return ready.load(); }
    // Queues a copy of the bytes on every current connection (event server).
    bool PostEvent(const char* data, size_t size);

    // Defaults used by Start unless it is given other values; call before Start.
    void SetIdleLimitMs(uint64_t ms);
    // Longest wait of one event poll; call before Start.
    void SetEventWaitMs(uint64_t ms);

    // The bound port; 0 before listening.
    int Port() const { return port.load(); }

private:
    void ConnectionListenerThread();
    void HandleResolve(const boost::system::error_code& error,
                       const boost::asio::ip::tcp::resolver::results_type& results);
    void HandleAccept(std::shared_ptr<TcpServerConnection> connection,
                      const boost::system::error_code& error);
    void StartAccept(const std::shared_ptr<TcpServerConnection>& connection);
    // Creates the next accept target and arms the accept, retrying every second for ten minutes.
    void ArmNextAccept();
    void RequestHandlerThread();
    void UpdateLastRequestTime();
    std::shared_ptr<TcpServerConnection> NewConnection();
    void NotifyWork();
    // Sleeps `ms` unless the server stops meanwhile; false when it stops.
    bool SleepUnlessStopping(uint64_t ms);
    void StopThreads();

    bool LogEnabled(int level) const;
    void Log(int level, const std::string& text) const;

    const std::string registryName;
    std::string serverName;
    std::string processName;
    const bool isEventServer;
    boost::asio::io_context ioService;  // run by the listener thread only
    // The I/O service of every connection's socket; never run (connections use their sockets
    // synchronously), shared so that a connection costs one descriptor.
    const std::shared_ptr<boost::asio::io_context> socketService =
        std::make_shared<boost::asio::io_context>();
    boost::asio::ip::tcp::resolver resolver;
    boost::asio::ip::tcp::endpoint endpoint;
    boost::asio::ip::tcp::acceptor acceptor;
    std::atomic<int> port{0};
    const uint64_t pid;
    int connectionThreads = kDefaultConnectionThreads;
    uint64_t idleLimitMs = kDefaultIdleLimitMs;
    uint64_t eventWaitMs = TcpServerConnection::kDefaultEventWaitMs;
    Quorvane::StdUtil::StdSafeQueue<std::shared_ptr<TcpServerConnection>> pendingConnections;
    std::vector<std::shared_ptr<TcpServerConnection>> connections;  // guarded by connectionsMutex
    std::recursive_mutex connectionsMutex;
    std::shared_ptr<boost::thread_group> threads;
    std::atomic<bool> stopping{false};
    std::atomic<bool> started{false};
    std::shared_ptr<Quorvane::Ipc::IRequestHandler> requestHandler;
    std::atomic<bool> ready{false};
    std::mutex workMutex;
    std::condition_variable workSignal;
    const std::shared_ptr<Quorvane::Log::ILogger> logger;
    time_t lastRegistryUpdate = 0;  // guarded by registryUpdateMutex
    std::recursive_mutex registryUpdateMutex;
    std::mutex stopMutex;
    std::condition_variable stopSignal;
};
