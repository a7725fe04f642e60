// The D-Bus anchor of the transport comparison: a trivial Qt D-Bus service with the server's
// object path, interface and IsLoggedIn method (always false), under a bus name of its own, so
// that callers send the same message to it as to the server. Lives on the main thread.
#pragma once

#include <QObject>

namespace QvDBusBench {

constexpr const char* kEchoBusName = "com.quorvane.QvSSOBench.Echo";

class EchoService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quorvane.QvSSO1")

public:
    using QObject::QObject;

public slots:
    Q_SCRIPTABLE bool IsLoggedIn() { return false; }
};

// Registers the service on the session bus and runs the event loop; prints "ready" once the
// name is owned. Returns the exit status (1 when the bus or the name is not there).
int RunEchoService();

}  // namespace QvDBusBench
