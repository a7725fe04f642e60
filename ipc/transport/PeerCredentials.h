// Who owns the other end of an accepted loopback TCP connection, as the kernel tells. TCP
// carries no peer credentials, but both ends live on this machine: the peer is the socket whose
// local address is the connection's peer address and whose remote address is the connection's
// local address, and the kernel knows the user that created it. It is asked through the
// sock_diag netlink interface (an exact lookup of that 4-tuple); when that gives no answer,
// /proc/net/tcp (or tcp6) is searched for the same 4-tuple. IPv4 and IPv6 sockets; addresses
// are compared as they are, an IPv4-mapped IPv6 address is not translated.
//
// A peer whose socket no process holds open any more (none left, one closed and lingering, or
// one in TIME_WAIT, which no longer records its user) has no owner: the answer says it is gone.
//
// The client side asks the other way round (OwnerOfLoopbackListener): who owns every socket
// listening on a port that a connection to 127.0.0.1 reaches (bound to 127.0.0.1, 0.0.0.0, ::
// or ::ffff:127.0.0.1), through a sock_diag dump of listening sockets, else /proc/net.
//
// Threads: an instance keeps one netlink socket open between lookups and is used by one thread
// at a time (a server's listener thread); instances are independent of each other.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class PeerCredentials {
public:
    // Where owners are looked up.
    struct Sources {
        bool sockDiag = true;
        // Folder holding "tcp" and "tcp6" in the format of /proc/net; empty: not searched.
        std::string procNetDir = "/proc/net";
    };

    enum class Outcome {
        kOwner,    // `uid` owns the peer's socket
        kGone,     // the peer's socket is closed; nobody owns it any more
        kUnknown,  // no source could answer; `detail` says why
    };

    struct Answer {
        Outcome outcome = Outcome::kUnknown;
        uid_t uid = 0;
        std::string peer;    // the peer's address and port, "127.0.0.1:54321", for log lines
        std::string detail;  // what each source said, when there is no owner
    };

    // A netlink socket that gives no answer within this time is given up for the lookup.
    static constexpr int kNetlinkTimeoutMs = 1000;

    // One end of a connection (defined with the lookups).
    struct End;

    PeerCredentials();
    explicit PeerCredentials(Sources sources);
    ~PeerCredentials();
    PeerCredentials(const PeerCredentials&) = delete;
    PeerCredentials& operator=(const PeerCredentials&) = delete;

    // The owner of the peer of the connected socket `fd`.
    Answer OwnerOfPeer(int fd);
    // The owner of the socket bound to `peer` and connected to `local` (both of one family).
    Answer OwnerOf(const sockaddr_storage& local, const sockaddr_storage& peer);
    // The owner of the sockets listening on `port` for connections to 127.0.0.1: kOwner with
    // their user when they all have the same one, kUnknown when there is none, their users
    // differ (`detail` names them) or no source could answer. `peer` is "127.0.0.1:<port>".
    Answer OwnerOfLoopbackListener(uint16_t port);

private:
    // Each gives kOwner or kGone when it could tell, otherwise kUnknown with the reason.
    Answer AskSockDiag(const End& local, const End& peer);
    Answer SearchProcNet(const End& local, const End& peer);
    // Adds the users of the listeners on `port` that take 127.0.0.1 to `uids`; false with
    // `error` when the source could not be read.
    bool DumpListeners(int family, uint16_t port, std::vector<uid_t>& uids, std::string& error);
    bool SearchProcNetListeners(int family, uint16_t port, std::vector<uid_t>& uids, std::string& error);
    bool OpenNetlink(std::string& error);
    void CloseNetlink();
    // One request to the kernel's sock_diag; false with the errno in `cause` (the netlink socket
    // is closed then, so that a late reply cannot be taken for the next lookup's).
    bool SendToKernel(const void* request, size_t size, int& cause);
    // One reply of the kernel into `buffer`: its length, 0 for a message of another sender, or -1
    // with the errno in `cause` (the netlink socket closed, as above).
    ssize_t ReceiveFromKernel(char* buffer, size_t size, int& cause);

    const Sources sources;
    int netlinkFd = -1;
    uint32_t sequence = 0;
};
