// The implementation object as the web-services library sees it: its observer callbacks called
// directly (on threads of their own, as the library's notification thread would), the event
// text, and its meta-object.
#include "LogCapture.h"
#include "TestProduct.h"
#include "core/SSOServerImp.h"
#include "webservices/WebServicesSimulator.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Quorvane::WebServices::IWebServicesSSOObserverPrivate;
using Quorvane::WebServices::WebServicesSimulator;
using QvTest::EventPoller;
using QvTest::Frame;
using QvTest::ReadStatus;

namespace {

constexpr const char* kServerName = "QvSSOImpTest";
constexpr const char* kEventServerName = "QvSSOImpTestEvents";
constexpr int kInfo = 20000;

// Tests the condition every 5 ms and sleeps in between without running Qt's event loop. The
// condition must therefore come true through other threads; one that needs the main thread's work
// would time out here.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        // The condition is tested once more at the deadline, so a change during the last sleep
        // still counts as success.
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class SSOServerImpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        QvTest::EnsureCoreApplication();
        QvTest::ProductKeyDirectory();
    }

    void SetUp() override {
        std::string error;
        // The simulated library is set up before the object that registers with it, and TearDown
        // undoes the two in reverse.
        ASSERT_TRUE(WebServicesSimulator::Initialize(QvTest::WriteAccountsFile(), &error)) << error;
        imp = std::make_unique<SSOServerImp>(kServerName, kEventServerName, "imp-test");
        ASSERT_TRUE(imp->Start(2));
        eventPort = QvTest::WaitForRegisteredPort(kEventServerName);
        ASSERT_NE(eventPort, 0);
        ASSERT_TRUE(poller.Connect(eventPort));
        // This poll's answer is left unread: it arrives with the first event, and NextEvent
        // collects it.
        ASSERT_TRUE(poller.SendPoll());
        // With pid 1234 and port 40000 the awaited line is
        // "EventServer:QvSSOImpTestEvents:1234:40000: Client connected. 1 client(s)". Without this
        // wait a test could raise its event before the server counts the poller as a client.
        const std::string accepted = "EventServer:" + std::string(kEventServerName) + ":" +
                                     std::to_string(getpid()) + ":" + std::to_string(eventPort) +
                                     ": Client connected. 1 client(s)";
        ASSERT_TRUE(WaitFor([&] { return ipcLog.Contains(accepted); })) << ipcLog.Dump();
    }

    void TearDown() override {
        imp.reset();
        WebServicesSimulator::Reset();
    }

    // The next event of the poller (the first answer belongs to the poll sent by SetUp).
    Json::Value NextEvent(std::string* text = nullptr) {
        Frame answer;
        // The first call only reads, because SetUp has already sent that poll; later calls send a
        // poll and read its answer. Polling on the first call too would leave one request more
        // than answers read.
        const ReadStatus status = firstPollSent ? poller.Poll(answer) : poller.ReadAnswer(answer);
        firstPollSent = true;
        // Fatal assertions need a void function, so failures here are non-fatal. The caller then
        // gets a null or partial event, and its own checks run on that.
        EXPECT_EQ(status, ReadStatus::kFrame);
        EXPECT_EQ(answer.flag, 0);
        Json::Value event;
        EXPECT_TRUE(Json::Reader().parse(answer.payload, event)) << answer.payload;
        if (text)
            *text = answer.payload;
        return event;
    }

    // Built with the fixture, so it is already capturing when SetUp starts the servers and waits
    // for the client line.
    QvTest::LogCapture ipcLog{"VeDEDIdaruv.Ipc", kInfo};
    std::unique_ptr<SSOServerImp> imp;
    int eventPort = 0;
    EventPoller poller;
    bool firstPollSent = false;
};

TEST_F(SSOServerImpTest, MetaObjectIsNamedAfterTheClass) {
    // Without its own Q_OBJECT the class would report the name of its base, and a namespace would
    // show up as a prefix.
    EXPECT_STREQ(imp->metaObject()->className(), "SSOServerImp");
    EXPECT_EQ(imp->parent(), nullptr);
}

TEST_F(SSOServerImpTest, BuildEventMessageWritesTheThreeMembersInKeyOrder) {
    std::string text;
    // A null body is written as {}, the same as an empty object. The members come out sorted by
    // key, as JsonCpp stores them: Body, MessageId, Type.
    EXPECT_TRUE(SSOServerImp::BuildEventMessage("LoggedIn", Json::Value(), text));
    EXPECT_EQ(text, "{\n\t\"Body\" : {},\n\t\"MessageId\" : \"LoggedIn\",\n\t\"Type\" : \"event\"\n}");
    Json::Value body(Json::objectValue);
    body["ConsumerKey"] = "k";
    EXPECT_TRUE(SSOServerImp::BuildEventMessage("TokenAvailable", body, text));
    EXPECT_EQ(text,
              "{\n\t\"Body\" : \n\t{\n\t\t\"ConsumerKey\" : \"k\"\n\t},\n\t\"MessageId\" : "
              "\"TokenAvailable\",\n\t\"Type\" : \"event\"\n}");
}

TEST_F(SSOServerImpTest, NullConsumerKeyBecomesEmptyText) {
    IWebServicesSSOObserverPrivate* observer = imp.get();
    std::thread library([observer] {
        // Passing nullptr still selects the overload with a key, so the body must carry an empty
        // ConsumerKey rather than leave the member out.
        observer->TokenAvailable(nullptr);
        observer->OAuth2TokenDiscarded(nullptr);
        observer->TokenRefreshed(L"");
    });
    // All three events are raised before the first is read, so the test also relies on the server
    // holding them, in order, until the poller asks.
    library.join();
    const struct {
        const char* name;
    } expected[] = {{"TokenAvailable"}, {"OAuth2TokenDiscarded"}, {"TokenRefreshed"}};
    for (const auto& e : expected) {
        const Json::Value event = NextEvent();
        EXPECT_EQ(event["MessageId"].asString(), e.name);
        ASSERT_TRUE(event["Body"].isObject());
        EXPECT_EQ(event["Body"].getMemberNames(), std::vector<std::string>{"ConsumerKey"});
        EXPECT_TRUE(event["Body"]["ConsumerKey"].isString());
        EXPECT_EQ(event["Body"]["ConsumerKey"].asString(), "");
    }
}

// Notifications from several library threads at once while the host posts: every event
// arrives once, each thread's in its own order (SendEvent keeps no state).
TEST_F(SSOServerImpTest, ConcurrentCallbacksAndPostsAllArrive) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 40;
    IWebServicesSSOObserverPrivate* observer = imp.get();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([observer, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Thread 2 at step 17 sends the key "2:17", which the reading loop splits back
                // into thread 2 and index 17.
                const std::wstring key = std::to_wstring(t) + L":" + std::to_wstring(i);
                observer->OAuth2TokenRefreshed(key.c_str());
            }
        });
    }
    for (int i = 0; i < kPerThread; ++i) {
        Json::Value body(Json::objectValue);
        body["Index"] = i;
        EXPECT_TRUE(imp->SendEvent("HostEvent", body));
    }
    for (std::thread& thread : threads)
        thread.join();

    // A missing entry starts at 0, which is the first index each sender uses.
    std::map<int, int> nextIndex;  // per thread; the host is thread -1
    // (4 + 1) * 40 = 200 events are read. A repeated or reordered one breaks its sender's sequence
    // below.
    for (int n = 0; n < (kThreads + 1) * kPerThread; ++n) {
        const Json::Value event = NextEvent();
        int thread = -1;
        int index = 0;
        if (event["MessageId"].asString() == "HostEvent") {
            index = event["Body"]["Index"].asInt();
        } else {
            ASSERT_EQ(event["MessageId"].asString(), "OAuth2TokenRefreshed");
            const std::string key = event["Body"]["ConsumerKey"].asString();
            ASSERT_EQ(std::sscanf(key.c_str(), "%d:%d", &thread, &index), 2) << key;
        }
        EXPECT_EQ(index, nextIndex[thread]) << "thread " << thread;
        // Continues from the index just received, so a single gap is reported once and not again
        // for each later event.
        nextIndex[thread] = index + 1;
    }
    for (int t = -1; t < kThreads; ++t)
        EXPECT_EQ(nextIndex[t], kPerThread);
}

}  // namespace
