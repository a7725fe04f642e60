// A product trusts only a server of its own user: a port re-taken by another user after the
// server died is refused before a byte is sent, and a registry record whose process belongs to
// another user does not count as a running server. The other user is a forked child that
// dropped to nobody (needs root; skipped otherwise).
#include "RegistryTestSupport.h"

#include "client/FrameConnection.h"
#include "client/QvSSOClient.h"
#include "client/ServerDirectory.h"
#include "HostServer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace Quorvane::Client;

constexpr uid_t kNobody = 65534;

// A child running as nobody that listens on 127.0.0.1 and reports its port through a pipe. It
// accepts connections until the parent closes the control pipe and exits 0 when none of them
// sent a byte, 1 when one did, 3 when it could not set up. System calls only after the fork.
class ForeignListener {
public:
    bool Start() {
        int portPipe[2];
        int controlPipe[2];
        if (::pipe(portPipe) != 0 || ::pipe(controlPipe) != 0)
            return false;
        pid = ::fork();
        if (pid == 0) {
            ::close(portPipe[0]);
            ::close(controlPipe[1]);
            ::_exit(Serve(portPipe[1], controlPipe[0]));
        }
        ::close(portPipe[1]);
        ::close(controlPipe[0]);
        control = controlPipe[1];
        uint16_t value = 0;
        const bool read = pid > 0 && ::read(portPipe[0], &value, sizeof(value)) == sizeof(value);
        ::close(portPipe[0]);
        port = value;
        return read && port != 0;
    }
    // Ends the child; its exit status.
    int Finish() {
        if (control >= 0)
            ::close(control);
        control = -1;
        int status = 0;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid)
            return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~ForeignListener() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            Finish();
        }
    }

    pid_t pid = -1;
    int port = 0;

private:
    static int Serve(int portFd, int controlFd) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            return 3;
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener, 8) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return 3;
        const uint16_t port = ntohs(address.sin_port);
        if (::write(portFd, &port, sizeof(port)) != sizeof(port))
            return 3;
        int result = 0;
        for (;;) {
            pollfd fds[2] = {{listener, POLLIN, 0}, {controlFd, POLLIN, 0}};
            if (::poll(fds, 2, 30000) <= 0 || (fds[1].revents & (POLLIN | POLLHUP)) != 0)
                return result;
            const int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0)
                continue;
            // Whatever the client sends before it gives up on us.
            pollfd in = {connection, POLLIN, 0};
            char byte;
            if (::poll(&in, 1, 2000) > 0 && ::read(connection, &byte, 1) == 1)
                result = 1;
            ::close(connection);
        }
    }

    int control = -1;
};

TEST(ServerOwnerTest, AServerOfAnotherUserIsNeitherRunningNorTalkedTo) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as another user";
    RegistryTest::UseFreshCommonFolder("owner");
    ForeignListener foreign;
    ASSERT_TRUE(foreign.Start());

    // The socket check: refused with the owner named, and nothing sent.
    FrameConnection connection;
    std::string error;
    EXPECT_EQ(connection.Connect(foreign.port, std::chrono::seconds(5), &error), FrameConnection::Status::kForeign);
    EXPECT_NE(error.find("belongs to user id 65534"), std::string::npos) << error;
    EXPECT_FALSE(connection.IsOpen());

    // A record naming this (live, own) process at the foreign port: the library refuses the
    // server before its first byte; a record naming the foreign process is not running at all.
    RegistryTest::RawRegion region;
    region.items.push_back(RegistryTest::RecordBytes(RegistryTest::MakeRecord(
        "OwnPidForeignPort", "host", foreign.port, static_cast<uint64_t>(::getpid()), "/bin/host", 1)));
    region.items.push_back(RegistryTest::RecordBytes(RegistryTest::MakeRecord(
        "ForeignPid", "host", foreign.port, static_cast<uint64_t>(foreign.pid), "/bin/host", 2)));
    RegistryTest::WriteRegionFile(region);

    ServerRecord record;
    EXPECT_FALSE(FindLiveServer("ForeignPid", &record, &error));
    EXPECT_NE(error.find("is not running"), std::string::npos) << error;
    std::vector<ServerRecord> records;
    ASSERT_TRUE(ListServerRecords(&records, &error)) << error;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].alive);
    EXPECT_FALSE(records[1].alive);

    ClientOptions options;
    options.serverName = "OwnPidForeignPort";
    options.keyDirectory = QvTest::TestKeyDirectory();
    SSOClient client(options);
    const CallResult answer = client.Call("IsLoggedIn", Json::Value(Json::objectValue));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.code, ErrorCode::kConnectionRefused);
    EXPECT_NE(answer.error.find("belongs to user id 65534"), std::string::npos) << answer.error;

    EXPECT_EQ(foreign.Finish(), 0) << "the foreign server received a byte";
}

}  // namespace
