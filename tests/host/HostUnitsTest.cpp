// Units of the host program on their own: when --exit-when-idle lets the host go, and how the
// default log file buffers, writes out and rolls over.
#include "host/IdleExit.h"
#include "host/LogAppenders.h"

#include "TestEnvironment.h"

#include <gtest/gtest.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A whole-second stamp leaves the exact start open, so the count runs from the latest moment it
// allows: the stamped second's last millisecond or the observation, whichever is earlier. With a
// limit of 2000, wall 101'500 and stamp 100, idleness counts from 100'999, so 501 ms are used up
// and 1499 remain.
TEST(IdleExitTest, CountsMillisecondsFromTheLatestPossibleStartOfIdleness) {
    // Observations of one run: wall and monotonic clock now, idle, the server's stamp (seconds).
    struct Step {
        int64_t wallMs;
        int64_t steadyMs;
        bool idle;
        int64_t stampSeconds;
        // Reaches 0 when the limit is used up; a step that is not idle expects IdleExit::kNotIdle
        // instead.
        int64_t remainingMs;
    };
    const struct {
        const char* what;
        int64_t limitMs;
        std::vector<Step> steps;
    } cases[] = {
        {"seen within the stamped second: counted from the observation, never from the second's start",
         1000,
         {{100'200, 5'000, true, 100, 1000}, {101'100, 5'900, true, 100, 100}, {101'200, 6'000, true, 100, 0}}},
        {"seen a poll later: counted from the stamped second's end",
         2000,
         {{101'500, 5'000, true, 100, 1499}, {102'999, 6'499, true, 100, 0}}},
        {"a request in between starts the count again",
         1000,
         {{100'000, 5'000, true, 100, 1000}, {100'900, 5'900, false, 0, IdleExit::kNotIdle},
          {101'400, 6'400, true, 101, 1000}, {102'300, 7'300, true, 101, 100}}},
        {"a new stamp between two polls starts the count again",
         1000,
         {{100'000, 5'000, true, 100, 1000}, {104'500, 8'500, true, 103, 499}}},
        {"a wall clock set back an hour does not move the exit",
         1000,
         {{100'000, 5'000, true, 100, 1000}, {96'400'500, 5'500, true, 100, 500}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Observe carries state from one step to the next, so each case gets its own object and
        // its steps must run in order.
        IdleExit exit(c.limitMs);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            EXPECT_EQ(exit.Observe(s.wallMs, s.steadyMs, s.idle, s.stampSeconds), s.remainingMs) << "step " << i;
        }
    }
}

// The later of the two starts wins, compared in whole seconds: a call at 105'400 ms gives 105,
// which beats the server's 100, while 99'999 ms gives 99 and loses. A call in progress or a server
// that is not idle overrides both.
TEST(IdleExitTest, CallsOnTheBusHoldAndMoveTheIdleStart) {
    const struct {
        const char* what;
        unsigned int serverIdleStart;
        bool callInProgress;
        int64_t lastCallMs;
        unsigned int expected;
    } cases[] = {
        {"no call yet: the server's", 100, false, 0, 100},
        {"a call before the server became idle: the server's", 100, false, 99'999, 100},
        {"a call that ended later: its second", 100, false, 105'400, 105},
        {"a call in progress: not idle", 100, true, 105'400, kNoIdleStart},
        {"the server not idle: not idle", kNoIdleStart, false, 105'400, kNoIdleStart},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HostIdleStart(c.serverIdleStart, c.callInProgress, c.lastCallMs), c.expected) << c.what;
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory = QvTest::MakeTempDir("log-file");
        file = directory + "/server.log";
        std::string error;
        ASSERT_TRUE(PrepareLogFile(file, error)) << error;
        // The raw pointer is kept only to reach Flush(); `shared` owns the appender, so the
        // pointer is valid only as long as that reference lives.
        appender = new HostLogFileAppender(file, kMaxBytes, kBackups);
        shared = log4cplus::SharedAppenderPtr(appender);
        // Writes the bare message and a newline, so the tests can compare file contents exactly.
        shared->setLayout(std::make_unique<log4cplus::PatternLayout>("%m%n"));
        // Loggers are looked up by name and outlive a test, so both tests get the same one.
        // TearDown must detach the appender, or the next test's records would also go to this
        // test's file.
        logger = log4cplus::Logger::getInstance("qvsso.test.logfile");
        logger.setAdditivity(false);
        logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
        logger.addAppender(shared);
    }
    void TearDown() override {
        logger.removeAllAppenders();
    }

    // Reads through a stream of its own, so it sees only what the appender has already written
    // out. A file that cannot be opened reads as empty.
    std::string Read(const std::string& path) const {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    static constexpr long kMaxBytes = 200 * 1024;  // log4cplus's smallest roll-over size
    static constexpr int kBackups = 2;
    std::string directory;
    std::string file;
    HostLogFileAppender* appender = nullptr;
    log4cplus::SharedAppenderPtr shared;
    log4cplus::Logger logger;
};

// The warning writes out the buffered info record along with itself, and in logging order.
TEST_F(LogFileTest, InfoWaitsInTheBufferUntilAWarningOrAFlush) {
    logger.log(log4cplus::INFO_LOG_LEVEL, "first info");
    EXPECT_EQ(Read(file), "");
    logger.log(log4cplus::WARN_LOG_LEVEL, "a warning");
    EXPECT_EQ(Read(file), "first info\na warning\n");
    logger.log(log4cplus::INFO_LOG_LEVEL, "second info");
    appender->Flush();
    EXPECT_EQ(Read(file), "first info\na warning\nsecond info\n");
}

TEST_F(LogFileTest, RollsOverIntoPrivateFilesKeepingTheNewestRecordsWhole) {
    // Each record takes 1003 to 1005 bytes with its number, space and newline, so 800 records come
    // to about 804,000 bytes. The current file and two backups hold at most about 633,000 at the
    // size checked below, so the oldest records must be dropped.
    const std::string filler(1000, 'x');
    constexpr int kRecords = 800;  // about four files' worth
    for (int i = 0; i < kRecords; ++i)
        logger.log(log4cplus::INFO_LOG_LEVEL, std::to_string(i) + " " + filler);
    appender->Flush();

    EXPECT_FALSE(fs::exists(file + "." + std::to_string(kBackups + 1)));
    // Newest last: the backups from the oldest kept to the current file.
    std::vector<std::string> files;
    for (int i = kBackups; i >= 1; --i)
        files.push_back(file + "." + std::to_string(i));
    files.push_back(file);
    // Stays -1 until the first surviving record is read, since its number depends on where the
    // files rolled over. It then carries across files, so a record lost or repeated at a roll-over
    // shows up.
    int expected = -1;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        struct stat info = {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // The size is compared with the limit every 4 KiB or so.
        EXPECT_LE(info.st_size, kMaxBytes + 6 * 1024);
        std::istringstream lines(Read(path));
        std::string line;
        while (std::getline(lines, line)) {
            // Parsing stops at the space after the number; the comparison with the full record
            // below catches one that was cut or merged.
            const int number = std::stoi(line);
            if (expected >= 0) {
                EXPECT_EQ(number, expected);
            }
            EXPECT_EQ(line, std::to_string(number) + " " + filler);
            // Continues from the number actually read, so one gap is reported once and not for
            // every later line.
            expected = number + 1;
        }
    }
    // The last record, 799, must be in the current file; this also fails if no record was read at
    // all.
    EXPECT_EQ(expected, kRecords);
}

}  // namespace
