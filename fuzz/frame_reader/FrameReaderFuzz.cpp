// Fuzz target: arbitrary bytes from a product, through a socket pair, into one request-server or
// event-server connection driven by its I/O service (the frame reading, the request handler or
// the event poll, the answer writing). The first input byte picks the server kind and how many
// bytes arrive before the service first runs; the rest is the byte stream. After the stream the
// product closes its side, and the connection must then end disconnected within a bounded time.
// Every answer the product receives must be a well-formed frame: header size 56, version "1.0",
// the announced payload length, and (request server) exactly the echoed request, or (event
// server) the queued events in order and then empty NoEvent answers.
#include "fuzz/FuzzSupport.h"
#include "ipc/transport/IRequestHandler.h"
#include "ipc/transport/IpcEvent.h"
#include "ipc/transport/MessageHeader.h"
#include "ipc/transport/TcpServerConnection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using Quorvane::Ipc::MessageHeader;

namespace {

constexpr uint64_t kIdleLimitMs = 5;
constexpr size_t kStreamLimit = 65536;
// Far more than a closed product's connection needs to end (its read sees the end at once).
constexpr auto kEndLimit = std::chrono::seconds(5);

// Answers every request with its own bytes and remembers what it answered, in order.
class EchoHandler : public Quorvane::Ipc::IRequestHandler {
public:
    bool HandleRequest(const std::vector<char>& request, bool waitForResult,
                       std::vector<char>& response) override {
        response = request;
        if (waitForResult)
            answered.emplace_back(request.begin(), request.end());
        return true;
    }
    std::deque<std::string> answered;
};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "frame reader invariant broken: %s\n", what);
    std::abort();
}

void Drain(int fd, std::string& received) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            return;
        received.append(buffer, static_cast<size_t>(n));
    }
}

bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Splits the answer stream into frames and checks each against what the server had to say.
void CheckAnswers(const std::string& received, bool eventServer, EchoHandler* handler,
                  std::deque<std::string> events) {
    size_t offset = 0;
    while (offset < received.size()) {
        if (received.size() - offset < sizeof(MessageHeader))
            Fail("partial answer header");
        MessageHeader header;
        std::memcpy(&header, received.data() + offset, sizeof header);
        offset += sizeof header;
        if (header.headerSize != 56 || Quorvane::Ipc::HeaderVersionText(header) != "1.0")
            Fail("answer header");
        if (received.size() - offset < header.messageSize)
            Fail("partial answer payload");
        const std::string payload = received.substr(offset, header.messageSize);
        offset += header.messageSize;
        if (header.flag == MessageHeader::NoEvent) {
            // An event poll that found nothing (on the request server, every event poll).
            if (!payload.empty())
                Fail("empty event answer with a payload");
            // The queue was empty: no queued event may come after this answer.
            events.clear();
        } else if (header.flag != 0) {
            Fail("answer flag");
        } else if (eventServer) {
            // A message that is not a poll gets an empty answer (there is no request handler).
            // A poll without WaitForResult takes its event unanswered, so answers may skip
            // events, but never repeat or reorder them.
            if (!payload.empty()) {
                while (!events.empty() && payload != events.front())
                    events.pop_front();
                if (events.empty())
                    Fail("event out of order");
                events.pop_front();
            }
        } else {
            if (handler->answered.empty() || payload != handler->answered.front())
                Fail("echo answer");
            handler->answered.pop_front();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QvFuzz::InitEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QvFuzz::InputReader input(data, size);
    const uint8_t mode = input.Byte();
    const bool eventServer = (mode & 1) != 0;
    // More than fits into the socket pair's buffers would block the sending side.
    const std::string stream = input.Bytes(kStreamLimit);
    const size_t firstPart = std::min<size_t>(stream.size(), mode >> 1);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    std::shared_ptr<EchoHandler> handler = eventServer ? nullptr : std::make_shared<EchoHandler>();
    auto service = std::make_shared<boost::asio::io_context>();
    TcpServerConnection::Settings settings;
    settings.serverName = "FuzzServer";
    settings.port = 1;
    settings.isEventServer = eventServer;
    settings.requestHandler = handler;
    settings.idleLimitMs = kIdleLimitMs;
    settings.eventWaitMs = 0;
    settings.logger = QvFuzz::TraceLogger();
    auto connection = std::make_shared<TcpServerConnection>(service, settings, nullptr);
    boost::system::error_code error;
    connection->Socket().assign(boost::asio::ip::tcp::v4(), fds[0], error);
    if (error) {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
    }
    std::deque<std::string> events;
    if (eventServer) {
        for (const char* text : {"{\"Type\" : \"event\", \"MessageId\" : \"A\"}", "second event"}) {
            auto event = std::make_shared<Quorvane::Ipc::IpcEvent>(text, std::strlen(text));
            if (!connection->QueueEvent(event))
                Fail("event refused");
            events.emplace_back(text);
        }
    }

    // A send may fail once the connection has dropped the product (a header it cannot follow).
    std::string received;
    SendAll(fds[1], stream.substr(0, firstPart));
    connection->Start();
    service->poll();
    Drain(fds[1], received);
    SendAll(fds[1], stream.substr(firstPart));
    ::shutdown(fds[1], SHUT_WR);

    const auto end = std::chrono::steady_clock::now() + kEndLimit;
    while (!connection->IsDisconnected() && std::chrono::steady_clock::now() < end) {
        service->run_for(std::chrono::milliseconds(1));
        Drain(fds[1], received);
    }
    if (!connection->IsDisconnected())
        Fail("connection not dropped after the product closed");
    Drain(fds[1], received);
    CheckAnswers(received, eventServer, handler.get(), events);

    connection.reset();
    // Steps still queued for the closed connection run out and let it go.
    service->restart();
    service->poll();
    service.reset();
    ::close(fds[1]);
    return 0;
}
