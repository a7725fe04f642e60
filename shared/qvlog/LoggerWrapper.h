// LoggerWrapper puts a shared Logger behind ILogger, for components that receive their logger
// from outside. With an empty pointer every operation does nothing and IsEnabled answers false.
// Built and destroyed by one thread; shared between threads only through std::shared_ptr; the
// operations may be called from any thread at once.
#pragma once

#include "shared/qvlog/ILogger.h"
#include "shared/qvlog/Logger.h"

#include <memory>

namespace Quorvane {
namespace Log {

class LoggerWrapper : public ILogger {
public:
    explicit LoggerWrapper(std::shared_ptr<Logger> logger);
    ~LoggerWrapper() override;

    void LogFatal(const wchar_t* message) override;
    void LogError(const wchar_t* message) override;
    void LogWarn(const wchar_t* message) override;
    void LogInfo(const wchar_t* message) override;
    void LogDebug(const wchar_t* message) override;
    void LogTrace(const wchar_t* message) override;
    void LogDebugDev(const wchar_t* message) override;
    void LogTest(const wchar_t* message) override;
    void LogPerf(const wchar_t* message) override;
    void Log(const wchar_t* message, int level) override;
    bool IsEnabled(int level) override;

private:
    std::shared_ptr<Logger> logger;
};

}  // namespace Log
}  // namespace Quorvane
