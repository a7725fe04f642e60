// Mapping of the callers' level codes to log4cplus level numbers, and the three custom level
// names "DEBUGDEV", "TEST" and "PERF" taught to log4cplus's level manager.
// RegisterCustomLevelNames() may be called from any thread; registration happens once.
#pragma once

#include <string>

namespace Quorvane {
namespace Log {

// log4cplus level numbers of the custom levels. They lie above FATAL; note that TEST is above
// PERF although its code is lower.
constexpr int kFrameworkLevelDebugDev = 70000;
constexpr int kFrameworkLevelPerf = 80000;
constexpr int kFrameworkLevelTest = 90000;

// Framework level for an IsEnabled() code: 0 -> OFF, -1 -> NOT_SET, the nine level codes to
// their levels, anything else -> INFO.
int FrameworkLevelForCode(int code);

// Registers the name methods with log4cplus once per process; later calls do nothing.
void RegisterCustomLevelNames();

// The registered methods themselves: exact, case-sensitive names. The to-string method answers
// an empty text for every other level, the from-string method -1 (log4cplus's NOT_SET) for every
// other name, so that log4cplus asks its other methods.
const std::string& CustomLevelToString(int level);
int CustomLevelFromString(const std::string& name);

}  // namespace Log
}  // namespace Quorvane
