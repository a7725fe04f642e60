// Logger and main-thread helpers of the web-services backends.
#include "webservices/common/Log.h"

#include "webservices/common/Text.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>
#include <QThread>

namespace Quorvane {
namespace WebServices {
namespace Common {

// Gives the backends one shared logger and ties main-thread work to the thread that owns the
// QCoreApplication. UTF-8 messages are widened before they reach the logger. The thread helpers
// look the application object up on each call, so their answers change once it is created or
// destroyed.
Log::Logger& Logger() {
    // Never destroyed: library threads and static destructors may still log.
    static Log::Logger* logger = new Log::Logger(L"QvWebServices");
    return *logger;
}

void LogInfo(const std::string& text) {
    Logger().LogInfo(WideFromUtf8(text).c_str());
}

void LogWarn(const std::string& text) {
    Logger().LogWarn(WideFromUtf8(text).c_str());
}

bool IsMainThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

bool PostToMainThread(std::function<void()> task) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        Logger().LogError(L"No application object: main-thread work of the web-services library is dropped");
        return false;
    }
    // A queued connection defers the task even when the caller is already on the main thread, so
    // it never runs inside this call.
    return QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

bool CheckMainThread(const char* call) {
    // Without an application object this test fails on every thread, so the error is logged then
    // too.
    if (IsMainThread())
        return true;
    const QString text = QStringLiteral("%1 must be called on the main thread").arg(QString::fromUtf8(call));
    Logger().LogError(text.toStdWString().c_str());
    return false;
}

}  // namespace Common
}  // namespace WebServices
}  // namespace Quorvane
