// Products that hold waits against an in-process server with the default two handler threads:
// a "ShowAccountSettings" parked until its dialog closes, two main-thread requests while the
// main thread is blocked (this test runs no events meanwhile), and two event polls sent to the
// request server, which never has events. Meanwhile a well-behaved product keeps calling
// "IsLoggedIn": every call must be answered far within the waits' own limits (10 s, 15 s).
// Afterwards each waiting product gets its own answer. Latencies are printed for the record;
// the bound checked is a liveness bound, not a performance figure. Last, the host program
// stopped by SIGTERM answers the products whose waits the stop ends.
#include "StressSupport.h"

#include "webservices/WebServicesSimulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using Quorvane::WebServices::WebServicesSimulator;
using QvTest::FrameConnection;
using QvTest::Reply;
using QvTest::TestProduct;

namespace {

constexpr int kLivenessLimitMs = 2000;
constexpr int kCalls = 300;

class WaitStressTest : public QvStress::InProcessServerTest {};

TEST_F(WaitStressTest, WaitingProductsDelayNobody) {
    StartServer();
    std::unique_ptr<TestProduct> good = Product("WellBehaved");
    std::unique_ptr<TestProduct> settings = Product("Settings");
    std::vector<std::unique_ptr<TestProduct>> blocked;
    for (int i = 0; i < 2; ++i)
        blocked.push_back(Product("Blocked" + std::to_string(i)));

    const auto ready = [](std::future<Reply>& reply) {
        return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    std::future<Reply> settingsReply = std::async(std::launch::async, [&] {
        Json::Value modeless(Json::objectValue);
        modeless["ShowDialogAsModeless"] = true;
        return settings->Call("ShowAccountSettings", modeless, 60000);
    });
    ASSERT_TRUE(QvStress::Pump([] { return WebServicesSimulator::IsAccountSettingsDialogOpen(); }));

    // From here on the main thread is blocked: no events run until the calls are done.
    std::vector<std::future<Reply>> blockedReplies;
    for (auto& product : blocked)
        blockedReplies.push_back(std::async(std::launch::async, [&product] {
            return product->Call("RestoreLogin", Json::Value(Json::objectValue), 60000);
        }));
    std::vector<FrameConnection> polls(2);
    for (FrameConnection& poll : polls) {
        ASSERT_TRUE(poll.Connect(requestPort));
        ASSERT_TRUE(poll.SendFrame(3, ""));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every wait has begun

    std::vector<double> latencies;
    int failures = 0;
    for (int i = 0; i < kCalls; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const Reply reply = good->Call("IsLoggedIn", Json::Value(Json::objectValue), 15000);
        latencies.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        failures += reply.result ? 0 : 1;
    }
    std::sort(latencies.begin(), latencies.end());
    std::cout << "[ stress   ] IsLoggedIn beside 5 waiting products: median "
              << latencies[latencies.size() / 2] << " ms, p99 " << latencies[latencies.size() * 99 / 100]
              << " ms, max " << latencies.back() << " ms" << std::endl;
    EXPECT_EQ(failures, 0);
    EXPECT_LT(latencies.back(), kLivenessLimitMs) << "a well-behaved product waited that long";

    // The main thread runs again: the blocked requests finish, the dialog is closed by its user.
    ASSERT_TRUE(
        QvStress::Pump([&] { return std::all_of(blockedReplies.begin(), blockedReplies.end(), ready); }));
    for (std::future<Reply>& reply : blockedReplies) {
        const Reply answer = reply.get();
        EXPECT_TRUE(answer.parsed) << answer.frame.payload;
    }
    ASSERT_TRUE(WebServicesSimulator::CloseAccountSettingsDialogAsUser());
    ASSERT_TRUE(QvStress::Pump([&] { return ready(settingsReply); }));
    const Reply settingsAnswer = settingsReply.get();
    EXPECT_TRUE(settingsAnswer.result) << settingsAnswer.frame.payload;
    for (FrameConnection& poll : polls) {
        QvTest::Frame answer;
        ASSERT_EQ(poll.ReadFrame(answer, 15000), QvTest::ReadStatus::kFrame);
        EXPECT_EQ(answer.flag, 4);
        EXPECT_TRUE(answer.payload.empty());
    }
}

// SIGTERM completes a parked "Login" with false, and that answer reaches its product before
// the connection closes.
TEST(WaitStressHostTest, SigtermAnswersAParkedLogin) {
    QvTest::ProductKeyDirectory();
    QvStress::HostServer host;
    ASSERT_TRUE(host.Start("QvSSOSigtermServer", "QvSSOSigtermEvents", QvStress::AccountsFile()))
        << host.process.ErrorOutput();
    TestProduct waiting("WaitingForLogin");
    TestProduct watcher("Watcher");
    ASSERT_TRUE(waiting.Connect(host.requestPort) && waiting.Handshake().result);
    ASSERT_TRUE(watcher.Connect(host.requestPort) && watcher.Handshake().result);
    ASSERT_TRUE(waiting.Connection().SendFrame(1, waiting.Envelope("Login")));
    // Parked once its dialog is shown.
    ASSERT_TRUE(QvStress::WaitFor(
        [&] { return watcher.Call("IsLoginInProgress").body["IsLoginInProgress"] == true; }));

    host.process.Signal(SIGTERM);
    QvTest::Frame answer;
    const QvTest::ReadStatus status = waiting.Connection().ReadFrame(answer, 15000);
    ASSERT_EQ(status, QvTest::ReadStatus::kFrame);
    const Reply reply = QvTest::ParseReply(status, answer);
    EXPECT_TRUE(reply.parsed) << answer.payload;
    EXPECT_FALSE(reply.result);
    EXPECT_EQ(host.process.Wait(30000), 0) << host.process.ErrorOutput().substr(0, 4000);
}

}  // namespace
