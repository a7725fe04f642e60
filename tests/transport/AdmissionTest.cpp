// Who gets in at accept: connections of another user (from a child that dropped to another
// uid), connections whose owner cannot be told, and connections beyond the limit are closed
// before a byte is read, while the server's own user is served on; and how the refusals are
// logged.
#include "TransportTestSupport.h"

#include "ipc/transport/TcpEventServer.h"
#include "ipc/transport/TcpServer.h"
#include "ipc/transport/TcpServerImp.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using namespace TransportTest;
using Quorvane::Ipc::MessageHeader;

namespace {

constexpr int kError = 2;

// What a child connects to, and how often, for ConnectEachServer.
struct Visits {
    int ports[2];
    MessageHeader frames[2];
    int times;
};

// Connects `times` to each server, each time sending a frame; 0 when every connection was
// refused without an answer.
int ConnectEachServer(const void* argument) {
    const Visits& visits = *static_cast<const Visits*>(argument);
    for (int server = 0; server < 2; ++server)
        for (int i = 0; i < visits.times; ++i) {
            const int result =
                ConnectAndExpectRefusal(visits.ports[server], &visits.frames[server], sizeof(MessageHeader));
            if (result != 0)
                return 10 * (server + 1) + result;
        }
    return 0;
}

// Connects `*times` times to 127.0.0.1:`port` and resets each connection at once (linger 0),
// mostly before the server looked at it. System calls only.
struct Flood {
    int port;
    int times;
};
int ConnectAndReset(const void* argument) {
    const Flood& flood = *static_cast<const Flood*>(argument);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(flood.port));
    const linger reset{1, 0};
    for (int i = 0; i < flood.times; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return 3;
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            return 4;
        }
        ::close(fd);
    }
    return 0;
}

class AdmissionTest : public ::testing::Test {
protected:
    void StartBoth() {
        ASSERT_TRUE(requests->Start("AdmissionServer", "testhost", echo, 2, 0));
        events->SetLimits(0, 200);
        ASSERT_TRUE(events->Start("AdmissionEvents", "testhost", nullptr));
        ASSERT_TRUE(WaitUntil([&] { return requests->IsReady() && events->IsReady(); }));
    }

    // This process's own products: a request is answered and a poll gets its empty answer.
    void ExpectOwnUserServed() {
        TestClient product(requests->Port());
        ASSERT_TRUE(product.SendFrame(MessageHeader::WaitForResult, "mine"));
        Frame answer;
        ASSERT_TRUE(product.ReadFrame(answer));
        EXPECT_EQ("mine", answer.payload);
        TestClient poller(events->Port());
        ASSERT_TRUE(poller.SendFrame(kPoll, ""));
        ASSERT_TRUE(poller.ReadFrame(answer));
        EXPECT_EQ(MessageHeader::NoEvent, answer.header.flag);
    }

    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>(0x0f);
    std::shared_ptr<EchoHandler> echo = std::make_shared<EchoHandler>();
    std::unique_ptr<Quorvane::Ipc::TcpServer> requests =
        std::make_unique<Quorvane::Ipc::TcpServer>(kRegistry, logger);
    std::unique_ptr<Quorvane::Ipc::TcpEventServer> events =
        std::make_unique<Quorvane::Ipc::TcpEventServer>(kRegistry, logger);
};

TEST_F(AdmissionTest, OtherUsersAreRefusedOnBothServersWithOneLinePerUserAndMinute) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user (CI runs as root)";
    StartBoth();
    Visits visits{{requests->Port(), events->Port()}, {}, 3};
    visits.frames[0].flag = MessageHeader::WaitForResult;
    visits.frames[1].flag = kPoll;
    constexpr uid_t kOtherUser = OtherUserChild::kNobody - 1;
    {
        OtherUserChild nobody;
        OtherUserChild other;
        ASSERT_TRUE(nobody.Start(OtherUserChild::kNobody, ConnectEachServer, &visits));
        ASSERT_TRUE(other.Start(kOtherUser, ConnectEachServer, &visits));
        EXPECT_EQ(0, nobody.Wait()) << logger->Dump();
        EXPECT_EQ(0, other.Wait()) << logger->Dump();
    }
    ExpectOwnUserServed();
    EXPECT_EQ(1, echo->calls.load());  // the refused frames never reached the handler

    const std::string own = "only uid " + std::to_string(::geteuid()) + " may connect";
    for (const std::string server : {"Server:AdmissionServer:", "EventServer:AdmissionEvents:"})
        for (uid_t uid : {OtherUserChild::kNobody, kOtherUser}) {
            const std::string refusal = "its socket belongs to uid " + std::to_string(uid) + ", and " + own;
            int lines = 0;
            for (const RecordingLogger::Record& record : logger->Records())
                if (record.text.rfind(server, 0) == 0 && record.text.find(refusal) != std::string::npos) {
                    ++lines;
                    EXPECT_EQ(kWarn, record.level);
                    EXPECT_NE(std::string::npos, record.text.find("Refused connection from 127.0.0.1:"))
                        << record.text;
                }
            EXPECT_EQ(1, lines) << server << uid << "\n" << logger->Dump();
        }
}

// A flood of another user's connections that close before (or while) their owner is checked
// leaves a few lines at most, however many there were: every line a refused connection causes
// is rate-limited, the one for a socket already gone included.
TEST_F(AdmissionTest, AFloodOfRefusedConnectionsLeavesAFewLinesAtMost) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user (CI runs as root)";
    StartBoth();
    Flood flood{requests->Port(), 300};
    {
        OtherUserChild nobody;
        ASSERT_TRUE(nobody.Start(OtherUserChild::kNobody, ConnectAndReset, &flood));
        EXPECT_EQ(0, nobody.Wait()) << logger->Dump();
    }
    // Accepts are taken in order: once this one is served, the flood has been looked at.
    ExpectOwnUserServed();
    int refusals = 0;
    int arming = 0;
    for (const RecordingLogger::Record& record : logger->Records()) {
        if (record.text.find(":AdmissionServer:") == std::string::npos)
            continue;
        refusals += record.text.find("Refused connection from") != std::string::npos ? 1 : 0;
        arming += record.text.find("Starting async call to listen for new connection") != std::string::npos ? 1 : 0;
    }
    EXPECT_LE(refusals, 2) << logger->Dump();  // one for the sockets already gone, one for the uid
    // The server's own arming lines: at its start and after this test's own connection.
    EXPECT_LE(arming, 3) << logger->Dump();
}

// Without an answer from the kernel nobody gets in; the Error line comes once a minute. The
// fallback source alone serves as well as both.
TEST_F(AdmissionTest, OwnerThatCannotBeToldIsRefusedAndTheFallbackAloneServes) {
    struct Case {
        const char* name;
        PeerCredentials::Sources sources;
        bool served;
    };
    const Case cases[] = {
        {"no source", {false, "/nonexistent"}, false},
        {"/proc/net only", {false, "/proc/net"}, true},
    };
    for (const Case& c : cases) {
        logger->Clear();
        TcpServerImp server(kRegistry, false, logger);
        server.SetPeerCredentialSources(c.sources);
        ASSERT_TRUE(server.Start("AdmissionServer", "testhost", echo, 2, 0));
        ASSERT_TRUE(WaitUntil([&] { return server.IsReady(); }));
        for (int i = 0; i < 3; ++i) {
            TestClient product(server.Port());
            ASSERT_TRUE(product.SendFrame(MessageHeader::WaitForResult, "mine"));
            Frame answer;
            if (c.served) {
                ASSERT_TRUE(product.ReadFrame(answer)) << c.name;
                EXPECT_EQ("mine", answer.payload);
            } else {
                EXPECT_TRUE(product.WaitForClose()) << c.name;
            }
        }
        const std::string refusal = "the owner of its socket cannot be told (cannot read /nonexistent/tcp";
        EXPECT_EQ(c.served ? 0 : 1, logger->Count(refusal, kError)) << c.name << "\n" << logger->Dump();
        server.Stop();
    }
}

// A full server closes newcomers at once and keeps serving the products it has; room made by a
// product that leaves is taken by the next one.
TEST_F(AdmissionTest, ConnectionsBeyondTheLimitAreClosedWhileTheOthersAreServed) {
    requests->SetMaxConnections(3);
    events->SetMaxConnections(2);
    StartBoth();
    std::vector<std::unique_ptr<TestClient>> products;
    for (int i = 0; i < 3; ++i)
        products.push_back(std::make_unique<TestClient>(requests->Port()));
    TestClient pollers[2];
    for (TestClient& poller : pollers)
        ASSERT_TRUE(poller.Connect(events->Port()));
    ASSERT_TRUE(logger->WaitFor("Client connected. 3 client(s)"));
    ASSERT_TRUE(logger->WaitFor("Client connected. 2 client(s)"));

    constexpr int kBeyond = 20;
    for (int i = 0; i < kBeyond; ++i) {
        TestClient late(i % 2 == 0 ? requests->Port() : events->Port());
        ASSERT_TRUE(late.SendFrame(i % 2 == 0 ? MessageHeader::WaitForResult : kPoll, "late"));
        EXPECT_TRUE(late.WaitForClose()) << i;
    }
    for (auto& product : products) {
        ASSERT_TRUE(product->SendFrame(MessageHeader::WaitForResult, "still here"));
        Frame answer;
        ASSERT_TRUE(product->ReadFrame(answer));
        EXPECT_EQ("still here", answer.payload);
    }
    EXPECT_EQ(3, echo->calls.load());
    EXPECT_EQ(1, logger->Count("3 client(s) are connected, the limit of this server", kWarn))
        << logger->Dump();
    EXPECT_EQ(1, logger->Count("2 client(s) are connected, the limit of this server", kWarn))
        << logger->Dump();

    products.front()->Close();
    ASSERT_TRUE(logger->WaitFor("Client disconnected. 2 client(s)"));
    TestClient next(requests->Port());
    ASSERT_TRUE(next.SendFrame(MessageHeader::WaitForResult, "next"));
    Frame answer;
    ASSERT_TRUE(next.ReadFrame(answer));
    EXPECT_EQ("next", answer.payload);
}

}  // namespace
