// Logger: what the code holds to log under one log4cplus logger name. It owns one LoggerImp
// and offers the eleven ILogger operations as plain calls (see ILogger.h for their meaning).
// Not copied; share it through std::shared_ptr<Logger> (and LoggerWrapper for ILogger users).
// Built and destroyed by one thread; the logging operations may be called from any thread.
#pragma once

#include <memory>

namespace Quorvane {
namespace Log {

class LoggerImp;

// Framework names of the server's loggers; the transport's is a child of the main one and
// inherits its threshold and appenders unless configured on its own.
constexpr const wchar_t* kMainLoggerName = L"VeDEDIdaruv";
constexpr const wchar_t* kTransportLoggerName = L"VeDEDIdaruv.Ipc";

class Logger {
public:
    // Binds the framework logger of that name (NUL-terminated, not retained).
    explicit Logger(const wchar_t* name);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void LogFatal(const wchar_t* message);
    void LogError(const wchar_t* message);
    void LogWarn(const wchar_t* message);
    void LogInfo(const wchar_t* message);
    void LogDebug(const wchar_t* message);
    void LogTrace(const wchar_t* message);
    void LogDebugDev(const wchar_t* message);
    void LogTest(const wchar_t* message);
    void LogPerf(const wchar_t* message);
    // Codes 1, 2, 4, 8, 16, 32 only; any other code, the custom ones included, logs nothing.
    void Log(const wchar_t* message, int level);
    // True when a record of that level code would be emitted (0 asks for OFF, -1 for NOT_SET,
    // an unknown code for INFO).
    bool IsEnabled(int level);

private:
    std::unique_ptr<LoggerImp> imp;
};

// The main logger "VeDEDIdaruv". It is created while the library loads (so the custom level
// names are known to any configuration the host reads afterwards) or on first use if that is
// earlier, and it is never destroyed, so code running in static destructors may still log.
// Safe to call from any thread at any time.
Logger& MainLogger();

}  // namespace Log
}  // namespace Quorvane
