// One accepted connection of a TcpServerImp, driven by readiness. At most one operation is
// outstanding on its socket at any time (the read of the next frame, or the write of an answer)
// and every step of the connection runs through its strand, so one pass (read a frame, handle
// it, answer it) runs at a time and answers go out in the order of the messages. Between passes
// the connection holds no thread: a read waiting for data, a frame waiting for payload memory
// from the server's budget, an event poll parked until an event or its deadline, and a request
// parked until its handler completes it are a timer and state.
//
// Threads. Every member marked "strand" is touched only by handlers running on the strand (on
// the server's handler threads), or by CloseNow once those threads have been joined. The
// listener thread uses Socket() as the accept target and calls Start; any thread may call
// QueueEvent, Stop and a request's completion, which only post to the strand, plus the event
// queue under eventMutex and the atomics.
//
// Locks: eventMutex guards the event queue, pollParked, deliveryPosted and queueOverflowed. It is
// a leaf: nothing else is locked while it is held, and no handler runs under it.
#pragma once

#include "ipc/transport/IAsyncRequestHandler.h"
#include "ipc/transport/IRequestHandler.h"
#include "ipc/transport/IpcEvent.h"
#include "ipc/transport/MessageHeader.h"
#include "ipc/transport/PayloadBudget.h"
#include "shared/clock/SteadyClock.h"
#include "shared/qvlog/ILogger.h"
#include "shared/sync/Mutex.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TcpServerConnection : public std::enable_shared_from_this<TcpServerConnection> {
public:
    // Largest payload a frame may announce; a larger one drops the connection unread.
    static constexpr uint64_t kMaxMessageSize = 64ull * 1024 * 1024;
    // Longest wait of one event poll for an event.
    static constexpr uint64_t kDefaultEventWaitMs = 10000;
    // Events a connection may hold that its product has not polled yet; one more drops it.
    static constexpr size_t kDefaultEventQueueLimit = 100000;
    // Bytes a connection reads at once while it waits for a header. Payloads up to this size
    // arrive with their header and take nothing from the server's payload budget.
    static constexpr size_t kInboxSize = 2048;
    // After a pass whose request or answer was at least this large, the freed memory is
    // handed back to the system.
    static constexpr size_t kTrimAfterBytes = 256 * 1024;

    // What a connection tells its server. Called on the strand (or from CloseNow); the server
    // outlives every handler of its connections.
    class Owner {
    public:
        virtual ~Owner() = default;
        // The connection is closed and may be forgotten.
        virtual void ConnectionClosed(const std::shared_ptr<TcpServerConnection>& connection) = 0;
        // A message arrived: the server's last-request time moves on.
        virtual void NoteActivity() = 0;
    };

    struct Settings {
        std::string serverName;
        int port = 0;
        bool isEventServer = false;
        // Empty on the event server. `asyncHandler` is the same object when it offers the
        // asynchronous path, otherwise null.
        std::shared_ptr<Quorvane::Ipc::IRequestHandler> requestHandler;
        Quorvane::Ipc::IAsyncRequestHandler* asyncHandler = nullptr;
        // Bounds the time without any message, the time a started frame may take to arrive,
        // and the time an answer may take to be written.
        uint64_t idleLimitMs = 10000;
        uint64_t eventWaitMs = kDefaultEventWaitMs;
        size_t eventQueueLimit = kDefaultEventQueueLimit;
        // Largest payload read; a larger one is refused at its header and drops the connection.
        uint64_t maxPayloadBytes = kMaxMessageSize;
        // Shared by the server's connections; null: payloads are not counted.
        std::shared_ptr<PayloadBudget> payloadBudget;
        std::shared_ptr<Quorvane::Log::ILogger> logger;
    };

    // `service` runs the connection's handlers (the server's handler threads run it); the
    // connection keeps it alive. `owner` may be null (then nobody is told).
    TcpServerConnection(std::shared_ptr<boost::asio::io_context> service, const Settings& settings,
                        Owner* owner);
    ~TcpServerConnection();
    TcpServerConnection(const TcpServerConnection&) = delete;
    TcpServerConnection& operator=(const TcpServerConnection&) = delete;

    // The accept target, of a loopback TCP acceptor or a UNIX socket acceptor. REQUIRES:
    // listener thread, before Start.
    boost::asio::generic::stream_protocol::socket& Socket() { return socket; }
    // Begins reading frames. REQUIRES: accepted, called once.
    void Start();
    // Closes the socket of a connection that was never started (refused at accept).
    void Refuse();

    // Queues one event for the next poll; false on a connection with a request handler, which
    // never takes events, and once the queue has overflowed (the connection is being dropped).
    // Any thread.
    bool QueueEvent(std::shared_ptr<Quorvane::Ipc::IpcEvent> event);

    // Ends the connection: an answer already being written (or handed over by a completion
    // before this call) still goes out, within the idle limit; a parked poll or request and a
    // read are ended without an answer. Any thread.
    void Stop();
    // Closes at once. REQUIRES: no thread runs the connection's handlers any more.
    void CloseNow();

    bool IsDisconnected() const { return disconnected.load(); }

private:
    enum class State {
        kIdle,
        kReadingHeader,
        kWaitingForMemory,
        kReadingPayload,
        kHandling,
        kParkedPoll,
        kParkedRequest,
        kWriting,
        kClosed
    };
    enum class Deadline { kIdle, kMemory, kPayload, kWrite, kPoll };

    // Steps of a pass, all on the strand.
    using ReadStep = void (TcpServerConnection::*)(const boost::system::error_code& error, size_t bytes);
    // Reads what has arrived into `data` (at most `size` bytes), then runs `step` on the strand.
    void ReadSome(void* data, size_t size, ReadStep step);
    void ReadHeader();
    // Takes the next header from the inbox, reading more into it until one is there.
    void TakeHeader();
    void OnInboxRead(const boost::system::error_code& error, size_t bytes);
    // Takes the header at the head of the inbox and, once the payload's memory is taken from the
    // budget, what has arrived of its payload.
    void TakeFrame();
    void TakePayload();
    // True when `message`, the header just taken, may be followed; otherwise logged, and the
    // connection is to be dropped (the stream cannot be re-synchronised).
    bool CheckHeader();
    // True when the payload's bytes are taken from the budget (or need not be); false when the
    // connection waits for them, reading nothing, until OnMemoryGranted.
    bool ReservePayload();
    void OnMemoryGranted(uint64_t token, size_t bytes);
    // Gives the current payload's bytes back to the budget, or withdraws its waiting take.
    void ReleasePayload();
    void ContinuePayload();
    void OnPayloadRead(const boost::system::error_code& error, size_t bytes);
    void HandleFrame();
    void ServeEventPoll();
    void AnswerEventPoll(std::shared_ptr<Quorvane::Ipc::IpcEvent> event);
    void OnEventQueued();
    void OnRequestCompleted(uint64_t token, std::vector<char>& response);
    // Writes the answer when the message waits for one, otherwise reads on.
    void Finish();
    void WriteAnswer();
    void OnWritten(const boost::system::error_code& error);
    // Frees the written answer, handing large freed memory back to the system.
    void DropAnswer();
    void OnStop();
    void OnDeadline(Deadline kind);
    void Close();

    // The one deadline of the current state, `ms` from now; CancelDeadline forgets it.
    void ArmDeadline(Deadline kind, uint64_t ms);
    void CancelDeadline();
    void StartTimer(Quorvane::Time::SteadyClock::time_point at);
    void OnTimer(uint64_t token);
    Quorvane::Ipc::IAsyncRequestHandler::Completion MakeCompletion();
    std::shared_ptr<Quorvane::Ipc::IpcEvent> PopEventLocked() REQUIRES(eventMutex);

    // Logs the frame summary (Debug) or dump (Trace); builds nothing when neither is enabled.
    void LogFrame(bool isRead, uint64_t frameBytes, const Quorvane::Ipc::MessageHeader& header,
                  const std::vector<char>& payload);
    // Logs why a read failed (closed by the peer, or another error).
    void LogReadError(const boost::system::error_code& error);
    void LogWriteFailure(const boost::system::error_code& error);
    bool LogEnabled(int level) const;
    void Log(int level, const std::string& text) const;

    const std::shared_ptr<boost::asio::io_context> service;  // declared before what uses it
    const Settings settings;
    Owner* const owner;
    std::string logPrefix;
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    boost::asio::generic::stream_protocol::socket socket;
    Quorvane::Time::SteadyTimer timer;  // strand: wakes the connection at (or before) its deadline

    std::atomic<bool> disconnected{false};
    std::atomic<bool> stopRequested{false};

    // strand:
    State state = State::kIdle;
    Deadline deadlineKind = Deadline::kIdle;
    bool deadlineSet = false;
    Quorvane::Time::SteadyClock::time_point deadlineAt;
    bool timerPending = false;  // a wait is armed, to end at timerExpiry
    Quorvane::Time::SteadyClock::time_point timerExpiry;
    uint64_t timerToken = 0;  // tells the timer's current wait from replaced or cancelled ones
    uint64_t parkToken = 0;   // tells the parked request's completion from stale ones
    uint64_t memoryToken = 0;   // tells the current take's grant from stale ones
    uint64_t memoryTicket = 0;  // the budget's ticket of a waiting take, 0 when none waits
    size_t reservedBytes = 0;   // taken from the budget for the current payload
    // Bytes read from the socket and not yet taken: the next header, what came of its payload
    // with it, and frames a product sent ahead. One read brings a small frame whole.
    char inbox[kInboxSize];
    size_t inboxBegin = 0;
    size_t inboxEnd = 0;
    Quorvane::Ipc::MessageHeader message;  // the header of the frame being read or handled
    std::vector<char> payload;
    size_t payloadCount = 0;  // bytes of `payload` that have arrived
    Quorvane::Ipc::MessageHeader answerHeader;
    std::vector<char> answer;

    Quorvane::Sync::Mutex eventMutex;
    // Made on first use.
    std::unique_ptr<std::deque<std::shared_ptr<Quorvane::Ipc::IpcEvent>>> events GUARDED_BY(eventMutex);
    bool pollParked GUARDED_BY(eventMutex) = false;
    bool deliveryPosted GUARDED_BY(eventMutex) = false;
    bool queueOverflowed GUARDED_BY(eventMutex) = false;
};
