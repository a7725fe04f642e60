// One accepted connection of a TcpServerImp: its socket, the state of the current processing
// pass, the idle timer and, on the event server, the connection's event queue.
//
// Threads. Exactly one handler thread holds the connection at a time (it is either in the
// server's pendingConnections or held by the thread that popped it), so the frame state
// (pendingHeader, the idle timer) needs no lock and ReadMessage/WriteMessage/
// ProcessIfDataAvailable are called by that thread only. The listener thread uses Socket() as
// the accept target before anybody else sees the connection. Any thread may call Stop() and
// QueueEvent(); they touch only atomics, the event queue (its own lock) and, under
// socketMutex, the socket's shutdown and close.
//
// Locks: socketMutex guards the start and end of a pass (busy) against the socket's shutdown
// and close in Stop(), so a socket is never closed while a pass uses it; eventMutex guards the
// lazy creation of eventQueue and is the mutex of eventSignal.
#pragma once

#include "ipc/transport/IRequestHandler.h"
#include "ipc/transport/IpcEvent.h"
#include "ipc/transport/MessageHeader.h"
#include "ipc/transport/StdSafeQueue.h"
#include "shared/qvlog/ILogger.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TcpServerConnection : public std::enable_shared_from_this<TcpServerConnection> {
public:
    using EventQueue = Quorvane::StdUtil::StdSafeQueue<std::shared_ptr<Quorvane::Ipc::IpcEvent>>;

    // Largest payload a frame may announce; a larger one drops the connection unread.
    static constexpr uint64_t kMaxMessageSize = 64ull * 1024 * 1024;
    // Longest wait of one event poll for an event.
    static constexpr uint64_t kDefaultEventWaitMs = 10000;

    // `idleLimitMs` bounds both the time without any message and the time a started frame may
    // take to arrive or to be written; `eventWaitMs` is the longest wait of an event poll.
    // `socketService` is the I/O service the socket belongs to; it is never run (every socket
    // operation is synchronous), so one can serve all connections of a server, which then cost
    // one descriptor each. Without one the connection makes its own (three more descriptors).
    TcpServerConnection(const std::string& serverName, int port, bool isEventServer,
                        std::shared_ptr<Quorvane::Ipc::IRequestHandler> requestHandler, uint64_t idleLimitMs,
                        std::shared_ptr<Quorvane::Log::ILogger> logger,
                        uint64_t eventWaitMs = kDefaultEventWaitMs,
                        std::shared_ptr<boost::asio::io_context> socketService = nullptr);
    ~TcpServerConnection();
    TcpServerConnection(const TcpServerConnection&) = delete;
    TcpServerConnection& operator=(const TcpServerConnection&) = delete;

    // The accept target. REQUIRES: listener thread, before the connection is queued.
    boost::asio::ip::tcp::socket& Socket() { return socket; }

    // One processing pass: read at most one frame without waiting for it, hand it on, write the
    // answer if the product waits for one. Never throws; errors mark the connection disconnected.
    // A second pass started while one runs returns at once.
    void ProcessIfDataAvailable();

    // Serves one message: an event poll from the event queue, anything else through the request
    // handler. False when there is no request handler for a request (the answer stays empty).
    bool HandleMessage(const Quorvane::Ipc::MessageHeader& requestHeader, const std::vector<char>& request,
                       Quorvane::Ipc::MessageHeader& answerHeader, std::vector<char>& answer);

    // Marks the connection stopped and disconnected, wakes a waiting event poll, shuts the socket
    // down and closes it (or leaves the close to the running pass). Any thread.
    void Stop();

    // Queues one event for the next poll; false on a connection with a request handler, which
    // never takes events. Any thread.
    bool QueueEvent(std::shared_ptr<Quorvane::Ipc::IpcEvent> event);

    // Reads one frame without waiting for bytes that have not arrived. `header` comes in as
    // MakeDefaultHeader(). True when a whole frame was read; false when none was complete (the
    // bytes of a partial header or payload are kept for the next call, and a payload must be
    // complete within the idle limit of its header's arrival), on stop, on a wrong header size,
    // and on errors (which mark the connection disconnected). The payload buffer grows with the
    // bytes that arrive, not with the size the header announces.
    // Throws boost::system::system_error when the socket's blocking mode cannot be set.
    // REQUIRES: the thread holding the connection.
    bool ReadMessage(Quorvane::Ipc::MessageHeader& header, std::vector<char>& payload);

    // Writes one frame; `header.messageSize` must be the payload length. What the socket does
    // not take at once is kept and written by the next processing passes, which read no further
    // message until it is out; an answer not taken within the idle limit drops the connection.
    // Errors are logged. REQUIRES: the thread holding the connection.
    void WriteMessage(const Quorvane::Ipc::MessageHeader& header, const std::vector<char>& payload);

    bool IsDisconnected() const { return disconnected.load(); }
    bool IsBusy() const { return busy.load(); }

private:
    // Reads into `data` until `size` bytes are there, an error (would-block included) occurs, or
    // stopRequested is found set; pieces of at most 4096 bytes. Returns the bytes read.
    size_t ReadAvailable(char* data, size_t size, boost::system::error_code& error);
    // Reads what has arrived of the next header. True once it is complete and announces a
    // payload that may be read (payloadPending is then set); false otherwise, with the idle
    // timer and the disconnection handled.
    bool ReadHeader(boost::system::error_code& error);
    // Appends to pendingPayload what has arrived of the announced payload, growing it as bytes
    // come; `error` is would_block when the rest has not arrived yet.
    void ReadPendingPayload(boost::system::error_code& error);
    // Waits until the socket is readable (POLLIN) or writable (POLLOUT), the deadline passes
    // (timed_out) or polling fails.
    // Writes what is left of an earlier answer without waiting. True when nothing is left;
    // false while some is (or after a failure, logged; past the idle limit it disconnects).
    bool FlushPendingOutput();
    void LogWriteFailure(const boost::system::error_code& error);
    void EnsureNonBlocking();

    // Logs the frame summary (Debug) or dump (Trace); builds nothing when neither is enabled.
    void LogFrame(bool isRead, uint64_t frameBytes, const Quorvane::Ipc::MessageHeader& header,
                  const std::vector<char>& payload);
    // Logs why a read failed (closed by the peer, or another error) and marks disconnected.
    void DisconnectOnReadError(const boost::system::error_code& error);
    void SetDisconnected();
    void StopIdleTimer();
    void AnswerEventPoll(Quorvane::Ipc::MessageHeader& answerHeader, std::vector<char>& answer);
    std::shared_ptr<EventQueue> GetEventQueue();

    bool LogEnabled(int level) const;
    void Log(int level, const std::string& text) const;

    const std::string serverName;
    const uint64_t pid;
    const bool isEventServer;
    // Never run: every socket operation is synchronous. Declared before the socket, which must
    // go first.
    const std::shared_ptr<boost::asio::io_context> ioService;
    boost::asio::ip::tcp::socket socket;
    std::atomic<bool> busy{false};
    std::shared_ptr<EventQueue> eventQueue;  // created on first use, under eventMutex
    std::atomic<bool> disconnected{false};
    std::atomic<bool> stopRequested{false};
    const std::shared_ptr<Quorvane::Ipc::IRequestHandler> requestHandler;
    const uint64_t idleLimitMs;
    int64_t idleSince = 0;  // monotonic nanoseconds
    bool idleTimerRunning = false;
    const std::shared_ptr<Quorvane::Log::ILogger> logger;
    std::atomic<int> processingThreadId{0};
    std::mutex eventMutex;
    std::condition_variable eventSignal;
    const uint64_t eventWaitMs;

    std::mutex socketMutex;
    std::string logPrefix;
    // Bytes of a header that arrived only in part; finished on a later pass.
    char pendingHeader[Quorvane::Ipc::kMessageHeaderSize] = {};
    size_t pendingHeaderBytes = 0;
    // A frame whose header has arrived and whose payload is still coming: its header, the bytes
    // so far, and the monotonic time by which the rest must be there.
    // The rest of an answer the socket could not take yet, how much of it has gone since, and the
    // monotonic time by which all of it must have gone.
    std::vector<char> pendingOutput;
    size_t pendingOutputSent = 0;
    int64_t outputDeadlineNs = 0;
    bool payloadPending = false;
    Quorvane::Ipc::MessageHeader pendingMessage;
    std::vector<char> pendingPayload;
    int64_t payloadDeadlineNs = 0;
};
