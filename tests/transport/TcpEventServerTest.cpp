// The event server: fan-out of posted events to the connections that exist, per-connection
// order, polls that wait and wake.
#include "SimulatedTimeSupport.h"
#include "TransportTestSupport.h"

#include "ipc/transport/TcpEventServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>

using namespace TransportTest;
using Quorvane::Ipc::MessageHeader;
using Quorvane::Ipc::TcpEventServer;
namespace SimulatedTime = Quorvane::Time::SimulatedTime;

namespace {


// Each test runs on a fresh fixture, so logged lines, the client count and queued events never
// carry over from one test to the next. The logger is declared before the server because the
// server's initializer takes it, and members are initialized in declaration order.
class TcpEventServerTest : public ::testing::Test {
protected:
    // `pollWaitMs` 0 keeps the 10-second wait.
    bool StartServer(unsigned long long pollWaitMs = 300) {
        // The limits are set before the start, so the first poll already waits for the chosen
        // time.
        server->SetLimits(0, pollWaitMs);
        if (!server->Start("TestEventServer", "testhost", nullptr))
            return false;
        return WaitUntil([&] { return server->IsReady(); });
    }

    // Connects `count` more products and waits until the server has them all.
    void ConnectProducts(std::vector<std::unique_ptr<TestClient>>& clients, size_t count) {
        // Fixed before the loop, since clients.size() grows inside it: with 1 client present and a
        // count of 1, the line awaited below names 2 clients.
        const size_t total = clients.size() + count;
        while (clients.size() < total)
            clients.push_back(std::make_unique<TestClient>(server->Port()));
        // A connect can succeed on the client's side before the server has registered the
        // connection, and an event posted in between would miss it. The count in the line covers
        // the whole server, so a test keeps all its clients in one vector. A failed assertion here
        // leaves only this helper; the test goes on.
        ASSERT_TRUE(logger->WaitFor("Client connected. " + std::to_string(total) +
                                    " client(s) connected currently."));
    }

    bool Post(const std::string& text) { return server->PostEvent(text.data(), text.size()); }

    // Polls once; the event's text, or "<none>" for a NoEvent answer, or "<nothing>".
    static std::string Poll(TestClient& client) {
        Frame answer;
        if (!client.SendFrame(kPoll, "") || !client.ReadFrame(answer, 15000ms))
            return "<nothing>";
        if (answer.header.flag == MessageHeader::NoEvent)
            return answer.payload.empty() ? "<none>" : "<none with payload>";
        return answer.header.flag == 0 ? answer.payload : "<bad flag>";
    }

    // Bit 32 (0x20) is not in this mask; tests that look for lines of level 32 switch to 0x3f
    // first.
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>(0x0f);
    std::unique_ptr<TcpEventServer> server = std::make_unique<TcpEventServer>(kRegistry, logger);
};

TEST_F(TcpEventServerTest, PostEventBeforeStartFailsAndWithoutConnectionsSucceeds) {
    EXPECT_FALSE(Post("{}"));
    ASSERT_TRUE(StartServer());
    EXPECT_TRUE(Post("{}"));
    EXPECT_FALSE(logger->Contains("Posting event"));
    EXPECT_TRUE(server->Stop());
    EXPECT_FALSE(Post("{}"));
}

TEST_F(TcpEventServerTest, EachConnectionGetsEveryEventOnceInPostingOrder) {
    ASSERT_TRUE(StartServer());
    std::vector<std::unique_ptr<TestClient>> clients;
    ConnectProducts(clients, 2);
    for (const char* text : {"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"})
        ASSERT_TRUE(Post(text));
    // The first client drains its events before the second one polls, so the second still getting
    // all three shows that reading on one connection takes nothing from another.
    for (auto& client : clients) {
        EXPECT_EQ("{\"n\":1}", Poll(*client));
        EXPECT_EQ("{\"n\":2}", Poll(*client));
        EXPECT_EQ("{\"n\":3}", Poll(*client));
        EXPECT_EQ("<none>", Poll(*client));
    }
}

TEST_F(TcpEventServerTest, EventPostedWhilePollWaitsIsAnsweredAtOnce) {
    logger->SetEnabledMask(0x3f);
    ASSERT_TRUE(StartServer(0));  // the full 10-second wait
    std::vector<std::unique_ptr<TestClient>> clients;
    ConnectProducts(clients, 1);
    ASSERT_TRUE(clients[0]->SendFrame(kPoll, ""));
    // Posting only after this line makes sure that the poll is already waiting; otherwise the
    // event could be queued first and the wake-up would go untested.
    ASSERT_TRUE(logger->WaitFor("No event in event queue. Begin waiting 10s for events."));
    const auto posted = std::chrono::steady_clock::now();
    ASSERT_TRUE(Post("{\"Type\":\"event\"}"));
    Frame answer;
    ASSERT_TRUE(clients[0]->ReadFrame(answer));
    // Far below the 10-second wait, so an answer that came only at the deadline would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - posted, 2000ms);
    EXPECT_EQ("{\"Type\":\"event\"}", answer.payload);
    EXPECT_EQ(0, answer.header.flag);
    EXPECT_TRUE(logger->Contains("Finished waiting for events. Event found in queue.", 32));
}

// On simulated time: the empty answer comes at the poll's 10-second deadline, not before.
TEST_F(TcpEventServerTest, PollWithoutEventIsAnsweredWithNoEvent) {
    // Switched on before the server starts, so that the poll's deadline is measured on simulated
    // time from the outset.
    SimulatedTime::Enable();
    logger->SetEnabledMask(0x3f);
    ASSERT_TRUE(StartServer(0));
    std::vector<std::unique_ptr<TestClient>> clients;
    ConnectProducts(clients, 1);
    ASSERT_TRUE(clients[0]->SendFrame(kPoll, ""));
    ASSERT_TRUE(logger->WaitFor("No event in event queue. Begin waiting 10s for events."));
    // One second short of the deadline: the poll must still be unanswered.
    SimulatedTime::Advance(9s);
    Frame answer;
    EXPECT_FALSE(clients[0]->ReadFrame(answer, 100ms));
    ASSERT_TRUE(QvTest::AdvanceUntil([&] { return clients[0]->ReadFrame(answer, 50ms); }));
    EXPECT_EQ(MessageHeader::NoEvent, answer.header.flag);
    EXPECT_TRUE(answer.payload.empty());
    EXPECT_TRUE(logger->Contains("Finished waiting for events. No event found in queue.", 32));
    // 56 bytes is the header alone, as both the poll and its empty answer carry no payload.
    EXPECT_TRUE(logger->Contains("Read event poll from socket (56 bytes, sig: 0)", 32));
    EXPECT_TRUE(
        logger->Contains("Writing event to socket (56 bytes, sig: 0). Payload:\nHeader: Header size: 56, "
                         "Flag: 4,",
                         32));
}

TEST_F(TcpEventServerTest, ConnectionAcceptedAfterAPostGetsNothing) {
    ASSERT_TRUE(StartServer());
    std::vector<std::unique_ptr<TestClient>> clients;
    ConnectProducts(clients, 1);
    ASSERT_TRUE(Post("{\"early\":true}"));
    ConnectProducts(clients, 1);
    // The newcomer is asked first, while the event still lies unread in the older connection's
    // queue, so it would show up here if the two shared one.
    EXPECT_EQ("<none>", Poll(*clients[1]));
    EXPECT_EQ("{\"early\":true}", Poll(*clients[0]));
}

TEST_F(TcpEventServerTest, LongEventIsLoggedShortAndDeliveredWhole) {
    logger->SetEnabledMask(0x1f);
    ASSERT_TRUE(StartServer());
    std::vector<std::unique_ptr<TestClient>> clients;
    ConnectProducts(clients, 1);
    const std::string event =
        "{\"Body\":\"" + std::string(3000, 'b') + "\",\"AccessToken\":\"secret-token\"}";
    ASSERT_TRUE(Post(event));
    const std::string line = logger->Find("Posting event to queue: ");
    EXPECT_NE(std::string::npos, line.find("... <truncated>"));
    EXPECT_LT(line.size(), 1200u);
    EXPECT_EQ(event, Poll(*clients[0]));
    // Checked after the poll, so lines logged during delivery count as well as the one for the
    // post.
    EXPECT_FALSE(logger->Contains("secret-token"));
}

TEST_F(TcpEventServerTest, ServerStartedWithAHandlerRefusesEvents) {
    server->SetLimits(0, 300);
    // StartServer passes a null handler, so its steps are repeated here with a real one. Posting
    // without a handler succeeds even when nobody is connected, so the refusal below comes from
    // the handler.
    ASSERT_TRUE(server->Start("TestEventServer", "testhost", std::make_shared<EchoHandler>()));
    ASSERT_TRUE(WaitUntil([&] { return server->IsReady(); }));
    std::vector<std::unique_ptr<TestClient>> clients;
    ConnectProducts(clients, 1);
    EXPECT_FALSE(Post("{}"));
}

// Several threads post while products poll: every product receives every event exactly once,
// each poster's events in the order posted.
TEST_F(TcpEventServerTest, ConcurrentPostsAndPollsLoseNothing) {
    ASSERT_TRUE(StartServer(2000));
    std::vector<std::unique_ptr<TestClient>> clients;
    ConnectProducts(clients, 3);
    constexpr int kPosters = 4;
    constexpr int kEvents = 50;

    std::vector<std::thread> threads;
    // Sized before the threads start and never resized; each reader appends only to its own
    // element, so no lock is needed.
    std::vector<std::vector<std::string>> received(clients.size());
    for (size_t c = 0; c < clients.size(); ++c)
        threads.emplace_back([&, c] {
            while (received[c].size() < kPosters * kEvents) {
                const std::string event = Poll(*clients[c]);
                // Giving up here keeps a lost event from hanging the test: the reader stops short
                // of its 4 * 50 = 200 events and the size check below reports it.
                if (event == "<none>" || event == "<nothing>")
                    break;
                received[c].push_back(event);
            }
        });
    std::vector<std::thread> posters;
    std::atomic<int> failedPosts{0};
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            for (int e = 0; e < kEvents; ++e)
                if (!Post(std::to_string(p) + ":" + std::to_string(e)))
                    ++failedPosts;
        });
    for (std::thread& t : posters)
        t.join();
    // The readers must be done before their results are read below.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, failedPosts.load());

    for (const auto& events : received) {
        ASSERT_EQ(size_t(kPosters * kEvents), events.size());
        // next[p] is the number expected next from poster p: "2:7" passes only if next[2] is 7,
        // which then becomes 8. A gap, a repeat or a swap breaks the run, and with 200 events in
        // total each poster's run must reach all 50.
        std::vector<int> next(kPosters, 0);
        for (const std::string& event : events) {
            const int poster = std::stoi(event.substr(0, event.find(':')));
            EXPECT_EQ(next[poster]++, std::stoi(event.substr(event.find(':') + 1))) << event;
        }
    }
}

}  // namespace
