/*
 * Translates the callers' level codes into log4cplus level numbers and teaches log4cplus the names
 * of three extra levels. The mapping functions keep no state, while registration changes
 * log4cplus's process-wide level manager. Once registered, the manager calls back through two
 * small adapters into the same lookup functions that are offered to other code, so both give the
 * same answers.
 */
#include "shared/qvlog/LogLevels.h"

#include "shared/qvlog/ILogger.h"

#include <log4cplus/loglevel.h>

// The name methods exchange std::string with log4cplus, which works only while its tstring is the
// narrow string type.
static_assert(sizeof(log4cplus::tchar) == 1, "the logging binding expects a narrow log4cplus build");

namespace Quorvane {
namespace Log {
namespace {

// Function-local statics: the name methods may be called during static initialisation or
// destruction of other units, so the texts must not depend on load order.
const std::string& NameDebugDev() {
    static const std::string name("DEBUGDEV");
    return name;
}
const std::string& NameTest() {
    static const std::string name("TEST");
    return name;
}
const std::string& NamePerf() {
    static const std::string name("PERF");
    return name;
}
const std::string& NameNone() {
    static const std::string name;
    return name;
}

// log4cplus receives a reference, so the text must outlive the call; the static names guarantee
// that.
const log4cplus::tstring& ToStringMethod(log4cplus::LogLevel level) {
    return CustomLevelToString(level);
}

log4cplus::LogLevel FromStringMethod(const log4cplus::tstring& name) {
    return CustomLevelFromString(name);
}

}  // namespace

// The codes are single bits but the framework numbers are ordered severities, so there is no
// arithmetic between them: code 128 gives 90000, while the higher code 256 gives 80000.
int FrameworkLevelForCode(int code) {
    switch (code) {
        case 0:
            return log4cplus::OFF_LOG_LEVEL;
        case -1:
            return log4cplus::NOT_SET_LOG_LEVEL;
        case kLevelFatal:
            return log4cplus::FATAL_LOG_LEVEL;
        case kLevelError:
            return log4cplus::ERROR_LOG_LEVEL;
        case kLevelWarn:
            return log4cplus::WARN_LOG_LEVEL;
        case kLevelDebug:
            return log4cplus::DEBUG_LOG_LEVEL;
        case kLevelTrace:
            return log4cplus::TRACE_LOG_LEVEL;
        case kLevelDebugDev:
            return kFrameworkLevelDebugDev;
        case kLevelTest:
            return kFrameworkLevelTest;
        case kLevelPerf:
            return kFrameworkLevelPerf;
        // kLevelInfo has no case of its own and lands here together with unknown codes, so 8 and 3
        // both give INFO.
        default:
            return log4cplus::INFO_LOG_LEVEL;
    }
}

const std::string& CustomLevelToString(int level) {
    switch (level) {
        case kFrameworkLevelDebugDev:
            return NameDebugDev();
        case kFrameworkLevelTest:
            return NameTest();
        case kFrameworkLevelPerf:
            return NamePerf();
        default:
            return NameNone();
    }
}

// The inverse of CustomLevelToString for the three names: "PERF" gives 80000, while "perf" gives
// NOT_SET.
int CustomLevelFromString(const std::string& name) {
    if (name == NameDebugDev())
        return kFrameworkLevelDebugDev;
    if (name == NameTest())
        return kFrameworkLevelTest;
    if (name == NamePerf())
        return kFrameworkLevelPerf;
    return log4cplus::NOT_SET_LOG_LEVEL;
}

void RegisterCustomLevelNames() {
    // A thread-safe one-time initialisation; the level manager's lists are not locked by
    // log4cplus, so they must be extended exactly once.
    static const bool registered = [] {
        log4cplus::LogLevelManager& manager = log4cplus::getLogLevelManager();
        // The manager keeps these function pointers, so both must stay valid for as long as
        // log4cplus may look up a level.
        manager.pushToStringMethod(&ToStringMethod);
        manager.pushFromStringMethod(&FromStringMethod);
        return true;
    }();
    (void)registered;
}

}  // namespace Log
}  // namespace Quorvane
