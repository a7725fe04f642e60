/*
 * Hands QString texts to the main logger as wide strings, testing the level before any conversion.
 */
#include "sso/ProtocolLog.h"

#include "shared/qvlog/Logger.h"

#include <string>

void LogQ(int level, const QString& text) {
    Quorvane::Log::Logger& logger = Quorvane::Log::MainLogger();
    if (!logger.IsEnabled(level)) {
        return;
    }
    const std::wstring wide = text.toStdWString();
    logger.Log(wide.c_str(), level);
}

void LogQ(int level, const char* text) {
    if (LogEnabledQ(level)) {
        // The explicit QString selects the other overload; passing `text` itself would recurse.
        LogQ(level, QString(text));
    }
}

bool LogEnabledQ(int level) {
    return Quorvane::Log::MainLogger().IsEnabled(level);
}
