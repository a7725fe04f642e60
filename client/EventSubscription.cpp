// The event-poll loop of a product.
#include "client/EventSubscription.h"

#include "client/RequestEnvelope.h"
#include "client/ServerDirectory.h"
#include "ipc/transport/MessageHeader.h"

#include <exception>
#include <utility>

namespace Quorvane {
namespace Client {

// Only stores its arguments; no connection or thread exists until Start() is called.
EventSubscription::EventSubscription(Settings settings, SSOClient::EventHandler onEvent,
                                     SSOClient::StatusHandler onStatus)
    : settings(std::move(settings)), onEvent(std::move(onEvent)), onStatus(std::move(onStatus)) {}

EventSubscription::~EventSubscription() {
    Stop();
}

bool EventSubscription::Start(ErrorCode* code, std::string* error) {
    if (!ConnectOnce(code, error))
        return false;
    // The connection made above is handed over to the new thread: Run() finds it open and polls
    // straight away, so the first connection brings no kNone status call.
    thread = std::thread([this] { Run(); });
    return true;
}

void EventSubscription::Stop() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        // Set under the mutex although it is atomic: otherwise the notify could fall between
        // Pause() testing the flag and going to sleep, and the pause would last its full
        // retryDelay.
        stopping = true;
    }
    wake.notify_all();
    // Must come before the join, which could otherwise wait for a poll to run out its pollTimeout.
    connection.Interrupt();
    // Not joinable when Start() failed or an earlier Stop() already joined, so the destructor may
    // follow an explicit Stop().
    if (thread.joinable())
        thread.join();
}

bool EventSubscription::ConnectOnce(ErrorCode* code, std::string* error) {
    std::string path;
    bool named = false;
    if (!settings.loopbackOnly && FindLocalSocket(settings.eventServerName, true, &path, &named)) {
        std::string reason;
        const FrameConnection::Status status = connection.ConnectLocal(path, settings.connectTimeout, &reason);
        if (status == FrameConnection::Status::kOk)
            return true;
        // A socket reported as named is the only candidate, so its failure is final. Any other
        // socket that fails falls through to the registry lookup and loopback TCP.
        if (named) {
            *code = ConnectErrorCodeOf(status);
            *error = "cannot connect to event server '" + settings.eventServerName + "' at " + path + ": " + reason;
            return false;
        }
        // The server's own socket that does not answer is left over; the registry tells.
    }
    ServerRecord record;
    if (!FindLiveServer(settings.eventServerName, &record, error)) {
        *code = ErrorCode::kServerNotFound;
        return false;
    }
    std::string reason;
    const FrameConnection::Status status = connection.Connect(record.port, settings.connectTimeout, &reason);
    if (status != FrameConnection::Status::kOk) {
        *code = ConnectErrorCodeOf(status);
        *error = "cannot connect to event server '" + settings.eventServerName +
                 "' at 127.0.0.1:" + std::to_string(record.port) + ": " + reason;
        return false;
    }
    return true;
}

bool EventSubscription::PollOnce(ErrorCode* code, std::string* error) {
    std::string reason;
    // A poll is a frame with an empty payload; the flags alone ask for an event. If sending fails,
    // Receive() is skipped and the send's status and reason are reported.
    FrameConnection::Status status =
        connection.Send(Ipc::MessageHeader::WaitForResult | Ipc::MessageHeader::EventPoll, std::string(),
                        settings.connectTimeout, &reason);
    uint32_t flag = 0;
    std::string payload;
    if (status == FrameConnection::Status::kOk)
        status = connection.Receive(&flag, &payload, settings.pollTimeout, &reason);
    if (status != FrameConnection::Status::kOk) {
        *code = ErrorCodeOf(status);
        *error = "event server '" + settings.eventServerName + "': " + reason;
        // Run() takes a closed connection as its cue to look the server up again, so no failed
        // poll may leave it open.
        connection.Close();
        return false;
    }
    // No event is still a good poll: returning true makes Run() poll again without a pause.
    if ((flag & Ipc::MessageHeader::NoEvent) != 0 || payload.empty())
        return true;

    Event event;
    event.text = std::move(payload);
    std::string decodeError;
    if (!DecodeEvent(event.text, &event.name, &event.body, &decodeError)) {
        // One bad event does not end the subscription; the owner hears of it.
        if (onStatus)
            onStatus(ErrorCode::kProtocol, "event server '" + settings.eventServerName + "': " + decodeError);
        return true;
    }
    if (onEvent) {
        try {
            onEvent(event);
        } catch (const std::exception&) {
            // A throwing handler must not end the thread (and the process with it).
        }
    }
    return true;
}

void EventSubscription::Pause() {
    std::unique_lock<std::mutex> lock(wakeMutex);
    // The predicate returns at once if stopping is already set and keeps a spurious wake-up from
    // cutting the delay short.
    wake.wait_for(lock, settings.retryDelay, [this] { return stopping.load(); });
}

void EventSubscription::Run() {
    // True from the first reported failure until a reconnect, so an outage gives one status call
    // however many retries fail, then one kNone call.
    bool down = false;
    while (!stopping) {
        ErrorCode code = ErrorCode::kNone;
        std::string error;
        if (!connection.IsOpen()) {
            if (!ConnectOnce(&code, &error)) {
                if (!down && !stopping && onStatus)
                    onStatus(code, error);
                down = true;
                Pause();
                continue;
            }
            if (down && onStatus)
                onStatus(ErrorCode::kNone, std::string());
            down = false;
        }
        // A failure while stopping is taken as the effect of Stop()'s interrupt and is not
        // reported.
        if (!PollOnce(&code, &error) && !stopping) {
            if (!down && onStatus)
                onStatus(code, error);
            down = true;
            Pause();
        }
    }
    // Stop() only interrupts the connection; closing it is left to this thread, which owns it.
    connection.Close();
}

}  // namespace Client
}  // namespace Quorvane
