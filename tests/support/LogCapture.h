// Captures the records that reach a log4cplus logger, for tests that check log lines.
// Attach one to a logger name for the life of a test; records are kept with their level,
// logger name, location and message, all in UTF-8. Safe for records from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QvTest {

struct LogRecord {
    int level = 0;          // log4cplus level number
    std::string levelName;  // as the framework prints it
    std::string logger;
    std::string message;
    std::string file;
    int line = 0;
    std::string function;  // empty when the record carries none
};

class LogCapture {
public:
    // Attaches to `loggerName` and sets its threshold to `level` (log4cplus number;
    // 0 = TRACE_LOG_LEVEL captures everything). Detaches and restores the threshold on destruction.
    explicit LogCapture(const std::string& loggerName = "VeDEDIdaruv", int level = 0);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> Records() const;
    // True when some record's message contains `text`.
    bool Contains(const std::string& text) const;
    // Number of records whose message contains `text`.
    int Count(const std::string& text) const;
    // All messages joined by newlines, for failure output.
    std::string Dump() const;
    void Clear();

    struct Impl;

private:
    std::shared_ptr<Impl> impl;
};

}  // namespace QvTest
