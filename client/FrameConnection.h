// One loopback TCP connection to a QvSSO server, moving whole frames (the 56-byte header and
// its payload) with a time limit on every wait. After a wait runs out or breaks, the
// connection is closed: a late answer would otherwise be taken for the next one.
// Connect checks, before the first byte is sent, that the socket at the other end belongs to
// this process's own user (the kernel's socket table, as the servers check their peers): a
// port re-taken by another user after the server died is refused, and nothing is sent to it.
// Threads: one thread at a time calls Connect/Send/Receive/Close; Interrupt() alone may be
// called from any other thread, and makes the current and every later wait end at once.
#pragma once

#include "client/QvSSOClient.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class PeerCredentials;

namespace Quorvane {
namespace Client {

class FrameConnection {
public:
    enum class Status {
        kOk,
        kRefused,      // nothing listens on the port
        kTimeout,      // the wait ran out
        kClosed,       // the peer closed or reset the connection, or a socket error
        kInterrupted,  // Interrupt() was called
        kProtocol,     // the peer sent a frame this side does not accept
        kForeign,      // the socket at the port belongs to another user (or its owner is unknown)
    };

    // Largest payload accepted from a server; a longer announced size is a protocol error.
    static constexpr uint64_t kMaxPayloadBytes = 64ull * 1024 * 1024;

    FrameConnection();
    ~FrameConnection();
    FrameConnection(const FrameConnection&) = delete;
    FrameConnection& operator=(const FrameConnection&) = delete;

    // Connects to 127.0.0.1:`port`, closing any previous connection first; kForeign (connection
    // closed, nothing sent) when the server's socket is not this user's.
    Status Connect(int port, std::chrono::milliseconds timeout, std::string* error);
    // Writes one frame with `flag` and `payload`.
    Status Send(uint32_t flag, const std::string& payload, std::chrono::milliseconds timeout,
                std::string* error);
    // Reads one frame; `timeout` bounds the whole frame.
    Status Receive(uint32_t* flag, std::string* payload, std::chrono::milliseconds timeout,
                   std::string* error);

    void Close();
    bool IsOpen() const;
    // Ends the current wait and refuses later ones (kInterrupted). Any thread.
    void Interrupt();

private:
    struct Operation;
    Status Run(Operation& operation, std::chrono::milliseconds timeout, std::string* error);
    Status CheckServerOwner(int port, std::string* error);

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket;
    std::unique_ptr<PeerCredentials> owners;  // made at the first Connect; used by its thread only
    std::atomic<bool> interrupted{false};
};

// The code a call reports when a wait on the connection ended with `status`.
ErrorCode ErrorCodeOf(FrameConnection::Status status);
// The same for Connect(): a connect that runs out found nothing accepting, as a refusal does.
ErrorCode ConnectErrorCodeOf(FrameConnection::Status status);

}  // namespace Client
}  // namespace Quorvane
