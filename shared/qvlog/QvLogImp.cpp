#include "shared/qvlog/QvLogImp.h"

#include "shared/qvlog/LogText.h"

#include "shared/qvlog/ILogger.h"
#include "shared/qvlog/LogLevels.h"
#include "text/TextHelpers.h"

#include <log4cplus/loggingmacros.h>
#include <log4cplus/loglevel.h>

#include <string>
#include <utility>

namespace Quorvane {
namespace Log {
namespace {

// The location every record carries, whichever component logged it.
constexpr const char* kLocationFile = "shared/qvlog/QvLogImp";
// Fixed numbers rather than __LINE__, so editing this code does not change the location shown in
// the records.
constexpr int kLineFatal = 111;
constexpr int kLineError = 117;
constexpr int kLineWarn = 123;
constexpr int kLineInfo = 129;
constexpr int kLineDebug = 135;
constexpr int kLineTrace = 141;
constexpr int kLineDebugDev = 147;
constexpr int kLineTest = 153;
constexpr int kLinePerf = 159;

// Given as literals, so the function text in a record does not depend on the compiler or on the
// helper that emits it.
constexpr const char* kFunctionFatal = "void __cdecl LoggerImp::LogFatal(const wchar_t *)";
constexpr const char* kFunctionError = "void __cdecl LoggerImp::LogError(const wchar_t *)";
constexpr const char* kFunctionWarn = "void __cdecl LoggerImp::LogWarn(const wchar_t *)";
constexpr const char* kFunctionInfo = "void __cdecl LoggerImp::LogInfo(const wchar_t *)";
constexpr const char* kFunctionDebug = "void __cdecl LoggerImp::LogDebug(const wchar_t *)";
constexpr const char* kFunctionTrace = "void __cdecl LoggerImp::LogTrace(const wchar_t *)";

}  // namespace

// getInstance returns the existing logger when the name is already known, so two LoggerImp objects
// with one name share its level and appenders.
LoggerImp::LoggerImp(const wchar_t* name) {
    const std::string frameworkName = Text::WideToUtf8(name);
    logger = log4cplus::Logger::getInstance(frameworkName);
    // Set once and only read afterwards, which lets the operations test it from several threads
    // without a lock.
    enabled = true;
    RegisterCustomLevelNames();
}

void LoggerImp::LogStandard(int frameworkLevel, const wchar_t* message, int line, const char* function) {
    // The level test comes first: a disabled level costs no conversion.
    if (!enabled || !logger.isEnabledFor(frameworkLevel))
        return;
    log4cplus::detail::macro_forced_log(logger, frameworkLevel, MaskUrlParameters(Text::WideToUtf8(message)),
                                        kLocationFile, line, function);
}

void LoggerImp::LogCustom(int frameworkLevel, const wchar_t* message, int line) {
    if (!enabled || !logger.isEnabledFor(frameworkLevel))
        return;
    logger.forcedLog(frameworkLevel, MaskUrlParameters(Text::WideToUtf8(message)), kLocationFile, line, nullptr);
}

void LoggerImp::LogFatal(const wchar_t* message) {
    LogStandard(log4cplus::FATAL_LOG_LEVEL, message, kLineFatal, kFunctionFatal);
}

void LoggerImp::LogError(const wchar_t* message) {
    LogStandard(log4cplus::ERROR_LOG_LEVEL, message, kLineError, kFunctionError);
}

void LoggerImp::LogWarn(const wchar_t* message) {
    LogStandard(log4cplus::WARN_LOG_LEVEL, message, kLineWarn, kFunctionWarn);
}

void LoggerImp::LogInfo(const wchar_t* message) {
    LogStandard(log4cplus::INFO_LOG_LEVEL, message, kLineInfo, kFunctionInfo);
}

void LoggerImp::LogDebug(const wchar_t* message) {
    LogStandard(log4cplus::DEBUG_LOG_LEVEL, message, kLineDebug, kFunctionDebug);
}

void LoggerImp::LogTrace(const wchar_t* message) {
    LogStandard(log4cplus::TRACE_LOG_LEVEL, message, kLineTrace, kFunctionTrace);
}

void LoggerImp::LogDebugDev(const wchar_t* message) {
    LogCustom(kFrameworkLevelDebugDev, message, kLineDebugDev);
}

void LoggerImp::LogTest(const wchar_t* message) {
    LogCustom(kFrameworkLevelTest, message, kLineTest);
}

void LoggerImp::LogPerf(const wchar_t* message) {
    LogCustom(kFrameworkLevelPerf, message, kLinePerf);
}

// Takes the callers' codes, not framework numbers. The operation called makes the level test, so
// none is needed here. Codes 64, 128 and 256 fall to the default and are dropped.
void LoggerImp::Log(const wchar_t* message, int level) {
    if (!enabled)
        return;
    switch (level) {
        case kLevelFatal:
            LogFatal(message);
            break;
        case kLevelError:
            LogError(message);
            break;
        case kLevelWarn:
            LogWarn(message);
            break;
        case kLevelInfo:
            LogInfo(message);
            break;
        case kLevelDebug:
            LogDebug(message);
            break;
        case kLevelTrace:
            LogTrace(message);
            break;
        default:
            break;
    }
}

// The code is translated before the test, so 16 asks about DEBUG. A true answer does not mean that
// Log() accepts the code: 64 may be enabled, yet Log() ignores it.
bool LoggerImp::IsEnabled(int level) {
    return enabled && logger.isEnabledFor(FrameworkLevelForCode(level));
}

}  // namespace Log
}  // namespace Quorvane
