// Event fan-out under load against an in-process server: events with 1 MiB bodies to 32
// pollers, and a burst of 10000 events to 4 pollers. Every poller must receive every event
// exactly once and in posting order.
#include "StressSupport.h"

#include "text/TextHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using QvTest::EventPoller;
using QvTest::Frame;
using QvTest::ReadStatus;

namespace {

// Each test starts the server, opens its pollers, runs Collect on a separate thread while the test
// thread calls Post, then joins and passes the results to ExpectAllInOrder. Collect starts one
// thread per poller and records indexes and error texts instead of asserting. The two result
// vectors are the state shared between threads, so they may be read only after the collector is
// joined.
class EventStressTest : public QvStress::InProcessServerTest {
protected:
    // Each poller (whose first poll is already out) reads until it has `count` events or a poll
    // fails; `received[i]` gets the "Index" of every event poller i received, in order.
    static void Collect(std::vector<std::unique_ptr<EventPoller>>& pollers, int count, size_t bodySize,
                        std::vector<std::vector<int>>& received, std::vector<std::string>& errors) {
        // Both vectors get their final size before any thread starts. Each thread then touches
        // only its own element i, so no lock is needed; resizing them later would invalidate
        // elements in use.
        received.assign(pollers.size(), {});
        errors.assign(pollers.size(), std::string());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < pollers.size(); ++i) {
            threads.emplace_back([&, i] {
                bool first = true;
                while (static_cast<int>(received[i].size()) < count) {
                    Frame answer;
                    // The first round only reads, because that poll was already sent; calling Poll
                    // here would send a second one.
                    const ReadStatus status =
                        first ? pollers[i]->ReadAnswer(answer) : pollers[i]->Poll(answer);
                    first = false;
                    if (status != ReadStatus::kFrame) {
                        errors[i] = "poll failed after " + std::to_string(received[i].size()) + " events";
                        return;
                    }
                    // An empty answer doesn't count towards `count`; `first` is already false, so
                    // the next round sends a new poll.
                    if (answer.flag == 4)
                        continue;  // no event within the poll's wait
                    Json::Value event;
                    if (!Quorvane::Text::ParseJson(answer.payload, event) ||
                        event["MessageId"] != "StressEvent" ||
                        event["Body"]["Data"].asString().size() != bodySize) {
                        // Cut to 200 characters, since a payload can exceed 1 MiB.
                        errors[i] = "bad event: " + answer.payload.substr(0, 200);
                        return;
                    }
                    received[i].push_back(event["Body"]["Index"].asInt());
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    }

    // A failed ASSERT_TRUE leaves only Post, so the calling test still goes on to join its
    // collector.
    void Post(int count, size_t bodySize) {
        const std::string data(bodySize, 'e');
        for (int k = 0; k < count; ++k) {
            Json::Value body(Json::objectValue);
            body["Index"] = k;
            body["Data"] = data;
            ASSERT_TRUE(server->PostEvent("StressEvent", body));
        }
    }

    // The size check comes first, so that indexing up to `count` stays in range. Comparing
    // position with index then exposes loss, repeats and reordering: with a count of 3, both {0,
    // 0, 1} and {0, 2, 1} fail at k = 1.
    static void ExpectAllInOrder(const std::vector<std::vector<int>>& received,
                                 const std::vector<std::string>& errors, int count) {
        for (size_t i = 0; i < received.size(); ++i) {
            EXPECT_EQ(errors[i], "") << "poller " << i;
            ASSERT_EQ(received[i].size(), static_cast<size_t>(count)) << "poller " << i;
            for (int k = 0; k < count; ++k)
                ASSERT_EQ(received[i][k], k) << "poller " << i << ", event " << k;
        }
    }
};

TEST_F(EventStressTest, LargeEventsReachThirtyTwoPollers) {
    constexpr int kPollers = 32;
    constexpr int kEvents = 8;
    constexpr size_t kBody = 1024 * 1024;
    StartServer();
    auto pollers = Pollers(kPollers);
    std::vector<std::vector<int>> received;
    std::vector<std::string> errors;
    // Collect blocks until its pollers finish, so it needs its own thread for posting to overlap
    // with delivery.
    std::thread collector([&] { Collect(pollers, kEvents, kBody, received, errors); });
    Post(kEvents, kBody);
    collector.join();
    ExpectAllInOrder(received, errors, kEvents);
}

TEST_F(EventStressTest, BurstOfTenThousandEventsReachesFourPollers) {
    constexpr int kPollers = 4;
    constexpr int kEvents = 10000;
    StartServer();
    auto pollers = Pollers(kPollers);
    std::vector<std::vector<int>> received;
    std::vector<std::string> errors;
    std::thread collector([&] { Collect(pollers, kEvents, 16, received, errors); });
    Post(kEvents, 16);
    collector.join();
    ExpectAllInOrder(received, errors, kEvents);
}

}  // namespace
