// One connection to a QvSSO server, loopback TCP or a UNIX stream socket, moving whole frames
// (the 56-byte header and its payload) with a time limit on every wait. After a wait runs out
// or breaks, the connection is closed: a late answer would otherwise be taken for the next one.
// Before the first byte is sent, the server's end must belong to this process's own user: on a
// UNIX socket as the kernel reports the peer (SO_PEERCRED); on TCP as the kernel's socket table
// names the listener's owner (as the servers check their peers), so a port re-taken by another
// user after the server died is refused and nothing is sent to it.
// Threads: one thread at a time calls Connect/Send/Receive/Close; Interrupt() alone may be
// called from any other thread, and makes the current and every later wait end at once.
#pragma once

#include "client/QvSSOClient.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include <sys/types.h>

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
    // Connects to the UNIX stream socket at `path`, closing any previous connection first. A
    // missing socket, or one nobody listens on, is kRefused; one whose listening end belongs to
    // another user is closed again and kRefused with a reason naming that user.
    Status ConnectLocal(const std::string& path, std::chrono::milliseconds timeout, std::string* error);
    // The process at the other end of a UNIX socket connection (0 on TCP). It is the server, or
    // whatever relays the socket.
    pid_t PeerPid() const { return peerPid; }
    bool IsLocal() const { return local; }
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
    Status ConnectTo(const boost::asio::generic::stream_protocol::endpoint& endpoint,
                     std::chrono::milliseconds timeout, std::string* error);

    boost::asio::io_context io;
    boost::asio::generic::stream_protocol::socket socket;
    pid_t peerPid = 0;
    bool local = false;
    std::unique_ptr<PeerCredentials> owners;  // made at the first TCP Connect; used by its thread only
    std::atomic<bool> interrupted{false};
};

// The code a call reports when a wait on the connection ended with `status`.
ErrorCode ErrorCodeOf(FrameConnection::Status status);
// The same for Connect(): a connect that runs out found nothing accepting, as a refusal does.
ErrorCode ConnectErrorCodeOf(FrameConnection::Status status);

}  // namespace Client
}  // namespace Quorvane
