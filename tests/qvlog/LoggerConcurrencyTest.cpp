// Many threads logging at once through the main logger and one shared wrapper: every record
// arrives whole, with its own text.
#include "shared/qvlog/LogFormat.h"
#include "shared/qvlog/Logger.h"
#include "shared/qvlog/LoggerWrapper.h"

#include "LogCapture.h"

#include <log4cplus/loglevel.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Quorvane::Log::Logger;
using Quorvane::Log::LoggerWrapper;
using Quorvane::Log::MainLogger;

TEST(LoggerConcurrency, RecordsFromManyThreadsStayIntact) {
    // One capture is enough for both loggers, because the transport logger is a child of this one
    // and its records travel up to it.
    QvTest::LogCapture capture("VeDEDIdaruv", log4cplus::TRACE_LOG_LEVEL);
    auto transport =
        std::make_shared<LoggerWrapper>(std::make_shared<Logger>(Quorvane::Log::kTransportLoggerName));
    constexpr int kThreads = 8;
    constexpr int kPerThread = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The shared_ptr is captured by value, so each thread holds its own reference to the one
        // wrapper.
        threads.emplace_back([t, transport] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::wstring text = L"thread " + std::to_wstring(t) + L" record " + std::to_wstring(i);
                // Spreads the records evenly over three ways in: the main logger, the shared
                // wrapper and the UTF-8 function. With 300 records, each thread uses each way 100
                // times.
                switch (i % 3) {
                    case 0:
                        MainLogger().LogInfo(text.c_str());
                        break;
                    case 1:
                        transport->LogPerf(text.c_str());
                        break;
                    default:
                        Quorvane::Log::LogUtf8(
                            transport.get(), 16,
                            "thread " + std::to_string(t) + " record " + std::to_string(i));
                        break;
                }
            }
        });
    }
    // All writers must have finished before the records are read, or the count below would depend
    // on timing.
    for (auto& thread : threads)
        thread.join();

    const auto records = capture.Records();
    ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kPerThread));
    // The set folds duplicates together. With 2400 records in total and each of the 2400 expected
    // texts found, none can be lost, doubled or mixed with another.
    std::set<std::string> messages;
    for (const auto& r : records)
        messages.insert(r.message);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i)
            EXPECT_EQ(messages.count("thread " + std::to_string(t) + " record " + std::to_string(i)), 1u);
}

}  // namespace
