// Waiting without threads: event polls and requests parked on their connections, completed from
// other threads, against what a connection guarantees (one pass at a time, answers in order,
// one answer per message), and the stop and the idle limit with parked neighbours. Meant for
// ThreadSanitizer as much as for the plain build.
#include "TransportTestSupport.h"

#include "ipc/transport/TcpEventServer.h"
#include "ipc/transport/TcpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace TransportTest;
using Quorvane::Ipc::MessageHeader;

namespace {


std::string FrameBytes(int32_t flag, const std::string& payload) {
    MessageHeader header;
    header.flag = flag;
    header.messageSize = payload.size();
    return std::string(reinterpret_cast<const char*>(&header), sizeof(header)) + payload;
}

class ParkingTest : public ::testing::Test {
protected:
    bool StartServer(int threads, unsigned long long idleLimitMs = 0) {
        if (!server->Start("ParkingServer", "testhost", handler, threads, idleLimitMs))
            return false;
        return WaitUntil([&] { return server->IsReady(); });
    }
    bool StartEventServer(unsigned long long pollWaitMs) {
        events->SetLimits(0, pollWaitMs);
        if (!events->Start("ParkingEvents", "testhost", nullptr))
            return false;
        return WaitUntil([&] { return events->IsReady(); });
    }
    bool Post(const std::string& text) { return events->PostEvent(text.data(), text.size()); }

    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>(0x0f);
    std::shared_ptr<ParkingHandler> handler = std::make_shared<ParkingHandler>();
    std::unique_ptr<Quorvane::Ipc::TcpServer> server =
        std::make_unique<Quorvane::Ipc::TcpServer>(kRegistry, logger);
    std::unique_ptr<Quorvane::Ipc::TcpEventServer> events =
        std::make_unique<Quorvane::Ipc::TcpEventServer>(kRegistry, logger);
};

// Products pipeline requests, a third of which are parked and completed from another thread in
// random order: the handler never sees two requests of one product at once, and every product
// gets its answers in the order it sent the requests.
TEST_F(ParkingTest, PassesOnOneConnectionNeverOverlapAndAnswersStayInOrder) {
    ASSERT_TRUE(StartServer(8));
    constexpr int kProducts = 8;
    constexpr int kRequests = 60;
    std::atomic<bool> finished{false};
    std::thread completer([&] {
        std::mt19937 random(7);
        while (!finished) {
            if (!handler->CompleteOne(random() % 2 == 0))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::thread> products;
    std::vector<std::string> failures(kProducts);
    for (int p = 0; p < kProducts; ++p)
        products.emplace_back([&, p] {
            TestClient client(server->Port());
            std::string burst;
            std::vector<std::string> sent;
            for (int r = 0; r < kRequests; ++r) {
                sent.push_back(std::to_string(p) + ":" + std::to_string(r) + (r % 3 == 0 ? ":p" : ""));
                burst += FrameBytes(MessageHeader::WaitForResult, sent.back());
            }
            if (!client.SendRaw(burst.data(), burst.size())) {
                failures[p] = "send failed";
                return;
            }
            for (int r = 0; r < kRequests; ++r) {
                Frame answer;
                if (!client.ReadFrame(answer, 10000ms) || answer.payload != sent[r]) {
                    failures[p] = "answer " + std::to_string(r) + " was '" + answer.payload + "'";
                    return;
                }
            }
        });
    for (std::thread& t : products)
        t.join();
    finished = true;
    completer.join();
    for (int p = 0; p < kProducts; ++p)
        EXPECT_EQ("", failures[p]) << "product " << p;
    EXPECT_EQ(0, handler->overlaps.load());
    EXPECT_EQ(kProducts * kRequests, handler->calls.load());
}

// Events are posted around the moment each poll's deadline passes: every poll is answered
// exactly once, and every event reaches the product once, in order.
TEST_F(ParkingTest, PollAnsweredOnceWhenEventAndDeadlineMeet) {
    constexpr int kPollWaitMs = 20;
    constexpr int kEvents = 60;
    ASSERT_TRUE(StartEventServer(kPollWaitMs));
    TestClient poller(events->Port());
    ASSERT_TRUE(logger->WaitFor("Client connected. 1 client(s) connected currently."));
    std::thread poster([&] {
        for (int i = 0; i < kEvents; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollWaitMs - 2 + i % 5));
            Post(std::to_string(i));
        }
    });
    std::vector<int> received;
    int polls = 0;
    bool sawNoEventAfterAll = false;
    while (!sawNoEventAfterAll && polls < 10 * kEvents) {
        Frame answer;
        ASSERT_TRUE(poller.SendFrame(kPoll, ""));
        ASSERT_TRUE(poller.ReadFrame(answer)) << "poll " << polls;
        ++polls;
        if (answer.header.flag == MessageHeader::NoEvent) {
            EXPECT_TRUE(answer.payload.empty());
            sawNoEventAfterAll = received.size() == size_t(kEvents);
        } else {
            ASSERT_EQ(0, answer.header.flag);
            received.push_back(std::stoi(answer.payload));
        }
    }
    poster.join();
    Frame extra;
    EXPECT_FALSE(poller.ReadFrame(extra, 100ms)) << "an answer nobody asked for";
    ASSERT_EQ(size_t(kEvents), received.size());
    for (int i = 0; i < kEvents; ++i)
        EXPECT_EQ(i, received[i]);
}

// A product goes away while its parked request is being completed, over and over: nothing
// breaks, every connection is let go, and the server stays responsive.
TEST_F(ParkingTest, ParkedRequestCompletedWhileTheProductDisconnects) {
    ASSERT_TRUE(StartServer(2));
    constexpr int kRounds = 40;
    for (int i = 0; i < kRounds; ++i) {
        auto client = std::make_unique<TestClient>(server->Port());
        ASSERT_TRUE(client->SendFrame(MessageHeader::WaitForResult, "k:" + std::to_string(i) + ":p"));
        ASSERT_TRUE(handler->WaitForParked(1));
        std::thread closer([&] { client->Close(); });
        std::thread completer([&] { handler->CompleteOne(); });
        closer.join();
        completer.join();
    }
    EXPECT_TRUE(WaitUntil([&] { return logger->Count("Client disconnected.") == kRounds; }))
        << logger->Dump();
    EXPECT_TRUE(logger->Contains("Client disconnected. 0 client(s) connected currently."));
    TestClient fresh(server->Port());
    ASSERT_TRUE(fresh.SendFrame(MessageHeader::WaitForResult, "fresh:0"));
    Frame answer;
    ASSERT_TRUE(fresh.ReadFrame(answer));
    EXPECT_EQ("fresh:0", answer.payload);
}

// Stop with requests and polls parked: an answer handed over before the stop still goes out,
// the rest are closed without one, the threads end, and completions after the stop do nothing.
TEST_F(ParkingTest, StopAnswersWhatWasCompletedAndClosesWhatWaits) {
    ASSERT_TRUE(StartServer(2, 10000));
    ASSERT_TRUE(StartEventServer(10000));
    TestClient requests[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(requests[i].Connect(server->Port()));
        ASSERT_TRUE(requests[i].SendFrame(MessageHeader::WaitForResult, "r" + std::to_string(i) + ":p"));
        ASSERT_TRUE(handler->WaitForParked(i + 1));
    }
    TestClient pollers[2];
    for (TestClient& poller : pollers) {
        ASSERT_TRUE(poller.Connect(events->Port()));
        ASSERT_TRUE(poller.SendFrame(kPoll, ""));
    }
    // Both servers have logged two connections: the request server on its way to three.
    ASSERT_TRUE(logger->WaitFor("Client connected. 2 client(s) connected currently.", 2));

    ASSERT_TRUE(handler->CompleteOne());  // r0, handed over just before the stop
    EXPECT_TRUE(server->Stop());
    EXPECT_TRUE(events->Stop());
    Frame answer;
    ASSERT_TRUE(requests[0].ReadFrame(answer, 2000ms));
    EXPECT_EQ("r0:p", answer.payload);
    for (TestClient* closed : {&requests[0], &requests[1], &requests[2], &pollers[0], &pollers[1]})
        EXPECT_TRUE(closed->WaitForClose(2000ms));
    EXPECT_EQ(2, logger->Count("Worker threads finished"));
    EXPECT_EQ(4, logger->Count("Request handler thread is stopping"));
    for (auto& completion : handler->TakeParked())
        completion(std::vector<char>{'l', 'a', 't', 'e'});
}

// With a single handler thread, two polls sent to the request server and two parked requests
// hold nothing: another product is answered, a silent connection is still dropped at the idle
// limit, and the parked connections, which are waiting rather than idle, keep their answers.
TEST_F(ParkingTest, WaitingConnectionsHoldNoThreadAndIdleDropStillComes) {
    server->SetEventWaitMs(30000);
    ASSERT_TRUE(StartServer(1, 300));
    TestClient waiting[4];
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(waiting[i].Connect(server->Port()));
        ASSERT_TRUE(i < 2
                        ? waiting[i].SendFrame(kPoll, "")
                        : waiting[i].SendFrame(MessageHeader::WaitForResult, "w" + std::to_string(i) + ":p"));
    }
    ASSERT_TRUE(handler->WaitForParked(2));
    TestClient silent(server->Port());
    TestClient quick(server->Port());
    ASSERT_TRUE(quick.SendFrame(MessageHeader::WaitForResult, "quick:0"));
    Frame answer;
    ASSERT_TRUE(quick.ReadFrame(answer, 2000ms));
    EXPECT_EQ("quick:0", answer.payload);

    EXPECT_TRUE(silent.WaitForClose(5000ms));
    EXPECT_TRUE(quick.WaitForClose(5000ms));
    EXPECT_EQ(2, logger->Count("Disconnecting client since connection has been idle for 300ms"));
    ASSERT_TRUE(handler->CompleteOne());
    ASSERT_TRUE(handler->CompleteOne());
    ASSERT_TRUE(waiting[2].ReadFrame(answer));
    EXPECT_EQ("w2:p", answer.payload);
    ASSERT_TRUE(waiting[3].ReadFrame(answer));
    EXPECT_EQ("w3:p", answer.payload);
}

// A connection that does not poll is dropped once its queue is full, with an Error line; the
// others keep every event.
TEST_F(ParkingTest, EventQueuePastItsLimitDropsTheConnection) {
    events->SetEventQueueLimit(3);
    ASSERT_TRUE(StartEventServer(300));
    TestClient deaf(events->Port());
    TestClient live(events->Port());
    ASSERT_TRUE(logger->WaitFor("Client connected. 2 client(s) connected currently."));
    for (const char* text : {"1", "2", "3"})
        ASSERT_TRUE(Post(text));
    Frame answer;
    ASSERT_TRUE(live.SendFrame(kPoll, "") && live.ReadFrame(answer));
    EXPECT_EQ("1", answer.payload);
    EXPECT_FALSE(Post("4"));  // the deaf connection refuses it
    EXPECT_TRUE(deaf.WaitForClose(2000ms));
    EXPECT_TRUE(
        logger->Contains("Disconnecting client since its event queue reached the limit of 3 events", 2));
    for (const char* text : {"2", "3", "4"}) {
        ASSERT_TRUE(live.SendFrame(kPoll, "") && live.ReadFrame(answer));
        EXPECT_EQ(text, answer.payload);
    }
    // Once the dropped connection has left the server's list, posting reaches the live one only.
    ASSERT_TRUE(logger->WaitFor("Client disconnected. 1 client(s) connected currently."));
    EXPECT_TRUE(Post("5"));
}

}  // namespace
