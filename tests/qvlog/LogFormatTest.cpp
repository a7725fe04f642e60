/*
 * Sends UTF-8 text through LogUtf8 with numeric level codes and reads back what log4cplus
 * recorded. The fixture ties a capture and a wrapped Logger to one framework logger name, so each
 * test logs through the wrapper and then inspects the level and text of the captured records.
 */
#include "shared/qvlog/LogFormat.h"
#include "shared/qvlog/Logger.h"
#include "shared/qvlog/LoggerWrapper.h"

#include "LogCapture.h"

#include <log4cplus/loglevel.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using Quorvane::Log::LogEnabled;
using Quorvane::Log::Logger;
using Quorvane::Log::LoggerWrapper;
using Quorvane::Log::LogUtf8;

class LogUtf8Test : public testing::Test {
protected:
    QvTest::LogCapture capture{"QvLogTest.Utf8", log4cplus::TRACE_LOG_LEVEL};
    LoggerWrapper logger{std::make_shared<Logger>(L"QvLogTest.Utf8")};
};

TEST_F(LogUtf8Test, EveryCodeReachesItsLevel) {
    struct Case {
        int code;
        int frameworkLevel;  // -1: no record
    };
    // Codes do not rise with the framework numbers: 256 gives 80000, but 128 gives 90000. A code
    // such as 3, which combines two bits, writes nothing.
    const Case cases[] = {{1, 50000},  {2, 40000},   {4, 30000},   {8, 20000}, {16, 10000}, {32, 0},
                          {64, 70000}, {128, 90000}, {256, 80000}, {0, -1},    {3, -1},     {-1, -1}};
    for (const Case& c : cases) {
        capture.Clear();
        LogUtf8(&logger, c.code, "Connection 7 closed");
        const auto records = capture.Records();
        if (c.frameworkLevel < 0) {
            EXPECT_TRUE(records.empty()) << c.code;
            continue;
        }
        ASSERT_EQ(records.size(), 1u) << c.code;
        EXPECT_EQ(records[0].level, c.frameworkLevel);
        EXPECT_EQ(records[0].message, "Connection 7 closed");
    }
}

TEST_F(LogUtf8Test, TextConversion) {
    LogUtf8(&logger, 8, "caf\xC3\xA9 \xF0\x9F\x98\x80");
    // 0xC3 opens a two-byte sequence and "(" cannot continue it. The record is still written, only
    // its text is lost.
    LogUtf8(&logger, 8, "bad \xC3(");
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "caf\xC3\xA9 \xF0\x9F\x98\x80");
    // Text that is not UTF-8 gives an empty message rather than garbage.
    EXPECT_EQ(records[1].message, "");
}

TEST_F(LogUtf8Test, DisabledLevelAndNullLogger) {
    // A second capture on the same name raises the threshold to WARN (30000), so code 8 (20000) is
    // stopped and code 4 passes.
    QvTest::LogCapture warn{"QvLogTest.Utf8", log4cplus::WARN_LOG_LEVEL};
    LogUtf8(&logger, 8, "dropped");
    LogUtf8(nullptr, 1, "no logger");
    EXPECT_TRUE(capture.Records().empty()) << capture.Dump();
    EXPECT_FALSE(LogEnabled(nullptr, 1));
    EXPECT_FALSE(LogEnabled(&logger, 8));
    EXPECT_TRUE(LogEnabled(&logger, 4));
}

}  // namespace
