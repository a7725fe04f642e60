// LoggerImp binds one named log4cplus logger and hands finished texts to it, converted to
// UTF-8 for the narrow framework build. Every record carries this unit's own location
// ("shared/qvlog/QvLogImp" and a fixed line per level), not the caller's. Token-bearing URL
// parameters are masked in every record (MaskUrlParameters), whoever wrote the text.
// Built and destroyed by one thread; the level operations may be called from any thread at
// once (no mutable state after construction; log4cplus loggers are thread-safe).
#pragma once

#include <log4cplus/logger.h>

namespace Quorvane {
namespace Log {

class LoggerImp {
public:
    // `name` is a NUL-terminated wide text (null reads as the root logger's empty name); it is
    // not retained. Also registers the custom level names with log4cplus on first use.
    explicit LoggerImp(const wchar_t* name);
    LoggerImp(const LoggerImp&) = delete;
    LoggerImp& operator=(const LoggerImp&) = delete;

    // A null message logs an empty text.
    void LogFatal(const wchar_t* message);
    void LogError(const wchar_t* message);
    void LogWarn(const wchar_t* message);
    void LogInfo(const wchar_t* message);
    void LogDebug(const wchar_t* message);
    void LogTrace(const wchar_t* message);
    void LogDebugDev(const wchar_t* message);
    void LogTest(const wchar_t* message);
    void LogPerf(const wchar_t* message);
    // Codes 1, 2, 4, 8, 16, 32 only; any other code logs nothing.
    void Log(const wchar_t* message, int level);
    bool IsEnabled(int level);

private:
    void LogStandard(int frameworkLevel, const wchar_t* message, int line, const char* function);
    void LogCustom(int frameworkLevel, const wchar_t* message, int line);

    log4cplus::Logger logger;
    bool enabled = false;
};

}  // namespace Log
}  // namespace Quorvane
