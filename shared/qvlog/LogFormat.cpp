/*
 * Turns a narrow UTF-8 text into one call on a given ILogger. Unknown codes are dropped first,
 * then the level is tested, so the conversion to wide text is paid only for enabled levels.
 */
#include "shared/qvlog/LogFormat.h"

#include "text/TextHelpers.h"

namespace Quorvane {
namespace Log {

bool LogEnabled(ILogger* logger, int level) {
    return logger != nullptr && logger->IsEnabled(level);
}

void LogUtf8(ILogger* logger, int level, const std::string& utf8) {
    // Unknown codes must stop here, because an IsEnabled such as Logger's answers a code like 3 as
    // if it were INFO.
    switch (level) {
        case kLevelFatal:
        case kLevelError:
        case kLevelWarn:
        case kLevelInfo:
        case kLevelDebug:
        case kLevelTrace:
        case kLevelDebugDev:
        case kLevelTest:
        case kLevelPerf:
            break;
        default:
            return;
    }
    if (!LogEnabled(logger, level))
        return;
    const std::wstring text = Text::Utf8ToWide(utf8);
    // Log() ignores codes 64, 128 and 256, so these three need their own operations.
    switch (level) {
        case kLevelDebugDev:
            logger->LogDebugDev(text.c_str());
            break;
        case kLevelTest:
            logger->LogTest(text.c_str());
            break;
        case kLevelPerf:
            logger->LogPerf(text.c_str());
            break;
        default:
            logger->Log(text.c_str(), level);
            break;
    }
}

}  // namespace Log
}  // namespace Quorvane
