// The host's two log4cplus appenders for its default configuration: standard error written one
// record per write call, and the rolling log file, buffered and written out on Warn and above,
// on Flush() and when it closes.
//
// Threads: log4cplus calls append() of an appender under the appender's own access_mutex, from
// whichever thread logs. Flush() takes the same mutex and may be called from any thread.
#pragma once

#include <log4cplus/appender.h>
#include <log4cplus/fileappender.h>

#include <string>

// Standard error without the console appender's field-by-field unbuffered writes: each record
// is formatted first and written with one call, so records of several threads never mix.
class StandardErrorAppender : public log4cplus::Appender {
public:
    StandardErrorAppender() = default;
    ~StandardErrorAppender() override;
    void close() override;

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override;
};

// A rolling file whose records collect in the stream's buffer: a record of Warn or above writes
// out everything buffered before it, and so do Flush() (the host calls it once a second) and
// close. Files it creates, the first and those after a roll-over, have mode 0600. The file's
// size is compared with the roll-over limit once about 4 KiB of records went in since the last
// comparison, not after every record (each comparison is a system call), so a file may exceed
// the limit by that much.
class HostLogFileAppender : public log4cplus::RollingFileAppender {
public:
    HostLogFileAppender(const std::string& file, long maxFileSize, int maxBackupIndex);
    ~HostLogFileAppender() override;

    void Flush();

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override;
    void open(std::ios_base::openmode mode) override;

private:
    size_t bytesSinceSizeCheck = 0;  // an estimate; guarded by access_mutex like `out`
};

// Creates `file` with mode 0600 unless it exists, without following a symbolic link and without
// blocking; false with a one-line reason when it cannot be created or is not a regular file.
bool PrepareLogFile(const std::string& file, std::string& error);
