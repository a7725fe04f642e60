// Logging for the request protocol: its messages are QStrings filled with QString::arg and go
// to the main logger "VeDEDIdaruv". Safe from any thread.
#pragma once

#include "shared/qvlog/ILogger.h"

#include <QString>

// Logs `text` at the level code (Fatal 1 ... Trace 32) on the main logger. The text is only
// converted when the level is enabled.
void LogQ(int level, const QString& text);

inline void LogErrorQ(const QString& text) {
    LogQ(Quorvane::Log::kLevelError, text);
}
inline void LogWarnQ(const QString& text) {
    LogQ(Quorvane::Log::kLevelWarn, text);
}
inline void LogInfoQ(const QString& text) {
    LogQ(Quorvane::Log::kLevelInfo, text);
}
inline void LogDebugQ(const QString& text) {
    LogQ(Quorvane::Log::kLevelDebug, text);
}

// True when the main logger would emit a record of that level code; lets callers skip texts
// that cost something to build.
bool LogEnabledQ(int level);
