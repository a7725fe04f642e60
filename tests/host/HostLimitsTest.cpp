// The host program's bounds as a local process meets them: requests above --max-request-bytes
// are refused at their header without the server's memory growing, the memory of a large
// request it did read goes back, and connections beyond --max-connections are closed at once on
// both servers while the products already connected are served on.
#include "HostFixture.h"
#include "ProcessStats.h"
#include "TestProduct.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using namespace QvHostTest;
using QvTest::FrameConnection;
using QvTest::ReadStatus;
using QvTest::TestProduct;

namespace {

constexpr long kMiB = 1024;  // in kB, as /proc reports memory

// A flat JSON array of exactly `size` bytes ("[0,0,...,0]"): the costliest text to parse per
// byte. REQUIRES: size >= 3.
std::string FlatArray(size_t size) {
    std::string text = "[";
    text.reserve(size);
    while (text.size() + 4 <= size)
        text += "0,";
    text += "0";
    text.resize(size - 1, ' ');
    return text + "]";
}

int Occurrences(const std::string& output, const std::string& text) {
    int found = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
        ++found;
    return found;
}

// Waits until the host's log holds `text` `count` times; the count then. Warnings and errors
// are on its standard error; Info lines only in its log file (named by the ready line), which
// it writes out at least once a second.
std::string LogFileText(const Ports& ports) {
    std::ifstream in(ports.logFile);
    return ports.logFile.empty() ? std::string()
                                 : std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int WaitForLogLines(const HostProcess& host, const Ports& ports, const std::string& text, int count = 1) {
    int found = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        found = std::max(Occurrences(host.ErrorOutput(), text), Occurrences(LogFileText(ports), text));
        if (found >= count)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return found;
}

TEST_F(HostTest, RequestsAboveTheLimitAreRefusedUnreadAndCostNoMemory) {
    HostProcess host;
    Ports ports;
    StartHost(host, Arguments(), ports);
    if (HasFatalFailure())
        return;
    const long peakBefore = QvTest::PeakResidentKb(host.Pid());
    for (const size_t size : {size_t(16) << 20, size_t(64) << 20}) {
        FrameConnection connection;
        ASSERT_TRUE(connection.Connect(ports.request));
        connection.SendFrame(1, FlatArray(size));  // the server closes long before it is all sent
        QvTest::Frame answer;
        EXPECT_EQ(ReadStatus::kClosed, connection.ReadFrame(answer, 10000)) << size;
        EXPECT_EQ(1,
                  WaitForLogLines(host, ports, "Disconnecting client since message size " + std::to_string(size) +
                                              " exceeds the request limit of 1048576 bytes."))
            << host.ErrorOutput();
    }
    // Not even the payloads' first pieces were kept, let alone parsed.
    EXPECT_LT(QvTest::PeakResidentKb(host.Pid()) - peakBefore, 8 * kMiB);
    TestProduct product;
    ASSERT_TRUE(product.Connect(ports.request));
    EXPECT_TRUE(product.Handshake().result);
}

// Parsing a large request takes many times its size in small blocks; once it is done, that
// memory is handed back to the system instead of staying with the process.
TEST_F(HostTest, MemoryOfALargeRequestGoesBackOnceItIsHandled) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory on purpose";
#endif
    constexpr size_t kSize = 2 << 20;
    HostProcess host;
    Ports ports;
    StartHost(host, Arguments({"--max-request-bytes", std::to_string(kSize)}), ports);
    if (HasFatalFailure())
        return;
    const long before = QvTest::ResidentKb(host.Pid());
    FrameConnection connection;
    ASSERT_TRUE(connection.Connect(ports.request));
    ASSERT_TRUE(connection.SendFrame(1, FlatArray(kSize)));
    QvTest::Frame answer;
    ASSERT_EQ(ReadStatus::kFrame, connection.ReadFrame(answer, 60000));  // not a request: answered empty
    // The request was read and parsed: the peak shows it; the memory now does not.
    EXPECT_GT(QvTest::PeakResidentKb(host.Pid()) - before, 32 * kMiB);
    EXPECT_LT(QvTest::ResidentKb(host.Pid()) - before, 16 * kMiB);
}

TEST_F(HostTest, ConnectionsBeyondTheLimitAreClosedWhileProductsAreServedOn) {
    constexpr int kLimit = 8;
    constexpr int kBeyond = 1000;
    HostProcess host;
    Ports ports;
    StartHost(host, Arguments({"--max-connections", std::to_string(kLimit)}), ports);
    if (HasFatalFailure())
        return;
    // Products with sessions and an event poller waiting for an event, then idle connections
    // up to the limit on both servers.
    std::vector<std::unique_ptr<TestProduct>> products;
    for (int i = 0; i < 3; ++i) {
        products.push_back(std::make_unique<TestProduct>("Product" + std::to_string(i)));
        ASSERT_TRUE(products.back()->Connect(ports.request));
        ASSERT_TRUE(products.back()->Handshake().result);
    }
    QvTest::EventPoller poller;
    ASSERT_TRUE(poller.Connect(ports.event));
    ASSERT_TRUE(poller.SendPoll());
    std::vector<FrameConnection> fillers(2 * kLimit - 4);
    for (size_t i = 0; i < fillers.size(); ++i)
        ASSERT_TRUE(fillers[i].Connect(i < kLimit - 3 ? ports.request : ports.event));
    const std::string full =
        "Client connected. " + std::to_string(kLimit) + " client(s) connected currently.";
    ASSERT_EQ(2, WaitForLogLines(host, ports, full, 2)) << host.ErrorOutput();

    const std::string envelope = products[0]->Envelope("IsLoggedIn");
    for (int i = 0; i < kBeyond; ++i) {
        FrameConnection late;
        ASSERT_TRUE(late.Connect(i % 10 == 0 ? ports.event : ports.request));
        late.SendFrame(1, envelope);
        QvTest::Frame answer;
        ASSERT_EQ(ReadStatus::kClosed, late.ReadFrame(answer, 10000)) << i;
    }
    for (auto& product : products)
        EXPECT_TRUE(product->Call("IsLoggedIn").answered());
    Json::Value serverChanged(Json::objectValue);
    serverChanged["WebServicesEvent"] = 5;
    ASSERT_TRUE(products[0]->Call("RaiseEvent", serverChanged).result);
    QvTest::Frame event;
    ASSERT_EQ(ReadStatus::kFrame, poller.ReadAnswer(event));
    EXPECT_NE(std::string::npos, event.payload.find("ServerChanged")) << event.payload;

    // One Warn line per server for the whole flood; none of it counted as a client.
    const std::string pid = std::to_string(host.Pid());
    for (const std::string& server :
         {"Server:" + std::string(kServerName) + ":" + pid + ":" + std::to_string(ports.request),
          "EventServer:" + std::string(kEventServerName) + ":" + pid + ":" + std::to_string(ports.event)})
        EXPECT_EQ(1,
                  WaitForLogLines(host, ports, "WARN  [VeDEDIdaruv.Ipc] " + server + ": Refused connection from "))
            << server << "\n"
            << host.ErrorOutput();
    EXPECT_EQ(2, WaitForLogLines(
                     host, ports, std::to_string(kLimit) + " client(s) are connected, the limit of this server", 2));
    EXPECT_EQ(0, Occurrences(LogFileText(ports), "Client connected. " + std::to_string(kLimit + 1)));
}

}  // namespace
