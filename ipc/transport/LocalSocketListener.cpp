/*
 * Runs the accept loop of a UNIX stream socket that serves peers of the process's own effective
 * user. Open readies the folder, clears a leftover socket file, binds, notes the file's device and
 * inode and arms the first accept. From there Arm and OnAccept call for each other, with
 * ArmLater's timer between them after a failure, so one accept or one wait is pending at a time.
 * Set-up errors return through `error`; accept errors go to `log` and cost a pause. The handlers
 * capture a bare `this`, so the object must outlive any run of `io`.
 */
#include "ipc/transport/LocalSocketListener.h"

#include "shared/qvlog/LogFormat.h"
#include "shared/qvlog/LogText.h"

#include <boost/asio/error.hpp>
#include <boost/format.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

using namespace Quorvane::Log;

namespace {

std::string ErrnoText(const std::string& what, int code) {
    return what + ": " + std::strerror(code);
}

// "/run/a/b.sock" gives "/run/a". "/b.sock" has its only slash at 0, where substr would give an
// empty string, so "/" is returned instead.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

LocalSocketListener::LocalSocketListener(boost::asio::io_context& io, std::string path, Factory factory,
                                         Admitted admitted, LogLine log)
    : path(std::move(path)),
      factory(std::move(factory)),
      admitted(std::move(admitted)),
      log(std::move(log)),
      ownUid(::geteuid()),
      acceptor(io),
      retryTimer(io) {}

LocalSocketListener::~LocalSocketListener() {
    Close();
}

bool LocalSocketListener::PrepareFolder(std::string* error) {
    const std::string folder = FolderOf(path);
    // mkdir makes the last path component only, so the parent must exist. EEXIST is no error here
    // because whatever stands at the path is examined below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = ErrnoText("cannot create the socket folder " + folder, errno);
        return false;
    }
    // Opened without following a link, then checked and narrowed through the descriptor, so
    // what is checked is what is used.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = ErrnoText("cannot open the socket folder " + folder, errno);
        return false;
    }
    struct stat status {};
    // The owner is compared before the mode, so fchmod is tried only on this user's folder. Mode
    // 0755 & 077 leaves 055 and is narrowed to 0700; 0700 & 077 is 0 and stays untouched.
    bool usable = ::fstat(fd, &status) == 0;
    if (!usable) {
        *error = ErrnoText("cannot read the socket folder " + folder, errno);
    } else if (status.st_uid != ownUid) {
        *error = (boost::format("the socket folder %1% belongs to uid %2%, not to uid %3%") % folder %
                  status.st_uid % ownUid)
                     .str();
        usable = false;
    } else if ((status.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        *error = ErrnoText("cannot make the socket folder " + folder + " private", errno);
        usable = false;
    }
    ::close(fd);
    return usable;
}

bool LocalSocketListener::RemoveStaleSocket(std::string* error) {
    struct stat status {};
    // lstat looks at a symbolic link itself, which then fails the S_ISSOCK test below. A missing
    // file is the ordinary clean start and counts as success.
    if (::lstat(path.c_str(), &status) != 0)
        return errno == ENOENT;
    if (!S_ISSOCK(status.st_mode) || status.st_uid != ownUid) {
        *error = "the path " + path + " is taken by something that is not a socket of this user";
        return false;
    }
    // A socket that still answers belongs to a running server: it is left to it.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        *error = ErrnoText("cannot probe " + path, errno);
        return false;
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The extra byte copies the terminating NUL. It fits because Open has already turned away
    // paths that fill sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool answered = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    // Saved at once, since the close that follows may overwrite errno.
    const int connectError = errno;
    ::close(probe);
    if (answered) {
        *error = "another server listens on " + path;
        return false;
    }
    // ECONNREFUSED means the socket file has no listener. Another error, such as EACCES, proves
    // nothing either way, so the file is kept.
    if (connectError != ECONNREFUSED) {
        *error = ErrnoText("cannot tell whether " + path + " is in use", connectError);
        return false;
    }
    // ENOENT means the file went away since the probe, which is the state wanted anyway.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        *error = ErrnoText("cannot remove the stale socket " + path, errno);
        return false;
    }
    log(kLevelInfo, "Removed the stale socket " + path);
    return true;
}

bool LocalSocketListener::Open(std::string* error) {
    error->clear();
    if (path.empty() || path[0] != '/' || path.size() >= sizeof(sockaddr_un::sun_path)) {
        *error = "unusable socket path '" + path + "'";
        return false;
    }
    // Tested before the stale-socket probe, which would otherwise reach this object's own listener
    // and report it as another server.
    if (acceptor.is_open()) {
        *error = "already listening on " + path;
        return false;
    }
    // The folder comes first, so the socket path is examined only once its folder is known to be
    // private.
    if (!PrepareFolder(error) || !RemoveStaleSocket(error))
        return false;
    try {
        const boost::asio::local::stream_protocol::endpoint endpoint(path);
        acceptor.open(endpoint.protocol());
        // The folder admits nobody else; the socket's own mode is narrowed as well, before it
        // listens.
        acceptor.bind(endpoint);
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
            *error = "the socket " + path + " vanished after it was bound";
            // `bound` is still false here, so there is no file to remove and closing the acceptor
            // is enough.
            acceptor.close();
            return false;
        }
        // Set before the remaining steps that can fail, so that the Close on their error paths
        // also removes the new socket file.
        bound = true;
        boundDevice = status.st_dev;
        boundInode = status.st_ino;
        if (::chmod(path.c_str(), 0600) != 0) {
            *error = ErrnoText("cannot narrow the mode of " + path, errno);
            Close();
            return false;
        }
        acceptor.listen(boost::asio::socket_base::max_listen_connections);
    } catch (const boost::system::system_error& e) {
        *error = "cannot listen on " + path + ": " + e.code().message();
        // Works for a throw at any step: if bind itself failed, `bound` is false and a file at the
        // path is left alone.
        Close();
        return false;
    }
    Arm();
    return true;
}

void LocalSocketListener::Arm() {
    Connection connection;
    // The accept target is made before the accept starts. A throwing factory must lead to
    // ArmLater, because nothing else would arm the loop again.
    try {
        connection = factory();
    } catch (const std::exception& e) {
        log(kLevelError, (boost::format("Failed to start listening on %1% for a new connection. Error: %2%. Will "
                                        "retry after %3%.") %
                          path % e.what() % FormatDuration(kAcceptRetryDelayMs))
                             .str());
        ArmLater();
        return;
    }
    // The handler's copy of the shared pointer keeps the connection and its socket alive until the
    // accept completes.
    acceptor.async_accept(connection->Socket(), [this, connection](const boost::system::error_code& error) {
        OnAccept(connection, error);
    });
}

void LocalSocketListener::ArmLater() {
    retryTimer.expires_after(std::chrono::milliseconds(kAcceptRetryDelayMs));
    // Close cancels the timer, which sets `waited` and so keeps the loop from being armed again.
    retryTimer.async_wait([this](const boost::system::error_code& waited) {
        if (!waited)
            Arm();
    });
}

void LocalSocketListener::OnAccept(const Connection& connection, const boost::system::error_code& error) {
    // Returning without Arm is what ends the loop once the acceptor is closed.
    if (error == boost::asio::error::operation_aborted || !acceptor.is_open())
        return;
    // The pause matters for errors that persist, such as running out of descriptors, where an
    // immediate retry would spin and flood the log.
    if (error) {
        log(kLevelError, (boost::format("Failed while listening on %1%. Error: %2%: %3%. Will retry after %4%.") %
                          path % error.value() % error.message() % FormatDuration(kAcceptRetryDelayMs))
                             .str());
        ArmLater();
        return;
    }
    ucred peer {};
    socklen_t size = sizeof(peer);
    const int fd = connection->Socket().native_handle();
    // The credentials come from the kernel, not from anything the peer sends. An answer of
    // unexpected size is treated like a failed call.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer)) {
        const int cause = errno;
        uint64_t heldBack = 0;
        // No uid is known here, so key 0 stands for all such peers. In `refusals` that key would
        // be mixed up with root's uid.
        if (unknownRefusals.Allow(0, LogThrottle::Clock::now(), heldBack)) {
            const std::string more =
                heldBack == 0 ? std::string()
                              : (boost::format(" (%1% more since the last such line)") % heldBack).str();
            log(kLevelError,
                ErrnoText("Refused connection on " + path + ": the owner of its peer cannot be told", cause) + more);
        }
        connection->Refuse();
    } else if (peer.uid != ownUid) {
        const auto now = LogThrottle::Clock::now();
        uint64_t heldBack = 0;
        // If uid 1001 connects five times within a minute, the first is logged and four are
        // counted; its next refusal after the interval is logged with "4 more refused".
        if (refusals.Allow(peer.uid, now, heldBack)) {
            const std::string more =
                heldBack == 0 ? std::string()
                              : (boost::format(" (%1% more refused from uid %2% since the last such line)") %
                                 heldBack % peer.uid)
                                    .str();
            log(kLevelWarn, (boost::format("Refused connection from %1%: its socket belongs to uid %2%, and only "
                                           "uid %3% may connect%4%") %
                             ("pid " + std::to_string(peer.pid) + " on " + path) % peer.uid % ownUid % more)
                                .str());
        }
        // Outside the throttle's condition, which holds back the log line but not the refusal.
        connection->Refuse();
    } else {
        admitted(connection);
    }
    // Reached after admission and refusal alike, so a refused peer does not stop the listening.
    // Arm makes a fresh connection, as this one is taken.
    Arm();
}

void LocalSocketListener::Close() {
    boost::system::error_code ignored;
    retryTimer.cancel();
    if (acceptor.is_open())
        acceptor.close(ignored);
    if (!bound)
        return;
    // Cleared first, so a repeated Close, such as the destructor's, does not look at the file
    // again.
    bound = false;
    // A later server of the same name may have replaced the file meanwhile; that one stays.
    struct stat status {};
    // Device and inode are compared together because inode numbers are unique only within one file
    // system.
    if (::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) && status.st_dev == boundDevice &&
        status.st_ino == boundInode)
        ::unlink(path.c_str());
}
