/*
 * Sets up log4cplus's root logger for the host, either from a properties file or with two
 * appenders, a rolling file and standard error. The default configuration goes through folder,
 * file, appenders and root logger in that order, so a refused folder or file returns before the
 * root logger is touched. The file appender's name is the link between ConfigureHostLogging and
 * FlushHostLog, which looks the appender up again on each call instead of keeping a pointer.
 */
#include "host/HostLogging.h"

#include "crypto/AccountPlaces.h"
#include "crypto/KeyMaterial.h"

#include "host/HostFiles.h"
#include "host/LogAppenders.h"

#include <log4cplus/configurator.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogFileName = "qvsso-server.log";
constexpr const char* kFileAppenderName = "qvsso-log-file";
constexpr const char* kPattern = "%D{%Y-%m-%d %H:%M:%S.%q} %-5p [%c] %m%n";
// 10 MiB a file and three older ones beside it: a busy day's Info lines without filling a disk.
constexpr long kLogFileMaxBytes = 10L * 1024 * 1024;
constexpr int kLogFileBackups = 3;

// The default folder: missing folders are created 0700; the last one must be the user's own
// directory (not a link) and is made private if it is not.
bool PreparePrivateFolder(const fs::path& folder, std::string& error) {
    if (!MakePrivateDirectories(folder, error))
        return false;
    struct stat info = {};
    // lstat does not follow a link, so a link fails the directory test here, before the chmod
    // below, which would follow it.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        error = "the log folder " + folder.string() + " is not a directory of this user";
        return false;
    }
    // Any group or other bit triggers the change: 0755 & 077 is 055, while 0700 gives 0 and skips
    // chmod.
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        error = "cannot make the log folder " + folder.string() + " private: " + std::strerror(errno);
        return false;
    }
    return true;
}

log4cplus::SharedAppenderPtr WithLayout(log4cplus::Appender* appender) {
    // The shared pointer owns the appender before the layout is made, so an exception there does
    // not leak it.
    log4cplus::SharedAppenderPtr shared(appender);
    shared->setLayout(std::make_unique<log4cplus::PatternLayout>(kPattern));
    return shared;
}

// Empty when there is no home folder.
std::string DefaultHostLogFile(const std::string& account) {
    const std::string stateFolder = Quorvane::Crypto::PlacesOfAccount(account).stateFolder;
    return stateFolder.empty() ? std::string() : stateFolder + "/" + kLogFileName;
}

}  // namespace

bool ConfigureHostLogging(const std::string& configFile, const std::string& logFile, std::string& usedLogFile,
                          std::string& error, const std::string& account) {
    usedLogFile.clear();
    if (!configFile.empty()) {
        // doConfigure returns no result, so readability is tested first; the content is not
        // checked here.
        std::ifstream probe(configFile);
        if (!probe) {
            error = "cannot read log configuration " + configFile;
            return false;
        }
        log4cplus::PropertyConfigurator::doConfigure(configFile);
        return true;
    }

    std::string file = logFile;
    if (file.empty()) {
        file = DefaultHostLogFile(account);
        if (file.empty()) {
            error = "no home folder for the default log file; give --log-file";
            return false;
        }
        // Only the default folder is created and checked; the folder of a given file is left as it
        // is.
        if (!PreparePrivateFolder(fs::path(file).parent_path(), error))
            return false;
    }
    std::error_code ec;
    const fs::path absolute = fs::absolute(file, ec);
    if (!ec)
        file = absolute.lexically_normal().string();
    if (!PrepareLogFile(file, error))
        return false;

    log4cplus::SharedAppenderPtr logFileAppender =
        WithLayout(new HostLogFileAppender(file, kLogFileMaxBytes, kLogFileBackups));
    logFileAppender->setName(kFileAppenderName);
    log4cplus::SharedAppenderPtr standardError = WithLayout(new StandardErrorAppender());
    standardError->setThreshold(log4cplus::WARN_LOG_LEVEL);

    log4cplus::Logger root = log4cplus::Logger::getRoot();
    // Drops whatever the root logger had; without this a second call would log each record twice.
    root.removeAllAppenders();
    root.addAppender(logFileAppender);
    root.addAppender(standardError);
    root.setLogLevel(log4cplus::INFO_LOG_LEVEL);
    usedLogFile = file;
    return true;
}

void FlushHostLog() {
    log4cplus::SharedAppenderPtr appender = log4cplus::Logger::getRoot().getAppender(kFileAppenderName);
    // The cast gives null both when no appender has the name and when it is of another type;
    // nothing is flushed then.
    if (auto* file = dynamic_cast<HostLogFileAppender*>(appender.get()))
        file->Flush();
}
