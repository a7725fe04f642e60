/*
 * Serves one accepted connection as a state machine on a strand: header, memory for the payload,
 * payload, handling, answer, then the next header. One frame is in progress at a time, and `state`
 * names the step being waited for, so a callback that comes too late finds another state and does
 * nothing. A request or event poll without an answer yet is parked without a thread and resumed by
 * a completion, a queued event or the deadline. Other threads reach the event queue under
 * `eventMutex` and hand the rest to the strand. Failures end in Close, which tells the owner.
 */
#include "ipc/transport/TcpServerConnection.h"

#include "shared/qvlog/LogFormat.h"
#include "shared/qvlog/LogText.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/crc.hpp>
#include <boost/format.hpp>
#include <boost/system/system_error.hpp>

#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <utility>

using Quorvane::Ipc::IpcEvent;
using Quorvane::Ipc::kMessageHeaderSize;
using Quorvane::Ipc::MessageHeader;
using namespace Quorvane::Log;

namespace {

// A payload buffer starts at this size and doubles as bytes arrive, so a size that is announced
// but never sent costs nothing.
constexpr size_t kFirstPayloadPiece = 64 * 1024;

// Only picks the wording of the log line; a read error closes the connection whichever kind it is.
bool IsClosedByPeer(const boost::system::error_code& error) {
    return error == boost::asio::error::eof || error == boost::asio::error::connection_aborted ||
           error == boost::asio::error::connection_reset;
}

// Hands memory freed by a large payload (and the many small blocks of what was parsed from
// it) back to the system, which the allocator would otherwise keep for later use.
void ReturnFreedMemory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

// A timer duration of `ms`; saturates instead of overflowing for absurd limits.
std::chrono::milliseconds Limit(uint64_t ms) {
    // About 3.15e12 ms. In nanoseconds that is 3.15e18, still below the 9.22e18 a signed 64-bit
    // count holds, with room for the clock's current value. Without the cap, the largest uint64_t
    // would turn into -1 ms, a deadline already past.
    constexpr uint64_t kLongestMs = 100ull * 365 * 24 * 3600 * 1000;
    return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kLongestMs)));
}

}  // namespace

// The parameter `service` hides the member and is empty after the move, so the strand, socket and
// timer use `this->service`; the member must therefore be declared before them.
TcpServerConnection::TcpServerConnection(std::shared_ptr<boost::asio::io_context> service,
                                         const Settings& settings, Owner* owner)
    : service(std::move(service)),
      settings(settings),
      owner(owner),
      strand(boost::asio::make_strand(*this->service)),
      socket(*this->service),
      timer(*this->service) {
    // Built once, as each log line needs it. Server `core` in process 4711 on port 5000 gives
    // `Server:core:4711:5000:0x...`, where the object's address tells the connections of one
    // server apart.
    logPrefix = (boost::format("%1%:%2%:%3%:%4%:%5$#x") %
                 (settings.isEventServer ? "EventServer" : "Server") % settings.serverName %
                 static_cast<uint64_t>(::getpid()) % settings.port % reinterpret_cast<uintptr_t>(this))
                    .str();
}

// Close cannot be used here: it calls shared_from_this, which throws once the last shared_ptr is
// gone. Pending reads, writes and timer waits hold a shared_ptr, so none is outstanding by now.
TcpServerConnection::~TcpServerConnection() {
    boost::system::error_code ignored;
    if (socket.is_open())
        socket.close(ignored);
}

bool TcpServerConnection::LogEnabled(int level) const {
    return Quorvane::Log::LogEnabled(settings.logger.get(), level);
}

void TcpServerConnection::Log(int level, const std::string& text) const {
    if (!LogEnabled(level))
        return;
    LogUtf8(settings.logger.get(), level, logPrefix + ": " + text);
}

void TcpServerConnection::Start() {
    // Answers are first written without waiting; only what the socket does not take at once
    // waits for room.
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    // Needs a shared_ptr to exist already, so Start cannot be called from the constructor.
    std::shared_ptr<TcpServerConnection> self = shared_from_this();
    boost::asio::post(strand, [self] { self->ReadHeader(); });
}

// Does not use the strand and does not tell the owner, so it fits only a connection on which Start
// has not been called.
void TcpServerConnection::Refuse() {
    state = State::kClosed;
    disconnected = true;
    boost::system::error_code ignored;
    socket.close(ignored);
}

void TcpServerConnection::Stop() {
    // Set before the post, so that a step already running on the strand sees it in ReadHeader and
    // takes no further frame. The post holds the connection weakly and does not prolong its life.
    stopRequested = true;
    std::weak_ptr<TcpServerConnection> weak = weak_from_this();
    boost::asio::post(strand, [weak] {
        if (std::shared_ptr<TcpServerConnection> self = weak.lock())
            self->OnStop();
    });
}

// Unlike Stop, this closes on the calling thread and cuts off an answer on its way. `state` has no
// lock, so no step may be running on the strand meanwhile.
void TcpServerConnection::CloseNow() {
    Close();
}

// A parked request or poll is closed unanswered; a completion that comes later finds the state
// changed. After a write, OnWritten goes to ReadHeader, which sees `stopRequested`.
void TcpServerConnection::OnStop() {
    // An answer on its way is finished first; OnWritten then closes.
    if (state != State::kWriting)
        Close();
}

// Runs its body once; further calls return at the first check. The state changes before the socket
// is closed, so the aborted reads and writes return at their own state check without logging.
void TcpServerConnection::Close() {
    if (state == State::kClosed)
        return;
    state = State::kClosed;
    disconnected = true;
    deadlineSet = false;
    // Cancelling does not reach a timer handler that is already queued; the new token makes that
    // one return. The cancel itself matters too, as a pending wait would keep this object alive
    // until it expired.
    ++timerToken;
    timer.cancel();
    boost::system::error_code error;
    socket.shutdown(boost::asio::socket_base::shutdown_both, error);
    // A shutdown that fails because the client has already left is ordinary, so it is reported
    // only while the server is stopping.
    if (error && error != boost::asio::error::not_connected && stopRequested)
        Log(kLevelWarn,
            (boost::format("Failed to shut down socket in TcpServerConnection::Stop. Error: %1%: %2%") %
             error.value() % error.message())
                .str());
    socket.close(error);
    // Assigning a new vector frees the buffer, where clear() would keep its capacity.
    payload = std::vector<char>();
    ReleasePayload();
    {
        Quorvane::Sync::MutexLock lock(eventMutex);
        pollParked = false;
        events.reset();
    }
    // Comes last, when everything is released: a call back into Close from the owner returns at
    // once.
    if (owner)
        owner->ConnectionClosed(shared_from_this());
}

// There is one deadline at a time; a new one replaces the old. With a 10 s limit armed at 0 s the
// timer is set for 10 s. A message at 4 s moves only `deadlineAt`, to 14 s; at 10 s OnTimer sees
// that it is early and sets the timer for 14 s. A 3 s poll wait armed at 5 s ends at 8 s, before
// the timer, so the timer is restarted.
void TcpServerConnection::ArmDeadline(Deadline kind, uint64_t ms) {
    deadlineKind = kind;
    deadlineAt = Quorvane::Time::SteadyClock::now() + Limit(ms);
    deadlineSet = true;
    // The timer moves only when the deadline comes before it would fire; a later one is taken
    // up when it fires, so a connection that keeps talking costs no timer operation per message.
    if (!timerPending || deadlineAt < timerExpiry)
        StartTimer(deadlineAt);
}

void TcpServerConnection::StartTimer(Quorvane::Time::SteadyClock::time_point at) {
    timerPending = true;
    timerExpiry = at;
    // The error code is not enough to spot a replaced wait: one that had expired but was still
    // queued on the strand reports success.
    const uint64_t token = ++timerToken;
    // Replacing a pending wait ends it; its handler then finds its token out of date.
    timer.expires_at(at);
    std::shared_ptr<TcpServerConnection> self = shared_from_this();
    timer.async_wait(boost::asio::bind_executor(
        strand, [self, token](const boost::system::error_code&) { self->OnTimer(token); }));
}

void TcpServerConnection::OnTimer(uint64_t token) {
    if (token != timerToken)
        return;
    timerPending = false;
    // A cancelled deadline simply lets the timer run out here; as `timerPending` is now false, the
    // next ArmDeadline starts it again.
    if (state == State::kClosed || !deadlineSet)
        return;
    if (Quorvane::Time::SteadyClock::now() < deadlineAt) {
        StartTimer(deadlineAt);
        return;
    }
    // Cleared before the call, not after: answering a poll can lead on to ReadHeader, which arms a
    // new deadline that must survive.
    deadlineSet = false;
    OnDeadline(deadlineKind);
}

void TcpServerConnection::CancelDeadline() {
    deadlineSet = false;
}

// Each kind belongs to one state, and a mismatch means the awaited step is already over. The kinds
// that break out of the switch close the connection; an expired poll is a normal outcome and is
// answered instead.
void TcpServerConnection::OnDeadline(Deadline kind) {
    switch (kind) {
        case Deadline::kIdle:
            if (state != State::kReadingHeader)
                return;
            Log(kLevelInfo, "Disconnecting client since connection has been idle for " +
                                FormatDuration(static_cast<int64_t>(settings.idleLimitMs)));
            break;
        case Deadline::kMemory:
            if (state != State::kWaitingForMemory)
                return;
            Log(kLevelWarn,
                (boost::format(
                     "Disconnecting client since no memory for its %1% payload bytes was free within %2%.") %
                 message.messageSize % FormatDuration(static_cast<int64_t>(settings.idleLimitMs)))
                    .str());
            break;
        case Deadline::kPayload:
            if (state != State::kReadingPayload)
                return;
            Log(kLevelInfo,
                (boost::format("Disconnecting client since the message did not arrive within %1%. Read %2% "
                               "of %3% payload bytes.") %
                 FormatDuration(static_cast<int64_t>(settings.idleLimitMs)) % payloadCount %
                 message.messageSize)
                    .str());
            break;
        case Deadline::kWrite:
            if (state != State::kWriting)
                return;
            // A product that takes no answer for that long is not going to read it; half a
            // frame on the stream cannot be mended either.
            LogWriteFailure(boost::asio::error::timed_out);
            break;
        case Deadline::kPoll: {
            if (state != State::kParkedPoll)
                return;
            std::shared_ptr<IpcEvent> event;
            {
                // An event may have been queued while its delivery still waits on the strand, so
                // the queue is looked at once more. Clearing `pollParked` under the same lock
                // keeps later events from posting a delivery for a poll that is over.
                Quorvane::Sync::MutexLock lock(eventMutex);
                pollParked = false;
                event = PopEventLocked();
            }
            if (LogEnabled(kLevelTrace))
                Log(kLevelTrace, std::string("Finished waiting for events. ") +
                                     (event ? "Event found in queue" : "No event found in queue") + ".");
            AnswerEventPoll(std::move(event));
            return;
        }
    }
    Close();
}

// Start of each frame. Frames already in the inbox are handled in nested calls from here; the
// depth is bounded by what the inbox holds, because new bytes arrive only through an asynchronous
// read.
void TcpServerConnection::ReadHeader() {
    if (state == State::kClosed)
        return;
    if (stopRequested) {
        Close();
        return;
    }
    state = State::kReadingHeader;
    if (LogEnabled(kLevelTrace)) {
        Log(kLevelTrace, "Try reading header from socket");
        boost::system::error_code error;
        if (inboxEnd == inboxBegin && socket.available(error) == 0 && !error)
            Log(kLevelTrace, "No data to read in socket");
    }
    ArmDeadline(Deadline::kIdle, settings.idleLimitMs);
    TakeHeader();
}

// The captured shared_ptr keeps the object, and with it the buffer `data` points into, alive until
// `step` has run on the strand. Only one read may be outstanding, so each step starts the next one
// itself.
void TcpServerConnection::ReadSome(void* data, size_t size, ReadStep step) {
    std::shared_ptr<TcpServerConnection> self = shared_from_this();
    socket.async_read_some(
        boost::asio::buffer(data, size),
        boost::asio::bind_executor(strand, [self, step](const boost::system::error_code& error,
                                                        size_t bytes) { ((*self).*step)(error, bytes); }));
}

void TcpServerConnection::TakeHeader() {
    const size_t have = inboxEnd - inboxBegin;
    if (have >= kMessageHeaderSize) {
        TakeFrame();
        return;
    }
    // A partial header moves to the front, so that the read below has the whole rest of the inbox:
    // 3 bytes left at offset 40 go to offset 0. The ranges may overlap, hence memmove.
    if (inboxBegin > 0) {
        std::memmove(inbox, inbox + inboxBegin, have);
        inboxBegin = 0;
        inboxEnd = have;
    }
    ReadSome(inbox + inboxEnd, sizeof(inbox) - inboxEnd, &TcpServerConnection::OnInboxRead);
}

void TcpServerConnection::OnInboxRead(const boost::system::error_code& error, size_t bytes) {
    if (state != State::kReadingHeader)
        return;
    if (error) {
        LogReadError(error);
        Close();
        return;
    }
    const size_t before = inboxEnd - inboxBegin;
    inboxEnd += bytes;
    const size_t have = inboxEnd - inboxBegin;
    // Only the first bytes restart the limit. With 10 s and a first byte at 8 s, the header must
    // be complete by 18 s, however many small pieces follow; otherwise a trickle of bytes could
    // hold the connection open.
    if (before == 0 && have > 0 && have < kMessageHeaderSize) {
        // The first bytes of a header: the rest is expected within the idle limit.
        if (LogEnabled(kLevelTrace))
            Log(kLevelTrace, (boost::format("Read %1% of %2% header bytes. Waiting for the rest.") % have %
                              kMessageHeaderSize)
                                 .str());
        ArmDeadline(Deadline::kIdle, settings.idleLimitMs);
    }
    TakeHeader();
}

void TcpServerConnection::TakeFrame() {
    // Copied rather than cast, as the frame may start at an unaligned offset. The bytes are taken
    // in memory layout, so the sender must use the same layout and byte order.
    std::memcpy(&message, inbox + inboxBegin, kMessageHeaderSize);
    inboxBegin += kMessageHeaderSize;
    // Must come before the memory is reserved and the buffer sized, since both rely on the
    // announced size being within the limits.
    if (!CheckHeader()) {
        Close();
        return;
    }
    // False means that the connection now waits for memory; OnMemoryGranted then calls TakePayload
    // in place of this line.
    if (ReservePayload())
        TakePayload();
}

void TcpServerConnection::TakePayload() {
    // What has arrived of the payload with the header is taken from the inbox; a larger
    // payload is read straight into its own buffer.
    const size_t arrived =
        static_cast<size_t>(std::min<uint64_t>(inboxEnd - inboxBegin, message.messageSize));
    // If 1000 bytes are announced and 1200 follow the header, 1000 are taken and 200 stay as the
    // start of the next frame.
    payload.assign(inbox + inboxBegin, inbox + inboxBegin + arrived);
    payloadCount = arrived;
    inboxBegin += arrived;
    if (inboxBegin == inboxEnd)
        inboxBegin = inboxEnd = 0;
    // Also true for an announced size of 0, so an empty frame is handled without another read.
    if (payloadCount == message.messageSize) {
        CancelDeadline();
        HandleFrame();
        return;
    }
    state = State::kReadingPayload;
    // Armed once for the whole payload and not again per piece: a slow sender has one limit for
    // all of it.
    ArmDeadline(Deadline::kPayload, settings.idleLimitMs);
    ContinuePayload();
}

// Both limits are inclusive, and a size of 0 passes. A refused header costs the connection,
// because its payload is still in the stream and would be read as the next header.
bool TcpServerConnection::CheckHeader() {
    if (message.headerSize != kMessageHeaderSize) {
        Log(kLevelError, (boost::format("Did not read expected size. Expected to read %1%, but read %2%.") %
                          message.headerSize % kMessageHeaderSize)
                             .str());
        return false;
    }
    if (message.messageSize > kMaxMessageSize) {
        Log(kLevelError,
            (boost::format("Disconnecting client since message size %1% exceeds the limit of %2% bytes.") %
             message.messageSize % kMaxMessageSize)
                .str());
        return false;
    }
    if (message.messageSize > settings.maxPayloadBytes) {
        Log(kLevelError,
            (boost::format(
                 "Disconnecting client since message size %1% exceeds the %2% limit of %3% bytes.") %
             message.messageSize % (settings.isEventServer ? "event poll" : "request") %
             settings.maxPayloadBytes)
                .str());
        return false;
    }
    return true;
}

// True when the payload may be read now, false when the connection waits. Small payloads and
// servers without a budget are not counted and leave `reservedBytes` at 0.
bool TcpServerConnection::ReservePayload() {
    const size_t bytes = static_cast<size_t>(message.messageSize);
    if (bytes <= kInboxSize || !settings.payloadBudget)
        return true;
    const uint64_t token = ++memoryToken;
    std::weak_ptr<TcpServerConnection> weak = weak_from_this();
    std::shared_ptr<PayloadBudget> budget = settings.payloadBudget;
    // A ticket of 0 means granted at once; any other means that the callback brings the grant. The
    // bytes are then already charged, so each path through the callback must keep them or give
    // them back. The grant may come on another thread before the ticket is stored here, but it is
    // posted to the strand and so runs after this step.
    memoryTicket = budget->Take(bytes, [weak, budget, bytes, token] {
        // Called on the thread that gave memory back; the connection goes on on its strand. A
        // connection that is gone meanwhile gives the bytes straight back.
        std::shared_ptr<TcpServerConnection> self = weak.lock();
        if (!self) {
            budget->Give(bytes);
            return;
        }
        boost::asio::post(self->strand, [weak, budget, bytes, token] {
            if (std::shared_ptr<TcpServerConnection> connection = weak.lock())
                connection->OnMemoryGranted(token, bytes);
            else
                budget->Give(bytes);
        });
    });
    if (memoryTicket == 0) {
        reservedBytes = bytes;
        return true;
    }
    state = State::kWaitingForMemory;
    if (LogEnabled(kLevelDebug))
        Log(kLevelDebug,
            (boost::format("Waiting for memory for %1% payload bytes; %2% of %3% bytes are in use.") % bytes %
             budget->InUse() % budget->Limit())
                .str());
    // The memory must come within the idle limit, like the rest of a started frame.
    ArmDeadline(Deadline::kMemory, settings.idleLimitMs);
    return false;
}

void TcpServerConnection::OnMemoryGranted(uint64_t token, size_t bytes) {
    // The wait may have ended by deadline or stop while the grant was queued. Nobody would use the
    // bytes then, and keeping them would shrink the budget for good.
    if (state != State::kWaitingForMemory || token != memoryToken) {
        settings.payloadBudget->Give(bytes);
        return;
    }
    memoryTicket = 0;
    reservedBytes = bytes;
    CancelDeadline();
    // Nothing was read during the wait, so the inbox still holds what followed the header.
    TakePayload();
}

// May be called repeatedly, as both fields are zeroed. At most one has something to undo: the
// ticket is set only while waiting, `reservedBytes` only after a grant.
void TcpServerConnection::ReleasePayload() {
    if (!settings.payloadBudget)
        return;
    // A take that is no longer waiting has been granted: its grant finds the connection past
    // the wait and gives the bytes back.
    if (memoryTicket != 0)
        settings.payloadBudget->Withdraw(memoryTicket);
    memoryTicket = 0;
    if (reservedBytes > 0)
        settings.payloadBudget->Give(reservedBytes);
    reservedBytes = 0;
}

void TcpServerConnection::ContinuePayload() {
    const size_t total = static_cast<size_t>(message.messageSize);
    // For 300 KiB with 1 KiB arrived and reads that fill their room, the buffer grows to 65, 130,
    // 260 and then 300 KiB. The first term keeps it from passing the announced size, so bytes of
    // the next frame stay in the socket.
    const size_t room = std::min(total - payloadCount, std::max(payloadCount, kFirstPayloadPiece));
    if (payload.size() < payloadCount + room)
        payload.resize(payloadCount + room);
    ReadSome(payload.data() + payloadCount, room, &TcpServerConnection::OnPayloadRead);
}

void TcpServerConnection::OnPayloadRead(const boost::system::error_code& error, size_t bytes) {
    if (state != State::kReadingPayload)
        return;
    if (error) {
        LogReadError(error);
        Close();
        return;
    }
    payloadCount += bytes;
    if (payloadCount < message.messageSize) {
        ContinuePayload();
        return;
    }
    CancelDeadline();
    payload.resize(payloadCount);
    HandleFrame();
}

// Event polls go to the event queue and other frames to the handler, if there is one. This runs on
// the strand, so a synchronous handler holds its thread, and this connection's other steps, until
// it returns.
void TcpServerConnection::HandleFrame() {
    state = State::kHandling;
    if (owner)
        owner->NoteActivity();
    LogFrame(true, kMessageHeaderSize + payload.size(), message, payload);
    std::vector<char> request;
    request.swap(payload);
    answerHeader = Quorvane::Ipc::MakeDefaultHeader();
    answer.clear();
    const bool waitForResult = (message.flag & MessageHeader::WaitForResult) != 0;
    const bool eventPoll = (message.flag & MessageHeader::EventPoll) != 0;
    bool parked = false;

    std::string failure;
    try {
        if (!eventPoll && settings.requestHandler) {
            // Only a client that waits for a result can be parked. True from the handler means
            // that `answer` is filled now, false that the completion will bring it. `request` is
            // freed after the call, so a handler that answers later must not keep a reference to
            // it.
            if (settings.asyncHandler && waitForResult) {
                // Nothing more is read until the completion has delivered the answer.
                parked = !settings.asyncHandler->HandleRequestAsync(request, true, answer, MakeCompletion());
            } else {
                settings.requestHandler->HandleRequest(request, waitForResult, answer);
            }
        }
        // The request is done with: its memory goes back before the next frame is taken.
        const bool large = request.size() >= kTrimAfterBytes;
        request = std::vector<char>();
        ReleasePayload();
        if (large)
            ReturnFreedMemory();
        if (parked) {
            // The completion may already have been called on another thread. It only posts to the
            // strand, so OnRequestCompleted cannot run before this state is set.
            state = State::kParkedRequest;
            return;
        }
        if (eventPoll) {
            ServeEventPoll();
            return;
        }
    } catch (const boost::system::system_error& e) {
        failure = (boost::format("%1%:%2%: %3%") % e.code().category().name() % e.code().value() %
                   e.code().message())
                      .str();
    } catch (const std::exception& e) {
        // Anything else escaping the pass (an allocation, the request handler) drops the
        // connection the same way.
        failure = std::string("std::exception: ") + e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    // A handler that threw after keeping its completion may still call it; the closed state makes
    // that answer go nowhere.
    if (!failure.empty()) {
        Log(kLevelError, "Exception in TcpServerConnection::ProcessIfDataAvailable: " + failure);
        Close();
        return;
    }
    Finish();
}

// The completion may be called from any thread, as it touches nothing but the strand. The token
// ties it to this one request.
Quorvane::Ipc::IAsyncRequestHandler::Completion TcpServerConnection::MakeCompletion() {
    const uint64_t token = ++parkToken;
    std::weak_ptr<TcpServerConnection> weak = weak_from_this();
    return [weak, token](std::vector<char> response) {
        std::shared_ptr<TcpServerConnection> self = weak.lock();
        if (!self)
            return;
        // The queued step holds the connection only weakly: a connection that closes meanwhile
        // is not kept alive by an answer nobody will read.
        boost::asio::post(self->strand, [weak, token, response = std::move(response)]() mutable {
            if (std::shared_ptr<TcpServerConnection> connection = weak.lock())
                connection->OnRequestCompleted(token, response);
        });
    };
}

void TcpServerConnection::OnRequestCompleted(uint64_t token, std::vector<char>& response) {
    // Drops a second call of the same completion: the state has moved on, or, if request 6 is
    // parked by then, token 5 no longer matches.
    if (state != State::kParkedRequest || token != parkToken)
        return;
    answer.swap(response);
    Finish();
}

// A client that did not ask for a result must get no frame, even if the handler filled `answer`:
// it would take it for the answer to a later request.
void TcpServerConnection::Finish() {
    if ((message.flag & MessageHeader::WaitForResult) != 0) {
        WriteAnswer();
        return;
    }
    answer.clear();
    ReadHeader();
}

// The header and the answer are members because the asynchronous write refers to them until
// OnWritten; neither may change before that.
void TcpServerConnection::WriteAnswer() {
    answerHeader.messageSize = answer.size();
    LogFrame(false, kMessageHeaderSize + answer.size(), answerHeader, answer);
    state = State::kWriting;
    // Gives what is left after `done` bytes of the frame. With a 100 byte answer and 30 bytes
    // written beyond the header, the first part is empty and the second starts at byte 30 with 70
    // bytes.
    const auto buffers = [this](size_t done) {
        std::array<boost::asio::const_buffer, 2> parts;
        if (done < kMessageHeaderSize) {
            parts[0] = boost::asio::buffer(reinterpret_cast<const char*>(&answerHeader) + done,
                                           kMessageHeaderSize - done);
            parts[1] = boost::asio::buffer(answer);
        } else {
            parts[1] = boost::asio::buffer(answer.data() + (done - kMessageHeaderSize),
                                           answer.size() - (done - kMessageHeaderSize));
        }
        return parts;
    };
    // Header and payload go out in one gather write, at once where the socket takes them.
    boost::system::error_code error;
    const size_t written = socket.write_some(buffers(0), error);
    if (!error && written == kMessageHeaderSize + answer.size()) {
        DropAnswer();
        ReadHeader();
        return;
    }
    // A full socket reports would_block with nothing taken, and a partial write reports no error;
    // both go on below, from 0 or from `written`.
    if (error && error != boost::asio::error::would_block) {
        LogWriteFailure(error);
        Close();
        return;
    }
    // The rest goes out as the socket takes it, within the idle limit; nothing is read
    // meanwhile, so a product that does not read its answers holds at most one.
    ArmDeadline(Deadline::kWrite, settings.idleLimitMs);
    std::shared_ptr<TcpServerConnection> self = shared_from_this();
    boost::asio::async_write(
        socket, buffers(error ? 0 : written),
        boost::asio::bind_executor(strand, [self](const boost::system::error_code& writeError, size_t) {
            self->OnWritten(writeError);
        }));
}

void TcpServerConnection::OnWritten(const boost::system::error_code& error) {
    if (state != State::kWriting)
        return;
    CancelDeadline();
    // The write no longer uses the buffers once this handler runs, so the answer can be freed,
    // whether it succeeded or not.
    DropAnswer();
    if (error) {
        // The product is gone (or the stream is broken half-way through a frame): whatever
        // else it sent is not executed.
        LogWriteFailure(error);
        Close();
        return;
    }
    ReadHeader();
}

// Frees the capacity too, so an idle connection holds no answer. Trimming works through the
// allocator's heap and is therefore kept for large answers.
void TcpServerConnection::DropAnswer() {
    const bool large = answer.size() >= kTrimAfterBytes;
    answer = std::vector<char>();
    if (large)
        ReturnFreedMemory();
}

// The caller holds `eventMutex`. The queue is created by the first event, so a missing one counts
// as empty.
std::shared_ptr<IpcEvent> TcpServerConnection::PopEventLocked() {
    if (!events || events->empty())
        return nullptr;
    std::shared_ptr<IpcEvent> event = std::move(events->front());
    events->pop_front();
    return event;
}

// Runs on the posting thread and so never reads `state`; `pollParked` is the copy of that
// knowledge which the mutex guards.
bool TcpServerConnection::QueueEvent(std::shared_ptr<IpcEvent> event) {
    if (settings.requestHandler)
        return false;
    if (LogEnabled(kLevelDebug)) {
        // Events may carry credentials like any payload, so they are masked as well.
        const std::string text(event->data.begin(), event->data.end());
        Log(kLevelDebug, "Posting event to queue: " + TruncateForLog(MaskForLog(text, false)));
    }
    bool deliver = false;
    bool overflow = false;
    {
        Quorvane::Sync::MutexLock lock(eventMutex);
        if (queueOverflowed)
            return false;
        if (!events)
            events = std::make_unique<std::deque<std::shared_ptr<IpcEvent>>>();
        // With a limit of 100000, event 100001 finds the queue full: all queued events are dropped
        // and the connection closes. The flag refuses later events silently, so the Error line
        // appears once.
        if (events->size() >= settings.eventQueueLimit) {
            queueOverflowed = true;
            overflow = true;
            events.reset();
        } else {
            events->push_back(std::move(event));
            // One delivery is posted at a time. If three events arrive while a poll is parked, the
            // first posts it and the other two only join the queue, to be fetched by later polls.
            deliver = pollParked && !deliveryPosted;
            deliveryPosted = deliveryPosted || deliver;
        }
    }
    std::weak_ptr<TcpServerConnection> weak = weak_from_this();
    if (overflow) {
        Log(kLevelError, (boost::format("Disconnecting client since its event queue reached the limit of %1% "
                                        "events") %
                          settings.eventQueueLimit)
                             .str());
        // Posted after the lock is released: Close belongs on the strand and takes `eventMutex`
        // itself.
        boost::asio::post(strand, [weak] {
            if (std::shared_ptr<TcpServerConnection> self = weak.lock())
                self->Close();
        });
        return false;
    }
    if (deliver)
        boost::asio::post(strand, [weak] {
            if (std::shared_ptr<TcpServerConnection> self = weak.lock())
                self->OnEventQueued();
        });
    return true;
}

void TcpServerConnection::ServeEventPoll() {
    std::shared_ptr<IpcEvent> event;
    {
        // Looking for an event and marking the poll as parked are one step under the lock. An
        // event queued between them would otherwise post no delivery and lie there until the
        // deadline.
        Quorvane::Sync::MutexLock lock(eventMutex);
        event = PopEventLocked();
        pollParked = !event;
    }
    if (event) {
        AnswerEventPoll(std::move(event));
        return;
    }
    if (LogEnabled(kLevelTrace))
        Log(kLevelTrace, "No event in event queue. Begin waiting " +
                             FormatDuration(static_cast<int64_t>(settings.eventWaitMs)) + " for events.");
    // The poll leaves the handler thread: an event queued on this connection, or the deadline,
    // answers it, whichever comes first.
    state = State::kParkedPoll;
    ArmDeadline(Deadline::kPoll, settings.eventWaitMs);
}

void TcpServerConnection::OnEventQueued() {
    std::shared_ptr<IpcEvent> event;
    {
        Quorvane::Sync::MutexLock lock(eventMutex);
        // Cleared in whatever state the connection is, or no later event would post a delivery.
        // The poll it was meant for may already have been answered by its deadline.
        deliveryPosted = false;
        if (state == State::kParkedPoll) {
            event = PopEventLocked();
            pollParked = !event;
        }
    }
    if (!event)
        return;
    CancelDeadline();
    if (LogEnabled(kLevelTrace))
        Log(kLevelTrace, "Finished waiting for events. Event found in queue.");
    AnswerEventPoll(std::move(event));
}

// The data is copied, as the same event may also be queued on other connections. The NoEvent flag
// tells an expired wait from an event with no bytes; it is set in the default header HandleFrame
// made, which is kept while the poll is parked.
void TcpServerConnection::AnswerEventPoll(std::shared_ptr<IpcEvent> event) {
    if (event)
        answer = event->data;
    else
        answerHeader.flag = MessageHeader::NoEvent;
    Finish();
}

void TcpServerConnection::LogReadError(const boost::system::error_code& error) {
    if (!LogEnabled(kLevelInfo))
        return;
    if (IsClosedByPeer(error))
        Log(kLevelInfo,
            (boost::format("Disconnecting client since client closed the connection. Error: %1%: %2%") %
             error.value() % error.message())
                .str());
    else
        Log(kLevelInfo, (boost::format("Disconnecting client since read failed with error %1%: %2%") %
                         error.value() % error.message())
                            .str());
}

// Also used when the write deadline expires, with a timeout code in place of a socket error.
void TcpServerConnection::LogWriteFailure(const boost::system::error_code& error) {
    Log(kLevelWarn,
        (boost::format("Failed to write to socket. Error: %1%: %2%") % error.value() % error.message())
            .str());
}

// The checksum takes a pass over the payload, so nothing is computed unless Debug or Trace is on.
// Debug shows only size and checksum, Trace also the header and the payload text.
void TcpServerConnection::LogFrame(bool isRead, uint64_t frameBytes, const MessageHeader& header,
                                   const std::vector<char>& bytes) {
    const bool trace = LogEnabled(kLevelTrace);
    if (!trace && !LogEnabled(kLevelDebug))
        return;
    boost::crc_32_type crc;
    crc.process_bytes(bytes.data(), bytes.size());
    const uint32_t sig = crc.checksum();
    const char* kind =
        settings.isEventServer ? (isRead ? "event poll" : "event") : (isRead ? "message" : "response");
    if (!trace) {
        const char* format = isRead ? "Read %1% from socket (%2% bytes, sig: %3%)"
                                    : "Writing %1% to socket (%2% bytes, sig: %3%)";
        Log(kLevelDebug, (boost::format(format) % kind % frameBytes % sig).str());
        return;
    }
    // The text is masked before it is cut, so the masking sees the whole payload and not a
    // fragment.
    const char* format =
        isRead ? "Read %1% from socket (%2% bytes, sig: %3%). Payload:\nHeader: Header size: %4%, "
                 "Flag: %5%, Version: %6%, Message size: %7%\nMessage: %8%"
               : "Writing %1% to socket (%2% bytes, sig: %3%). Payload:\nHeader: Header size: %4%, "
                 "Flag: %5%, Version: %6%, Message size: %7%\nMessage: %8%";
    // An empty payload is shown as nothing rather than as the mask of a text that is not JSON.
    const std::string text = bytes.empty()
                                 ? std::string()
                                 : TruncateForLog(MaskForLog(std::string(bytes.begin(), bytes.end()), false));
    Log(kLevelTrace, (boost::format(format) % kind % frameBytes % sig % header.headerSize % header.flag %
                      Quorvane::Ipc::HeaderVersionText(header) % header.messageSize % text)
                         .str());
}
