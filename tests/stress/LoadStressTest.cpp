// Load: 64 products on their own connections, 500 requests each, handler-thread and main-thread
// requests mixed, against an in-process server with 8 handler threads. Every answer must
// arrive and be the right one for its product and request. Under AddressSanitizer the run
// also shows that nothing leaks.
#include "StressSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using QvTest::Reply;
using QvTest::TestProduct;

namespace {

constexpr int kProducts = 64;
constexpr int kRequestsPerProduct = 500;
constexpr int kHandlerThreads = 8;

class LoadStressTest : public QvStress::InProcessServerTest {};

// What a product keeps while it runs: failures are collected, not asserted, on product threads.
struct ProductRun {
    int answered = 0;
    std::vector<std::string> failures;
    void Fail(const std::string& what, const Reply& reply) {
        if (failures.size() < 5)
            failures.push_back(what + ": " + reply.frame.payload);
    }
};

// The j-th request of a product and the check of its answer. Every sixth request runs on the
// server's main thread.
void RunOne(TestProduct& product, int j, const Json::Value& configuration, ProductRun& run) {
    Json::Value body(Json::objectValue);
    switch (j % 6) {
        case 0: {
            const Reply reply = product.Call("IsLoggedIn", body);
            if (!reply.result || reply.body["IsLoggedIn"] != true)
                return run.Fail("IsLoggedIn", reply);
            break;
        }
        case 1: {
            const Reply reply = product.Call("GetUserEmail", body);
            if (!reply.result || reply.body["UserEmail"] != std::string(QvStress::kUser) + "@example.com")
                return run.Fail("GetUserEmail", reply);
            break;
        }
        case 2: {
            // Signed: the server verifies an RSA signature for every one of these.
            body["QueryIfNotAvailable"] = true;
            const Reply reply = product.Call("GetOAuth2AccessToken", body);
            if (!reply.result || reply.body["OAuth2AccessToken"].asString().empty())
                return run.Fail("GetOAuth2AccessToken", reply);
            break;
        }
        case 3: {
            // The answer lists this very product among the sessions.
            const Reply reply = product.Call("GetClientInfo", body);
            bool listed = false;
            for (const Json::Value& instance : reply.body["ProductInstanceInfo"]["ProductInstances"])
                listed = listed || instance["ProductName"] == product.ProductName();
            if (!reply.result || !listed)
                return run.Fail("GetClientInfo", reply);
            break;
        }
        case 4: {
            body["UrlCode"] = j;
            const Reply reply = product.Call("GetUrl", body);
            if (!reply.answered() || !reply.body.isObject())
                return run.Fail("GetUrl", reply);
            break;
        }
        case 5: {
            // Main thread.
            body["WebServicesConfiguration"] = configuration;
            const Reply reply = product.Call("SetConfiguration", body);
            if (!reply.result)
                return run.Fail("SetConfiguration", reply);
            break;
        }
    }
    ++run.answered;
}

TEST_F(LoadStressTest, SixtyFourProductsGetEveryAnswerRight) {
    StartServer(kHandlerThreads);
    std::unique_ptr<TestProduct> probe = Product("Probe");
    const Reply configuration = probe->Call("GetConfiguration");
    ASSERT_TRUE(configuration.result) << configuration.frame.payload;

    std::vector<ProductRun> runs(kProducts);
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kProducts; ++i) {
        threads.emplace_back([&, i] {
            TestProduct product("StressProduct" + std::to_string(i));
            Reply handshake;
            if (product.Connect(requestPort))
                handshake = product.Handshake();
            Json::Value enable(Json::objectValue);
            enable["Enable"] = true;  // OAuth2 is switched on per session
            if (!handshake.result) {
                runs[i].Fail("Handshake", handshake);
            } else if (!product.Call("EnableOAuth2", enable).result) {
                runs[i].Fail("EnableOAuth2", handshake);
            } else {
                for (int j = 0; j < kRequestsPerProduct; ++j)
                    RunOne(product, j, configuration.body["WebServicesConfiguration"], runs[i]);
                product.Call("Goodbye");
            }
            ++finished;
        });
    }
    // This thread is the server's main thread: it runs the main-thread requests meanwhile.
    EXPECT_TRUE(QvStress::Pump([&] { return finished.load() == kProducts; }, 900000));
    for (std::thread& thread : threads)
        thread.join();

    int answered = 0;
    for (int i = 0; i < kProducts; ++i) {
        answered += runs[i].answered;
        for (const std::string& failure : runs[i].failures)
            ADD_FAILURE() << "product " << i << ": " << failure;
    }
    EXPECT_EQ(answered, kProducts * kRequestsPerProduct);
    // The server still takes new products (the probe's connection has been idle too long).
    EXPECT_TRUE(Product("Late")->Call("IsLoggedIn").result);
}

}  // namespace
