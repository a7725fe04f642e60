// The two ten-second limits at their default values, each in its own test so that CTest runs
// them side by side.
#include "TransportTestSupport.h"

#include "ipc/transport/TcpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace TransportTest;
using Quorvane::Ipc::MessageHeader;

namespace {

// Checks how long a server started with zero for both the thread count and the idle limit takes to
// drop a silent client or to answer an event poll. SetUp runs anew for each test, so neither
// shares a server, port or connection with the other. Elapsed time is checked against a lower
// bound of 10000ms, while the 15000ms timeouts of the client calls set the upper bound.
class DefaultLimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server->Start("TestServer", "testhost", std::make_shared<EchoHandler>(), 0, 0));
        ASSERT_TRUE(WaitUntil([&] { return server->IsReady(); }));
        // The server may accept, and start counting idleness, before Connect returns here.
        beforeConnect = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.Connect(server->Port()));
    }

    std::chrono::steady_clock::time_point beforeConnect;

    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>(0x0f);
    std::unique_ptr<Quorvane::Ipc::TcpServer> server =
        std::make_unique<Quorvane::Ipc::TcpServer>("QvSSOIpcServers-v2", logger);
    // Declared last and so destroyed first: the client's socket is closed before the server goes
    // away.
    TestClient client;
};

TEST_F(DefaultLimitsTest, SilentProductIsDroppedAfterTenSeconds) {
    ASSERT_TRUE(client.WaitForClose(15000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - beforeConnect, 10000ms);
    EXPECT_TRUE(logger->WaitFor("Disconnecting client since connection has been idle for 10s"));
    EXPECT_TRUE(logger->WaitFor("Client disconnected. 0 client(s) connected currently."));
}

TEST_F(DefaultLimitsTest, EventPollOnRequestServerIsAnsweredAfterTenSeconds) {
    // Taken before the send, so the measured span covers the server's whole wait.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.SendFrame(MessageHeader::WaitForResult | MessageHeader::EventPoll, ""));
    Frame answer;
    ASSERT_TRUE(client.ReadFrame(answer, 15000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10000ms);
    EXPECT_EQ(MessageHeader::NoEvent, answer.header.flag);
    EXPECT_EQ(0u, answer.header.messageSize);
}

}  // namespace
