// Helpers for components that compose their messages as narrow UTF-8 texts (Boost.Format
// "%1%" style) and log through an ILogger they were given. Safe from any thread as far as the
// logger is.
#pragma once

#include "shared/qvlog/ILogger.h"

#include <string>

namespace Quorvane {
namespace Log {

// False for a null logger; otherwise the logger's IsEnabled(level). Use it to skip building
// texts nobody will see.
bool LogEnabled(ILogger* logger, int level);

// Logs `utf8` at the level code (1..256, the custom codes through their own operations).
// Does nothing for a null logger, a disabled level or an unknown code. Text that is not valid
// UTF-8 is logged as an empty message, as Text::Utf8ToWide gives.
void LogUtf8(ILogger* logger, int level, const std::string& utf8);

}  // namespace Log
}  // namespace Quorvane
