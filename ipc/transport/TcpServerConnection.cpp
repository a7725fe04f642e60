#include "ipc/transport/TcpServerConnection.h"

#include "shared/qvlog/LogFormat.h"
#include "shared/qvlog/LogText.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/crc.hpp>
#include <boost/format.hpp>
#include <boost/system/system_error.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

using Quorvane::Ipc::IpcEvent;
using Quorvane::Ipc::kMessageHeaderSize;
using Quorvane::Ipc::MessageHeader;
using namespace Quorvane::Log;

namespace {

constexpr size_t kReadPieceSize = 4096;

int64_t MonotonicNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A deadline `ms` from now; saturates instead of overflowing for absurd limits.
int64_t DeadlineAfterMs(uint64_t ms) {
    constexpr uint64_t kLongestMs = 100ull * 365 * 24 * 3600 * 1000;
    return MonotonicNowNs() + static_cast<int64_t>(std::min(ms, kLongestMs)) * 1000000;
}

bool IsClosedByPeer(const boost::system::error_code& error) {
    return error == boost::asio::error::eof || error == boost::asio::error::connection_aborted ||
           error == boost::asio::error::connection_reset;
}

}  // namespace

TcpServerConnection::TcpServerConnection(const std::string& serverName, int port, bool isEventServer,
                                         std::shared_ptr<Quorvane::Ipc::IRequestHandler> requestHandler,
                                         uint64_t idleLimitMs, std::shared_ptr<ILogger> logger,
                                         uint64_t eventWaitMs,
                                         std::shared_ptr<boost::asio::io_context> socketService)
    : serverName(serverName),
      pid(static_cast<uint64_t>(::getpid())),
      isEventServer(isEventServer),
      ioService(socketService ? std::move(socketService) : std::make_shared<boost::asio::io_context>()),
      socket(*ioService),
      requestHandler(std::move(requestHandler)),
      idleLimitMs(idleLimitMs),
      logger(std::move(logger)),
      eventWaitMs(eventWaitMs) {
    logPrefix = (boost::format("%1%:%2%:%3%:%4%:%5$#x") % (isEventServer ? "EventServer" : "Server") %
                 serverName % pid % port % reinterpret_cast<uintptr_t>(this))
                    .str();
}

TcpServerConnection::~TcpServerConnection() {
    boost::system::error_code ignored;
    if (socket.is_open())
        socket.close(ignored);
}

bool TcpServerConnection::LogEnabled(int level) const {
    return Quorvane::Log::LogEnabled(logger.get(), level);
}

void TcpServerConnection::Log(int level, const std::string& text) const {
    if (!LogEnabled(level))
        return;
    LogUtf8(logger.get(), level, logPrefix + ": " + text);
}

void TcpServerConnection::ProcessIfDataAvailable() {
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        bool expected = false;
        if (!busy.compare_exchange_strong(expected, true))
            return;
        // A stopped connection's socket is shut down or closed; there is nothing to read.
        if (stopRequested) {
            busy = false;
            return;
        }
    }
    processingThreadId = static_cast<int>(::syscall(SYS_gettid));

    MessageHeader requestHeader = Quorvane::Ipc::MakeDefaultHeader();
    MessageHeader answerHeader = Quorvane::Ipc::MakeDefaultHeader();
    std::vector<char> request;
    std::vector<char> answer;
    std::string failure;
    try {
        // An answer still on its way goes out first; until it has, nothing more is read, so a
        // product that does not read its answers only ever has one waiting.
        if (FlushPendingOutput() && ReadMessage(requestHeader, request)) {
            HandleMessage(requestHeader, request, answerHeader, answer);
            if ((requestHeader.flag & MessageHeader::WaitForResult) != 0 && !stopRequested && !disconnected) {
                answerHeader.messageSize = answer.size();
                WriteMessage(answerHeader, answer);
            }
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
    if (!failure.empty()) {
        Log(kLevelError, "Exception in TcpServerConnection::ProcessIfDataAvailable: " + failure);
        std::lock_guard<std::mutex> lock(socketMutex);
        boost::system::error_code ignored;
        socket.close(ignored);
        disconnected = true;
    }

    processingThreadId = 0;
    std::lock_guard<std::mutex> lock(socketMutex);
    busy = false;
    // Stop() leaves the close to the pass that was running.
    if (stopRequested && socket.is_open()) {
        boost::system::error_code ignored;
        socket.close(ignored);
    }
}

bool TcpServerConnection::HandleMessage(const MessageHeader& requestHeader, const std::vector<char>& request,
                                        MessageHeader& answerHeader, std::vector<char>& answer) {
    answer.clear();
    if ((requestHeader.flag & MessageHeader::EventPoll) != 0) {
        AnswerEventPoll(answerHeader, answer);
        return true;
    }
    if (!requestHandler)
        return false;
    requestHandler->HandleRequest(request, (requestHeader.flag & MessageHeader::WaitForResult) != 0, answer);
    return true;
}

void TcpServerConnection::Stop() {
    stopRequested = true;
    { std::lock_guard<std::mutex> lock(eventMutex); }
    eventSignal.notify_all();
    disconnected = true;

    std::lock_guard<std::mutex> lock(socketMutex);
    boost::system::error_code error;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
    if (error && error != boost::asio::error::not_connected)
        Log(kLevelWarn,
            (boost::format("Failed to shut down socket in TcpServerConnection::Stop. Error: %1%: %2%") %
             error.value() % error.message())
                .str());
    // A running pass wakes up from the shutdown and closes the socket when it ends.
    if (!busy && socket.is_open()) {
        boost::system::error_code ignored;
        socket.close(ignored);
    }
}

std::shared_ptr<TcpServerConnection::EventQueue> TcpServerConnection::GetEventQueue() {
    std::lock_guard<std::mutex> lock(eventMutex);
    if (!eventQueue)
        eventQueue = std::make_shared<EventQueue>();
    return eventQueue;
}

bool TcpServerConnection::QueueEvent(std::shared_ptr<IpcEvent> event) {
    if (requestHandler)
        return false;
    std::shared_ptr<EventQueue> queue = GetEventQueue();
    if (LogEnabled(kLevelDebug)) {
        // Events may carry credentials like any payload, so they are masked as well.
        const std::string text(event->data.begin(), event->data.end());
        Log(kLevelDebug, "Posting event to queue: " + TruncateForLog(MaskForLog(text, false)));
    }
    queue->Push(std::move(event));
    {
        // Taking the mutex orders the push before a poll's test of the queue.
        std::lock_guard<std::mutex> lock(eventMutex);
    }
    eventSignal.notify_all();
    return true;
}

void TcpServerConnection::AnswerEventPoll(MessageHeader& answerHeader, std::vector<char>& answer) {
    std::shared_ptr<EventQueue> queue = GetEventQueue();
    std::shared_ptr<IpcEvent> event;
    if (!queue->TryPop(event)) {
        Log(kLevelTrace, "No event in event queue. Begin waiting " +
                             FormatDuration(static_cast<int64_t>(eventWaitMs)) + " for events.");
        bool endedEarly;
        {
            std::unique_lock<std::mutex> lock(eventMutex);
            endedEarly = eventSignal.wait_for(lock, std::chrono::milliseconds(eventWaitMs),
                                              [&] { return stopRequested.load() || !queue->Empty(); });
        }
        if (endedEarly)
            queue->TryPop(event);
        Log(kLevelTrace, std::string("Finished waiting for events. ") +
                             (event ? "Event found in queue" : "No event found in queue") + ".");
    }
    if (event)
        answer = event->data;
    else
        answerHeader.flag = MessageHeader::NoEvent;
}

void TcpServerConnection::EnsureNonBlocking() {
    // The socket stays non-blocking: nothing ever waits for data or room; what is not there yet
    // is taken up again by a later pass, so no peer can hold a handler thread.
    if (!socket.non_blocking())
        socket.non_blocking(true);  // throws boost::system::system_error
}

size_t TcpServerConnection::ReadAvailable(char* data, size_t size, boost::system::error_code& error) {
    size_t total = 0;
    error.clear();
    while (total < size && !stopRequested) {
        const size_t piece = std::min(size - total, kReadPieceSize);
        total += socket.read_some(boost::asio::buffer(data + total, piece), error);
        if (error)
            break;
    }
    return total;
}

void TcpServerConnection::ReadPendingPayload(boost::system::error_code& error) {
    // The buffer doubles (from 64 KiB) as bytes arrive, so a size that is announced but never
    // sent costs nothing.
    constexpr size_t kFirstPiece = 64 * 1024;
    const size_t total = static_cast<size_t>(pendingMessage.messageSize);
    error.clear();
    while (pendingPayload.size() < total && !stopRequested) {
        const size_t have = pendingPayload.size();
        const size_t room = std::min(total - have, std::max(have, kFirstPiece));
        pendingPayload.resize(have + room);
        const size_t got = ReadAvailable(pendingPayload.data() + have, room, error);
        pendingPayload.resize(have + got);
        if (error)
            return;
    }
}

void TcpServerConnection::SetDisconnected() {
    disconnected = true;
}

void TcpServerConnection::StopIdleTimer() {
    idleSince = 0;
    idleTimerRunning = false;
}

void TcpServerConnection::DisconnectOnReadError(const boost::system::error_code& error) {
    if (LogEnabled(kLevelInfo)) {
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
    SetDisconnected();
    StopIdleTimer();
}

bool TcpServerConnection::ReadMessage(MessageHeader& header, std::vector<char>& payload) {
    EnsureNonBlocking();
    if (LogEnabled(kLevelTrace))
        Log(kLevelTrace, "Try reading header from socket");

    const size_t headerBytes = kMessageHeaderSize;
    boost::system::error_code error;
    if (!payloadPending && !ReadHeader(error))
        return false;

    // The payload is read as it arrives, over as many passes as it takes, so a product that
    // stops half-way holds no handler thread.
    ReadPendingPayload(error);
    if (stopRequested)
        return false;
    if (error == boost::asio::error::would_block) {
        if (MonotonicNowNs() < payloadDeadlineNs)
            return false;
        Log(kLevelInfo,
            (boost::format("Disconnecting client since the message did not arrive within %1%. Read %2% of "
                           "%3% payload bytes.") %
             FormatDuration(static_cast<int64_t>(idleLimitMs)) % pendingPayload.size() %
             pendingMessage.messageSize)
                .str());
        payloadPending = false;
        SetDisconnected();
        return false;
    }
    payloadPending = false;
    if (error) {
        DisconnectOnReadError(error);
        return false;
    }
    header = pendingMessage;
    payload.swap(pendingPayload);
    pendingPayload.clear();
    LogFrame(true, headerBytes + payload.size(), header, payload);
    return true;
}

bool TcpServerConnection::ReadHeader(boost::system::error_code& error) {
    const size_t headerBytes = kMessageHeaderSize;
    const size_t before = pendingHeaderBytes;
    pendingHeaderBytes += ReadAvailable(pendingHeader + before, headerBytes - before, error);
    if (stopRequested)
        return false;

    if (pendingHeaderBytes < headerBytes) {
        if (error != boost::asio::error::would_block) {
            DisconnectOnReadError(error);
            return false;
        }
        if (before == 0 && pendingHeaderBytes > 0) {
            // The first bytes of a header: the rest is expected within the idle limit.
            if (LogEnabled(kLevelTrace))
                Log(kLevelTrace, (boost::format("Read %1% of %2% header bytes. Waiting for the rest.") %
                                  pendingHeaderBytes % headerBytes)
                                     .str());
            idleSince = MonotonicNowNs();
            idleTimerRunning = true;
            return false;
        }
        if (LogEnabled(kLevelTrace))
            Log(kLevelTrace, "No data to read in socket");
        const int64_t now = MonotonicNowNs();
        if (idleTimerRunning && static_cast<uint64_t>((now - idleSince) / 1000000) >= idleLimitMs) {
            Log(kLevelInfo, "Disconnecting client since connection has been idle for " +
                                FormatDuration(static_cast<int64_t>(idleLimitMs)));
            SetDisconnected();
            StopIdleTimer();
        } else if (!idleTimerRunning) {
            idleSince = now;
            idleTimerRunning = true;
        }
        return false;
    }

    std::memcpy(&pendingMessage, pendingHeader, headerBytes);
    pendingHeaderBytes = 0;
    if (pendingMessage.headerSize != headerBytes) {
        Log(kLevelError, (boost::format("Did not read expected size. Expected to read %1%, but read %2%.") %
                          pendingMessage.headerSize % headerBytes)
                             .str());
        return false;
    }
    StopIdleTimer();

    if (pendingMessage.messageSize > kMaxMessageSize) {
        Log(kLevelError,
            (boost::format("Disconnecting client since message size %1% exceeds the limit of %2% bytes.") %
             pendingMessage.messageSize % kMaxMessageSize)
                .str());
        SetDisconnected();
        return false;
    }
    payloadPending = true;
    pendingPayload.clear();
    payloadDeadlineNs = DeadlineAfterMs(idleLimitMs);
    return true;
}

void TcpServerConnection::WriteMessage(const MessageHeader& header, const std::vector<char>& payload) {
    LogFrame(false, header.headerSize + payload.size(), header, payload);
    EnsureNonBlocking();

    const size_t headerBytes = static_cast<size_t>(std::min<uint64_t>(header.headerSize, kMessageHeaderSize));
    const char* headerData = reinterpret_cast<const char*>(&header);
    if (!pendingOutput.empty()) {
        // Not reached from a processing pass, which writes only once the last answer is out.
        pendingOutput.insert(pendingOutput.end(), headerData, headerData + headerBytes);
        pendingOutput.insert(pendingOutput.end(), payload.begin(), payload.end());
        FlushPendingOutput();
        return;
    }
    // Header and payload go out in one gather write where they fit, so the payload never waits
    // behind the header for an acknowledgement. What the socket does not take now is kept and
    // written by the next passes, so a product that reads slowly or not at all holds no thread.
    const size_t total = headerBytes + payload.size();
    boost::system::error_code error;
    size_t done = 0;
    while (done < total) {
        std::array<boost::asio::const_buffer, 2> buffers;
        if (done < headerBytes) {
            buffers[0] = boost::asio::buffer(headerData + done, headerBytes - done);
            buffers[1] = boost::asio::buffer(payload);
        } else {
            buffers[1] = boost::asio::buffer(payload.data() + (done - headerBytes), total - done);
        }
        done += socket.write_some(buffers, error);
        if (error)
            break;
    }
    if (error == boost::asio::error::would_block) {
        if (done < headerBytes)
            pendingOutput.assign(headerData + done, headerData + headerBytes);
        const size_t payloadDone = done > headerBytes ? done - headerBytes : 0;
        pendingOutput.insert(pendingOutput.end(), payload.begin() + static_cast<std::ptrdiff_t>(payloadDone),
                             payload.end());
        pendingOutputSent = 0;
        outputDeadlineNs = DeadlineAfterMs(idleLimitMs);
        return;
    }
    if (error)
        LogWriteFailure(error);
}

bool TcpServerConnection::FlushPendingOutput() {
    if (pendingOutput.empty())
        return true;
    boost::system::error_code error;
    while (pendingOutputSent < pendingOutput.size()) {
        pendingOutputSent += socket.write_some(boost::asio::buffer(pendingOutput.data() + pendingOutputSent,
                                                                   pendingOutput.size() - pendingOutputSent),
                                               error);
        if (error)
            break;
    }
    if (!error) {
        pendingOutput.clear();
        pendingOutputSent = 0;
        return true;
    }
    if (error == boost::asio::error::would_block) {
        if (MonotonicNowNs() < outputDeadlineNs)
            return false;
        error = boost::asio::error::timed_out;
    }
    LogWriteFailure(error);
    pendingOutput.clear();
    pendingOutputSent = 0;
    // A product that takes no answer for that long is not going to read it; half a frame on the
    // stream cannot be mended either.
    if (error == boost::asio::error::timed_out)
        SetDisconnected();
    return false;
}

void TcpServerConnection::LogWriteFailure(const boost::system::error_code& error) {
    Log(kLevelWarn,
        (boost::format("Failed to write to socket. Error: %1%: %2%") % error.value() % error.message())
            .str());
}

void TcpServerConnection::LogFrame(bool isRead, uint64_t frameBytes, const MessageHeader& header,
                                   const std::vector<char>& payload) {
    const bool trace = LogEnabled(kLevelTrace);
    if (!trace && !LogEnabled(kLevelDebug))
        return;
    boost::crc_32_type crc;
    crc.process_bytes(payload.data(), payload.size());
    const uint32_t sig = crc.checksum();
    const char* kind = isEventServer ? (isRead ? "event poll" : "event") : (isRead ? "message" : "response");
    if (!trace) {
        const char* format = isRead ? "Read %1% from socket (%2% bytes, sig: %3%)"
                                    : "Writing %1% to socket (%2% bytes, sig: %3%)";
        Log(kLevelDebug, (boost::format(format) % kind % frameBytes % sig).str());
        return;
    }
    const char* format =
        isRead ? "Read %1% from socket (%2% bytes, sig: %3%). Payload:\nHeader: Header size: %4%, "
                 "Flag: %5%, Version: %6%, Message size: %7%\nMessage: %8%"
               : "Writing %1% to socket (%2% bytes, sig: %3%). Payload:\nHeader: Header size: %4%, "
                 "Flag: %5%, Version: %6%, Message size: %7%\nMessage: %8%";
    // An empty payload is shown as nothing rather than as the mask of a text that is not JSON.
    const std::string text =
        payload.empty() ? std::string()
                        : TruncateForLog(MaskForLog(std::string(payload.begin(), payload.end()), false));
    Log(kLevelTrace, (boost::format(format) % kind % frameBytes % sig % header.headerSize % header.flag %
                      Quorvane::Ipc::HeaderVersionText(header) % header.messageSize % text)
                         .str());
}
