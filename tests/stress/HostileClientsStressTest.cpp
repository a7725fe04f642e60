// Slow and hostile clients against the host program (run, as commonly configured, with a limit
// of 1024 open descriptors): partial headers, payloads that stop half-way, oversize
// messageSize values, 1000 connections opened (beyond the server's limit of 512) and closed as
// fast as possible, and a client that never reads its answers. Meanwhile a well-behaved product keeps calling; every one of its
// requests must be answered, none may wait anywhere near the idle limit, and afterwards the
// server must accept new products again with its descriptors back where they were.
// Latencies are printed (quiet and under attack) for the record; the bound checked is a
// liveness bound, not a performance figure.
#include "StressSupport.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using QvTest::FrameConnection;
using QvTest::Reply;
using QvTest::TestProduct;

namespace {

constexpr int kServerFileLimit = 1024;
// The host's default --max-connections of each server.
constexpr int kConnectionLimit = 512;
// Half the server's idle limit of 10 s, far above a normal answer (well below a millisecond;
// open connections cost an answer nothing while they send nothing).
constexpr int kLivenessLimitMs = 5000;
// Announced payloads are not allocated before they arrive: two dozen connections announcing
// up to 64 MiB each must not make the server grow by anything like that.
constexpr long kOversizeGrowthLimitKb = 128 * 1024;

std::string Header(uint64_t messageSize, int32_t flag = 1, uint64_t headerSize = 56) {
    std::string header(56, '\0');
    std::memcpy(&header[0], &headerSize, 8);
    std::memcpy(&header[8], &messageSize, 8);
    std::memcpy(&header[16], &flag, 4);
    std::memcpy(&header[20], "1.0", 3);
    return header;
}

// Calls IsLoggedIn over and over on its own thread and keeps every latency.
class WellBehavedProduct {
public:
    explicit WellBehavedProduct(int port) : product("WellBehaved") {
        connected = product.Connect(port) && product.Handshake().result;
    }
    ~WellBehavedProduct() { Stop(); }

    void Start() {
        thread = std::thread([this] {
            while (!stop) {
                const auto start = std::chrono::steady_clock::now();
                const Reply reply = product.Call("IsLoggedIn", Json::Value(Json::objectValue), 15000);
                const double ms =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                        .count();
                std::lock_guard<std::mutex> lock(mutex);
                latencies.push_back(ms);
                if (!reply.result)
                    ++failures;
            }
        });
    }
    void Stop() {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
    // Latencies since the last call of Take.
    std::vector<double> Take(int* failed) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<double> taken;
        taken.swap(latencies);
        *failed = failures;
        failures = 0;
        return taken;
    }

    bool connected = false;

private:
    TestProduct product;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::mutex mutex;
    std::vector<double> latencies;
    int failures = 0;
};

double Percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5))];
}

class HostileClientsStressTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        QvTest::ProductKeyDirectory();
        // The test itself holds over a thousand sockets at once.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        // Under AddressSanitizer freed memory waits in a quarantine of 256 MB by default, which
        // the well-behaved product's requests fill within seconds; with a small one the host's
        // resident memory shows what its connections hold. Ignored by other builds.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                    "quarantine_size_mb=16";
        ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    }

    void SetUp() override {
        ASSERT_TRUE(host.Start(QvStress::kServerName, QvStress::kEventServerName, QvStress::AccountsFile(), 0,
                               kServerFileLimit))
            << host.process.ErrorOutput();
        pid = host.process.Pid();
    }

    // Checks and prints one phase's latencies of the well-behaved product.
    void Phase(const std::string& name, WellBehavedProduct& product) {
        int failed = 0;
        const std::vector<double> latencies = product.Take(&failed);
        const double p50 = Percentile(latencies, 0.5), p99 = Percentile(latencies, 0.99),
                     max = Percentile(latencies, 1.0);
        std::cout << "[ stress   ] " << name << ": " << latencies.size() << " answers, median " << p50
                  << " ms, p99 " << p99 << " ms, max " << max << " ms; server descriptors "
                  << QvStress::OpenDescriptors(pid) << ", resident " << QvStress::ResidentKb(pid) << " kB"
                  << std::endl;
        EXPECT_EQ(failed, 0) << name;
        EXPECT_FALSE(latencies.empty()) << name;
        EXPECT_LT(max, kLivenessLimitMs) << name << ": a well-behaved product waited that long";
    }

    QvStress::HostServer host;
    pid_t pid = -1;
};

TEST_F(HostileClientsStressTest, OtherProductsKeepBeingAnswered) {
    WellBehavedProduct good(host.requestPort);
    ASSERT_TRUE(good.connected);
    const int baseDescriptors = QvStress::OpenDescriptors(pid);
    good.Start();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Phase("quiet", good);

    {
        // Headers that never complete, and payloads that stop half-way.
        std::vector<FrameConnection> slow(40);
        for (size_t i = 0; i < slow.size(); ++i) {
            ASSERT_TRUE(slow[i].Connect(host.requestPort));
            ASSERT_TRUE(i % 2 == 0 ? slow[i].SendRaw(Header(100).substr(0, 30))
                                   : slow[i].SendRaw(Header(1000) + std::string(500, '{')));
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        Phase("40 partial headers and half payloads", good);
    }
    {
        // Sizes the server must refuse, and the largest one it accepts, each never sent.
        std::vector<FrameConnection> oversize(24);
        const uint64_t sizes[] = {~0ull, 1ull << 40, (64ull << 20) + 1, 64ull << 20};
        for (size_t i = 0; i < oversize.size(); ++i) {
            ASSERT_TRUE(oversize[i].Connect(host.requestPort));
            ASSERT_TRUE(oversize[i].SendRaw(Header(sizes[i % 4])));
        }
        const long before = QvStress::ResidentKb(pid);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_LT(QvStress::ResidentKb(pid) - before, kOversizeGrowthLimitKb);
        Phase("24 oversize messageSize", good);
    }
    {
        // 1000 connections opened as fast as possible (fewer if this process may not hold that
        // many), then closed as fast as possible.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        const size_t count = std::min<size_t>(1000, limit.rlim_cur > 200 ? limit.rlim_cur - 100 : 100);
        std::vector<FrameConnection> many(count);
        size_t opened = 0;
        for (FrameConnection& connection : many)
            opened += connection.Connect(host.requestPort) ? 1 : 0;
        EXPECT_EQ(opened, count);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // The server holds no more than its limit of connections; the rest were closed at once.
        EXPECT_LE(QvStress::OpenDescriptors(pid), baseDescriptors + kConnectionLimit + 8);
        Phase(std::to_string(count) + " connections open", good);
        for (FrameConnection& connection : many)
            connection.Close();
        // ... and 1000 more, each opened and closed at once.
        for (int i = 0; i < 1000; ++i) {
            FrameConnection connection;
            connection.Connect(host.requestPort);
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        Phase("1000 connections closed, 1000 opened and closed", good);
    }
    {
        // Products that send and send and never read an answer: small answers first, then
        // large ones (about 90 KB each), until the socket buffers between them and the server
        // are full. One per handler thread and one more.
        std::vector<std::unique_ptr<TestProduct>> deaf;
        for (int i = 0; i < 3; ++i) {
            deaf.push_back(std::make_unique<TestProduct>("Deaf" + std::to_string(i)));
            ASSERT_TRUE(deaf.back()->Connect(host.requestPort));
            ASSERT_TRUE(deaf.back()->Handshake().result);
        }
        Json::Value large(Json::objectValue);
        large["Text"] = std::string(64 * 1024, 'x');
        const std::string small = deaf[0]->Envelope("IsLoggedIn");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        int sent = 0;
        while (std::chrono::steady_clock::now() < until) {
            for (auto& product : deaf) {
                const bool ok = sent < 300
                                    ? product->Connection().SendFrame(1, small)
                                    : product->Connection().SendFrame(1, product->Envelope("Encrypt", large));
                sent += ok ? 1 : 0;
            }
            if (sent > 3000)
                break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::cout << "[ stress   ] the deaf products sent " << sent << " requests" << std::endl;
        Phase("products that never read their answers", good);
    }
    // Every hostile connection is gone once the idle limit has passed; new products get in.
    EXPECT_TRUE(
        QvStress::WaitFor([&] { return QvStress::OpenDescriptors(pid) <= baseDescriptors + 2; }, 30000))
        << "descriptors: " << QvStress::OpenDescriptors(pid) << ", before: " << baseDescriptors;
    TestProduct late("Late");
    ASSERT_TRUE(late.Connect(host.requestPort));
    EXPECT_TRUE(late.Handshake().result);
    EXPECT_TRUE(late.Call("IsLoggedIn").answered());
    Phase("after the attack", good);
    good.Stop();

    host.process.Signal(SIGTERM);
    EXPECT_EQ(host.process.Wait(30000), 0) << host.process.ErrorOutput().substr(0, 4000);
}

}  // namespace
