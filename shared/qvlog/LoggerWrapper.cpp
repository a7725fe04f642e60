/*
 * Adapts a shared Logger to the ILogger interface by forwarding each call if a Logger is present.
 * The pointer is set once in the constructor and only read afterwards, so the operations need no
 * lock of their own.
 */
#include "shared/qvlog/LoggerWrapper.h"

#include <utility>

namespace Quorvane {
namespace Log {

// Inside the parentheses the name means the parameter, not the member. The wrapper's share keeps
// the Logger alive for as long as the wrapper exists.
LoggerWrapper::LoggerWrapper(std::shared_ptr<Logger> logger) : logger(std::move(logger)) {}

LoggerWrapper::~LoggerWrapper() = default;

void LoggerWrapper::LogFatal(const wchar_t* message) {
    if (logger)
        logger->LogFatal(message);
}

void LoggerWrapper::LogError(const wchar_t* message) {
    if (logger)
        logger->LogError(message);
}

void LoggerWrapper::LogWarn(const wchar_t* message) {
    if (logger)
        logger->LogWarn(message);
}

void LoggerWrapper::LogInfo(const wchar_t* message) {
    if (logger)
        logger->LogInfo(message);
}

void LoggerWrapper::LogDebug(const wchar_t* message) {
    if (logger)
        logger->LogDebug(message);
}

void LoggerWrapper::LogTrace(const wchar_t* message) {
    if (logger)
        logger->LogTrace(message);
}

void LoggerWrapper::LogDebugDev(const wchar_t* message) {
    if (logger)
        logger->LogDebugDev(message);
}

void LoggerWrapper::LogTest(const wchar_t* message) {
    if (logger)
        logger->LogTest(message);
}

void LoggerWrapper::LogPerf(const wchar_t* message) {
    if (logger)
        logger->LogPerf(message);
}

void LoggerWrapper::Log(const wchar_t* message, int level) {
    if (logger)
        logger->Log(message, level);
}

// The null test must come first; a false answer also lets LogUtf8 skip its text conversion.
bool LoggerWrapper::IsEnabled(int level) {
    return logger && logger->IsEnabled(level);
}

}  // namespace Log
}  // namespace Quorvane
