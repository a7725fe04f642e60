#include "bench/dbus/EchoService.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>

#include <cstdio>

namespace QvDBusBench {

int RunEchoService() {
    int argc = 1;
    char name[] = "qvsso-bench-dbus-echo";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    EchoService echo;
    if (!bus.isConnected() ||
        !bus.registerObject("/com/quorvane/QvSSO1", &echo, QDBusConnection::ExportScriptableSlots) ||
        !bus.registerService(kEchoBusName)) {
        std::fprintf(stderr, "echo service: %s\n", bus.lastError().message().toLocal8Bit().constData());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

}  // namespace QvDBusBench
