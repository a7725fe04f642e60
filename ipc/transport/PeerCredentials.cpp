/*
 * Finds the uid behind a TCP socket of this machine by asking the kernel over netlink and, when
 * that yields no answer, by reading its text tables. For a connection, both addresses become End
 * values, and a matching socket from either source goes through Reported, which decides between an
 * owner and a peer that is gone. For a listening port, the listeners of both address families are
 * gathered from one source, and a uid is given only when they all share it. The netlink socket is
 * opened on first use and kept; a failed send or receive, or running out of replies, closes it,
 * and sequence numbers tie replies to their request.
 */
#include "ipc/transport/PeerCredentials.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <sstream>

// The port is kept in host order for printing, so it has to go through htons before it is put into
// a netlink request; the address can be copied as it is.
struct PeerCredentials::End {
    int family = AF_UNSPEC;
    unsigned char address[16] = {};  // network byte order; 4 bytes used for AF_INET
    uint16_t port = 0;               // host byte order
};

namespace {

using End = PeerCredentials::End;

// TCP states as the kernel numbers them. In these the socket no longer records its user, or
// is not the end of a connection at all.
constexpr unsigned kTimeWait = 6;
constexpr unsigned kClose = 7;
constexpr unsigned kListen = 10;
constexpr unsigned kNewSynReceived = 12;

// Replies that belong to earlier, timed-out lookups are skipped, at most this many.
constexpr int kMaxStaleReplies = 16;

// Half-closed states such as CLOSE_WAIT (8) pass, because a process may still hold such a socket
// open; the inode check in Reported covers the case where none does.
bool IsConnectionState(unsigned state) {
    return state != kTimeWait && state != kClose && state != kListen && state != kNewSynReceived;
}

// Whatever is not AF_INET6 counts as 4 bytes, so the family has to be settled before, as ToEnd
// does.
size_t AddressLength(int family) {
    return family == AF_INET6 ? 16 : 4;
}

// When this returns false, `end` is left untouched.
bool ToEnd(const sockaddr_storage& storage, End& end) {
    if (storage.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
        end.family = AF_INET;
        std::memcpy(end.address, &in.sin_addr, 4);
        end.port = ntohs(in.sin_port);
        return true;
    }
    if (storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        end.family = AF_INET6;
        std::memcpy(end.address, &in6.sin6_addr, 16);
        end.port = ntohs(in6.sin6_port);
        return true;
    }
    return false;
}

std::string EndText(const End& end) {
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(end.family, end.address, text, sizeof(text)) == nullptr)
        return "?";
    const std::string port = std::to_string(end.port);
    return end.family == AF_INET6 ? "[" + std::string(text) + "]:" + port : std::string(text) + ":" + port;
}

// The end as /proc/net/tcp and tcp6 print it: each 32-bit word of the address in network
// order read as a host integer, in hexadecimal, then the port.
std::string ProcNetText(const End& end) {
    std::string text;
    char word[9];
    for (size_t at = 0; at < AddressLength(end.family); at += 4) {
        uint32_t value;
        std::memcpy(&value, end.address + at, 4);
        std::snprintf(word, sizeof(word), "%08X", value);
        text += word;
    }
    char port[6];
    std::snprintf(port, sizeof(port), "%04X", end.port);
    return text + ":" + port;
}

// NLMSG_OK with its comparisons of the signed length left and the unsigned message length
// written out.
bool MessageFits(const nlmsghdr* header, int left) {
    // `left` is tested first, so the header is not read when fewer bytes than a header remain. It
    // can be negative: NLMSG_NEXT subtracts the length rounded up to 4, so a last message of 18
    // bytes takes `left` from 18 to -2, and the loop ends here.
    return left >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
           header->nlmsg_len <= static_cast<unsigned>(left);
}

std::string ErrnoText(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// `uid` stays 0 in this answer and in Gone's. That is also root's uid, so a caller has to look at
// `outcome` before it uses `uid`.
PeerCredentials::Answer Unknown(const std::string& detail) {
    PeerCredentials::Answer answer;
    answer.outcome = PeerCredentials::Outcome::kUnknown;
    answer.detail = detail;
    return answer;
}

PeerCredentials::Answer Gone(const std::string& detail) {
    PeerCredentials::Answer answer;
    answer.outcome = PeerCredentials::Outcome::kGone;
    answer.detail = detail;
    return answer;
}

PeerCredentials::Answer Owner(uid_t uid) {
    PeerCredentials::Answer answer;
    answer.outcome = PeerCredentials::Outcome::kOwner;
    answer.uid = uid;
    return answer;
}

// The answer for the socket the kernel reported for the connection. A socket that no process
// holds open any more (inode 0: closed and lingering, or in TIME_WAIT, which reports uid 0 and
// the state it left) has no owner to trust.
PeerCredentials::Answer Reported(unsigned state, uid_t uid, unsigned long inode, const std::string& source) {
    // The state is tested before the inode so that a socket in TIME_WAIT is reported with its
    // state, although its inode is 0 too.
    if (!IsConnectionState(state))
        return Gone(source + ": the socket is in state " + std::to_string(state));
    if (inode == 0)
        return Gone(source + ": the socket is closed by its process");
    return Owner(uid);
}

}  // namespace

PeerCredentials::PeerCredentials() : PeerCredentials(Sources()) {}

PeerCredentials::PeerCredentials(Sources sources) : sources(std::move(sources)) {}

PeerCredentials::~PeerCredentials() {
    CloseNetlink();
}

PeerCredentials::Answer PeerCredentials::OwnerOfPeer(int fd) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof(local);
    socklen_t peerLength = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        // A connection reset before it was accepted has no peer any more.
        const int error = errno;
        return error == ENOTCONN ? Gone(ErrnoText("getpeername", error))
                                 : Unknown(ErrnoText("getpeername", error));
    }
    // The local address is read from the connection itself: a listener bound to the wildcard
    // address does not tell which address the peer connected to.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return Unknown(ErrnoText("getsockname", errno));
    return OwnerOf(local, peer);
}

PeerCredentials::Answer PeerCredentials::OwnerOf(const sockaddr_storage& local,
                                                 const sockaddr_storage& peer) {
    End localEnd;
    End peerEnd;
    // One request, like one table, covers a single address family, so ends of different families
    // could not be matched.
    if (!ToEnd(local, localEnd) || !ToEnd(peer, peerEnd) || localEnd.family != peerEnd.family)
        return Unknown("not a TCP connection of one address family");
    Answer answer;
    std::string detail;
    if (sources.sockDiag) {
        answer = AskSockDiag(localEnd, peerEnd);
        detail = answer.detail;
    }
    // Only kUnknown leads to the second source; kGone from sock_diag is final. With sock_diag
    // switched off, `answer` still has its default outcome kUnknown, so the table is searched at
    // once.
    if (answer.outcome == Outcome::kUnknown && !sources.procNetDir.empty()) {
        answer = SearchProcNet(localEnd, peerEnd);
        // Keeps both reasons when both sources fail, for example "sock_diag found no such socket;
        // cannot read /proc/net/tcp: ...".
        if (answer.outcome == Outcome::kUnknown && !detail.empty())
            answer.detail = detail + "; " + answer.detail;
    }
    if (answer.outcome == Outcome::kUnknown && answer.detail.empty())
        answer.detail = "no source to ask";
    // The lookups leave `peer` empty, and the second replaces the answer of the first, so it is
    // set last for whichever answer remains.
    answer.peer = EndText(peerEnd);
    return answer;
}

bool PeerCredentials::OpenNetlink(std::string& error) {
    if (netlinkFd >= 0)
        return true;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        error = ErrnoText("sock_diag socket", errno);
        return false;
    }
    timeval timeout{};
    // Splits the milliseconds into seconds and microseconds: 1000 gives 1 and 0, while 1500 would
    // give 1 and 500000.
    timeout.tv_sec = kNetlinkTimeoutMs / 1000;
    timeout.tv_usec = (kNetlinkTimeoutMs % 1000) * 1000;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
        // The text is made before the close, which may change errno.
        error = ErrnoText("sock_diag time-out", errno);
        ::close(fd);
        return false;
    }
    // Stored only once the time-out is set: a receive on a socket without one could block the
    // calling thread without end.
    netlinkFd = fd;
    return true;
}

void PeerCredentials::CloseNetlink() {
    if (netlinkFd >= 0)
        ::close(netlinkFd);
    // The -1 makes a second call do nothing and tells OpenNetlink to open a new socket.
    netlinkFd = -1;
}

bool PeerCredentials::SendToKernel(const void* request, size_t size, int& cause) {
    // The zeroed nl_pid addresses the kernel, and the zeroed nl_groups means no multicast.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(netlinkFd, request, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(size))
        return true;
    // A send cut short sets no errno, so EMSGSIZE stands for it. `cause` is filled before
    // CloseNetlink, whose close may overwrite errno.
    cause = sent < 0 ? errno : EMSGSIZE;
    CloseNetlink();
    return false;
}

ssize_t PeerCredentials::ReceiveFromKernel(char* buffer, size_t size, int& cause) {
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof(from);
        const ssize_t received =
            ::recvfrom(netlinkFd, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // The kernel sends with port id 0. A message from another sender is reported as length 0,
        // like an empty one, and the callers go on to the next receive.
        if (received >= 0)
            return from.nl_pid == 0 ? received : 0;
        if (errno == EINTR)
            continue;
        cause = errno;
        // The socket may still deliver a late reply: a fresh one starts clean next time.
        CloseNetlink();
        return -1;
    }
}

PeerCredentials::Answer PeerCredentials::AskSockDiag(const End& localEnd, const End& peerEnd) {
    std::string error;
    if (!OpenNetlink(error))
        return Unknown(error);

    // The socket asked for is the peer's: its source is the peer's end, its destination ours.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    // Raised before each request and not reset when the socket is reopened, so a reply to an
    // earlier request carries another number.
    request.header.nlmsg_seq = ++sequence;
    request.body.sdiag_family = static_cast<uint8_t>(peerEnd.family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    // No state is left out here; Reported judges the state that comes back.
    request.body.idiag_states = ~0u;
    // Network order, which the reply uses as well, so its ports can be compared with these fields
    // without conversion.
    request.body.id.idiag_sport = htons(peerEnd.port);
    request.body.id.idiag_dport = htons(localEnd.port);
    const size_t length = AddressLength(peerEnd.family);
    std::memcpy(request.body.id.idiag_src, peerEnd.address, length);
    std::memcpy(request.body.id.idiag_dst, localEnd.address, length);
    // The kernel's cookie for the socket is not known here; this value tells it not to compare
    // one.
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    int cause = 0;
    if (!SendToKernel(&request, sizeof(request), cause))
        return Unknown(ErrnoText("sock_diag send", cause));

    // The headers are read in place, so the buffer needs the alignment of nlmsghdr.
    alignas(nlmsghdr) char buffer[8192];
    for (int reply = 0; reply < kMaxStaleReplies; ++reply) {
        // The time-out holds for each receive, not for the whole lookup. A receive that times out
        // ends the lookup, while skipped replies let it go on to the next one.
        const ssize_t received = ReceiveFromKernel(buffer, sizeof(buffer), cause);
        if (received < 0) {
            if (cause == EAGAIN || cause == EWOULDBLOCK)
                return Unknown("sock_diag gave no answer within " + std::to_string(kNetlinkTimeoutMs) +
                               " ms");
            return Unknown(ErrnoText("sock_diag receive", cause));
        }
        if (received == 0)
            continue;
        int left = static_cast<int>(received);
        for (const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(buffer); MessageFits(header, left);
             header = NLMSG_NEXT(header, left)) {
            // A reply to an earlier lookup describes another connection; taking it would name the
            // wrong owner for this one.
            if (header->nlmsg_seq != request.header.nlmsg_seq)
                continue;
            if (header->nlmsg_type == NLMSG_ERROR) {
                if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return Unknown("sock_diag: short error reply");
                // The kernel sends the errno negated: -2 in the message becomes 2, which is
                // ENOENT.
                const int code = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
                // ENOENT is also the answer of a kernel without TCP diagnostics, so it does not
                // tell that the socket is gone; the other source decides.
                return Unknown(code == ENOENT ? std::string("sock_diag found no such socket")
                                              : ErrnoText("sock_diag", code));
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY)
                continue;
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return Unknown("sock_diag: short reply");
            const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            // An exact lookup falls back to a listener on the peer's address: only the socket of
            // this very connection counts.
            const bool same = message->idiag_family == peerEnd.family &&
                              message->id.idiag_sport == request.body.id.idiag_sport &&
                              message->id.idiag_dport == request.body.id.idiag_dport &&
                              std::memcmp(message->id.idiag_src, peerEnd.address, length) == 0 &&
                              std::memcmp(message->id.idiag_dst, localEnd.address, length) == 0;
            // The kernel did answer, but with another socket, such as a listener on the peer's
            // port, whose user says nothing about this connection. This is kGone and not kUnknown,
            // so the table is not searched afterwards.
            if (!same)
                return Gone("sock_diag: no socket of this connection");
            return Reported(message->idiag_state, static_cast<uid_t>(message->idiag_uid),
                            message->idiag_inode, "sock_diag");
        }
    }
    // Replies may still be queued after the last round; closing the socket drops them before the
    // next lookup.
    CloseNetlink();
    return Unknown("sock_diag: no reply to this lookup");
}

PeerCredentials::Answer PeerCredentials::SearchProcNet(const End& localEnd, const End& peerEnd) {
    const std::string path = sources.procNetDir + (peerEnd.family == AF_INET6 ? "/tcp6" : "/tcp");
    std::ifstream table(path);
    if (!table)
        return Unknown(ErrnoText(("cannot read " + path).c_str(), errno));
    // The peer's socket lists the peer's end as its local address and ours as its remote one.
    const std::string wantedLocal = ProcNetText(peerEnd);
    const std::string wantedRemote = ProcNetText(localEnd);
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
        // Most lines are other sockets: passed over before they are parsed.
        if (line.find(wantedLocal) == std::string::npos)
            continue;
        std::istringstream fields(line);
        // The two queue sizes are joined by a colon in the table, as are the timer and its expiry,
        // so each pair is read as one word.
        std::string slot, localText, remoteText, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> localText >> remoteText >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        // The search above looks at the whole line, so it also hits this process's own end of the
        // connection, which lists the same two addresses the other way round. Comparing column by
        // column keeps only the peer's socket.
        if (localText != wantedLocal || remoteText != wantedRemote)
            continue;
        char* end = nullptr;
        // The state is printed in hexadecimal, the uid and the inode in decimal. A field with
        // anything left over after the number makes the line be skipped.
        const unsigned long stateValue = std::strtoul(state.c_str(), &end, 16);
        if (end == state.c_str() || *end != '\0')
            continue;
        // strtoul tells an overflow only through errno, which it does not clear on success, so an
        // old value would make a good line look bad.
        errno = 0;
        const unsigned long uidValue = std::strtoul(uid.c_str(), &end, 10);
        if (end == uid.c_str() || *end != '\0' || errno != 0)
            continue;
        const unsigned long inodeValue = std::strtoul(inode.c_str(), &end, 10);
        if (end == inode.c_str() || *end != '\0' || errno != 0)
            continue;
        return Reported(static_cast<unsigned>(stateValue), static_cast<uid_t>(uidValue), inodeValue, path);
    }
    // Only a table read to its end shows that the socket is missing. After a read error it may
    // stand in the unread part, so the answer is kUnknown and not kGone.
    if (table.bad())
        return Unknown("cannot read " + path + " to its end");
    return Gone(path + ": no socket of this connection");
}

namespace {

// True when a listener bound to `address` (network order, of `family`) takes connections to
// 127.0.0.1: the loopback address itself, or the wildcard, or its IPv4-mapped form.
bool TakesLoopback(int family, const unsigned char* address) {
    static const unsigned char kLoopback4[4] = {127, 0, 0, 1};
    static const unsigned char kAny[16] = {};
    static const unsigned char kMappedLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    if (family == AF_INET)
        return std::memcmp(address, kLoopback4, 4) == 0 || std::memcmp(address, kAny, 4) == 0;
    // A listener on ::1 is not matched: it takes no IPv4 connections.
    return std::memcmp(address, kAny, 16) == 0 || std::memcmp(address, kMappedLoopback, 16) == 0;
}

}  // namespace

PeerCredentials::Answer PeerCredentials::OwnerOfLoopbackListener(uint16_t port) {
    std::vector<uid_t> uids;
    std::string detail;
    bool answered = false;
    if (sources.sockDiag) {
        std::string error4, error6;
        std::vector<uid_t> found;
        // A dump that fails may already have added some uids, so they go to `found` and reach
        // `uids` only when both families succeeded. IPv6 is not asked after IPv4 has failed, so at
        // most one of the two error texts is filled.
        if (DumpListeners(AF_INET, port, found, error4) && DumpListeners(AF_INET6, port, found, error6)) {
            uids = found;
            answered = true;
        } else {
            detail = "sock_diag: " + error4 + error6;
        }
    }
    // `answered` is kept apart from `uids`: a source that was read in full and showed no listener
    // has answered, and the second one is not asked.
    if (!answered && !sources.procNetDir.empty()) {
        std::string error4, error6;
        std::vector<uid_t> found;
        if (SearchProcNetListeners(AF_INET, port, found, error4) &&
            SearchProcNetListeners(AF_INET6, port, found, error6)) {
            uids = found;
            answered = true;
        } else {
            detail += (detail.empty() ? "" : "; ") + error4 + error6;
        }
    }
    Answer answer;
    answer.peer = "127.0.0.1:" + std::to_string(port);
    if (!answered) {
        answer = Unknown(detail.empty() ? "no source to ask" : detail);
        // Unknown returned a whole new Answer, which cleared the `peer` set above.
        answer.peer = "127.0.0.1:" + std::to_string(port);
        return answer;
    }
    // std::unique removes only equal neighbours, hence the sort. Users 1000, 0, 1000 become 0,
    // 1000 and give kUnknown; 1000, 1000 become a single 1000 and give kOwner.
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    if (uids.size() == 1) {
        answer.outcome = Outcome::kOwner;
        answer.uid = uids[0];
        return answer;
    }
    answer.outcome = Outcome::kUnknown;
    if (uids.empty()) {
        answer.detail = "nothing listens on the port";
    } else {
        answer.detail = "sockets of several users listen on the port (user ids";
        for (uid_t uid : uids)
            answer.detail += " " + std::to_string(uid);
        answer.detail += ")";
    }
    return answer;
}

bool PeerCredentials::DumpListeners(int family, uint16_t port, std::vector<uid_t>& uids, std::string& error) {
    if (!OpenNetlink(error))
        return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // NLM_F_DUMP asks for a list of sockets instead of one exact match, so the addresses and the
    // remote port in the request stay zero.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++sequence;
    request.body.sdiag_family = static_cast<uint8_t>(family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    // The field is a bit mask indexed by state: listening is 10, so the mask is 1024.
    request.body.idiag_states = 1u << kListen;
    // The kernel passes over listeners on other ports itself.
    request.body.id.idiag_sport = htons(port);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    int cause = 0;
    if (!SendToKernel(&request, sizeof(request), cause)) {
        error = ErrnoText("send", cause);
        return false;
    }
    alignas(nlmsghdr) char buffer[8192];
    // A dump ends with NLMSG_DONE; each reply holds some of the listeners. Bounded: a port
    // has few listeners, and replies of earlier, timed-out lookups are skipped.
    for (int reply = 0; reply < kMaxStaleReplies + 64; ++reply) {
        const ssize_t received = ReceiveFromKernel(buffer, sizeof(buffer), cause);
        if (received < 0) {
            error = cause == EAGAIN || cause == EWOULDBLOCK
                        ? "no answer within " + std::to_string(kNetlinkTimeoutMs) + " ms"
                        : ErrnoText("receive", cause);
            return false;
        }
        if (received == 0)
            continue;
        int left = static_cast<int>(received);
        for (const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(buffer); MessageFits(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_seq != request.header.nlmsg_seq)
                continue;
            // Only this message shows that the list is complete. It also comes when no listener
            // was found, and then `uids` is unchanged and the result still true.
            if (header->nlmsg_type == NLMSG_DONE)
                return true;
            if (header->nlmsg_type == NLMSG_ERROR) {
                // A reply too short to hold an error code cannot be read for one, so EPROTO stands
                // in for it.
                const int code = header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))
                                     ? EPROTO
                                     : -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
                error = ErrnoText("dump", code);
                return false;
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            const unsigned char* address = reinterpret_cast<const unsigned char*>(message->id.idiag_src);
            if (message->idiag_state == kListen && ntohs(message->id.idiag_sport) == port &&
                TakesLoopback(message->idiag_family, address))
                uids.push_back(static_cast<uid_t>(message->idiag_uid));
        }
    }
    // The rest of an unfinished dump may still be queued; a new socket keeps it out of the next
    // lookup.
    CloseNetlink();
    error = "the dump did not end";
    return false;
}

bool PeerCredentials::SearchProcNetListeners(int family, uint16_t port, std::vector<uid_t>& uids,
                                             std::string& error) {
    const std::string path = sources.procNetDir + (family == AF_INET6 ? "/tcp6" : "/tcp");
    std::ifstream table(path);
    if (!table) {
        // A system without IPv6 has no tcp6 table, and so no IPv6 listener.
        if (family == AF_INET6 && errno == ENOENT)
            return true;
        error = ErrnoText(("cannot read " + path).c_str(), errno);
        return false;
    }
    char portText[6];
    std::snprintf(portText, sizeof(portText), "%04X", port);
    // Port 8080 gives ":1F90". The colon ties the match to the start of the port.
    const std::string wantedPort = std::string(":") + portText;
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localText, remoteText, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> localText >> remoteText >> state >> queues >> timer >> retransmits >> uid))
            continue;
        // "0A" is the listening state, 10, as the table prints it. The length is tested before the
        // subtraction, which would otherwise wrap round for a shorter text and make compare throw.
        if (state != "0A" || localText.size() < wantedPort.size() ||
            localText.compare(localText.size() - wantedPort.size(), wantedPort.size(), wantedPort) != 0)
            continue;
        // The address as ProcNetText prints it, back to bytes.
        const std::string hex = localText.substr(0, localText.size() - wantedPort.size());
        // 8 digits for IPv4 and 32 for IPv6; another length would not fill the address as
        // TakesLoopback reads it.
        if (hex.size() != AddressLength(family) * 2)
            continue;
        unsigned char address[16] = {};
        for (size_t word = 0; word < hex.size() / 8; ++word) {
            // Copying the host integer undoes the way it was printed: on a little-endian host
            // "0100007F" becomes the bytes 127, 0, 0, 1.
            const uint32_t value = static_cast<uint32_t>(std::strtoul(hex.substr(word * 8, 8).c_str(), nullptr, 16));
            std::memcpy(address + word * 4, &value, 4);
        }
        char* end = nullptr;
        errno = 0;
        const unsigned long uidValue = std::strtoul(uid.c_str(), &end, 10);
        if (end == uid.c_str() || *end != '\0' || errno != 0)
            continue;
        if (TakesLoopback(family, address))
            uids.push_back(static_cast<uid_t>(uidValue));
    }
    // After a read error a listener of another user may have been missed, so the uids found so far
    // are not given as an answer.
    if (table.bad()) {
        error = "cannot read " + path + " to its end";
        return false;
    }
    return true;
}
