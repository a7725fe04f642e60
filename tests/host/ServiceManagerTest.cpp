// The host program under a service manager: the readiness and stop notices sent to
// NOTIFY_SOCKET (what a Type=notify user unit waits for), and the one project version that every
// installed program reports.
#include "HostProcess.h"
#include "TestEnvironment.h"
#include "TestProduct.h"

#include "qvsso/Version.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

using QvHostTest::HostProcess;

namespace {

// A datagram socket standing in for the service manager's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path(path) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~NotifySocket() {
        if (fd >= 0)
            ::close(fd);
        ::unlink(path.c_str());
    }
    bool Bound() const { return bound; }

    // The next datagram, or empty after `timeoutMs`.
    std::string Receive(int timeoutMs) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, timeoutMs) != 1)
            return {};
        std::array<char, 512> buffer{};
        const ssize_t length = ::recv(fd, buffer.data(), buffer.size(), 0);
        return length > 0 ? std::string(buffer.data(), static_cast<size_t>(length)) : std::string();
    }

private:
    std::string path;
    int fd = -1;
    bool bound = false;
};

std::string FirstLineOf(const std::string& command) {
    std::string line;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 256> buffer{};
        if (std::fgets(buffer.data(), buffer.size(), pipe))
            line = buffer.data();
        ::pclose(pipe);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

}  // namespace

TEST(ServiceManagerTest, ReadinessIsNotifiedAfterTheReadyLineAndStoppingOnSignal) {
    const std::string socketPath = QvTest::MakeTempDir("notify") + "/notify.sock";
    NotifySocket manager(socketPath);
    ASSERT_TRUE(manager.Bound());

    HostProcess host;
    ASSERT_TRUE(host.Start({"--key-dir", QvTest::ProductKeyDirectory(), "--accounts", QvTest::WriteAccountsFile(),
                            "--server-name", "QvSSONotifyTest", "--event-server-name", "QvSSONotifyTestEvents"},
                           {{"NOTIFY_SOCKET", socketPath}}));
    EXPECT_EQ(manager.Receive(30000), "READY=1") << host.ErrorOutput();
    // The manager is told only once the server is announced, so a started unit is usable.
    EXPECT_FALSE(host.WaitForLine("ready ", std::chrono::milliseconds(0)).empty());

    host.Signal(SIGTERM);
    EXPECT_EQ(manager.Receive(20000), "STOPPING=1");
    EXPECT_EQ(host.Wait(std::chrono::seconds(20)), 0) << host.ErrorOutput();
}

TEST(ServiceManagerTest, EveryProgramReportsTheProjectVersion) {
    const std::string bin = std::string(QVSSO_BINARY_DIR) + "/bin/";
    for (const char* program : {"qvsso-server", "qvsso", "qvsso-keygen"}) {
        EXPECT_EQ(FirstLineOf(bin + program + " --version"), std::string(program) + " " + QVSSO_VERSION);
    }
}
