// The two ten-second limits at their default values, on simulated time: the clock of the
// deadlines is jumped to just before each limit (nothing happens) and then past it.
#include "SimulatedTimeSupport.h"
#include "TransportTestSupport.h"

#include "ipc/transport/TcpServer.h"
#include "shared/clock/SteadyClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace TransportTest;
using Quorvane::Ipc::MessageHeader;
namespace SimulatedTime = Quorvane::Time::SimulatedTime;

namespace {

class DefaultLimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        SimulatedTime::Enable();
        ASSERT_TRUE(server->Start("TestServer", "testhost", std::make_shared<EchoHandler>(), 0, 0));
        ASSERT_TRUE(WaitUntil([&] { return server->IsReady(); }));
        ASSERT_TRUE(client.Connect(server->Port()));
        // The connection's first deadline is armed once it waits for its first frame.
        ASSERT_TRUE(logger->WaitFor("No data to read in socket"));
    }

    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>(0x2f);  // Trace too
    std::unique_ptr<Quorvane::Ipc::TcpServer> server =
        std::make_unique<Quorvane::Ipc::TcpServer>("QvSSOIpcServers-v2", logger);
    TestClient client;
};

TEST_F(DefaultLimitsTest, SilentProductIsDroppedAfterTenSeconds) {
    SimulatedTime::Advance(9s);
    EXPECT_FALSE(client.WaitForClose(100ms));
    ASSERT_TRUE(QvTest::AdvanceUntil([&] { return client.WaitForClose(50ms); }));
    EXPECT_TRUE(logger->WaitFor("Disconnecting client since connection has been idle for 10s"));
    EXPECT_TRUE(logger->WaitFor("Client disconnected. 0 client(s) connected currently."));
}

TEST_F(DefaultLimitsTest, EventPollOnRequestServerIsAnsweredAfterTenSeconds) {
    ASSERT_TRUE(client.SendFrame(MessageHeader::WaitForResult | MessageHeader::EventPoll, ""));
    ASSERT_TRUE(logger->WaitFor("No event in event queue. Begin waiting 10s for events."));
    SimulatedTime::Advance(9s);
    Frame answer;
    EXPECT_FALSE(client.ReadFrame(answer, 100ms));
    ASSERT_TRUE(QvTest::AdvanceUntil([&] { return client.ReadFrame(answer, 50ms); }));
    EXPECT_EQ(MessageHeader::NoEvent, answer.header.flag);
    EXPECT_EQ(0u, answer.header.messageSize);
}

}  // namespace
