/*
 * Formats log events and writes them straight to descriptor 2 or into a rolling file's stream
 * buffer. For the file, append() keeps a rough byte count that decides when the real size is
 * looked at. A roll-over comes back through open(), where PrepareLogFile creates the new file
 * before the base class opens it by name.
 */
#include "host/LogAppenders.h"

#include "host/HostOutput.h"

#include <log4cplus/loglevel.h>
#include <log4cplus/spi/loggingevent.h>
#include <log4cplus/thread/syncprims.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// What a record adds beside its message (time, level, logger name), roughly.
constexpr size_t kRecordPrefixBytes = 48;
constexpr size_t kSizeCheckBytes = 4096;

}  // namespace

StandardErrorAppender::~StandardErrorAppender() {
    // Called here rather than left to a base destructor, because it runs the virtual close(),
    // which must still reach this class.
    destructorImpl();
}

void StandardErrorAppender::close() {
    closed = true;
}

void StandardErrorAppender::append(const log4cplus::spi::InternalLoggingEvent& event) {
    const log4cplus::tstring& text = formatEvent(event);
    // A failed write has nowhere else to be reported.
    WriteFully(STDERR_FILENO, text.data(), text.size());
}

HostLogFileAppender::HostLogFileAppender(const std::string& file, long maxFileSize, int maxBackupIndex)
    : log4cplus::RollingFileAppender(file, maxFileSize, maxBackupIndex, false /* immediateFlush */) {}

HostLogFileAppender::~HostLogFileAppender() {
    destructorImpl();
}

void HostLogFileAppender::Flush() {
    log4cplus::thread::MutexGuard guard(access_mutex);
    if (!closed)
        out.flush();
}

void HostLogFileAppender::append(const log4cplus::spi::InternalLoggingEvent& event) {
    // Calling the file base directly passes over the rolling class's check after every record.
    // With 80-character messages each record counts 80 + 48 = 128, so the 32nd reaches 4096 and
    // triggers the check.
    log4cplus::FileAppenderBase::append(event);
    bytesSinceSizeCheck += event.getMessage().size() + kRecordPrefixBytes;
    if (bytesSinceSizeCheck >= kSizeCheckBytes) {
        bytesSinceSizeCheck = 0;
        if (out.tellp() > maxFileSize)
            rollover(true);
    }
    if (event.getLogLevel() >= log4cplus::WARN_LOG_LEVEL)
        out.flush();
}

void HostLogFileAppender::open(std::ios_base::openmode mode) {
    // A roll-over reopens the file name; create it private first, as the first file was.
    std::string ignored;
    PrepareLogFile(filename, ignored);
    log4cplus::RollingFileAppender::open(mode);
}

bool PrepareLogFile(const std::string& file, std::string& error) {
    // O_NONBLOCK makes opening a FIFO that has no reader fail at once instead of hanging. The mode
    // applies only on creation; an existing file keeps its own.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open the log file " + file + ": " + std::strerror(errno);
        return false;
    }
    struct stat info = {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    if (!regular) {
        error = "the log file " + file + " is not a regular file";
        return false;
    }
    return true;
}
