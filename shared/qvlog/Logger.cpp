/*
 * Forwards each logging operation to the LoggerImp that the Logger owns, which keeps log4cplus out
 * of the public header. It also provides the process-wide main logger, built by whichever comes
 * first, a call to MainLogger or the static initialiser at the end.
 */
#include "shared/qvlog/Logger.h"

#include "shared/qvlog/QvLogImp.h"

namespace Quorvane {
namespace Log {

Logger::Logger(const wchar_t* name) : imp(std::make_unique<LoggerImp>(name)) {}

// Defined here because unique_ptr needs the complete LoggerImp type to delete it, and the header
// only declares that type.
Logger::~Logger() = default;

void Logger::LogFatal(const wchar_t* message) {
    imp->LogFatal(message);
}
void Logger::LogError(const wchar_t* message) {
    imp->LogError(message);
}
void Logger::LogWarn(const wchar_t* message) {
    imp->LogWarn(message);
}
void Logger::LogInfo(const wchar_t* message) {
    imp->LogInfo(message);
}
void Logger::LogDebug(const wchar_t* message) {
    imp->LogDebug(message);
}
void Logger::LogTrace(const wchar_t* message) {
    imp->LogTrace(message);
}
void Logger::LogDebugDev(const wchar_t* message) {
    imp->LogDebugDev(message);
}
void Logger::LogTest(const wchar_t* message) {
    imp->LogTest(message);
}
void Logger::LogPerf(const wchar_t* message) {
    imp->LogPerf(message);
}
void Logger::Log(const wchar_t* message, int level) {
    imp->Log(message, level);
}
bool Logger::IsEnabled(int level) {
    return imp->IsEnabled(level);
}

// Initialisation of the local static is thread-safe, so concurrent first calls still build one
// logger.
Logger& MainLogger() {
    // Deliberately never deleted: other units' static destructors may log during exit.
    static Logger* const mainLogger = new Logger(kMainLoggerName);
    return *mainLogger;
}

namespace {

// Creates the main logger during static initialisation of the library.
const bool kMainLoggerCreatedAtLoad = (MainLogger(), true);

}  // namespace

}  // namespace Log
}  // namespace Quorvane
