// Processes killed with SIGKILL at awkward moments: products in the middle of a request or
// holding a session (in-process server: it goes on, and the dead-product check removes their
// sessions), the server itself (its registry records stay behind until the next server start
// removes them), and a process holding the registry's inter-process lock.
#include "StressSupport.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

using QvStress::ChildProcess;
using QvStress::HostServer;
using QvStress::Program;

namespace {

std::vector<std::string> SessionProducts(QvTest::TestProduct& product) {
    const QvTest::Reply reply = product.Call("GetClientInfo");
    std::vector<std::string> names;
    for (const Json::Value& instance : reply.body["ProductInstanceInfo"]["ProductInstances"])
        names.push_back(instance["ProductName"].asString());
    std::sort(names.begin(), names.end());
    return names;
}

class KilledProductTest : public QvStress::InProcessServerTest {};

TEST_F(KilledProductTest, ServerGoesOnAndRemovesTheDeadSessions) {
    StartServer();
    std::unique_ptr<QvTest::TestProduct> survivor = Product("Survivor");

    // The hand-shakes run on this thread's event loop, hence the pumping waits.
    ChildProcess holding, pending, half;
    ASSERT_TRUE(holding.Start(Program("qvsso_stress_product"), {"hold-session", QvStress::kServerName}));
    ASSERT_FALSE(holding.WaitForLine("session ", 30000, true).empty()) << holding.ErrorOutput();
    ASSERT_TRUE(half.Start(Program("qvsso_stress_product"), {"half-request", QvStress::kServerName}));
    ASSERT_FALSE(half.WaitForLine("sent ", 30000, true).empty()) << half.ErrorOutput();
    ASSERT_TRUE(pending.Start(Program("qvsso_stress_product"), {"pending-request", QvStress::kServerName}));
    // Pumping stops as soon as the main-thread request is out: it waits in the queue while its
    // product dies.
    ASSERT_FALSE(pending.WaitForLine("sent ", 30000, true).empty()) << pending.ErrorOutput();
    const std::vector<std::string> before = SessionProducts(*survivor);
    EXPECT_EQ(before, (std::vector<std::string>{"StressProduct-half-request", "StressProduct-hold-session",
                                                "StressProduct-pending-request", "Survivor"}));

    for (ChildProcess* child : {&holding, &pending, &half}) {
        child->Signal(SIGKILL);
        EXPECT_EQ(child->Wait(10000), 128 + SIGKILL);
    }
    // The queued request runs now and its answer goes nowhere.
    QvStress::Pump([] { return false; }, 300);

    EXPECT_TRUE(survivor->Call("IsLoggedIn").result);
    // The host's idle poll runs the dead-product check.
    EXPECT_FALSE(server->IsIdle());
    EXPECT_EQ(SessionProducts(*survivor), std::vector<std::string>{"Survivor"});
    EXPECT_TRUE(QvTest::Pumped([&] { return survivor->Call("Goodbye"); }).result);
    EXPECT_TRUE(server->IsIdle());
}

class KilledServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QvTest::ProductKeyDirectory(); }
};

TEST_F(KilledServerTest, NextServerStartRemovesTheDeadRecords) {
    HostServer first;
    ASSERT_TRUE(first.Start("QvSSOKilledServer", "QvSSOKilledEvents", QvStress::AccountsFile()))
        << first.process.ErrorOutput();
    const pid_t firstPid = first.process.Pid();
    EXPECT_EQ(QvTest::RegisteredPort("QvSSOKilledServer", firstPid), first.requestPort);
    first.process.Signal(SIGKILL);
    ASSERT_EQ(first.process.Wait(10000), 128 + SIGKILL);
    // Nobody removed them: the records of the dead process are still there...
    EXPECT_EQ(QvTest::RegisteredPort("QvSSOKilledServer", firstPid), first.requestPort);
    EXPECT_EQ(QvTest::RegisteredPort("QvSSOKilledEvents", firstPid), first.eventPort);

    // ... until any server starts on this machine, here one of another name.
    HostServer other;
    ASSERT_TRUE(other.Start("QvSSOOtherServer", "QvSSOOtherEvents", QvStress::AccountsFile()))
        << other.process.ErrorOutput();
    EXPECT_EQ(QvTest::RegisteredPort("QvSSOKilledServer", firstPid), 0);
    EXPECT_EQ(QvTest::RegisteredPort("QvSSOKilledEvents", firstPid), 0);
    EXPECT_NE(QvTest::RegisteredPort("QvSSOOtherServer", other.process.Pid()), 0);

    // A new server of the first name is found and answers.
    HostServer second;
    ASSERT_TRUE(second.Start("QvSSOKilledServer", "QvSSOKilledEvents", QvStress::AccountsFile()))
        << second.process.ErrorOutput();
    EXPECT_EQ(QvTest::RegisteredPort("QvSSOKilledServer", second.process.Pid()), second.requestPort);
    QvTest::TestProduct product;
    ASSERT_TRUE(product.Connect(second.requestPort));
    EXPECT_TRUE(product.Handshake().result);
    for (HostServer* host : {&other, &second}) {
        host->process.Signal(SIGTERM);
        EXPECT_EQ(host->process.Wait(30000), 0) << host->process.ErrorOutput().substr(0, 4000);
    }
}

TEST_F(KilledServerTest, RegistryLockOfAKilledProcessIsRecovered) {
    ChildProcess holder;
    ASSERT_TRUE(holder.Start(Program("qvsso_stress_product"), {"hold-lock", QvStress::kServerName}));
    ASSERT_EQ(holder.WaitForLine("locked ", 10000), "registry") << holder.ErrorOutput();
    holder.Signal(SIGKILL);
    ASSERT_EQ(holder.Wait(10000), 128 + SIGKILL);

    HostServer host;
    ASSERT_TRUE(host.Start("QvSSOLockServer", "QvSSOLockEvents", QvStress::AccountsFile()))
        << host.process.ErrorOutput();
    EXPECT_EQ(QvTest::RegisteredPort("QvSSOLockServer", host.process.Pid()), host.requestPort);
    host.process.Signal(SIGTERM);
    EXPECT_EQ(host.process.Wait(30000), 0);
}

}  // namespace
