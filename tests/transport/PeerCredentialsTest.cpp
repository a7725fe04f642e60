// The owner of a connection's peer socket, from the kernel on real loopback connections and from
// /proc/net tables written by the test; the log throttle that reports refusals, and the
// admission built on both.
#include "TransportTestSupport.h"

#include "ipc/transport/LogThrottle.h"
#include "ipc/transport/PeerAdmission.h"
#include "ipc/transport/PeerCredentials.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using namespace TransportTest;
using Outcome = PeerCredentials::Outcome;

namespace {

// A listening socket on the loopback address of `family` and what it accepts.
class Listener {
public:
    // Port 0 lets the kernel pick a free port, which is known only after getsockname has
    // overwritten `address`. The parameter hides the member of the same name, but Loopback and
    // Length read the member, which is set before this body runs.
    explicit Listener(int family) : family(family) {
        fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address = Loopback(0);
        socklen_t length = sizeof(address);
        // The chain stops at the first call that fails and leaves `ok` false and `port` 0, so a
        // test has to look at `ok` before it connects.
        ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), Length()) == 0 &&
             ::listen(fd, 16) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        if (ok)
            port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                           : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    }
    // Closes the listening socket and the accepted ones only. A descriptor returned by Connect
    // belongs to the caller, who closes it.
    ~Listener() {
        for (int accepted : acceptedFds)
            ::close(accepted);
        if (fd >= 0)
            ::close(fd);
    }

    // Builds the address both for binding (port 0) and for connecting (the port the kernel chose).
    // It starts zeroed, so the IPv6 flow and scope fields stay 0.
    sockaddr_storage Loopback(int atPort) const {
        sockaddr_storage address{};
        if (family == AF_INET) {
            auto& in = reinterpret_cast<sockaddr_in&>(address);
            in.sin_family = AF_INET;
            in.sin_port = htons(static_cast<uint16_t>(atPort));
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(static_cast<uint16_t>(atPort));
            in6.sin6_addr = in6addr_loopback;
        }
        return address;
    }
    socklen_t Length() const { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

    // A client socket connected to the listener; -1 on failure.
    int Connect() const {
        // The kernel completes the connection in the listen backlog, so connect returns before
        // anyone has called Accept. That lets one thread call Connect and then Accept without
        // blocking itself.
        const int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_storage address = Loopback(port);
        if (client >= 0 && ::connect(client, reinterpret_cast<const sockaddr*>(&address), Length()) == 0)
            return client;
        if (client >= 0)
            ::close(client);
        return -1;
    }
    // The server's end of the next connection; closed with the listener.
    int Accept() {
        // Blocks until a connection is there, so a client must have connected or be about to. A
        // failed accept returns -1 and is not kept for closing.
        const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0)
            acceptedFds.push_back(accepted);
        return accepted;
    }

    const int family;
    int fd = -1;
    int port = 0;
    bool ok = false;

private:
    std::vector<int> acceptedFds;
};

// One way of looking up the owner, with the name that failure messages show for it.
struct SourceCase {
    const char* name;
    PeerCredentials::Sources sources;
};

// Each row leaves just one source to answer, so a source that fails cannot be covered up by the
// other.
const SourceCase kEachSource[] = {
    {"sock_diag", {true, ""}},
    {"/proc/net", {false, "/proc/net"}},
};

// Body of the child process that connects as another user. `argument` points to the listener's
// port, so the listener must be bound before the child starts.
int StayConnected(const void* argument) {
    const int port = *static_cast<const int*>(argument);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The value 3 differs from the 0 that the test expects from Wait, so a child that never
    // connected fails the test.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return 3;
    // Until the test has looked and closes its end.
    char byte;
    ::recv(fd, &byte, 1, 0);
    return 0;
}

// Both ends of the connection live in this process, so the owner reported for the peer must be the
// test's own effective user, whichever source is asked.
TEST(PeerCredentialsTest, EachSourceNamesThisUserAsTheOwnerOfAPeerSocket) {
    for (int family : {AF_INET, AF_INET6}) {
        Listener listener(family);
        if (!listener.ok) {
            // Only IPv6 may be missing on a machine. The same failure for IPv4 ends the test.
            ASSERT_EQ(AF_INET6, family) << "no IPv4 loopback";
            std::cout << "[ note     ] no IPv6 loopback here; only IPv4 checked" << std::endl;
            continue;
        }
        const int client = listener.Connect();
        ASSERT_GE(client, 0);
        const int accepted = listener.Accept();
        ASSERT_GE(accepted, 0);
        sockaddr_storage clientAddress{};
        socklen_t length = sizeof(clientAddress);
        // The client's own address is what the server's end sees as its peer, and its port was
        // picked by the kernel at connect, so it has to be read back here.
        ASSERT_EQ(0, ::getsockname(client, reinterpret_cast<sockaddr*>(&clientAddress), &length));
        const int clientPort =
            ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(clientAddress).sin_port
                                    : reinterpret_cast<sockaddr_in6&>(clientAddress).sin6_port);
        const std::string peer = (family == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(clientPort);
        for (const SourceCase& c : kEachSource) {
            PeerCredentials credentials(c.sources);
            const PeerCredentials::Answer answer = credentials.OwnerOfPeer(accepted);
            EXPECT_EQ(Outcome::kOwner, answer.outcome) << c.name << " " << peer << ": " << answer.detail;
            EXPECT_EQ(::geteuid(), answer.uid) << c.name;
            EXPECT_EQ(peer, answer.peer) << c.name;
        }
        ::close(client);
    }
}

// Complements the test above, where a lookup that simply returned the caller's own user would pass
// too. Here the peer's socket belongs to a different user than the one asking.
TEST(PeerCredentialsTest, EachSourceNamesAnotherUsersSocketAsTheirs) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user (CI runs as root)";
    Listener listener(AF_INET);
    ASSERT_TRUE(listener.ok);
    OtherUserChild child;
    ASSERT_TRUE(child.Start(OtherUserChild::kNobody, StayConnected, &listener.port));
    // Waits for the child's connection. The child then sits in recv and keeps its socket open, so
    // the owner can still be found while both sources are asked.
    const int accepted = listener.Accept();
    ASSERT_GE(accepted, 0);
    for (const SourceCase& c : kEachSource) {
        PeerCredentials credentials(c.sources);
        const PeerCredentials::Answer answer = credentials.OwnerOfPeer(accepted);
        EXPECT_EQ(Outcome::kOwner, answer.outcome) << c.name << ": " << answer.detail;
        EXPECT_EQ(OtherUserChild::kNobody, answer.uid) << c.name;
    }
    ::shutdown(accepted, SHUT_RDWR);
    // The shutdown above ends the child's recv, after which it returns 0. Without it the child
    // would go on waiting for data and this Wait for the child.
    EXPECT_EQ(0, child.Wait());
}

// A peer that closed its socket has no owner any more. Closed normally it lingers, held by no
// process, and reports uid 0; reset, it is gone (and so is the accepted socket's peer address),
// which sock_diag cannot tell from a kernel without TCP diagnostics, so alone it does not know;
// and without any source nobody knows.
TEST(PeerCredentialsTest, ClosedPeersAreGoneAndWithoutASourceNothingIsKnown) {
    struct Case {
        const char* name;
        // True drops the connection at once with a reset; false closes it in the normal way.
        bool reset;
        bool bySocket;  // asked through the accepted socket, else by the addresses it had
        PeerCredentials::Sources sources;
        Outcome expected;
        // A part of the answer's detail, which shows that the expected source and reason led to
        // the outcome and not just that the outcome is right.
        const char* detail;
    };
    // The two sock_diag rows differ in what is left to find: after a normal close the socket is
    // still listed without a process, which is kGone, while after a reset nothing is listed, which
    // alone gives only kUnknown. With /proc/net to ask as well, the reset peer becomes kGone.
    const Case cases[] = {
        {"closed, sock_diag",
         false,
         true,
         {true, ""},
         Outcome::kGone,
         "sock_diag: the socket is closed by its process"},
        {"closed, /proc/net",
         false,
         true,
         {false, "/proc/net"},
         Outcome::kGone,
         "/proc/net/tcp: the socket is closed"},
        {"reset, by socket", true, true, {true, "/proc/net"}, Outcome::kGone, "getpeername"},
        {"reset, both", true, false, {true, "/proc/net"}, Outcome::kGone, "/proc/net/tcp: no socket"},
        {"reset, sock_diag", true, false, {true, ""}, Outcome::kUnknown, "sock_diag found no such socket"},
        {"no source",
         false,
         true,
         {false, "/nonexistent"},
         Outcome::kUnknown,
         "cannot read /nonexistent/tcp"},
    };
    // Every case gets its own listener and connection, so sockets left over from an earlier case
    // have other addresses and cannot be taken for this one.
    for (const Case& c : cases) {
        Listener listener(AF_INET);
        ASSERT_TRUE(listener.ok);
        const int client = listener.Connect();
        ASSERT_GE(client, 0);
        const int accepted = listener.Accept();
        ASSERT_GE(accepted, 0);
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localLength = sizeof(local);
        socklen_t peerLength = sizeof(peer);
        // Both addresses are saved while the connection is alive, because after a reset
        // getpeername on the accepted socket fails. OwnerOf can still be asked with them.
        ASSERT_EQ(0, ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &localLength));
        ASSERT_EQ(0, ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &peerLength));
        if (c.reset) {
            // Lingering switched on with a time of 0 makes close send a reset and discard the
            // socket, instead of the usual orderly end in which it stays in the kernel's tables
            // for a while.
            const linger reset{1, 0};
            ASSERT_EQ(0, ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)));
        }
        ::close(client);
        PeerCredentials credentials(c.sources);
        PeerCredentials::Answer answer;
        // The close reaches the kernel's tables a moment later.
        EXPECT_TRUE(WaitUntil([&] {
            // `answer` lives outside the lambda so that the last attempt is still there for the
            // failure message and for the check of the detail.
            answer = c.bySocket ? credentials.OwnerOfPeer(accepted) : credentials.OwnerOf(local, peer);
            return answer.outcome == c.expected;
        })) << c.name
            << ": " << answer.detail;
        EXPECT_NE(std::string::npos, answer.detail.find(c.detail)) << c.name << ": " << answer.detail;
    }
}

// The fallback's table: only the line of this very connection counts (not a listener on the
// peer's address, not another connection of the same port), and only while a process holds
// the socket (inode not 0); lines that do not parse are passed over.
TEST(PeerCredentialsTest, ProcNetLineMustMatchTheWholeConnection) {
    const std::string title =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // The server listens at 127.0.0.1:8080 (1F90); the peer's socket is 127.0.0.1:40000 (9C40).
    const std::string listenerOnPeerPort =
        "   0: 0100007F:9C40 00000000:0000 0A 00000000:00000000 00:00000000 00000000  2222 0 1\n";
    // Same peer address and port, but the far end is port 1F91 (8081) instead of 1F90 (8080). A
    // match on the local column alone would report user 3333.
    const std::string otherConnection =
        "   1: 0100007F:9C40 0100007F:1F91 01 00000000:00000000 00:00000000 00000000  3333 0 2\n";
    // The accepted socket's own line has the same two addresses in swapped columns. Mixing up the
    // columns would report user 0.
    const std::string serverEnd =
        "   2: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0 0 3\n";
    // The addresses are the right ones, but the uid is not a number and the inode is missing, so
    // the line must be skipped and the search must go on to the good line after it.
    const std::string broken =
        "   3: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  nobody\n";
    // The decoys come before the real line, so a search that stops at a partial match ends on one
    // of them and gives the wrong user.
    const std::string decoys = listenerOnPeerPort + otherConnection + serverEnd + broken;
    // Builds the line that does match, varying only the state, uid and inode columns. The default
    // inode 4 stands for a socket that a process holds.
    auto peerLine = [](const char* state, const char* uid, const char* inode = "4") {
        return std::string("   4: 0100007F:9C40 0100007F:1F90 ") + state +
               " 00000000:00000000 00:00000000 00000000  " + uid + " 0 " + inode + "\n";
    };
    struct Case {
        const char* name;
        std::string table;
        Outcome expected;
        uid_t uid;
    };
    // The inode decides, not the state or the uid: "half closed" is still owned by 1234, while
    // "closed by its process" also lists 1234 but has inode 0 and is therefore gone.
    const Case cases[] = {
        {"established", decoys + peerLine("01", "1234"), Outcome::kOwner, 1234},
        {"half closed", decoys + peerLine("05", "1234"), Outcome::kOwner, 1234},
        {"closed by its process", decoys + peerLine("04", "1234", "0"), Outcome::kGone, 0},
        {"time-wait", decoys + peerLine("06", "0", "0"), Outcome::kGone, 0},
        {"absent", decoys, Outcome::kGone, 0},
    };
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/qvsso-procnet-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(folder));
    sockaddr_storage local{};
    sockaddr_storage peer{};
    auto& localIn = reinterpret_cast<sockaddr_in&>(local);
    auto& peerIn = reinterpret_cast<sockaddr_in&>(peer);
    localIn.sin_family = peerIn.sin_family = AF_INET;
    localIn.sin_addr.s_addr = peerIn.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    localIn.sin_port = htons(8080);
    peerIn.sin_port = htons(40000);
    for (const Case& c : cases) {
        // The temporary stream replaces the previous case's table and is closed at the end of this
        // statement, so the whole table is on disk before OwnerOf reads it.
        std::ofstream(std::string(folder) + "/tcp") << title << c.table;
        PeerCredentials credentials({false, folder});
        const PeerCredentials::Answer answer = credentials.OwnerOf(local, peer);
        EXPECT_EQ(c.expected, answer.outcome) << c.name << ": " << answer.detail;
        // The uid is compared only when there is an owner; the 0 in the other rows is a filler.
        if (c.expected == Outcome::kOwner) {
            EXPECT_EQ(c.uid, answer.uid) << c.name;
        }
        EXPECT_EQ("127.0.0.1:40000", answer.peer) << c.name;
    }
    // rmdir removes only an empty folder, so the table has to go first.
    std::remove((std::string(folder) + "/tcp").c_str());
    ::rmdir(folder);
}

// The time is an argument of Allow, so the test steps through minutes without sleeping.
TEST(LogThrottleTest, OneLinePerKeyAndIntervalWithTheCountHeldBack) {
    LogThrottle throttle(std::chrono::seconds(60));
    const auto start = LogThrottle::Clock::time_point() + std::chrono::hours(1);
    // Starts at a value that cannot be right, so the check for 0 shows that Allow really sets it.
    uint64_t heldBack = 99;
    EXPECT_TRUE(throttle.Allow(7, start, heldBack));
    EXPECT_EQ(0u, heldBack);
    EXPECT_FALSE(throttle.Allow(7, start + std::chrono::seconds(1), heldBack));
    EXPECT_FALSE(throttle.Allow(7, start + std::chrono::seconds(59), heldBack));
    EXPECT_TRUE(throttle.Allow(8, start + std::chrono::seconds(2), heldBack));  // its own interval
    EXPECT_EQ(0u, heldBack);
    // Exactly 60 seconds after the first line the interval is over. The two refusals, at 1 and 59
    // seconds, are reported with this line.
    EXPECT_TRUE(throttle.Allow(7, start + std::chrono::seconds(60), heldBack));
    EXPECT_EQ(2u, heldBack);
    // The new interval runs from the line let through at 60 seconds, so 61 is refused although it
    // is more than a minute after the start.
    EXPECT_FALSE(throttle.Allow(7, start + std::chrono::seconds(61), heldBack));
    EXPECT_TRUE(throttle.Allow(7, start + std::chrono::seconds(200), heldBack));
    // Only the refusal at 61 seconds counts. The two from before were already reported, and a
    // count that did not start again would give 3.
    EXPECT_EQ(1u, heldBack);
}

}  // namespace

// The admission every loopback door shares: the own user's connection is let in, and peers gone
// before their check (anyone can connect and close at once, as often as he likes) are refused
// with one Info line per minute, the next one counting those held back.
TEST(PeerAdmissionTest, OwnUserAdmittedAndGonePeersRefusedWithOneLine) {
    Listener listener(AF_INET);
    ASSERT_TRUE(listener.ok);
    PeerAdmission admission(::geteuid());
    std::vector<std::pair<int, std::string>> lines;
    const PeerAdmission::LogFunction log = [&](int level, const std::string& text) {
        lines.emplace_back(level, text);
    };
    const int own = listener.Connect();
    ASSERT_GE(own, 0);
    std::string peer;
    EXPECT_TRUE(admission.Admit(listener.Accept(), log, peer));
    EXPECT_EQ(0u, peer.rfind("127.0.0.1:", 0)) << peer;
    EXPECT_TRUE(lines.empty());
    ::close(own);

    for (int i = 0; i < 5; ++i) {
        const int client = listener.Connect();
        ASSERT_GE(client, 0);
        const int accepted = listener.Accept();
        ::close(client);
        PeerCredentials credentials;
        // The close reaches the kernel's tables a moment later.
        ASSERT_TRUE(WaitUntil([&] { return credentials.OwnerOfPeer(accepted).outcome == Outcome::kGone; }));
        EXPECT_FALSE(admission.Admit(accepted, log, peer)) << i;
    }
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(8, lines[0].first);
    EXPECT_NE(std::string::npos, lines[0].second.find("its socket closed before its owner was checked"))
        << lines[0].second;
    EXPECT_EQ("", PeerAdmission::HeldBackText(0, ""));
    EXPECT_EQ(" (4 more refused from uid 7 since the last such line)", PeerAdmission::HeldBackText(4, " from uid 7"));
}
