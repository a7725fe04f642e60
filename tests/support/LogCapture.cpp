/*
 * Hooks an appender into a log4cplus logger and keeps a copy of each event it receives, so a test
 * can search them afterwards. Construction saves the logger's level, adds the appender and sets
 * the new level; destruction undoes this. The appender and the LogCapture object share one Impl,
 * whose mutex guards the records between logging threads and the test that queries them.
 */
#include "LogCapture.h"

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <log4cplus/spi/loggingevent.h>

namespace QvTest {

struct LogCapture::Impl {
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
    std::string loggerName;
    int previousLevel = 0;
    // This appender itself holds the Impl, so the two keep each other alive until the LogCapture
    // destructor resets this pointer.
    log4cplus::SharedAppenderPtr appender;
};

namespace {

class CaptureAppender : public log4cplus::Appender {
public:
    explicit CaptureAppender(std::shared_ptr<LogCapture::Impl> target) : impl(std::move(target)) {}
    // log4cplus expects the derived destructor to make this call, because it reaches the virtual
    // close() while this class still exists.
    ~CaptureAppender() override { destructorImpl(); }
    void close() override {}

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        LogRecord r;
        r.level = event.getLogLevel();
        r.levelName = log4cplus::getLogLevelManager().toString(event.getLogLevel());
        r.logger = event.getLoggerName();
        r.message = event.getMessage();
        r.file = event.getFile();
        r.line = event.getLine();
        r.function = event.getFunction();
        // The record is filled before locking, so logging threads hold the mutex only for the
        // push.
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->records.push_back(std::move(r));
    }

private:
    std::shared_ptr<LogCapture::Impl> impl;
};

}  // namespace

LogCapture::LogCapture(const std::string& loggerName, int level) : impl(std::make_shared<Impl>()) {
    log4cplus::Logger logger = log4cplus::Logger::getInstance(loggerName);
    impl->loggerName = loggerName;
    impl->previousLevel = logger.getLogLevel();
    impl->appender = log4cplus::SharedAppenderPtr(new CaptureAppender(impl));
    logger.addAppender(impl->appender);
    logger.setLogLevel(level);
}

LogCapture::~LogCapture() {
    log4cplus::Logger logger = log4cplus::Logger::getInstance(impl->loggerName);
    logger.removeAppender(impl->appender);
    logger.setLogLevel(impl->previousLevel);
    impl->appender = log4cplus::SharedAppenderPtr();
}

std::vector<LogRecord> LogCapture::Records() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->records;
}

bool LogCapture::Contains(const std::string& text) const {
    // Count takes the mutex, which is not recursive, so locking here as well would deadlock.
    return Count(text) > 0;
}

int LogCapture::Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    int n = 0;
    for (const auto& r : impl->records)
        if (r.message.find(text) != std::string::npos)
            ++n;
    return n;
}

std::string LogCapture::Dump() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    std::string out;
    for (const auto& r : impl->records)
        out += "[" + r.levelName + "] " + r.logger + ": " + r.message + "\n";
    return out;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->records.clear();
}

}  // namespace QvTest
