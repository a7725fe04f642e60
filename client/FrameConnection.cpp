// Frames over a loopback TCP or UNIX socket connection with Boost.Asio: each wait is an asynchronous
// operation run on the connection's own io_context for at most its time limit.
#include "client/FrameConnection.h"

#include "ipc/transport/MessageHeader.h"
#include "ipc/transport/PeerCredentials.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include <unistd.h>

namespace Quorvane {
namespace Client {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The completion of one asynchronous operation. Shared with the handler, so a handler that
// runs late (after a time-out closed the socket) writes into state that still exists.
struct FrameConnection::Operation {
    struct State {
        // Tells a finished operation, failed or not, from one still pending; `ec` means something
        // only once this is true.
        bool done = false;
        boost::system::error_code ec;
        size_t bytes = 0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    auto OnTransfer() {
        // Copied to a local so that the lambda captures the shared pointer and not `this`: the
        // Operation itself lives on the caller's stack.
        auto s = state;
        return [s](const boost::system::error_code& ec, size_t bytes) {
            s->done = true;
            s->ec = ec;
            s->bytes = bytes;
        };
    }
    auto OnConnect() {
        auto s = state;
        return [s](const boost::system::error_code& ec) {
            s->done = true;
            s->ec = ec;
        };
    }
};

namespace {

// Sorts connect errors: a refused port or missing socket file gives kRefused, anything else, such
// as a reset, kClosed.
FrameConnection::Status StatusOf(const boost::system::error_code& ec) {
    // A socket file that is missing counts as nothing listening.
    if (ec == asio::error::connection_refused || ec == asio::error::not_found ||
        ec == boost::system::errc::no_such_file_or_directory)
        return FrameConnection::Status::kRefused;
    return FrameConnection::Status::kClosed;
}

// Time left until the deadline, never negative. With a 15000 ms limit and a header that took 9000
// ms, the payload gets 6000 ms; past the deadline the result is 0.
std::chrono::milliseconds Remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace

// `io` is declared before `socket`, so it is built first and destroyed last, as the socket needs
// it throughout.
FrameConnection::FrameConnection() : socket(io) {}

FrameConnection::~FrameConnection() {
    Close();
}

// Runs after the TCP connect and before any frame is sent. It fails closed: an owner that cannot
// be determined is treated like a foreign one, and both close the socket.
FrameConnection::Status FrameConnection::CheckServerOwner(int port, std::string* error) {
    if (!owners)
        owners = std::make_unique<PeerCredentials>();
    const PeerCredentials::Answer answer = owners->OwnerOfLoopbackListener(static_cast<uint16_t>(port));
    const std::string where = "the server socket at 127.0.0.1:" + std::to_string(port);
    if (answer.outcome == PeerCredentials::Outcome::kOwner) {
        if (answer.uid == ::geteuid())
            return Status::kOk;
        *error = where + " belongs to user id " + std::to_string(answer.uid) + ", not to this user (user id " +
                 std::to_string(::geteuid()) + "): refused, nothing was sent to it";
    } else {
        *error = "cannot tell which user " + where + " belongs to (" + answer.detail +
                 "): refused, nothing was sent to it";
    }
    Close();
    return Status::kForeign;
}

bool FrameConnection::IsOpen() const {
    return socket.is_open();
}

void FrameConnection::Close() {
    // Reset even when the socket is already closed, so IsLocal() and PeerPid() do not describe an
    // earlier connection.
    local = false;
    peerPid = 0;
    boost::system::error_code ignored;
    if (socket.is_open()) {
        // Errors are ignored because the peer may already be gone, in which case shutdown fails
        // but the socket still has to be closed.
        socket.shutdown(asio::socket_base::shutdown_both, ignored);
        socket.close(ignored);
    }
}

void FrameConnection::Interrupt() {
    // Set before the stop, so that when run_for() returns because of it, Run() sees the flag and
    // reports kInterrupted instead of a time-out.
    interrupted = true;
    io.stop();
}

// Drives `io` until the one pending operation completes or the time runs out. kOk only means that
// the handler ran; the caller must still check the operation's `ec`. On every other status the
// connection is closed.
FrameConnection::Status FrameConnection::Run(Operation& operation, std::chrono::milliseconds timeout,
                                             std::string* error) {
    if (!interrupted) {
        // An io_context that ran out of work or was stopped stays stopped, and without the restart
        // run_for() would return at once.
        io.restart();
        try {
            io.run_for(timeout);
        } catch (const std::exception& e) {
            *error = e.what();
            Close();
            return Status::kClosed;
        }
    }
    if (operation.state->done && !interrupted)
        return Status::kOk;
    // Read once, so that an Interrupt() arriving during the clean-up cannot make the steps below
    // disagree about the reason.
    const bool wasInterrupted = interrupted;
    // Closing cancels the operation; its handler then runs with operation_aborted.
    Close();
    if (!wasInterrupted) {
        // Runs the cancelled handler now, so that after a time-out nothing is left queued for the
        // next operation and the caller's buffers are no longer in use.
        io.restart();
        io.run();
    }
    *error = wasInterrupted ? "interrupted" : "timed out";
    return wasInterrupted ? Status::kInterrupted : Status::kTimeout;
}

FrameConnection::Status FrameConnection::Connect(int port, std::chrono::milliseconds timeout,
                                                 std::string* error) {
    error->clear();
    Close();
    // Checked before the cast below, which would wrap: 70000 would become port 4464.
    if (port <= 0 || port > 65535) {
        *error = "invalid port " + std::to_string(port);
        return Status::kRefused;
    }
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(),
                                           static_cast<unsigned short>(port));
    const Status status = ConnectTo(endpoint, timeout, error);
    if (status != Status::kOk)
        return status;
    const Status owner = CheckServerOwner(port, error);
    if (owner != Status::kOk)
        return owner;
    boost::system::error_code ignored;
    // Small request frames should go out without waiting for earlier data to be acknowledged. A
    // failure costs only latency, so it is ignored.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    return Status::kOk;
}

FrameConnection::Status FrameConnection::ConnectLocal(const std::string& path, std::chrono::milliseconds timeout,
                                                      std::string* error) {
    error->clear();
    Close();
    // The path needs room for its terminating null, hence >=: with Linux's 108-byte sun_path, 107
    // characters is the longest accepted. Asio's endpoint would throw on a longer one.
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
        *error = "unusable socket path '" + path + "'";
        return Status::kRefused;
    }
    const Status status = ConnectTo(asio::local::stream_protocol::endpoint(path), timeout, error);
    if (status != Status::kOk)
        return status;
    ucred peer{};
    socklen_t size = sizeof(peer);
    // The message is built before Close(), whose system calls could change errno.
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer)) {
        *error = std::string("cannot tell who listens on the socket: ") + std::strerror(errno);
        Close();
        return Status::kRefused;
    }
    if (peer.uid != ::geteuid()) {
        *error = "the socket is served by uid " + std::to_string(peer.uid) + ", not by this user (uid " +
                 std::to_string(::geteuid()) + ")";
        Close();
        return Status::kRefused;
    }
    // Set only after the user check has passed; ConnectTo() cleared both at the start.
    local = true;
    peerPid = peer.pid;
    return Status::kOk;
}

FrameConnection::Status FrameConnection::ConnectTo(const asio::generic::stream_protocol::endpoint& endpoint,
                                                   std::chrono::milliseconds timeout, std::string* error) {
    local = false;
    peerPid = 0;
    Operation operation;
    // The socket is closed here, so async_connect opens it for the endpoint's own protocol. That
    // lets one object switch between TCP and UNIX sockets.
    socket.async_connect(endpoint, operation.OnConnect());
    const Status status = Run(operation, timeout, error);
    if (status != Status::kOk)
        return status;
    if (operation.state->ec) {
        *error = operation.state->ec.message();
        Close();
        return StatusOf(operation.state->ec);
    }
    return Status::kOk;
}

FrameConnection::Status FrameConnection::Send(uint32_t flag, const std::string& payload,
                                              std::chrono::milliseconds timeout, std::string* error) {
    error->clear();
    if (!socket.is_open()) {
        *error = "not connected";
        return Status::kClosed;
    }
    Ipc::MessageHeader header = Ipc::MakeDefaultHeader();
    // Counts the payload alone: 100 bytes of payload give messageSize 100 and 156 bytes on the
    // wire.
    header.messageSize = payload.size();
    header.flag = static_cast<int32_t>(flag);
    // These buffers only point at `header` and `payload`; nothing is copied, so both must stay
    // alive during the write.
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(&header, sizeof(header)),
                                                       asio::buffer(payload)};
    Operation operation;
    asio::async_write(socket, buffers, operation.OnTransfer());
    const Status status = Run(operation, timeout, error);
    if (status != Status::kOk)
        return status;
    if (operation.state->ec) {
        *error = operation.state->ec.message();
        // Part of the frame may already be out, so another frame on this connection would be
        // misread.
        Close();
        return Status::kClosed;
    }
    return Status::kOk;
}

FrameConnection::Status FrameConnection::Receive(uint32_t* flag, std::string* payload,
                                                 std::chrono::milliseconds timeout, std::string* error) {
    error->clear();
    *flag = 0;
    payload->clear();
    if (!socket.is_open()) {
        *error = "not connected";
        return Status::kClosed;
    }
    // One deadline covers both reads, so a slow header leaves less time for the payload.
    const Clock::time_point deadline = Clock::now() + timeout;

    Ipc::MessageHeader header;
    Operation headerRead;
    asio::async_read(socket, asio::buffer(&header, sizeof(header)), headerRead.OnTransfer());
    Status status = Run(headerRead, Remaining(deadline), error);
    if (status != Status::kOk)
        return status;
    if (headerRead.state->ec) {
        *error = headerRead.state->ec == asio::error::eof ? "the server closed the connection"
                                                          : headerRead.state->ec.message();
        Close();
        return Status::kClosed;
    }

    const uint64_t headerSize = header.headerSize;
    const uint64_t messageSize = header.messageSize;
    *flag = static_cast<uint32_t>(header.flag);
    // Checked before the resize, so that an announced size cannot force a huge allocation. Exactly
    // 64 MiB (67108864 bytes) is accepted, one byte more is not.
    if (headerSize != Ipc::kMessageHeaderSize || messageSize > kMaxPayloadBytes) {
        *error = "the server sent a frame header this client does not accept (header size " +
                 std::to_string(headerSize) + ", payload size " + std::to_string(messageSize) + ")";
        // The rejected frame's payload is still unread and would be taken for the next header.
        Close();
        return Status::kProtocol;
    }
    payload->resize(static_cast<size_t>(messageSize));
    // The frame ends with its header, so there is nothing more to read.
    if (messageSize == 0)
        return Status::kOk;

    Operation payloadRead;
    asio::async_read(socket, asio::buffer(&(*payload)[0], payload->size()), payloadRead.OnTransfer());
    status = Run(payloadRead, Remaining(deadline), error);
    if (status != Status::kOk) {
        // The string was already resized to its full length; clearing it keeps a partly filled
        // payload from the caller.
        payload->clear();
        return status;
    }
    if (payloadRead.state->ec) {
        *error = payloadRead.state->ec == asio::error::eof ? "the server closed the connection"
                                                           : payloadRead.state->ec.message();
        payload->clear();
        Close();
        return Status::kClosed;
    }
    return Status::kOk;
}

// Maps a status to the public code. kForeign is reported as a refusal, while kClosed and
// kInterrupted leave the switch and become kConnectionLost.
ErrorCode ErrorCodeOf(FrameConnection::Status status) {
    switch (status) {
        case FrameConnection::Status::kOk:
            return ErrorCode::kNone;
        case FrameConnection::Status::kRefused:
        case FrameConnection::Status::kForeign:
            return ErrorCode::kConnectionRefused;
        case FrameConnection::Status::kTimeout:
            return ErrorCode::kNoAnswer;
        case FrameConnection::Status::kProtocol:
            return ErrorCode::kProtocol;
        case FrameConnection::Status::kClosed:
        case FrameConnection::Status::kInterrupted:
            break;
    }
    return ErrorCode::kConnectionLost;
}

ErrorCode ConnectErrorCodeOf(FrameConnection::Status status) {
    // Only the time-out differs: while connecting it gives kConnectionRefused, whereas
    // ErrorCodeOf() gives kNoAnswer for a wait on an open connection.
    return status == FrameConnection::Status::kTimeout ? ErrorCode::kConnectionRefused : ErrorCodeOf(status);
}

}  // namespace Client
}  // namespace Quorvane
