// Logging for the request protocol: its messages are QStrings filled with QString::arg and go
// to the main logger "VeDEDIdaruv". Safe from any thread.
//
// A text is only built when its level is enabled: a literal is converted after the level test,
// and a text with arguments can be passed as a callable that returns it, e.g.
//   LogInfoQ([&] { return QString("Session id assigned for product %1").arg(description); });
#pragma once

#include "shared/qvlog/ILogger.h"

#include <QString>

#include <type_traits>
#include <utility>

// Logs `text` at the level code (Fatal 1 ... Trace 32) on the main logger.
void LogQ(int level, const QString& text);
void LogQ(int level, const char* text);

// True when the main logger would emit a record of that level code; lets callers skip texts
// that cost something to build.
bool LogEnabledQ(int level);

template <typename MakeText, typename = std::enable_if_t<std::is_invocable_r_v<QString, MakeText&>>>
void LogQ(int level, MakeText&& makeText) {
    if (LogEnabledQ(level)) {
        LogQ(level, static_cast<const QString&>(makeText()));
    }
}

template <typename Text>
void LogErrorQ(Text&& text) {
    LogQ(Quorvane::Log::kLevelError, std::forward<Text>(text));
}
template <typename Text>
void LogWarnQ(Text&& text) {
    LogQ(Quorvane::Log::kLevelWarn, std::forward<Text>(text));
}
template <typename Text>
void LogInfoQ(Text&& text) {
    LogQ(Quorvane::Log::kLevelInfo, std::forward<Text>(text));
}
template <typename Text>
void LogDebugQ(Text&& text) {
    LogQ(Quorvane::Log::kLevelDebug, std::forward<Text>(text));
}
