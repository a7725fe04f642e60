// The web-services library's logger "QvWebServices" and the main-thread helpers of its
// backends: who the host's main thread is (the thread of the QCoreApplication), posting work to
// it, and the check that logs an error when a main-thread operation is called elsewhere. Any
// thread.
#pragma once

#include "shared/qvlog/Logger.h"

#include <functional>
#include <string>

namespace Quorvane {
namespace WebServices {
namespace Common {

Log::Logger& Logger();
// UTF-8 `text` on Logger() at info / warn level.
void LogInfo(const std::string& text);
void LogWarn(const std::string& text);

// True on the thread of the QCoreApplication; false when there is none.
bool IsMainThread();
// Queues `task` to the main thread's event loop; false (task dropped) without a
// QCoreApplication.
bool PostToMainThread(std::function<void()> task);
// Logs "<call> must be called on the main thread" at error level when not on it.
bool CheckMainThread(const char* call);

}  // namespace Common
}  // namespace WebServices
}  // namespace Quorvane
