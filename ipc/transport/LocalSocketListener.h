// The UNIX stream socket a TcpServerImp listens on beside its loopback port. It creates the
// socket's folder (0700) and the socket (0600) without following symbolic links, takes over a
// socket file only when it is this user's and nothing answers on it (a server that ended without
// removing it), accepts into the server's ordinary connections, and lets in only peers of the
// server's own user as the kernel reports them (SO_PEERCRED); others are closed before anything
// is read, with a refusal line at most once a minute per user. On Close it removes the socket
// file, when the file is still the one it bound.
//
// Threads: Open and the accept handlers run on the server's listener thread (the thread that
// runs `io`); Close is called by the host thread once that thread has ended. Not otherwise
// synchronised.
#pragma once

#include "ipc/transport/LogThrottle.h"
#include "ipc/transport/TcpServerConnection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

class LocalSocketListener {
public:
    using Connection = std::shared_ptr<TcpServerConnection>;
    // Makes the next accept target.
    using Factory = std::function<Connection()>;
    // Takes a connection of the server's own user; it is started or refused by the callee.
    using Admitted = std::function<void(Connection)>;
    using LogLine = std::function<void(int level, const std::string& text)>;

    // A failed accept is tried again after this long.
    static constexpr int kAcceptRetryDelayMs = 1000;

    LocalSocketListener(boost::asio::io_context& io, std::string path, Factory factory, Admitted admitted,
                        LogLine log);
    ~LocalSocketListener();
    LocalSocketListener(const LocalSocketListener&) = delete;
    LocalSocketListener& operator=(const LocalSocketListener&) = delete;

    // Creates the folder and the socket, listens and arms the first accept; again after Close.
    // False with a reason when the socket cannot be made (the loopback port serves on regardless).
    bool Open(std::string* error);
    // Stops accepting and removes the socket file when it is still ours. REQUIRES: `io` is no
    // longer run.
    void Close();

    const std::string& Path() const { return path; }

private:
    bool PrepareFolder(std::string* error);
    // Removes a socket file that nobody listens on; false when the path is something else, or
    // another user's, or a live socket.
    bool RemoveStaleSocket(std::string* error);
    void Arm();
    // Arms again after the accept retry delay (a failed accept or connection set-up).
    void ArmLater();
    void OnAccept(const Connection& connection, const boost::system::error_code& error);

    const std::string path;
    const Factory factory;
    const Admitted admitted;
    const LogLine log;
    const uid_t ownUid;
    boost::asio::local::stream_protocol::acceptor acceptor;
    boost::asio::steady_timer retryTimer;
    LogThrottle refusals;         // key: the peer's uid
    LogThrottle unknownRefusals;  // key 0: peers whose owner could not be told
    bool bound = false;
    dev_t boundDevice = 0;  // identity of the socket file bound, so Close removes only that one
    ino_t boundInode = 0;
};
