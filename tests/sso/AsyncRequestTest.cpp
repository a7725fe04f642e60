// Main-thread execution: time limits with event 19, strict one-at-a-time order on the main
// thread, shut-down releasing the waiting handler threads, and the same for requests handed
// over without a waiting thread, which are answered through their sender exactly once.
#include "ProtocolTestSupport.h"
#include "SimulatedTimeSupport.h"

#include "webservices/WebServicesSimulator.h"

#include <unistd.h>

#include <chrono>
#include <thread>

using Quorvane::WebServices::WebServicesSimulator;
namespace SimulatedTime = Quorvane::Time::SimulatedTime;

namespace QvProtocolTest {
namespace {

// Sends requests to the manager while the test body itself plays the main thread. A request that
// needs the main thread therefore runs only when a test pumps events or triggers the queue, which
// lets a test hold it back as long as it likes. Results are checked through the answers, the
// simulator's recorded calls and the captured log.
class AsyncRequestTest : public ProtocolTest {
protected:
    // Waits without running the main thread's event loop.
    static bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // The condition is tested before the deadline, so one that already holds succeeds even
        // with a time limit of 0.
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // The process id and executable are the test's own; only the product name varies, so that
    // several handshakes count as different products.
    static Json::Value HandshakeBody(const std::string& product, const std::string& exe) {
        Json::Value body(Json::objectValue);
        body["Pid"] = Json::Int64(getpid());
        body["ProductName"] = product;
        body["ExecutableFile"] = exe;
        return body;
    }

    // Index of the first captured record containing `text`, or -1.
    int IndexOf(const std::string& text) {
        // Works on its own copy of the records. Positions from separate calls can be compared as
        // long as the capture is not cleared in between, and -1 sorts before every real position.
        const auto records = capture.Records();
        for (size_t i = 0; i < records.size(); ++i) {
            if (records[i].message.find(text) != std::string::npos) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
};

// On simulated time: the waiting thread gives up exactly at the limit, not before.
TEST_F(AsyncRequestTest, ATimedOutRequestRaisesEvent19AndStillRunsLater) {
    SimulatedTime::Enable();
    const std::string id = Handshake();
    const std::string desc = manager->DescribeProduct(id, "").toStdString();
    WebServicesSimulator::ClearCalls();
    capture.Clear();

    // The main thread is "blocked": no events are processed.
    ThreadedDispatch restore(manager, Envelope("RestoreLogin", id));
    ASSERT_TRUE(WaitUntil([&] { return capture.Contains("Waiting 15s for asynchronous request RestoreLogin"); }));
    SimulatedTime::Advance(std::chrono::seconds(14));
    EXPECT_FALSE(WaitUntil([&] { return restore.Done(); }, 100));
    ASSERT_TRUE(QvTest::AdvanceUntil([&] { return WaitUntil([&] { return restore.Done(); }, 50); }));
    Answer answer = restore.Join();
    ASSERT_TRUE(answer.answered);
    EXPECT_FALSE(answer.result);
    EXPECT_EQ(Json::Value(Json::objectValue), answer.body);
    auto events = WebServicesSimulator::GetCalls("RaiseEvent");
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ((std::vector<std::string>{id, "19"}), events[0].args);
    EXPECT_EQ(1, capture.Count("Handling request RestoreLogin asynchronously from product " + desc));
    EXPECT_EQ(1, capture.Count("Waiting 15s for asynchronous request RestoreLogin from product " + desc +
                               " to finish"));
    EXPECT_EQ(1,
              capture.Count("Finished waiting for asynchronous request RestoreLogin from product " + desc));
    EXPECT_EQ(0, WebServicesSimulator::CountCalls("RestoreLogin"));

    ASSERT_TRUE(PumpUntil([&] { return !manager->IsBusy(); }));
    auto calls = WebServicesSimulator::GetCalls("RestoreLogin");
    ASSERT_EQ(1u, calls.size());
    EXPECT_TRUE(calls[0].onMainThread);
    EXPECT_EQ(1, capture.Count("Finished executing asynchronous request RestoreLogin from product " + desc +
                               " in main thread"));
}

TEST_F(AsyncRequestTest, DialogRequestsGetTheLongLimit) {
    manager->SetAsyncTimeLimits(50, 100000);
    const std::string id = Handshake();
    ThreadedDispatch login(manager, Envelope("Login", id));
    ASSERT_TRUE(WaitUntil([&] { return capture.Contains("Waiting 1m:40s for asynchronous request Login"); }))
        << capture.Dump();
    SimulatedTime::Advance(std::chrono::seconds(10));  // far past the short limit
    EXPECT_FALSE(WaitUntil([&] { return login.Done(); }, 100));
    ASSERT_TRUE(PumpUntil([] { return WebServicesSimulator::IsLoginDialogOpen(); }));
    ASSERT_TRUE(WebServicesSimulator::SubmitLoginDialog(L"ann", L"secret-pw-123"));
    Answer answer = login.Finish();
    EXPECT_TRUE(answer.result) << answer.text;
    EXPECT_EQ(0, WebServicesSimulator::CountCalls("RaiseEvent"));
}

TEST_F(AsyncRequestTest, PendingRequestsRunOneAfterAnotherOldestFirst) {
    for (const char* product : {"P1", "P2", "P3"}) {
        // The last argument turns off waiting for the result. The handler thread returns with a
        // false result while the request stays in the queue, so the three are queued strictly in
        // the order P1, P2, P3.
        ThreadedDispatch post(manager, Envelope("Handshake", "", HandshakeBody(product, exePath)), false);
        Answer answer = post.Join();
        // Without WaitForResult the answer is produced at once (and not sent by the transport).
        EXPECT_TRUE(answer.answered);
        EXPECT_FALSE(answer.result);
    }
    EXPECT_TRUE(manager->IsBusy());
    EXPECT_FALSE(manager->IsIdle());
    // No events have been processed so far, so not one of the handshakes has run.
    EXPECT_EQ(0u, manager->SessionCount());

    manager->ExecuteAsyncRequestSlot();  // one trigger runs the whole queue
    EXPECT_EQ(3u, manager->SessionCount());
    EXPECT_FALSE(manager->IsBusy());
    const int first = IndexOf("Executing asynchronous request Handshake from product P1 in main thread");
    const int second = IndexOf("Executing asynchronous request Handshake from product P2 in main thread");
    const int third = IndexOf("Executing asynchronous request Handshake from product P3 in main thread");
    // The first comparison proves that the P1 record exists at all; the other two then prove the
    // order.
    EXPECT_LT(-1, first);
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
}

// Requests sent without waiting fill the main thread's queue up to its cap; beyond it every
// request, waited for or handed over, is refused at once with a reason, and the queue serves on.
TEST_F(AsyncRequestTest, AFullQueueRefusesRequestsWithAReason) {
    const std::string envelope = Envelope("Handshake", "", HandshakeBody("Flood", exePath));
    for (size_t i = 0; i < RequestManager::kMaxPendingRequests; ++i) {
        ThreadedDispatch post(manager, envelope, false);
        post.Join();
    }
    const std::string reason = "The server is busy: 256 requests wait for the main thread, the most it queues";
    Answer waited = Dispatch(*manager, envelope, true);
    ASSERT_TRUE(waited.answered);
    EXPECT_FALSE(waited.result);
    EXPECT_EQ(reason, waited.body["ErrorMessage"].asString());
    AsyncDispatch handedOver(*manager, envelope);
    ASSERT_TRUE(handedOver.AnsweredAtOnce());
    EXPECT_FALSE(handedOver.Get().result);
    EXPECT_EQ(reason, handedOver.Get().body["ErrorMessage"].asString());
    EXPECT_EQ(2, capture.Count("Refusing asynchronous request Handshake from product Flood: 256 requests wait"));

    manager->ExecuteAsyncRequestSlot();
    EXPECT_FALSE(manager->IsBusy());
    EXPECT_EQ(RequestManager::kMaxSessionsPerProcess, manager->SessionCount());
    EXPECT_FALSE(Handshake("After").empty());
}

// Checks that the event loop of a modal dialog does not start a second request inside the first
// one. The main thread is inside that loop, so a driver thread sends the second request, looks at
// its state and closes the dialog.
TEST_F(AsyncRequestTest, ARequestArrivingDuringAnExecutorWaitsForIt) {
    ASSERT_TRUE(WebServicesSimulator::SignIn(L"ann", L"secret-pw-123"));
    WebServicesSimulator::SetHoldModalDialogs(true);
    const std::string id = Handshake();
    Json::Value modal(Json::objectValue);
    modal["ShowDialogAsModeless"] = false;
    ThreadedDispatch settings(manager, Envelope("ShowAccountSettings", id, modal));

    // The modal dialog runs a local event loop on the main thread; drive the rest from here.
    std::atomic<bool> waitedWhileOpen{false};
    // Publishes restore to the main thread. The pointer itself is not atomic, so it must be set
    // before this flag, and the main thread must see the flag before it touches the pointer.
    std::atomic<bool> started{false};
    std::unique_ptr<ThreadedDispatch> restore;  // set by the driver before `started`
    std::thread driver([&] {
        if (!WaitUntil([] { return WebServicesSimulator::IsAccountSettingsDialogOpen(); })) {
            return;
        }
        restore = std::make_unique<ThreadedDispatch>(manager, Envelope("RestoreLogin", id));
        started = true;
        // After this record the request is known to be waiting. 15 s is the ordinary limit when a
        // test sets none.
        WaitUntil([&] { return capture.Contains("Waiting 15s for asynchronous request RestoreLogin"); });
        // Gives a wrongly nested execution time to happen before the state is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Must be read before the dialog is closed, since the restore may run as soon as the
        // executor ends.
        waitedWhileOpen = !restore->Done() && WebServicesSimulator::CountCalls("RestoreLogin") == 0;
        WebServicesSimulator::CloseAccountSettingsDialogAsUser();
    });
    // The order of the conditions matters: started guards the access to restore.
    ASSERT_TRUE(PumpUntil([&] { return settings.Done() && started && restore->Done(); }));
    driver.join();
    EXPECT_TRUE(waitedWhileOpen);
    EXPECT_TRUE(settings.Join().result);
    EXPECT_TRUE(restore->Join().result);
    // The capital E keeps this search from matching the "Finished executing" records, so it finds
    // the start of the restore.
    EXPECT_LT(IndexOf("Finished executing asynchronous request ShowAccountSettings"),
              IndexOf("Executing asynchronous request RestoreLogin"));
}

TEST_F(AsyncRequestTest, ShutdownReleasesThreePendingRequests) {
    std::vector<std::unique_ptr<ThreadedDispatch>> waiting;
    for (const char* product : {"P1", "P2", "P3"}) {
        // Held by pointer, so that a dispatch stays in place while its thread runs, even when the
        // vector grows.
        waiting.push_back(std::make_unique<ThreadedDispatch>(
            manager, Envelope("Handshake", "", HandshakeBody(product, exePath))));
    }
    // All three must be queued before the shut-down; otherwise fewer than 3 would be aborted and a
    // late one refused instead.
    ASSERT_TRUE(
        WaitUntil([&] { return capture.Count("Waiting 15s for asynchronous request Handshake") == 3; }));
    manager->Shutdown();
    for (auto& dispatch : waiting) {
        Answer answer = dispatch->Join();  // released at once, long before the 15 s limit
        ASSERT_TRUE(answer.answered);
        EXPECT_FALSE(answer.result);
        EXPECT_EQ(Json::Value(Json::objectValue), answer.body);
    }
    EXPECT_EQ(1, capture.Count("Aborting 3 pending async requests"));
    // Being aborted is not a time-out, so event 19 is not raised.
    EXPECT_EQ(0, WebServicesSimulator::CountCalls("RaiseEvent"));
    EXPECT_FALSE(manager->IsBusy());

    // Nothing aborted runs afterwards, and new main-thread requests fail at once.
    PumpUntil([] { return false; }, 100);
    // The 100 ms of pumping before this gave any trigger still queued from before the shut-down
    // its chance to run.
    EXPECT_EQ(0u, manager->SessionCount());
    EXPECT_FALSE(capture.Contains("Executing asynchronous request"));
    // Joined without pumping events, so the answer cannot come from the main thread's queue: the
    // request is turned away.
    ThreadedDispatch late(manager, Envelope("Handshake", "", HandshakeBody("P4", exePath)));
    Answer answer = late.Join();
    EXPECT_FALSE(answer.result);
    EXPECT_EQ(0u, manager->SessionCount());
}

// Follows a request without a waiting thread from hand-over to its single delivery, and contrasts
// it with one that is answered during the hand-over itself.
TEST_F(AsyncRequestTest, HandedOverRequestIsAnsweredByItsCompletion) {
    const std::string id = Handshake();
    const std::string desc = manager->DescribeProduct(id, "").toStdString();
    AsyncDispatch restore(*manager, Envelope("RestoreLogin", id));
    EXPECT_FALSE(restore.AnsweredAtOnce());  // returned without waiting for the main thread
    EXPECT_EQ(0, restore.Deliveries());
    ASSERT_TRUE(PumpUntil([&] { return !manager->IsBusy() && restore.Deliveries() > 0; }));
    const Answer answer = restore.Get();
    ASSERT_TRUE(answer.answered);
    // Compares the restore with the login state reported afterwards, so the test does not depend
    // on whether the simulator restores a login.
    const Answer expected = Dispatch(*manager, Envelope("IsLoggedIn", id));
    EXPECT_EQ(expected.body["IsLoggedIn"].asBool(), answer.result) << answer.text;
    EXPECT_EQ(1, capture.Count("Request RestoreLogin finished from product " + desc));
    PumpUntil([] { return false; }, 50);
    // The condition before this never holds, so events ran for the full 50 ms and a second
    // delivery would have been counted.
    EXPECT_EQ(1, restore.Deliveries());

    // Requests of the handler threads are answered at once.
    AsyncDispatch isLoggedIn(*manager, Envelope("IsLoggedIn", id));
    EXPECT_TRUE(isLoggedIn.AnsweredAtOnce());
    EXPECT_TRUE(isLoggedIn.Get().result);
}

TEST_F(AsyncRequestTest, HandedOverRequestPastItsLimitIsAnsweredFalseAndStillRuns) {
    SimulatedTime::Enable();
    const std::string id = Handshake();
    WebServicesSimulator::ClearCalls();
    AsyncDispatch restore(*manager, Envelope("RestoreLogin", id));
    // The main thread is "blocked": no events are processed. The deadline was set before the
    // hand-over returned.
    SimulatedTime::Advance(std::chrono::seconds(14));
    EXPECT_FALSE(WaitUntil([&] { return restore.Deliveries() > 0; }, 100));
    SimulatedTime::Advance(std::chrono::seconds(1));
    ASSERT_TRUE(WaitUntil([&] { return restore.Deliveries() == 1; }));
    const Answer answer = restore.Get();
    ASSERT_TRUE(answer.answered);
    EXPECT_FALSE(answer.result);
    EXPECT_EQ(Json::Value(Json::objectValue), answer.body);
    const auto events = WebServicesSimulator::GetCalls("RaiseEvent");
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ((std::vector<std::string>{id, "19"}), events[0].args);
    EXPECT_EQ(0, WebServicesSimulator::CountCalls("RestoreLogin"));

    ASSERT_TRUE(PumpUntil([&] { return !manager->IsBusy(); }));
    EXPECT_EQ(1, WebServicesSimulator::CountCalls("RestoreLogin"));
    EXPECT_EQ(1, restore.Deliveries());  // its late completion is delivered to nobody
}

TEST_F(AsyncRequestTest, ShutdownAnswersHandedOverRequests) {
    std::vector<std::unique_ptr<AsyncDispatch>> waiting;
    for (const char* product : {"P1", "P2", "P3"}) {
        waiting.push_back(std::make_unique<AsyncDispatch>(
            *manager, Envelope("Handshake", "", HandshakeBody(product, exePath))));
        // Confirms that the request is queued and unanswered before the shut-down. No handler
        // thread is blocked on it, so its answer can reach the sender only through the delivery.
        EXPECT_FALSE(waiting.back()->AnsweredAtOnce());
    }
    manager->Shutdown();
    for (const auto& dispatch : waiting) {
        // Checked right after Shutdown with no pumping or waiting, so the answers must be
        // delivered before it returns.
        EXPECT_EQ(1, dispatch->Deliveries());
        const Answer answer = dispatch->Get();
        ASSERT_TRUE(answer.answered);
        EXPECT_FALSE(answer.result);
    }
    EXPECT_EQ(1, capture.Count("Aborting 3 pending async requests"));
    EXPECT_EQ(0, WebServicesSimulator::CountCalls("RaiseEvent"));
    // Handed over after the shut-down: refused and answered at once.
    AsyncDispatch late(*manager, Envelope("Handshake", "", HandshakeBody("P4", exePath)));
    EXPECT_TRUE(late.AnsweredAtOnce());
    EXPECT_FALSE(late.Get().result);
}

TEST(AsyncRequestUnit, ContinuationRunsOnceWhenCompletionAndExpiryRace) {
    // Which thread wins depends on timing, so the race is repeated to meet both orders.
    for (int i = 0; i < 300; ++i) {
        auto request = std::make_shared<AsyncRequest>("Login", "1", "1", Json::Value(), "P");
        std::atomic<int> runs{0};
        // Captures the counter by reference, which holds because both threads are joined before
        // the counter goes out of scope.
        request->SetContinuation([&runs](bool) { ++runs; });
        // Each thread holds its own shared pointer, so the request stays alive until the last of
        // them is finished with it.
        std::thread completer([request] { request->Complete(true); });
        std::thread expirer([request] { request->Expire(); });
        completer.join();
        expirer.join();
        // Exactly 1: whichever call comes second must find the continuation already used, and it
        // must not be lost between the two either.
        EXPECT_EQ(1, runs.load());
        EXPECT_TRUE(request->IsDone());  // an expired request still counts as executed
    }
}

TEST(AsyncRequestUnit, CompletionWakesTheWaiterAndOnlyTheFirstCounts) {
    auto request = std::make_shared<AsyncRequest>("Login", "1", "1", Json::Value(), "P");
    // A limit of 0 only asks for the state: it returns false at once while nothing has completed
    // the request.
    EXPECT_FALSE(request->WaitForCompletion(0));
    std::thread completer([request] {
        // The response is filled in before Complete, because the waiter may read it as soon as it
        // wakes.
        request->response["X"] = 1;
        request->Complete(true);
        request->Complete(false);
    });
    EXPECT_TRUE(request->WaitForCompletion(60000));
    // The waiter may wake between the two Complete calls. Joining first makes sure that the second
    // one, with false, has also happened before the result is checked.
    completer.join();
    EXPECT_TRUE(request->GetResult());
    EXPECT_EQ(1, request->response["X"].asInt());
}

}  // namespace
}  // namespace QvProtocolTest
