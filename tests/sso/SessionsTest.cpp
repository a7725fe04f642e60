// Product sessions: handshake and its refusals, goodbye (waited for or not), dead products,
// session ids.
#include "ProtocolTestSupport.h"

#include "webservices/WebServicesSimulator.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using Quorvane::WebServices::WebServicesSimulator;

namespace QvProtocolTest {
namespace {

// A pid above any kernel's pid_max: never a running process.
constexpr int64_t kDeadPid = 2147483647;

// Holds the threads that reach it until `count` have (or a limit passes, so that a check that
// cannot get there fails the test instead of hanging it).
class Gate {
public:
    explicit Gate(int count) : count(count) {}
    // False when the limit ran out.
    bool Arrive() {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        wake.notify_all();
        return wake.wait_for(lock, std::chrono::seconds(10), [this] { return arrived >= count; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        arrived = count;
        wake.notify_all();
    }
    bool WaitArrived(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return wake.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= n; });
    }

private:
    std::mutex mutex;
    std::condition_variable wake;
    int count;
    int arrived = 0;
};

class SessionsTest : public ProtocolTest {
protected:
    // A session added directly, with this test program as its executable unless `exe` is given.
    std::shared_ptr<ConnectedClient> Add(const std::string& product, int64_t pid, const std::string& exe = "") {
        const std::string id = manager->NewSessionId();
        auto client = std::make_shared<ConnectedClient>(id, pid, product, exe.empty() ? exePath : exe, "1.0", id);
        EXPECT_TRUE(manager->ClientConnected(client));
        return client;
    }

    // Products with kDeadPid count as dead; the check of the product named `gated` first waits
    // at `gate` (and sets gateTimedOut when it waited in vain).
    void CheckProcessesThrough(Gate& gate, const std::string& gated) {
        manager->SetProcessCheck([this, &gate, gated](const ConnectedClient& client) {
            if (client.productName == gated && !gate.Arrive())
                gateTimedOut = true;
            return client.pid != kDeadPid;
        });
    }

    void TearDown() override {
        manager->SetProcessCheck(nullptr);  // it may refer to the test's gate
        ProtocolTest::TearDown();
    }

    std::atomic<bool> gateTimedOut{false};
};

TEST_F(SessionsTest, HandshakeCreatesARegisteredSession) {
    Json::Value body(Json::objectValue);
    body["Pid"] = Json::Int64(getpid());
    body["ProductName"] = "Sketcher";
    body["ExecutableFile"] = exePath;
    body["QvSSOClientVersion"] = "2.0";
    Answer answer = Send("Handshake", "", body);
    ASSERT_TRUE(answer.result) << answer.text;
    const std::string id = answer.body["SessionId"].asString();
    EXPECT_FALSE(id.empty());
    EXPECT_EQ("10.22.00.1800", answer.body["ServerVersion"].asString());

    std::shared_ptr<ConnectedClient> client = manager->FindSession(id);
    ASSERT_TRUE(client);
    EXPECT_EQ(id, client->clientId);
    EXPECT_EQ("2.0", client->clientVersion);
    // completeBaseName cuts at the last dot, while baseName, used further down for the log line,
    // cuts at the first. For app.test.bin the description says app.test and the handshake line
    // says app; with a single dot both agree.
    const std::string stem = QFileInfo(QString::fromStdString(exePath)).completeBaseName().toStdString();
    EXPECT_EQ(stem + ":Sketcher:" + std::to_string(getpid()) + ":" + id, client->Describe());

    auto calls = WebServicesSimulator::GetCalls("AddClient");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ((std::vector<std::string>{id, std::to_string(getpid()), exePath, "Sketcher"}), calls[0].args);
    // The registration has to happen on the main thread, and the simulator records for each call
    // whether it did.
    EXPECT_TRUE(calls[0].onMainThread);

    const std::string base = QFileInfo(QString::fromStdString(exePath)).baseName().toStdString();
    EXPECT_EQ(1, capture.Count("Handshake received from product Sketcher:" + base + ":" +
                               std::to_string(getpid()) + ", " + exePath));
    EXPECT_EQ(1, capture.Count("Session id assigned for product " + client->Describe()));
    EXPECT_EQ(
        1, capture.Count("Client connected: " + client->Describe() + ". 1 client(s) connected currently."));
    // The handshake has no "received"/"finished" lines of its own.
    EXPECT_FALSE(capture.Contains("Request Handshake"));
}

TEST_F(SessionsTest, HandshakesWithMissingParametersCreateNoSession) {
    // Takes JSON values instead of plain types, so a row can pass null, a number written as text,
    // or an object where a string is due.
    auto make = [&](const Json::Value& pid, const Json::Value& product, const Json::Value& exe) {
        Json::Value body(Json::objectValue);
        body["Pid"] = pid;
        body["ProductName"] = product;
        body["ExecutableFile"] = exe;
        return body;
    };
    Json::Value object(Json::objectValue);
    object["x"] = 1;
    const Json::Value bodies[] = {
        make(0, "P", exePath),       make(Json::Value(), "P", exePath),
        make("1234", "P", exePath),  // another type reads as missing
        make(getpid(), "", exePath), make(getpid(), object, exePath),
        make(getpid(), "P", ""),     Json::Value(Json::objectValue),
    };
    // A pid of 0, null or "1234" and a product name that is an object are refused just like a
    // blank one, all with the same log line.
    for (const Json::Value& body : bodies) {
        SCOPED_TRACE(body.toStyledString());
        capture.Clear();
        Answer answer = Send("Handshake", "", body);
        ASSERT_TRUE(answer.answered);
        EXPECT_FALSE(answer.result);
        // The reason is written to the log only; the product sees result false and an empty body.
        EXPECT_EQ(Json::Value(Json::objectValue), answer.body);
        EXPECT_EQ(
            1, capture.Count(
                   "Handshake failed. Missing or blank parameters: pid, product name, or product exe file."));
    }
    // Checked once after the loop, so none of the seven bodies may have left a session or a
    // registered client behind.
    EXPECT_EQ(0u, manager->SessionCount());
    EXPECT_EQ(0, WebServicesSimulator::CountCalls("AddClient"));
}

TEST_F(SessionsTest, TwoHandshakesOfOneProcessAreTwoSessions) {
    const std::string a = Handshake();
    const std::string b = Handshake();
    // Sessions are told apart by id and not by process: both have the same pid and program here,
    // and the goodbye for one must leave the other in place.
    EXPECT_NE(a, b);
    EXPECT_EQ(2u, manager->SessionCount());
    EXPECT_TRUE(Send("Goodbye", a).result);
    EXPECT_FALSE(manager->FindSession(a));
    EXPECT_TRUE(manager->FindSession(b));
}

TEST_F(SessionsTest, GoodbyeEndsTheSessionAndUnregistersItOnce) {
    const std::string id = Handshake();
    // Taken before the goodbye, because afterwards FindSession has no client to return and this
    // call would go through an empty pointer.
    const std::string desc = manager->FindSession(id)->Describe();
    Answer answer = Send("Goodbye", id);
    EXPECT_TRUE(answer.result);
    EXPECT_EQ(0u, manager->SessionCount());
    // Matched exactly, since a line that begins with "Request Goodbye received from product" would
    // contain the same text.
    EXPECT_EQ(1, CountExact("Goodbye received from product " + desc));
    EXPECT_EQ(1, capture.Count("Client disconnected: " + desc + ". 0 client(s) connected currently."));
    auto calls = WebServicesSimulator::GetCalls("RemoveClient");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(std::vector<std::string>{id}, calls[0].args);

    // The session is gone: a second goodbye is a session error.
    Answer again = Send("Goodbye", id);
    EXPECT_FALSE(again.result);
    EXPECT_EQ("Unknown session id " + id, again.body["ErrorMessage"].asString());
}

TEST_F(SessionsTest, GoodbyeWithoutWaitingStillUnregistersTheClient) {
    const std::string id = Handshake();
    {
        // The request runs on another thread while this one, the main thread, sits in Join and
        // processes no events. The goodbye must therefore finish without any help from the main
        // thread.
        ThreadedDispatch goodbye(manager, Envelope("Goodbye", id), false);
        goodbye.Join();  // returns without the main thread
    }
    EXPECT_EQ(0u, manager->SessionCount());
    // Nothing has been pumped yet, so the client was unregistered before the queued part of the
    // goodbye ran.
    EXPECT_EQ(1, WebServicesSimulator::CountCalls("RemoveClient"));
    // The queued goodbye runs later and finds nothing left to do.
    ASSERT_TRUE(PumpUntil([&] { return !manager->IsBusy(); }));
    // Still 1: the queued part must not unregister the same client a second time.
    EXPECT_EQ(1, WebServicesSimulator::CountCalls("RemoveClient"));
    EXPECT_EQ(0u, manager->SessionCount());
}

TEST_F(SessionsTest, DeadProductsAreRemoved) {
    const std::string alive = Handshake("Alive");
    auto dead = Add("Dead", kDeadPid);
    // A live pid whose executable is another program counts as dead (the pid was reused).
    auto reused = Add("Reused", getpid(), "/usr/bin/some-other-program");
    ASSERT_EQ(3u, manager->SessionCount());

    capture.Clear();
    WebServicesSimulator::ClearCalls();
    EXPECT_TRUE(manager->CheckDeadProducts());
    EXPECT_TRUE(manager->FindSession(alive));
    EXPECT_FALSE(manager->FindSession(dead->sessionId));
    EXPECT_FALSE(manager->FindSession(reused->sessionId));
    EXPECT_EQ(1, capture.Count("Checking for dead products"));
    EXPECT_EQ(1, capture.Count("Removing dead product: " + dead->Describe()));
    EXPECT_EQ(1, capture.Count("Removing dead product: " + reused->Describe()));
    EXPECT_EQ(2, WebServicesSimulator::CountCalls("RemoveClient"));
    EXPECT_FALSE(manager->IsIdle());

    // A hand-shake or a goodbye looks at no other product's process: that costs a read of every
    // session's process on the main thread, and the periodic check does it anyway.
    capture.Clear();
    auto later = Add("Dead", kDeadPid);
    const std::string next = Handshake("Next");
    EXPECT_TRUE(Send("Goodbye", next).result);
    EXPECT_EQ(2u, manager->SessionCount());
    EXPECT_FALSE(capture.Contains("Checking for dead products"));
    EXPECT_TRUE(manager->CheckDeadProducts());
    EXPECT_FALSE(manager->FindSession(later->sessionId));
    EXPECT_TRUE(manager->FindSession(alive));
}

// A product process that hand-shakes again and again holds a bounded number of sessions: the one
// it used longest ago makes room. Other processes keep theirs.
TEST_F(SessionsTest, SessionsOfOneProcessAreBounded) {
    auto other = Add("Other", getppid(), "/usr/bin/other-product");
    std::vector<std::string> ids;
    const size_t extra = 3;
    for (size_t i = 0; i < RequestManager::kMaxSessionsPerProcess; ++i)
        ids.push_back(Handshake("Repeater"));
    // The first session is in use, so the next ones go first.
    EXPECT_TRUE(Send("PingSSOServer", ids[0]).result);
    for (size_t i = 0; i < extra; ++i)
        ids.push_back(Handshake("Repeater"));
    EXPECT_EQ(RequestManager::kMaxSessionsPerProcess + 1, manager->SessionCount());
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(i == 0 || i > extra, manager->FindSession(ids[i]) != nullptr) << i;
    EXPECT_TRUE(manager->FindSession(other->sessionId));
    EXPECT_EQ(static_cast<int>(extra),
              capture.Count("its process holds " + std::to_string(RequestManager::kMaxSessionsPerProcess) +
                            " sessions, the most one process may hold"));
    EXPECT_EQ(static_cast<int>(extra), WebServicesSimulator::CountCalls("RemoveClient"));
}

// The kernel tells of a product's exit: its session ends without any check, and idleness
// starts then.
TEST_F(SessionsTest, AnExitedProductIsRemovedWithoutACheck) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();  // only a system call: the parent has other threads
        ::_exit(0);
    }
    // A forked child runs this test program, the product's executable.
    auto product = Add("Child", child);
    EXPECT_EQ(1u, manager->KernelWatchedSessionCount());
    EXPECT_TRUE(manager->GetIdleStartTime().isNull());

    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(PumpUntil([&] { return manager->SessionCount() == 0; }));
    EXPECT_EQ(0u, manager->KernelWatchedSessionCount());
    EXPECT_EQ(1, capture.Count("Removing dead product: " + product->Describe()));
    EXPECT_FALSE(capture.Contains("Checking for dead products"));
    EXPECT_FALSE(manager->GetIdleStartTime().isNull());
    EXPECT_EQ(1, WebServicesSimulator::CountCalls("RemoveClient"));
}

// The goodbye of a product that does not wait ends the session before the queued request runs;
// idleness starts when that request is done, not at the next periodic check.
TEST_F(SessionsTest, IdlenessStartsWhenTheLastSessionEnds) {
    const std::string id = Handshake();
    EXPECT_TRUE(manager->GetIdleStartTime().isNull());
    {
        ThreadedDispatch goodbye(manager, Envelope("Goodbye", id), false);
        goodbye.Join();
    }
    ASSERT_TRUE(PumpUntil([&] { return !manager->IsBusy(); }));
    const QDateTime start = manager->GetIdleStartTime();
    ASSERT_FALSE(start.isNull());
    EXPECT_LE(std::llabs(start.msecsTo(QDateTime::currentDateTime())), 5000);
}

TEST_F(SessionsTest, DeadProductCheckReadsProcessesWithoutHoldingTheSessionTable) {
    const std::string alive = Handshake("Alive");
    auto dead = Add("Dead", kDeadPid);
    auto endedMeanwhile = Add("EndedMeanwhile", kDeadPid);
    auto replaced = Add("Replaced", kDeadPid);
    auto slow = Add("Slow", kDeadPid);

    // The check of "Slow" stops until the test has used the table from other threads.
    Gate gate(2);
    CheckProcessesThrough(gate, "Slow");
    capture.Clear();
    WebServicesSimulator::ClearCalls();
    std::thread check([&] { manager->CheckDeadProducts(); });
    ASSERT_TRUE(gate.WaitArrived(1));

    // Meanwhile: another product's request is answered, one dead session ends by itself and one
    // is replaced under its id by a live one.
    const Answer ping = Send("PingSSOServer", alive);
    EXPECT_TRUE(manager->ClientDisconnected(endedMeanwhile));
    auto replacement = std::make_shared<ConnectedClient>(replaced->sessionId, getpid(), "Replacement", exePath,
                                                         "1.0", replaced->sessionId);
    EXPECT_TRUE(manager->ClientConnected(replacement));
    gate.Open();
    check.join();

    EXPECT_FALSE(gateTimedOut) << "the table was locked while the processes were read";
    EXPECT_TRUE(ping.result);
    EXPECT_TRUE(manager->FindSession(alive));
    EXPECT_EQ(manager->FindSession(replaced->sessionId), replacement);
    EXPECT_FALSE(manager->FindSession(dead->sessionId));
    EXPECT_FALSE(manager->FindSession(slow->sessionId));
    EXPECT_EQ(1, capture.Count("Removing dead product: " + dead->Describe()));
    EXPECT_EQ(1, capture.Count("Removing dead product: " + slow->Describe()));
    EXPECT_EQ(0, capture.Count("Removing dead product: " + endedMeanwhile->Describe()));
    EXPECT_EQ(0, capture.Count("Removing dead product: " + replaced->Describe()));
    // Dead and Slow by the check, EndedMeanwhile once by its own end.
    EXPECT_EQ(3, WebServicesSimulator::CountCalls("RemoveClient"));
    EXPECT_EQ(2u, manager->SessionCount());
}

TEST_F(SessionsTest, ConcurrentDeadProductChecksRemoveEachSessionOnce) {
    constexpr int kThreads = 4;
    std::vector<std::shared_ptr<ConnectedClient>> dead;
    for (int i = 0; i < 3; ++i)
        dead.push_back(Add("Dead" + std::to_string(i), kDeadPid));
    Add("Alive", getpid());

    // Every check has its copy of the table before any of them removes something.
    Gate gate(kThreads);
    CheckProcessesThrough(gate, "Dead0");
    capture.Clear();
    WebServicesSimulator::ClearCalls();
    std::vector<std::thread> checks;
    for (int i = 0; i < kThreads; ++i)
        checks.emplace_back([&] { manager->CheckDeadProducts(); });
    for (std::thread& t : checks)
        t.join();

    EXPECT_FALSE(gateTimedOut);
    for (const auto& client : dead)
        EXPECT_EQ(1, capture.Count("Removing dead product: " + client->Describe())) << client->Describe();
    EXPECT_EQ(static_cast<int>(dead.size()), WebServicesSimulator::CountCalls("RemoveClient"));
    EXPECT_EQ(1u, manager->SessionCount());
}

TEST_F(SessionsTest, SessionIdsAreRandomPositiveAndUnique) {
    // Ids a clock and a counter make lie in order and next to the monotonic clock (shifted by the
    // counter's 8 bits); another user sees that clock too and could guess them.
    std::vector<int64_t> ids;
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        const std::string id = Handshake("Product" + std::to_string(i));
        ASSERT_FALSE(id.empty());
        EXPECT_TRUE(seen.insert(id).second) << id;
        // stoll throws on text that is no number or does not fit 64 bits, and the exception fails
        // the test.
        const int64_t value = std::stoll(id);
        EXPECT_GT(value, 0) << id;
        // Writing the number back catches what stoll lets through, such as leading zeros or
        // trailing characters: "0042" reads as 42 and comes back as "42".
        EXPECT_EQ(std::to_string(value), id) << "the decimal text of the integer";
        ids.push_back(value);
    }
    // Nanoseconds on the monotonic clock, the scale an id built from that clock would have once
    // its low 8 bits are removed.
    const int64_t clock = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    int nearTheClock = 0;
    // The shift drops the 8 bits a counter would occupy. An id counts as near when the rest lies
    // within 3600 * 1000000000 nanoseconds, one hour, of the clock; the comparison adds 0 or 1.
    for (const int64_t id : ids)
        nearTheClock += std::llabs((id >> 8) - clock) < int64_t(3600) * 1000000000;
    EXPECT_EQ(0, nearTheClock);
    // Sixteen random ids come out in ascending order by chance about once in 16!, or 2 * 10^13,
    // runs, so a sorted list points to a counter or a clock.
    EXPECT_FALSE(std::is_sorted(ids.begin(), ids.end()));
}

TEST_F(SessionsTest, ClientConnectedRefusesAnEmptyPointer) {
    // Both calls refuse a null client by returning false instead of using the pointer.
    EXPECT_FALSE(manager->ClientConnected(nullptr));
    EXPECT_FALSE(manager->ClientDisconnected(nullptr));
    // An id without a session gives the fallback text.
    EXPECT_EQ(manager->DescribeProduct("none", "Fallback"), QString("Fallback"));
}

}  // namespace
}  // namespace QvProtocolTest
