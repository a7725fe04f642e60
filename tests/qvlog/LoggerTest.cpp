// The log4cplus binding: level numbers, printed names, record locations, the level-code forms,
// the custom level names in the framework's parser and the logger hierarchy.
#include "shared/qvlog/LogLevels.h"
#include "shared/qvlog/Logger.h"
#include "shared/qvlog/LoggerWrapper.h"

#include "LogCapture.h"

#include <log4cplus/configurator.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace {

using Quorvane::Log::ILogger;
using Quorvane::Log::Logger;
using Quorvane::Log::LoggerWrapper;
using Quorvane::Log::MainLogger;

// The main logger must take calls while other units are still being initialised.
const bool kLoggedDuringStaticInit = (MainLogger().LogTrace(L"logged during static initialisation"), true);

// Each record must carry this text as its file, whatever its level; it is not the path of this
// test.
constexpr const char* kLocation = "shared/qvlog/QvLogImp";

// One row per logging method. The call goes through ILogger, so the same rows can drive a working
// wrapper and an empty one. line and function are what the record must report, so they change
// together with the logger and not with this test.
struct LevelCase {
    const char* label;
    std::function<void(ILogger&, const wchar_t*)> log;
    int frameworkLevel;
    const char* printedName;
    int line;
    const char* function;
};

// The three custom levels lie above FATAL and have no function text. The order of the rows
// matters: CustomLevelThresholdsFollowFrameworkNumbers expects the TEST record before the PERF
// record.
const LevelCase kLevelCases[] = {
    {"Fatal", [](ILogger& l, const wchar_t* m) { l.LogFatal(m); }, 50000, "FATAL", 111,
     "void __cdecl LoggerImp::LogFatal(const wchar_t *)"},
    {"Error", [](ILogger& l, const wchar_t* m) { l.LogError(m); }, 40000, "ERROR", 117,
     "void __cdecl LoggerImp::LogError(const wchar_t *)"},
    {"Warn", [](ILogger& l, const wchar_t* m) { l.LogWarn(m); }, 30000, "WARN", 123,
     "void __cdecl LoggerImp::LogWarn(const wchar_t *)"},
    {"Info", [](ILogger& l, const wchar_t* m) { l.LogInfo(m); }, 20000, "INFO", 129,
     "void __cdecl LoggerImp::LogInfo(const wchar_t *)"},
    {"Debug", [](ILogger& l, const wchar_t* m) { l.LogDebug(m); }, 10000, "DEBUG", 135,
     "void __cdecl LoggerImp::LogDebug(const wchar_t *)"},
    {"Trace", [](ILogger& l, const wchar_t* m) { l.LogTrace(m); }, 0, "TRACE", 141,
     "void __cdecl LoggerImp::LogTrace(const wchar_t *)"},
    {"DebugDev", [](ILogger& l, const wchar_t* m) { l.LogDebugDev(m); }, 70000, "DEBUGDEV", 147, ""},
    {"Test", [](ILogger& l, const wchar_t* m) { l.LogTest(m); }, 90000, "TEST", 153, ""},
    {"Perf", [](ILogger& l, const wchar_t* m) { l.LogPerf(m); }, 80000, "PERF", 159, ""},
};

// Going through LoggerWrapper makes each call check the forwarding to Logger too.
std::shared_ptr<ILogger> Wrap(const wchar_t* name) {
    return std::make_shared<LoggerWrapper>(std::make_shared<Logger>(name));
}

TEST(Logger, EachLevelRecordsItsLevelNameAndLocation) {
    // TRACE is 0, the lowest number in the table, so all nine rows pass this threshold.
    QvTest::LogCapture capture("QvLogTest.Levels", log4cplus::TRACE_LOG_LEVEL);
    auto logger = Wrap(L"QvLogTest.Levels");
    for (const LevelCase& c : kLevelCases) {
        // Emptied for each row, so that exactly one record can be expected and records[0] belongs
        // to this call.
        capture.Clear();
        // Non-ASCII and a character above U+FFFF reach the framework as UTF-8, unchanged.
        c.log(*logger, L"caf\u00e9 \U0001F600 %1 100%");
        const auto records = capture.Records();
        ASSERT_EQ(records.size(), 1u) << c.label;
        const QvTest::LogRecord& r = records[0];
        EXPECT_EQ(r.level, c.frameworkLevel) << c.label;
        EXPECT_EQ(r.levelName, c.printedName) << c.label;
        EXPECT_EQ(r.logger, "QvLogTest.Levels") << c.label;
        // The expected bytes are two for U+00E9 and four for U+1F600. The "%1" and the lone "%"
        // come through as they are, so the message is not treated as a format.
        EXPECT_EQ(r.message, "caf\xC3\xA9 \xF0\x9F\x98\x80 %1 100%") << c.label;
        EXPECT_EQ(r.file, kLocation) << c.label;
        EXPECT_EQ(r.line, c.line) << c.label;
        EXPECT_EQ(r.function, c.function) << c.label;
    }
}

// Null still produces a record, with empty text, both for a standard level and for a custom one.
TEST(Logger, NullMessageLogsEmptyText) {
    QvTest::LogCapture capture("QvLogTest.Null", log4cplus::TRACE_LOG_LEVEL);
    Logger logger(L"QvLogTest.Null");
    logger.LogInfo(nullptr);
    logger.LogPerf(nullptr);
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "");
    EXPECT_EQ(records[1].message, "");
}

// The calls pass raw text and the records come back masked, so callers do not have to mask URLs
// themselves. The state parameter stays readable.
TEST(Logger, EveryRecordHasItsTokenBearingUrlParametersMasked) {
    QvTest::LogCapture capture("QvLogTest.Urls", log4cplus::TRACE_LOG_LEVEL);
    Logger logger(L"QvLogTest.Urls");
    logger.LogTrace(L"GET https://idp/end?id_token_hint=eyJ.secret&state=s");  // a standard level
    logger.LogPerf(L"redirect ?code=c-secret&state=s");                       // a custom level
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "GET https://idp/end?id_token_hint=***MASKED***&state=s");
    EXPECT_EQ(records[1].message, "redirect ?code=***MASKED***&state=s");
}

TEST(Logger, MainLoggerAtWarn) {
    QvTest::LogCapture capture("VeDEDIdaruv", log4cplus::WARN_LOG_LEVEL);
    // Held by reference, as MainLogger hands out a logger that other code uses too.
    Logger& main = MainLogger();
    main.LogInfo(L"dropped");
    main.LogWarn(L"kept");
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 1u) << capture.Dump();
    EXPECT_EQ(records[0].message, "kept");
    EXPECT_EQ(records[0].logger, "VeDEDIdaruv");
    // Code 8 stands for INFO, 20000, below the threshold of 30000. Code 4 stands for WARN, which
    // equals it, and an equal level counts as enabled.
    EXPECT_FALSE(main.IsEnabled(8));
    EXPECT_TRUE(main.IsEnabled(4));
}

TEST(Logger, CustomLevelThresholdsFollowFrameworkNumbers) {
    // TEST (code 128) lies above PERF (code 256): a PERF threshold lets TEST through and stops
    // DEBUGDEV and FATAL.
    QvTest::LogCapture capture("QvLogTest.Custom", Quorvane::Log::kFrameworkLevelPerf);
    auto logger = Wrap(L"QvLogTest.Custom");
    for (const LevelCase& c : kLevelCases)
        c.log(*logger, L"x");
    const auto records = capture.Records();
    // With the threshold at 80000, TEST at 90000 and PERF at 80000 pass, while DEBUGDEV at 70000
    // and everything from FATAL down is dropped.
    ASSERT_EQ(records.size(), 2u) << capture.Dump();
    EXPECT_EQ(records[0].levelName, "TEST");
    EXPECT_EQ(records[1].levelName, "PERF");
}

TEST(Logger, IsEnabledMapsCodesToFrameworkLevels) {
    // threshold is a log4cplus number, code one of the logger's own level codes; the two scales
    // run differently.
    struct Case {
        int threshold;
        int code;
        bool enabled;
    };
    // Code 3 is no single level. It is enabled at INFO and not at WARN, so it is treated as a
    // level from 20000 to below 30000 and not as codes 1 and 2 together. Code 64 passes a FATAL
    // threshold because DEBUGDEV, 70000, is above 50000.
    const Case cases[] = {
        {log4cplus::WARN_LOG_LEVEL, 8, false},
        {log4cplus::WARN_LOG_LEVEL, 4, true},
        {log4cplus::WARN_LOG_LEVEL, 3, false},
        {log4cplus::WARN_LOG_LEVEL, 1000, false},
        {log4cplus::INFO_LOG_LEVEL, 3, true},
        {log4cplus::INFO_LOG_LEVEL, 16, false},
        {log4cplus::DEBUG_LOG_LEVEL, 16, true},
        {log4cplus::DEBUG_LOG_LEVEL, 32, false},
        {log4cplus::TRACE_LOG_LEVEL, 32, true},
        {log4cplus::FATAL_LOG_LEVEL, 1, true},
        {log4cplus::FATAL_LOG_LEVEL, 2, false},
        {log4cplus::FATAL_LOG_LEVEL, 64, true},
        // 0 asks for OFF (60000), which lies between FATAL and DEBUGDEV.
        {log4cplus::FATAL_LOG_LEVEL, 0, true},
        {Quorvane::Log::kFrameworkLevelDebugDev, 0, false},
        {Quorvane::Log::kFrameworkLevelDebugDev, 64, true},
        {Quorvane::Log::kFrameworkLevelPerf, 64, false},
        {Quorvane::Log::kFrameworkLevelPerf, 256, true},
        {Quorvane::Log::kFrameworkLevelPerf, 128, true},
        {Quorvane::Log::kFrameworkLevelTest, 256, false},
        {Quorvane::Log::kFrameworkLevelTest, 128, true},
    };
    // Built once before the loop, while the threshold changes with each row, so IsEnabled has to
    // ask for the current threshold and must not remember an earlier one.
    Logger logger(L"QvLogTest.IsEnabled");
    for (const Case& c : cases) {
        QvTest::LogCapture capture("QvLogTest.IsEnabled", c.threshold);
        EXPECT_EQ(logger.IsEnabled(c.code), c.enabled) << "threshold " << c.threshold << " code " << c.code;
    }
}

TEST(Logger, IsEnabledMinusOneAsksFrameworkAboutNotSet) {
    Logger logger(L"QvLogTest.NotSet");
    // log4cplus returns the same underlying logger for the same name, so the threshold set by the
    // capture holds for both sides of the comparison.
    const log4cplus::Logger framework = log4cplus::Logger::getInstance("QvLogTest.NotSet");
    for (int threshold :
         {log4cplus::TRACE_LOG_LEVEL, log4cplus::INFO_LOG_LEVEL, log4cplus::FATAL_LOG_LEVEL}) {
        QvTest::LogCapture capture("QvLogTest.NotSet", threshold);
        // The expected value is the framework's own answer, so the test demands that -1 is handed
        // on as NOT_SET and fixes no result of its own.
        EXPECT_EQ(logger.IsEnabled(-1), framework.isEnabledFor(log4cplus::NOT_SET_LOG_LEVEL)) << threshold;
    }
}

// Log by code is narrower than IsEnabled: 64, 128 and 256 give no record although they have
// methods of their own, and 3 is dropped instead of being taken for a nearby level.
TEST(Logger, LogByCodeUsesOnlyTheSixStandardLevels) {
    QvTest::LogCapture capture("QvLogTest.Code", log4cplus::TRACE_LOG_LEVEL);
    Logger logger(L"QvLogTest.Code");
    auto wrapper = Wrap(L"QvLogTest.Code");
    struct Case {
        int code;
        // The marker has to be negative because 0 is TRACE, a real level.
        int frameworkLevel;  // -1: no record
    };
    const Case cases[] = {{1, 50000}, {2, 40000}, {4, 30000}, {8, 20000}, {16, 10000}, {32, 0},  {64, -1},
                          {128, -1},  {256, -1},  {0, -1},    {-1, -1},   {3, -1},     {512, -1}};
    for (const Case& c : cases) {
        // Round 0 calls the Logger directly, round 1 goes through the wrapper. Both write to the
        // same framework logger, hence the Clear in each round.
        for (int via = 0; via < 2; ++via) {
            capture.Clear();
            if (via == 0)
                logger.Log(L"by code", c.code);
            else
                wrapper->Log(L"by code", c.code);
            const auto records = capture.Records();
            if (c.frameworkLevel < 0) {
                EXPECT_TRUE(records.empty()) << "code " << c.code;
            } else {
                ASSERT_EQ(records.size(), 1u) << "code " << c.code;
                EXPECT_EQ(records[0].level, c.frameworkLevel);
                EXPECT_EQ(records[0].message, "by code");
            }
        }
    }
}

TEST(Logger, EmptyWrapperDoesNothing) {
    // Listens on the main logger at the lowest threshold, so a wrapper that fell back to the main
    // logger would be noticed.
    QvTest::LogCapture capture("VeDEDIdaruv", log4cplus::TRACE_LOG_LEVEL);
    LoggerWrapper wrapper{std::shared_ptr<Logger>()};
    for (const LevelCase& c : kLevelCases)
        c.log(wrapper, L"nothing");
    for (int code : {1, 2, 4, 8, 16, 32})
        wrapper.Log(L"nothing", code);
    // Even code 1, FATAL, is reported as disabled, so callers that ask first skip their work.
    for (int code : {-1, 0, 1, 2, 4, 8, 16, 32, 64, 128, 256})
        EXPECT_FALSE(wrapper.IsEnabled(code)) << code;
    EXPECT_TRUE(capture.Records().empty()) << capture.Dump();
}

TEST(Logger, TransportLoggerInheritsFromMainLogger) {
    QvTest::LogCapture capture("VeDEDIdaruv", log4cplus::WARN_LOG_LEVEL);
    // A precondition: a level set on the child itself would hide the inherited one, and the checks
    // below would then prove nothing about inheritance.
    ASSERT_EQ(log4cplus::Logger::getInstance("VeDEDIdaruv.Ipc").getLogLevel(), log4cplus::NOT_SET_LOG_LEVEL);
    // The dot in the name makes the main logger the parent. Having no level of its own, the child
    // uses the parent's WARN threshold.
    auto transport = Wrap(Quorvane::Log::kTransportLoggerName);
    EXPECT_FALSE(transport->IsEnabled(8));
    EXPECT_TRUE(transport->IsEnabled(4));
    transport->LogInfo(L"below the inherited threshold");
    transport->LogError(L"from the transport");
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 1u) << capture.Dump();
    // The record reached the capture on the parent but keeps the name of the child that logged it.
    EXPECT_EQ(records[0].logger, "VeDEDIdaruv.Ipc");
    EXPECT_EQ(records[0].message, "from the transport");
}

TEST(Logger, SeveralLoggersShareOneFrameworkLogger) {
    QvTest::LogCapture capture("VeDEDIdaruv", log4cplus::TRACE_LOG_LEVEL);
    auto requestManagerLogger = Wrap(Quorvane::Log::kMainLoggerName);
    requestManagerLogger->LogDebug(L"from the wrapper");
    MainLogger().LogDebug(L"from the main logger");
    // Releases the wrapper held here. The framework logger is found by name and does not depend on
    // it, so the last message still arrives.
    requestManagerLogger.reset();
    MainLogger().LogDebug(L"after the wrapper is gone");
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 3u) << capture.Dump();
    for (const auto& r : records)
        EXPECT_EQ(r.logger, "VeDEDIdaruv");
}

// Both directions count: log4cplus turns names into numbers when it reads a configuration, and
// numbers into names when a layout prints them.
TEST(LogLevels, FrameworkParserKnowsCustomNames) {
    log4cplus::LogLevelManager& manager = log4cplus::getLogLevelManager();
    EXPECT_EQ(manager.fromString("TEST"), 90000);
    EXPECT_EQ(manager.fromString("PERF"), 80000);
    EXPECT_EQ(manager.fromString("DEBUGDEV"), 70000);
    EXPECT_EQ(manager.toString(90000), "TEST");
    EXPECT_EQ(manager.toString(80000), "PERF");
    EXPECT_EQ(manager.toString(70000), "DEBUGDEV");
    // The framework's own names are still its own.
    EXPECT_EQ(manager.fromString("WARN"), log4cplus::WARN_LOG_LEVEL);
    EXPECT_EQ(manager.toString(log4cplus::INFO_LOG_LEVEL), "INFO");
}

TEST(LogLevels, NameMethodsAreExact) {
    using Quorvane::Log::CustomLevelFromString;
    using Quorvane::Log::CustomLevelToString;
    EXPECT_EQ(CustomLevelFromString("TEST"), 90000);
    // Lower case, mixed case, a trailing space and the empty text are all refused, and so is INFO,
    // which belongs to the framework. NOT_SET is how a log4cplus name method says that it does not
    // know the name.
    for (const char* other : {"test", "Perf", "DEBUGDEV ", "", "INFO"})
        EXPECT_EQ(CustomLevelFromString(other), log4cplus::NOT_SET_LOG_LEVEL) << other;
    // 70001 lies right next to DEBUGDEV, which shows that the numbers are matched exactly and not
    // by range. An empty text means "unknown" here.
    for (int other : {0, 20000, 50000, 60000, 70001, 100000})
        EXPECT_EQ(CustomLevelToString(other), "") << other;
}

TEST(LogLevels, ConfigurationMayNameCustomLevels) {
    std::istringstream properties(
        "log4cplus.logger.QvLogTest.Configured=PERF\n"
        "log4cplus.logger.QvLogTest.ConfiguredDev=DEBUGDEV\n");
    log4cplus::PropertyConfigurator configurator(properties);
    // Sets the levels in the process-wide hierarchy, where they stay after the test, so the two
    // logger names should not be reused by tests that expect other levels.
    configurator.configure();
    EXPECT_EQ(log4cplus::Logger::getInstance("QvLogTest.Configured").getLogLevel(), 80000);
    EXPECT_EQ(log4cplus::Logger::getInstance("QvLogTest.ConfiguredDev").getLogLevel(), 70000);
    Logger logger(L"QvLogTest.Configured");
    // The threshold is PERF, 80000: TEST and PERF reach it, while DEBUGDEV with 70000 and FATAL
    // with 50000 do not.
    EXPECT_TRUE(logger.IsEnabled(128));
    EXPECT_TRUE(logger.IsEnabled(256));
    EXPECT_FALSE(logger.IsEnabled(64));
    EXPECT_FALSE(logger.IsEnabled(1));
}

// The comma expression gives true once the LogTrace call has returned. A call that threw an
// exception would end the program before the first test.
TEST(Logger, StaticInitialisationCouldLog) {
    EXPECT_TRUE(kLoggedDuringStaticInit);
}

}  // namespace
