// The request server through its public face: real sockets on 127.0.0.1, the real registry in
// the test process's private shared directory, short injected limits.
#include "SimulatedTimeSupport.h"
#include "TransportTestSupport.h"

#include "TestEnvironment.h"
#include "ipc/registry/IpcServerInfoSharedMemory.h"
#include "ipc/transport/TcpServer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

using namespace TransportTest;
using Quorvane::Ipc::MessageHeader;
using Quorvane::Ipc::TcpServer;
namespace SimulatedTime = Quorvane::Time::SimulatedTime;

namespace {

constexpr int kInfoAndAbove = 0x0f;

class TcpServerTest : public ::testing::Test {
protected:
    bool StartServer(std::shared_ptr<Quorvane::Ipc::IRequestHandler> handler, int threads = 2,
                     unsigned long long idleLimitMs = 0) {
        if (!server->Start("TestServer", "testhost", std::move(handler), threads, idleLimitMs))
            return false;
        return WaitUntil([&] { return server->IsReady(); });
    }

    std::vector<IpcServerInfoSharedMemory::IpcServerInfo> Records() {
        std::vector<IpcServerInfoSharedMemory::IpcServerInfo> servers;
        IpcServerInfoSharedMemory registry(kRegistry, nullptr);
        EXPECT_TRUE(registry.ReadServers(servers));
        return servers;
    }

    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>(kInfoAndAbove);
    std::unique_ptr<TcpServer> server = std::make_unique<TcpServer>(kRegistry, logger);
    std::shared_ptr<EchoHandler> echo = std::make_shared<EchoHandler>();
};

// A refused Start leaves nothing started, so the next Start reports what it did.
TEST_F(TcpServerTest, BlankServerNameStartsNothingAndALaterStartIsReal) {
    EXPECT_FALSE(server->Start("", "testhost", echo, 2, 0));
    EXPECT_FALSE(server->Start("", "testhost", echo, 2, 0));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(server->IsReady());
    EXPECT_FALSE(logger->Contains("thread started")) << logger->Dump();

    ASSERT_TRUE(StartServer(echo));
    TestClient client(server->Port());
    ASSERT_TRUE(client.SendFrame(MessageHeader::WaitForResult, "after"));
    Frame answer;
    ASSERT_TRUE(client.ReadFrame(answer));
    EXPECT_EQ("after", answer.payload);
    EXPECT_TRUE(server->Stop());
}

// After Stop the port is closed: a product is refused at connect instead of waiting forever.
// A server stopped this way starts again on a new port.
TEST_F(TcpServerTest, StopClosesTheListeningSocketAndTheServerCanStartAgain) {
    ASSERT_TRUE(StartServer(echo));
    const int port = server->Port();
    EXPECT_TRUE(server->Stop());
    TestClient late;
    EXPECT_FALSE(late.Connect(port));

    ASSERT_TRUE(StartServer(echo));
    TestClient client(server->Port());
    ASSERT_TRUE(client.SendFrame(MessageHeader::WaitForResult, "again"));
    Frame answer;
    ASSERT_TRUE(client.ReadFrame(answer));
    EXPECT_EQ("again", answer.payload);
    EXPECT_TRUE(server->Stop());
}

TEST_F(TcpServerTest, StartWithoutASharedFolderFailsAndStopTouchesNoRegistry) {
    const char* previous = std::getenv("QVSSO_COMMON_APPDATA");
    const std::string commonFolder = previous != nullptr ? previous : "";
    const std::string notAFolder = QvTest::MakeTempDir("common") + "/file";
    ASSERT_TRUE(std::ofstream(notAFolder).good());
    QvTest::SetEnv("QVSSO_COMMON_APPDATA", notAFolder);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(server->Start("TestServer", "testhost", echo, 2, 0));
    // Still no folder: the second attempt fails too instead of answering true.
    EXPECT_FALSE(server->Start("TestServer", "testhost", echo, 2, 0));
    EXPECT_TRUE(server->Stop());
    const std::string out = testing::internal::GetCapturedStdout();
    QvTest::SetEnv("QVSSO_COMMON_APPDATA", commonFolder);
    EXPECT_EQ(2, logger->Count("Failed to prepare the shared dir used for IPC: "));

    EXPECT_TRUE(logger->Contains("Failed to prepare the shared dir used for IPC: ")) << logger->Dump();
    // The start wrote no record, so the stop neither removes one nor breaks a lock for it.
    EXPECT_FALSE(logger->Contains("server info")) << logger->Dump();
    EXPECT_FALSE(logger->Contains("named_mutex")) << logger->Dump();
    EXPECT_EQ("", out);
}

TEST_F(TcpServerTest, StopBeforeStartLogsNothing) {
    EXPECT_TRUE(server->Stop());
    EXPECT_TRUE(logger->Records().empty());
}

TEST_F(TcpServerTest, StartTwiceStartsOnce) {
    ASSERT_TRUE(StartServer(echo));
    EXPECT_TRUE(server->Start("Other", "other", echo, 5, 0));
    ASSERT_TRUE(logger->WaitFor("Request handler thread started", 2));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(1, logger->Count("Starting server with"));
    EXPECT_EQ(1, logger->Count("Connection listener thread started"));
    EXPECT_EQ(2, logger->Count("Request handler thread started"));
}

TEST_F(TcpServerTest, HandlerThreadCountDefaultsToTwo) {
    for (const auto& c : {std::make_pair(0, 2), std::make_pair(-3, 2), std::make_pair(5, 5)}) {
        logger->Clear();
        server = std::make_unique<TcpServer>(kRegistry, logger);
        ASSERT_TRUE(StartServer(echo, c.first));
        ASSERT_TRUE(logger->WaitFor("Request handler thread started", c.second)) << c.first;
        EXPECT_TRUE(
            logger->Contains("Starting server with " + std::to_string(c.second) + " connection threads", 8));
        EXPECT_TRUE(server->Stop());
        EXPECT_EQ(c.second, logger->Count("Request handler thread started"));
        EXPECT_EQ(c.second, logger->Count("Request handler thread is stopping"));
    }
}

TEST_F(TcpServerTest, BoundPortIsLoggedAndRegisteredAndStopRemovesIt) {
    ASSERT_TRUE(StartServer(echo));
    const int port = server->Port();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(logger->Contains("Started listening at 127.0.0.1:" + std::to_string(port), 8));
    const std::string prefix =
        "Server:TestServer:" + std::to_string(::getpid()) + ":" + std::to_string(port) + ": ";
    EXPECT_EQ(0u, logger->Find("Starting async call to listen").find(prefix)) << logger->Dump();

    auto records = Records();
    ASSERT_EQ(1u, records.size());
    EXPECT_STREQ("TestServer", records[0].serverName);
    EXPECT_STREQ("testhost", records[0].processName);
    EXPECT_EQ(port, records[0].port);
    EXPECT_EQ(static_cast<uint64_t>(::getpid()), records[0].pid);

    EXPECT_TRUE(server->Stop());
    EXPECT_FALSE(server->IsReady());
    EXPECT_TRUE(Records().empty());
}

TEST_F(TcpServerTest, AnswersOnlyMessagesThatWaitForResult) {
    ASSERT_TRUE(StartServer(echo));
    TestClient client(server->Port());
    ASSERT_TRUE(client.SendFrame(0, "first"));
    ASSERT_TRUE(WaitUntil([&] { return echo->calls == 1; }));
    EXPECT_EQ(1, echo->callsWithoutWait.load());

    ASSERT_TRUE(client.SendFrame(MessageHeader::WaitForResult, "second"));
    Frame answer;
    ASSERT_TRUE(client.ReadFrame(answer));
    EXPECT_EQ("second", answer.payload);  // nothing was written for the first message
    EXPECT_EQ(56u, answer.header.headerSize);
    EXPECT_EQ(6u, answer.header.messageSize);
    EXPECT_EQ(0, answer.header.flag);
    EXPECT_EQ("1.0", Quorvane::Ipc::HeaderVersionText(answer.header));

    // An empty request is handed on and answered with an empty frame.
    ASSERT_TRUE(client.SendFrame(MessageHeader::WaitForResult, ""));
    ASSERT_TRUE(client.ReadFrame(answer));
    EXPECT_EQ(0u, answer.header.messageSize);
    EXPECT_EQ(3, echo->calls.load());
}

TEST_F(TcpServerTest, WithoutHandlerEveryWaitingMessageGetsAnEmptyAnswer) {
    ASSERT_TRUE(StartServer(nullptr));
    TestClient client(server->Port());
    ASSERT_TRUE(client.SendFrame(MessageHeader::WaitForResult, "anything"));
    Frame answer;
    ASSERT_TRUE(client.ReadFrame(answer));
    EXPECT_EQ(0u, answer.header.messageSize);
    EXPECT_EQ(0, answer.header.flag);
}

TEST_F(TcpServerTest, TwoHandlerThreadsServeAnotherProductWhileOneBlocks) {
    auto blocking = std::make_shared<BlockingHandler>();
    ASSERT_TRUE(StartServer(blocking, 2));
    TestClient slow(server->Port());
    TestClient quick(server->Port());
    ASSERT_TRUE(slow.SendFrame(MessageHeader::WaitForResult, "block"));
    ASSERT_TRUE(blocking->WaitUntilBlocked());
    ASSERT_TRUE(quick.SendFrame(MessageHeader::WaitForResult, "quick"));
    Frame answer;
    ASSERT_TRUE(quick.ReadFrame(answer));
    EXPECT_EQ("quick", answer.payload);
    blocking->Release();
    ASSERT_TRUE(slow.ReadFrame(answer));
    EXPECT_EQ("block", answer.payload);
}

TEST_F(TcpServerTest, OneHandlerThreadMakesABlockingRequestDelayTheOther) {
    auto blocking = std::make_shared<BlockingHandler>();
    ASSERT_TRUE(StartServer(blocking, 1));
    TestClient slow(server->Port());
    TestClient quick(server->Port());
    ASSERT_TRUE(slow.SendFrame(MessageHeader::WaitForResult, "block"));
    ASSERT_TRUE(blocking->WaitUntilBlocked());
    ASSERT_TRUE(quick.SendFrame(MessageHeader::WaitForResult, "quick"));
    Frame answer;
    EXPECT_FALSE(quick.ReadFrame(answer, 300ms));
    blocking->Release();
    ASSERT_TRUE(slow.ReadFrame(answer));
    EXPECT_EQ("block", answer.payload);
    ASSERT_TRUE(quick.ReadFrame(answer));
    EXPECT_EQ("quick", answer.payload);
}

TEST_F(TcpServerTest, IdleConnectionIsDroppedWithBothLines) {
    ASSERT_TRUE(StartServer(echo, 2, 200));
    TestClient client(server->Port());
    ASSERT_TRUE(client.SendFrame(MessageHeader::WaitForResult, "hello"));
    Frame answer;
    ASSERT_TRUE(client.ReadFrame(answer));
    // The drop is checked by its line, which names the limit, not by the clock of a loaded machine.
    ASSERT_TRUE(client.WaitForClose(3000ms));
    ASSERT_TRUE(logger->WaitFor("Client disconnected. 0 client(s) connected currently."));
    const auto records = logger->Records();
    size_t idleAt = records.size();
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i].text.find("Disconnecting client since connection has been idle for 200ms") !=
            std::string::npos)
            idleAt = i;
    ASSERT_LT(idleAt, records.size()) << logger->Dump();
    EXPECT_EQ(8, records[idleAt].level);
    bool disconnectedAfter = false;
    for (size_t i = idleAt + 1; i < records.size(); ++i)
        disconnectedAfter |= records[i].text.find("Client disconnected. 0 client(s)") != std::string::npos;
    EXPECT_TRUE(disconnectedAfter);
}

// On simulated time: the empty answer comes at the poll's deadline, not before.
TEST_F(TcpServerTest, EventPollOnRequestServerGetsNoEvent) {
    SimulatedTime::Enable();
    logger->SetEnabledMask(0x3f);
    server->SetEventWaitMs(5000);
    ASSERT_TRUE(StartServer(echo));
    TestClient client(server->Port());
    ASSERT_TRUE(client.SendFrame(MessageHeader::WaitForResult | MessageHeader::EventPoll, "poll"));
    ASSERT_TRUE(logger->WaitFor("No event in event queue. Begin waiting 5s for events."));
    SimulatedTime::Advance(4s);
    Frame answer;
    EXPECT_FALSE(client.ReadFrame(answer, 100ms));
    ASSERT_TRUE(QvTest::AdvanceUntil([&] { return client.ReadFrame(answer, 50ms); }));
    EXPECT_EQ(MessageHeader::NoEvent, answer.header.flag);
    EXPECT_EQ(0u, answer.header.messageSize);
    EXPECT_EQ(0, echo->calls.load());  // a poll never reaches the request handler
    EXPECT_TRUE(logger->Contains("No event in event queue. Begin waiting 5s for events.", 32));
    EXPECT_TRUE(logger->Contains("Finished waiting for events. No event found in queue.", 32));
}

TEST_F(TcpServerTest, StopClosesEveryConnectionAndRemovesTheRecord) {
    ASSERT_TRUE(StartServer(echo));
    TestClient clients[3];
    for (TestClient& c : clients)
        ASSERT_TRUE(c.Connect(server->Port()));
    ASSERT_TRUE(logger->WaitFor("Client connected. 3 client(s) connected currently."));
    ASSERT_EQ(1u, Records().size());

    EXPECT_TRUE(server->Stop());
    for (TestClient& c : clients)
        EXPECT_TRUE(c.WaitForClose(2000ms));
    EXPECT_FALSE(server->IsReady());
    EXPECT_TRUE(logger->Contains("Waiting for worker threads to finish", 8));
    EXPECT_TRUE(logger->Contains("Worker threads finished", 8));
    EXPECT_TRUE(logger->Contains("Stopped server", 8));
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(server->Stop());
}

// Stop does not wait for products that wait: a parked poll and a payload that stopped arriving
// both end at once, without an answer.
TEST_F(TcpServerTest, StopEndsPassesThatWait) {
    ASSERT_TRUE(StartServer(echo, 2, 10000));
    TestClient polling(server->Port());
    TestClient stalled(server->Port());
    ASSERT_TRUE(polling.SendFrame(MessageHeader::WaitForResult | MessageHeader::EventPoll, ""));
    MessageHeader header;
    header.flag = MessageHeader::WaitForResult;
    header.messageSize = 1000;
    ASSERT_TRUE(stalled.SendFrame(header, "only a part", true));
    std::this_thread::sleep_for(100ms);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(server->Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
    EXPECT_TRUE(polling.WaitForClose(1000ms));  // closed without an answer
    EXPECT_TRUE(stalled.WaitForClose(1000ms));
}

// The last-request time is written at the first activity, then at most once per interval.
TEST_F(TcpServerTest, RegistryTimeIsRefreshedAtOnceThenAtMostOncePerInterval) {
    ASSERT_TRUE(StartServer(echo));
    ASSERT_EQ(1, logger->Count("Server info written to shared memory"));
    TestClient client(server->Port());
    ASSERT_TRUE(logger->WaitFor("Server info written to shared memory", 2));
    auto records = Records();
    ASSERT_EQ(1u, records.size());
    EXPECT_GT(records[0].lastRequestTime, 0);
    EXPECT_EQ(server->Port(), records[0].port);  // the refresh keeps the port
    // Many more messages within the next 16 seconds write nothing.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(client.SendFrame(MessageHeader::WaitForResult, "x"));
        Frame answer;
        ASSERT_TRUE(client.ReadFrame(answer));
    }
    EXPECT_EQ(2, logger->Count("Server info written to shared memory"));
}

TEST_F(TcpServerTest, ManyProductsAtOnceAllGetTheirOwnAnswers) {
    ASSERT_TRUE(StartServer(echo, 4));
    constexpr int kProducts = 8;
    constexpr int kRequests = 25;
    std::vector<std::thread> products;
    std::atomic<int> failures{0};
    for (int p = 0; p < kProducts; ++p)
        products.emplace_back([&, p] {
            TestClient client(server->Port());
            for (int r = 0; r < kRequests; ++r) {
                const std::string text = std::to_string(p) + ":" + std::to_string(r);
                Frame answer;
                if (!client.SendFrame(MessageHeader::WaitForResult, text) || !client.ReadFrame(answer) ||
                    answer.payload != text)
                    ++failures;
            }
        });
    for (std::thread& t : products)
        t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(kProducts * kRequests, echo->calls.load());
}

// Products that stop half-way through a payload hold no handler thread: with a single handler
// thread, another product is answered while both stalled frames are still incomplete, and a
// stalled frame whose rest arrives later is answered whole.
TEST_F(TcpServerTest, StalledPayloadsHoldNoHandlerThread) {
    ASSERT_TRUE(StartServer(echo, 1, 60000));
    MessageHeader header;
    header.flag = MessageHeader::WaitForResult;
    header.messageSize = 10;
    TestClient stalled(server->Port());
    TestClient abandoned(server->Port());
    ASSERT_TRUE(stalled.SendFrame(header, "01234", true));
    ASSERT_TRUE(abandoned.SendFrame(header, "abc", true));
    TestClient quick(server->Port());
    ASSERT_TRUE(quick.SendFrame(MessageHeader::WaitForResult, "quick"));
    Frame answer;
    ASSERT_TRUE(quick.ReadFrame(answer, 5000ms));
    EXPECT_EQ("quick", answer.payload);
    ASSERT_TRUE(stalled.SendRaw("56789", 5));
    ASSERT_TRUE(stalled.ReadFrame(answer, 5000ms));
    EXPECT_EQ("0123456789", answer.payload);
}

// All connections of a server share one I/O service, so each costs one descriptor (its socket)
// rather than four.
TEST_F(TcpServerTest, ConnectionsCostOneDescriptorEach) {
    const auto openDescriptors = [] {
        int count = 0;
        for (int fd = 0; fd < 65536; ++fd)
            count += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(StartServer(echo, 2));
    const int before = openDescriptors();
    constexpr int kConnections = 50;
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < kConnections; ++i)
        clients.push_back(std::make_unique<TestClient>(server->Port()));
    ASSERT_TRUE(logger->WaitFor("Client connected. " + std::to_string(kConnections) + " client(s)"));
    // Both ends live in this process: the products' sockets and the server's. The slack covers
    // descriptors other threads open for a moment; four per connection would be far above it.
    EXPECT_LE(openDescriptors() - before, 2 * kConnections + 10);
}

// A product that sends request after request without reading its answers holds no handler
// thread once its socket buffers are full: with a single handler thread, another product is
// answered meanwhile, and when the first one reads at last it gets every answer whole and in
// order.
TEST_F(TcpServerTest, ProductThatDoesNotReadHoldsNoHandlerThread) {
    server->SetMaxRequestBytes(2 * 1024 * 1024);  // requests of just over 1 MiB
    ASSERT_TRUE(StartServer(echo, 1, 60000));
    constexpr int kRequests = 24;
    const std::string big(1024 * 1024, 'b');
    TestClient deaf(server->Port());
    std::thread sender([&] {
        for (int i = 0; i < kRequests; ++i)
            deaf.SendFrame(MessageHeader::WaitForResult, std::to_string(i) + big);
    });
    // The quick product comes once the socket buffers are full: the server has answered
    // some requests and then stops taking more.
    int calls = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const int before = echo->calls.load();
            std::this_thread::sleep_for(300ms);
            calls = echo->calls.load();
            return calls > 0 && calls == before;
        },
        20000ms));
    ASSERT_LT(calls, kRequests);
    TestClient quick(server->Port());
    ASSERT_TRUE(quick.SendFrame(MessageHeader::WaitForResult, "quick"));
    Frame answer;
    ASSERT_TRUE(quick.ReadFrame(answer, 5000ms));
    EXPECT_EQ("quick", answer.payload);
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_TRUE(deaf.ReadFrame(answer, 10000ms)) << i;
        ASSERT_EQ(std::to_string(i) + big, answer.payload) << i;
    }
    sender.join();
}

// A product that sends a request and never reads the answer: once the socket takes no more of
// it, the server waits the idle limit for room (not less), then drops the connection with a
// warning; the other products are served meanwhile. On simulated time.
TEST_F(TcpServerTest, AnAnswerNobodyReadsIsDroppedAtTheIdleLimit) {
    SimulatedTime::Enable();
    server->SetMaxRequestBytes(16 * 1024 * 1024);
    ASSERT_TRUE(StartServer(echo, 1, 10000));
    TestClient deaf(server->Port());
    const int small = 64 * 1024;
    ::setsockopt(deaf.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Far more than the socket buffers of both ends hold.
    ASSERT_TRUE(deaf.SendFrame(MessageHeader::WaitForResult, std::string(12 * 1024 * 1024, 'a')));
    ASSERT_TRUE(WaitUntil([&] { return echo->calls.load() == 1; }));
    TestClient quick(server->Port());
    ASSERT_TRUE(quick.SendFrame(MessageHeader::WaitForResult, "quick"));
    Frame answer;
    ASSERT_TRUE(quick.ReadFrame(answer));
    EXPECT_EQ("quick", answer.payload);

    SimulatedTime::Advance(9s);
    EXPECT_FALSE(logger->WaitFor("Failed to write to socket. Error: ", 1, 100ms));
    ASSERT_TRUE(QvTest::AdvanceUntil([&] { return logger->WaitFor("Failed to write to socket. Error: ", 1, 50ms); }));
    EXPECT_TRUE(logger->Contains("Failed to write to socket. Error: 110: Connection timed out", 4)) << logger->Dump();
    EXPECT_TRUE(logger->WaitFor("Client disconnected. 1 client(s) connected currently."));
}

// A payload that does not fit the payload budget beside one being handled waits for its memory,
// reading nothing and holding no handler thread: it is read once the other request is done, or
// the connection is dropped when no memory frees within the idle limit. Small payloads are not
// counted and pass meanwhile.
TEST_F(TcpServerTest, PayloadBeyondTheBudgetWaitsForMemory) {
    logger->SetEnabledMask(0x1f);
    for (const uint64_t idleLimitMs : {uint64_t(10000), uint64_t(300)}) {
        const bool freedInTime = idleLimitMs > 1000;
        logger->Clear();
        server = std::make_unique<TcpServer>(kRegistry, logger);
        server->SetPayloadBudget(100000);
        auto blocking = std::make_shared<BlockingHandler>();
        ASSERT_TRUE(StartServer(blocking, 2, idleLimitMs));
        TestClient holder(server->Port());
        TestClient waiter(server->Port());
        TestClient quick(server->Port());
        const std::string held = "block" + std::string(59995, 'h');
        const std::string waiting(60000, 'w');
        ASSERT_TRUE(holder.SendFrame(MessageHeader::WaitForResult, held));
        ASSERT_TRUE(blocking->WaitUntilBlocked());
        ASSERT_TRUE(waiter.SendFrame(MessageHeader::WaitForResult, waiting));
        ASSERT_TRUE(
            logger->WaitFor("Waiting for memory for 60000 payload bytes; 60000 of 100000 bytes are in use."))
            << logger->Dump();
        Frame answer;
        ASSERT_TRUE(quick.SendFrame(MessageHeader::WaitForResult, "quick"));
        ASSERT_TRUE(quick.ReadFrame(answer));
        EXPECT_EQ("quick", answer.payload);
        if (!freedInTime) {
            EXPECT_TRUE(waiter.WaitForClose(3000ms));
            EXPECT_TRUE(logger->WaitFor(
                "Disconnecting client since no memory for its 60000 payload bytes was free within 300ms.",
                1));
        }
        blocking->Release();
        ASSERT_TRUE(holder.ReadFrame(answer));
        EXPECT_EQ(held, answer.payload);
        if (freedInTime) {
            ASSERT_TRUE(waiter.ReadFrame(answer));
            EXPECT_EQ(waiting, answer.payload);
        }
        EXPECT_EQ(freedInTime ? 3 : 2, blocking->calls.load());
    }
}

}  // namespace
