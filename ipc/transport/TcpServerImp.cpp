/*
 * Runs a loopback TCP server, with an optional UNIX socket beside it, and hands each admitted
 * client to a TcpServerConnection. Two services split the work: one listener thread resolves,
 * binds and accepts on ioService, while a pool of handler threads runs the connections' steps on
 * connectionService. Start launches the threads and returns before the port is open; the listener
 * then binds, writes the registry record and arms an accept, and each completed accept arms the
 * next. The connection list under connectionsMutex is shared by the listener, the handler threads,
 * PostEvent and Stop. Stop works in the opposite direction: it ends accepting, lets answers drain,
 * joins the handlers and deletes the record.
 */
#include "ipc/transport/TcpServerImp.h"

#include "ipc/registry/IpcServerInfoSharedMemory.h"
#include "ipc/registry/SharedDirectory.h"
#include "shared/qvlog/LogFormat.h"
#include "shared/qvlog/LogText.h"

#include <boost/asio/error.hpp>
#include <boost/format.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/system/system_error.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>

using namespace Quorvane::Log;

namespace {

constexpr uint64_t kAcceptRetryDelayMs = 1000;
// 600000 ms is 10 minutes, so with a pause of 1000 ms ArmNextAccept makes at most about 600
// retries before it gives up.
constexpr uint64_t kArmAcceptRetryLimitMs = 600000;
// An IPv4 loopback address, so the port can be reached only from this machine.
constexpr const char* kListenHost = "127.0.0.1";

std::string SystemErrorText(const boost::system::system_error& e) {
    return (boost::format("system_error: %1%: %2%") % e.code().value() % e.code().message()).str();
}

std::string InterprocessErrorText(const boost::interprocess::interprocess_exception& e) {
    return (boost::format("interprocess_exception: %1%: %2%") % e.get_error_code() % e.what()).str();
}

}  // namespace

// The resolver and acceptor are bound to ioService, which belongs to this object.
// connectionService is held through a shared_ptr instead, because connections keep it alive too.
TcpServerImp::TcpServerImp(const std::string& registryName, bool isEventServer,
                           std::shared_ptr<ILogger> logger)
    : registryName(registryName),
      isEventServer(isEventServer),
      connectionService(std::make_shared<boost::asio::io_context>()),
      resolver(ioService),
      acceptor(ioService),
      pid(static_cast<uint64_t>(::getpid())),
      admission(::geteuid()),
      logger(logger),
      refresher(registryName, logger) {}

// The thread functions capture this, so they must be joined before the members go away. After a
// failed Start nothing is left to join, and Stop returns at once.
TcpServerImp::~TcpServerImp() {
    Stop();
}

bool TcpServerImp::LogEnabled(int level) const {
    return Quorvane::Log::LogEnabled(logger.get(), level);
}

// The level is tested before the prefix is formatted, so a disabled level costs no string
// building. With server name "orders", pid 4711 and port 50123 a line starts
// "Server:orders:4711:50123: ".
void TcpServerImp::Log(int level, const std::string& text) const {
    if (!LogEnabled(level))
        return;
    const std::string prefix = (boost::format("%1%:%2%:%3%:%4%") %
                                (isEventServer ? "EventServer" : "Server") % serverName % pid % port.load())
                                   .str();
    LogUtf8(logger.get(), level, prefix + ": " + text);
}

// Zero keeps the current value, as in the setters below. NewConnection copies the limit into a
// connection's settings, so a change reaches connections created later, not the accept target that
// is already armed.
void TcpServerImp::SetIdleLimitMs(uint64_t ms) {
    if (ms > 0)
        idleLimitMs = ms;
}

void TcpServerImp::SetEventWaitMs(uint64_t ms) {
    if (ms > 0)
        eventWaitMs = ms;
}

void TcpServerImp::SetEventQueueLimit(size_t events) {
    if (events > 0)
        eventQueueLimit = events;
}

// Requests may be limited further but not beyond what a connection accepts: 100 MiB is cut to the
// 64 MiB of kMaxMessageSize.
void TcpServerImp::SetMaxRequestBytes(uint64_t bytes) {
    if (bytes > 0)
        maxRequestBytes = std::min(bytes, TcpServerConnection::kMaxMessageSize);
}

// Takes effect at the next Start, which creates the budget object; a running server keeps the one
// it has.
void TcpServerImp::SetPayloadBudget(size_t bytes) {
    if (bytes > 0)
        payloadBudgetBytes = bytes;
}

// Compared with the connection count at each admission, so a lower limit refuses newcomers but
// closes nobody who is already connected.
void TcpServerImp::SetMaxConnections(size_t connections) {
    if (connections > 0)
        maxConnections = connections;
}

void TcpServerImp::SetPeerCredentialSources(const PeerCredentials::Sources& sources) {
    admission.SetSources(sources);
}

// Returns true once the threads run, which is before the port is known; a later failure to resolve
// or bind is only logged by the listener. On a server that is already started the call changes
// nothing, not even the names or the handler passed in.
bool TcpServerImp::Start(const std::string& serverName, const std::string& processName,
                         std::shared_ptr<Quorvane::Ipc::IRequestHandler> handler, int connectionThreads,
                         unsigned long long idleLimitMs) {
    if (started)
        return true;
    started = true;
    // A server may start again after a Stop or a failed Start: both leave the services stopped.
    stopping = false;
    // A stopped io_context returns from run at once, so without these two calls the threads of a
    // second Start would end immediately.
    ioService.restart();
    connectionService->restart();
    // Blank, null or non-positive arguments keep what an earlier call set, so a server can be
    // started again without repeating them.
    if (!serverName.empty())
        this->serverName = serverName;
    if (!processName.empty())
        this->processName = processName;
    if (handler)
        requestHandler = std::move(handler);
    if (connectionThreads > 0)
        this->connectionThreads = connectionThreads;
    if (idleLimitMs > 0)
        this->idleLimitMs = idleLimitMs;
    // Tested after the merge above, so a name kept from an earlier Start is enough.
    if (this->serverName.empty()) {
        started = false;
        return false;
    }

    threads = std::make_shared<boost::thread_group>();
    if (!isEventServer)
        payloadBudget = std::make_shared<PayloadBudget>(payloadBudgetBytes);
    std::string sharedDir;
    std::string error;
    if (!Quorvane::Ipc::GetSharedDirectory(sharedDir, error)) {
        Log(kLevelError, "Failed to prepare the shared dir used for IPC: " + error);
        threads.reset();
        started = false;
        return false;
    }
    Log(kLevelInfo, "Shared dir path used for IPC: " + sharedDir);
    Log(kLevelInfo,
        (boost::format("Starting server with %1% connection threads") % this->connectionThreads).str());
    // The handler threads wait for work until Stop, even while no connection exists.
    connectionWork =
        std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
            connectionService->get_executor());
    // The listener goes first and may already be accepting while the handler threads are being
    // created; steps of early connections wait in connectionService. If a thread cannot be
    // created, StopThreads joins those that exist.
    try {
        listener = std::make_unique<boost::thread>([this] { ConnectionListenerThread(); });
        for (int i = 0; i < this->connectionThreads; ++i)
            threads->create_thread([this] { RequestHandlerThread(); });
    } catch (const boost::thread_resource_error& e) {
        Log(kLevelError, std::string("Failed to start server threads. Error: ") + e.what());
        StopThreads();
        started = false;
        return false;
    }
    if (!refresher.Start(this->serverName, this->processName)) {
        Log(kLevelError, "Failed to start server threads. Error: the registry refresh thread");
        StopThreads();
        started = false;
        return false;
    }
    // Set only when every part has started; Stop reads it to decide whether there is a registry
    // record to delete.
    launched = true;
    return true;
}

// The resolve is queued before run, so that run has work and does not return at once. Afterwards
// the pending accept keeps it going until the service is stopped. If the resolve fails, no accept
// is armed, run is out of work and the thread ends.
void TcpServerImp::ConnectionListenerThread() {
    Log(kLevelInfo, "Connection listener thread started");
    resolver.async_resolve(boost::asio::ip::tcp::v4(), kListenHost, "",
                           boost::asio::ip::tcp::resolver::flags(),
                           [this](const boost::system::error_code& error,
                                  const boost::asio::ip::tcp::resolver::results_type& results) {
                               HandleResolve(error, results);
                           });
    try {
        ioService.run();
    } catch (const std::exception& e) {
        // The handlers catch their own errors; whatever still escapes ends listening.
        Log(kLevelError, std::string("Connection listener thread failed. Error: ") + e.what());
    }
    Log(kLevelInfo, "Connection listener thread is stopping");
}

// Runs on the listener thread and turns the resolved address into a listening port. The steps
// depend on their order, and ready is set only after the port is bound and the record written, so
// an exception before that leaves it unset.
void TcpServerImp::HandleResolve(const boost::system::error_code& error,
                                 const boost::asio::ip::tcp::resolver::results_type& results) {
    if (stopping)
        return;
    if (!error && results.empty()) {
        Log(kLevelError, (boost::format("Error in HandleResolve. Error: %1%: %2%") %
                          boost::asio::error::host_not_found % "no address resolved")
                             .str());
        return;
    }
    if (error) {
        Log(kLevelError,
            (boost::format("Error in HandleResolve. Error: %1%: %2%") % error.value() % error.message())
                .str());
        return;
    }
    try {
        endpoint = results.begin()->endpoint();
        acceptor.open(endpoint.protocol());
        acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(boost::asio::socket_base::max_listen_connections);
        // The resolve was given no service name, so the endpoint has port 0 and the kernel picks a
        // free port at bind. The real number has to be read back before it is logged, published or
        // copied into connection settings.
        port = acceptor.local_endpoint().port();
        refresher.SetPort(port.load());
        Log(kLevelInfo,
            (boost::format("Started listening at %1%:%2%") % endpoint.address().to_string() % port.load())
                .str());

        // Written after listen, so a client that reads the record finds an open port; if it
        // connects before the first accept is armed, it waits in the kernel's backlog.
        IpcServerInfoSharedMemory registry(registryName, logger);
        registry.WriteServerInfo(serverName, processName, port.load(),
                                 static_cast<int64_t>(std::time(nullptr)));

        std::shared_ptr<TcpServerConnection> connection = NewConnection();
        OpenLocalSocket();
        Log(kLevelInfo, "Starting async call to listen for new connection with callback HandleAccept");
        ready = true;
        StartAccept(connection);
    } catch (const boost::system::system_error& e) {
        Log(kLevelWarn, (boost::format("Exception in HandleResolve. Error: system_error: %1%: %2%") %
                         e.code().value() % e.code().message())
                            .str());
    } catch (const boost::interprocess::interprocess_exception& e) {
        Log(kLevelError,
            (boost::format("Exception in HandleResolve. Error: interprocess_exception: %1%: %2%") %
             e.get_error_code() % e.what())
                .str());
    }
}

// Builds an unconnected connection that serves as the next accept target. A handler passed in
// takes precedence over the server's own, which is how the local socket can serve a different one.
// The settings are a snapshot taken now, including the port, so the port must be known first.
std::shared_ptr<TcpServerConnection> TcpServerImp::NewConnection(
    const std::shared_ptr<Quorvane::Ipc::IRequestHandler>& handler) {
    TcpServerConnection::Settings settings;
    settings.serverName = serverName;
    settings.port = port.load();
    settings.isEventServer = isEventServer;
    settings.requestHandler = handler ? handler : requestHandler;
    // Null when the handler does not offer the asynchronous path. The raw pointer stays valid
    // because requestHandler in the same settings owns the object.
    settings.asyncHandler = dynamic_cast<Quorvane::Ipc::IAsyncRequestHandler*>(settings.requestHandler.get());
    settings.idleLimitMs = idleLimitMs;
    settings.eventWaitMs = eventWaitMs;
    settings.eventQueueLimit = eventQueueLimit;
    // Event polls carry nothing, so the event server's connections hold a few KiB at most
    // and need no budget.
    settings.maxPayloadBytes = isEventServer ? kMaxEventPollBytes : maxRequestBytes;
    settings.payloadBudget = payloadBudget;
    settings.logger = logger;
    return std::make_shared<TcpServerConnection>(connectionService, settings, static_cast<Owner*>(this));
}

// The callback holds the shared_ptr, which keeps the target socket alive while the accept is
// pending. It runs on the listener thread, although the accepted socket itself belongs to
// connectionService.
void TcpServerImp::StartAccept(const std::shared_ptr<TcpServerConnection>& connection) {
    acceptor.async_accept(connection->Socket(), [this, connection](const boost::system::error_code& error) {
        HandleAccept(connection, error);
    });
}

// Completes one accept on the listener thread. A failed accept is retried with the same unused
// connection, while a success or a refusal arms a fresh one.
void TcpServerImp::HandleAccept(std::shared_ptr<TcpServerConnection> connection,
                                const boost::system::error_code& error) {
    if (stopping) {
        // Accepted while the server stops: the product gets a closed connection.
        connection->Refuse();
        return;
    }
    if (error) {
        Log(kLevelError,
            (boost::format("Failed while listening for new connection. Error: %1%: %2%. Will retry "
                           "after %3%.") %
             error.value() % error.message() % FormatDuration(kAcceptRetryDelayMs))
                .str());
        // This blocks the listener thread, so accepts on the local socket, which share ioService,
        // pause as well.
        if (!SleepUnlessStopping(kAcceptRetryDelayMs))
            return;
        Log(kLevelInfo, "Starting async call to listen for new connection with callback HandleAccept");
        StartAccept(connection);
        return;
    }

    // Only this thread adds connections: the count can only fall before the push below.
    size_t count;
    {
        Quorvane::Sync::MutexLock lock(connectionsMutex);
        count = connections.size();
    }
    if (!Admit(*connection, count)) {
        connection->Refuse();
        // Without the arming line, because refused peers could otherwise fill the log even though
        // their refusal lines are throttled.
        ArmNextAccept(false);
        return;
    }
    Log(kLevelInfo, "Client is connecting");
    Register(connection);
    ArmNextAccept();
}

// Checks the peer's credentials first and the connection limit second; the first check also
// supplies the peer text used in the limit message. With a limit of 100, a peer that finds 99
// connected is admitted and one that finds 100 is refused.
bool TcpServerImp::Admit(TcpServerConnection& connection, size_t connected) {
    std::string peer;
    if (!admission.Admit(connection.Socket().native_handle(),
                         [this](int level, const std::string& text) { Log(level, text); }, peer))
        return false;
    const auto now = LogThrottle::Clock::now();
    uint64_t heldBack = 0;
    if (connected >= maxConnections) {
        // The throttle decides whether this refusal is logged and sets heldBack to the number of
        // lines it suppressed; the refusal itself does not depend on it.
        if (limitRefusals.Allow(0, now, heldBack))
            Log(kLevelWarn,
                (boost::format("Refused connection from %1%: %2% client(s) are connected, the limit of "
                               "this server%3%") %
                 peer % connected % PeerAdmission::HeldBackText(heldBack, ""))
                    .str());
        return false;
    }
    return true;
}

// Keeps trying to create and arm the next accept target, since without one the port accepts
// nobody. Only the two exception types below are retried; another type leaves through run and ends
// the listener thread.
void TcpServerImp::ArmNextAccept(bool logArming) {
    const auto startTime = std::chrono::steady_clock::now();
    for (;;) {
        std::string errorText;
        try {
            std::shared_ptr<TcpServerConnection> next = NewConnection();
            if (logArming)
                Log(kLevelInfo, "Starting async call to listen for new connection");
            StartAccept(next);
            return;
        } catch (const boost::system::system_error& e) {
            errorText = SystemErrorText(e);
        } catch (const boost::interprocess::interprocess_exception& e) {
            errorText = InterprocessErrorText(e);
        }
        const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - startTime)
                                   .count();
        // The time is tested after a failure and before the next pause: a failure at 599500 ms
        // still sleeps and tries again at about 600500 ms, and if that fails too the loop gives
        // up.
        if (static_cast<uint64_t>(elapsedMs) >= kArmAcceptRetryLimitMs) {
            Log(kLevelError,
                (boost::format("Failed to start listening for new connection. Error: %1%. Retried for "
                               "%2%, but all retries failed. Cannot accept any more connections.") %
                 errorText % FormatDuration(kArmAcceptRetryLimitMs))
                    .str());
            return;
        }
        Log(kLevelError,
            (boost::format(
                 "Failed to start listening for new connection. Error: %1%. Will retry after %2%.") %
             errorText % FormatDuration(kAcceptRetryDelayMs))
                .str());
        if (!SleepUnlessStopping(kAcceptRetryDelayMs))
            return;
    }
}

// True when the full time has passed, false when the server is stopping. The predicate is tested
// before waiting as well, so a stop that is already under way returns without any delay.
bool TcpServerImp::SleepUnlessStopping(uint64_t ms) {
    Quorvane::Sync::UniqueLock lock(stopMutex);
    return !stopSignal.wait_for(lock.Native(), std::chrono::milliseconds(ms), [this] { return stopping.load(); });
}

// An exception leaves run without stopping the service, so run can simply be called again. A
// normal return means the service was stopped or has no work left, and ends the thread.
void TcpServerImp::RequestHandlerThread() {
    Log(kLevelInfo, "Request handler thread started");
    for (;;) {
        try {
            connectionService->run();
            break;
        } catch (const std::exception& e) {
            // The connections catch their own errors; whatever still escapes is logged and the
            // thread serves on.
            Log(kLevelError, std::string("Request handler thread caught an error: ") + e.what());
        }
    }
    Log(kLevelInfo, "Request handler thread is stopping");
}

// Called from the handler threads by connections and from the listener by Register. The time is
// passed in whole seconds.
void TcpServerImp::NoteActivity() {
    refresher.Note(static_cast<int64_t>(std::time(nullptr)));
}

// Called by a connection from its strand, or from CloseNow on the stopping thread. A connection
// that is not in the list changes nothing and is not logged.
void TcpServerImp::ConnectionClosed(const std::shared_ptr<TcpServerConnection>& connection) {
    size_t count;
    bool found = false;
    {
        Quorvane::Sync::MutexLock lock(connectionsMutex);
        auto at = std::find(connections.begin(), connections.end(), connection);
        if (at != connections.end()) {
            connections.erase(at);
            found = true;
        }
        count = connections.size();
    }
    // Wakes the drain in Stop. The list was changed under the mutex that the waiter holds while
    // testing it, so notifying after the unlock cannot be missed.
    if (count == 0)
        drained.notify_all();
    if (found && !stopping && LogEnabled(kLevelInfo))
        Log(kLevelInfo,
            (boost::format("Client disconnected. %1% client(s) connected currently.") % count).str());
}

// Returns a copy so that callers can stop or close connections without holding connectionsMutex.
// CloseNow may call back into ConnectionClosed, which takes that mutex and erases from the list.
std::vector<std::shared_ptr<TcpServerConnection>> TcpServerImp::CurrentConnections() {
    Quorvane::Sync::MutexLock lock(connectionsMutex);
    return connections;
}

// Queues one event for each current connection; all of them share the same event object. With
// nobody connected the event is discarded and the call still succeeds, since events are not kept
// for later clients.
bool TcpServerImp::PostEvent(const char* data, size_t size) {
    if (!started)
        return false;
    {
        Quorvane::Sync::MutexLock lock(connectionsMutex);
        if (connections.empty())
            return true;
    }
    // Built between the two locked sections, so that copying a large event does not hold up
    // connects and disconnects.
    auto event = std::make_shared<Quorvane::Ipc::IpcEvent>(data, size);
    bool result = true;
    Quorvane::Sync::MutexLock lock(connectionsMutex);
    for (const std::shared_ptr<TcpServerConnection>& connection : connections)
        result = connection->QueueEvent(event) && result;
    return result;
}

// Undoes a Start that failed part way, so the listener or some handler threads may not exist.
// Unlike Stop it does not wait for answers to drain.
void TcpServerImp::StopThreads() {
    stopping = true;
    { Quorvane::Sync::MutexLock lock(stopMutex); }
    // The empty locked block before this closes a gap: a sleeper that has just read stopping as
    // false still holds stopMutex until it waits. Notifying without taking the mutex could fall
    // into that gap and be lost, and the sleeper would finish its full delay.
    stopSignal.notify_all();
    ioService.stop();
    if (listener) {
        listener->join();
        listener.reset();
    }
    CloseAcceptor();
    CloseLocalSocket();
    connectionWork.reset();
    connectionService->stop();
    if (threads) {
        threads->join_all();
        threads.reset();
    }
    refresher.Stop();
}

// Must be called after the listener thread has been joined and with stopping set, because it runs
// that thread's remaining callbacks on the caller.
void TcpServerImp::CloseAcceptor() {
    boost::system::error_code ignored;
    // Drops the accept target still armed, whose socket belongs to the connections' service.
    ioService.restart();
    resolver.cancel();
    acceptor.close(ignored);
    // Runs the cancelled callbacks now. With stopping set HandleResolve just returns, and
    // HandleAccept refuses its connection and releases it.
    ioService.poll(ignored);
}

// Stops in stages and returns true, also when nothing was started. It joins the listener and
// handler threads, so it must not be called from one of them.
bool TcpServerImp::Stop() {
    if (!started)
        return true;
    Log(kLevelInfo, "Stopping server");
    stopping = true;
    { Quorvane::Sync::MutexLock lock(stopMutex); }
    stopSignal.notify_all();
    ready = false;
    // Nothing more is accepted; once the listener has ended, no connection is added.
    ioService.stop();
    if (listener) {
        listener->join();
        listener.reset();
    }
    // Products that connect from now on are refused by the kernel instead of waiting on a
    // backlog that nobody accepts from.
    CloseAcceptor();
    CloseLocalSocket();

    // Answers already handed over (those of requests the server's owner completed before
    // stopping, and those being written) go out first, each within the idle limit; every other
    // connection closes at once.
    for (const std::shared_ptr<TcpServerConnection>& connection : CurrentConnections())
        connection->Stop();
    {
        Quorvane::Sync::UniqueLock lock(connectionsMutex);
        // One wait covers all connections together: with a limit of 10000 ms Stop spends at most
        // about 10 seconds here, however many are still writing. An empty list ends it at once.
        drained.wait_for(lock.Native(), std::chrono::milliseconds(idleLimitMs),
                         [this]() REQUIRES(connectionsMutex) { return connections.empty(); });
    }

    // The work guard and the service are released only after the drain, because the handler
    // threads are what write the remaining answers.
    connectionWork.reset();
    connectionService->stop();
    if (threads) {
        Log(kLevelInfo, "Waiting for worker threads to finish");
        threads->join_all();
        threads.reset();
        Log(kLevelInfo, "Worker threads finished");
    }
    // No handler runs any more: close what is left, then let the steps still queued for the
    // closed connections run out, so that nothing holds them.
    for (const std::shared_ptr<TcpServerConnection>& connection : CurrentConnections())
        connection->CloseNow();
    // A stopped service runs nothing until it is restarted. poll then runs the steps that are
    // ready on this thread and returns without waiting for more.
    connectionService->restart();
    connectionService->poll();
    refresher.Stop();

    // A server whose start failed (a blank name, no shared folder, no threads) never wrote a
    // record.
    if (launched.exchange(false)) {
        IpcServerInfoSharedMemory registry(registryName, logger);
        registry.DeleteServerInfo(serverName, processName);
    }
    started = false;
    Log(kLevelInfo, "Stopped server");
    return true;
}

// --- The UNIX socket beside the port ---

void TcpServerImp::SetLocalSocket(const std::string& path,
                                  std::shared_ptr<Quorvane::Ipc::IRequestHandler> handler) {
    // Only stored here; the socket is opened by the listener thread once the TCP port is
    // listening. An empty path means no local socket, and a null handler makes its connections use
    // the server's own.
    localPath = path;
    localHandler = std::move(handler);
}

std::string TcpServerImp::LocalSocketPath() const {
    // Empty unless the socket is actually open, so a path whose opening failed is not reported.
    return localListening ? localPath : std::string();
}

void TcpServerImp::OpenLocalSocket() {
    if (localPath.empty())
        return;
    // Kept until the server is destroyed (a later Start opens it again): a cancelled accept may
    // still be queued on the listener's service and must find it.
    if (!localListener)
        localListener = std::make_unique<LocalSocketListener>(
            ioService, localPath, [this] { return NewConnection(localHandler); },
            [this](std::shared_ptr<TcpServerConnection> connection) { AdmitLocal(std::move(connection)); },
            [this](int level, const std::string& text) { Log(level, text); });
    std::string error;
    // A failure here is only a warning: the TCP port keeps serving without the local socket.
    if (!localListener->Open(&error)) {
        Log(kLevelWarn, "Not listening on a local socket: " + error);
        return;
    }
    localListening = true;
    Log(kLevelInfo, "Started listening at " + localPath);
}

// The common end of both admission paths, on the listener thread. The connection must be in the
// list before Start, because a handler thread may close it immediately; ConnectionClosed would
// then find nothing to erase, and a later push would leave a dead entry that counts towards the
// limit.
void TcpServerImp::Register(const std::shared_ptr<TcpServerConnection>& connection) {
    size_t count;
    {
        Quorvane::Sync::MutexLock lock(connectionsMutex);
        connections.push_back(connection);
        count = connections.size();
    }
    if (LogEnabled(kLevelInfo))
        Log(kLevelInfo,
            (boost::format("Client connected. %1% client(s) connected currently.") % count).str());
    NoteActivity();
    connection->Start();
}

void TcpServerImp::CloseLocalSocket() {
    localListening = false;
    if (localListener)
        localListener->Close();
}

// Applies the same limit as the TCP path to the same list: with a limit of 100, 60 TCP and 40
// local clients fill the server for both kinds.
void TcpServerImp::AdmitLocal(std::shared_ptr<TcpServerConnection> connection) {
    if (stopping) {
        connection->Refuse();
        return;
    }
    size_t count;
    {
        Quorvane::Sync::MutexLock lock(connectionsMutex);
        count = connections.size();
    }
    if (count >= maxConnections) {
        uint64_t heldBack = 0;
        // Uses its own throttle, so refusals on the TCP port do not suppress the lines for the
        // local socket.
        if (localLimitRefusals.Allow(0, LogThrottle::Clock::now(), heldBack))
            Log(kLevelWarn, (boost::format("Refused connection from %1%: %2% client(s) are connected, the limit of "
                                           "this server%3%") %
                             localPath % count %
                             (heldBack == 0 ? std::string()
                                            : (boost::format(" (%1% more refused since the last such line)") %
                                               heldBack)
                                                  .str()))
                                .str());
        connection->Refuse();
        return;
    }
    Register(connection);
}
