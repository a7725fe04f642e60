// Abstract logger: one operation per level, plus a level-code form and an enabled test.
// Components that receive a logger from outside (the transport, the envelope decoder) depend
// only on this interface. Implementations must accept calls from any thread at once.
// Messages are finished, NUL-terminated wide texts; the logger adds nothing to them.
#pragma once

namespace Quorvane {
namespace Log {

// Level codes used by callers of Log() and IsEnabled().
enum LogLevelCode : int {
    kLevelFatal = 1,
    kLevelError = 2,
    kLevelWarn = 4,
    kLevelInfo = 8,
    kLevelDebug = 16,
    kLevelTrace = 32,
    kLevelDebugDev = 64,
    kLevelTest = 128,
    kLevelPerf = 256,
};

class ILogger {
public:
    virtual ~ILogger() = default;
    virtual void LogFatal(const wchar_t* message) = 0;
    virtual void LogError(const wchar_t* message) = 0;
    virtual void LogWarn(const wchar_t* message) = 0;
    virtual void LogInfo(const wchar_t* message) = 0;
    virtual void LogDebug(const wchar_t* message) = 0;
    virtual void LogTrace(const wchar_t* message) = 0;
    virtual void LogDebugDev(const wchar_t* message) = 0;
    virtual void LogTest(const wchar_t* message) = 0;
    virtual void LogPerf(const wchar_t* message) = 0;
    // Logs at one of the six standard levels by code (1..32); any other code logs nothing.
    virtual void Log(const wchar_t* message, int level) = 0;
    // True when a record of that level code would be emitted.
    virtual bool IsEnabled(int level) = 0;
};

}  // namespace Log
}  // namespace Quorvane
