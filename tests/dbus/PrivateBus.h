// A session bus of the test's own: a dbus-daemon started as a child with a configuration the
// test writes (an abstract socket, so that processes of other users can reach it too; every
// user admitted, so that the server's own check is what refuses them; a services folder the
// test fills for activation), and stopped with this object. Main thread only.
#pragma once

#include "ChildProcess.h"

#include <string>

namespace QvDBusTest {

class PrivateBus {
public:
    PrivateBus() = default;
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Starts the daemon; `servicesDir` (may be empty) is where it looks for activation files.
    // False with `error` when it does not start or prints no address within its limit.
    bool Start(const std::string& servicesDir, std::string& error);
    void Stop();

    // The bus address, as DBUS_SESSION_BUS_ADDRESS takes it.
    const std::string& Address() const { return address; }

private:
    QvTest::ChildProcess daemon;
    std::string address;
};

// dbus-daemon can be found in PATH.
bool HaveDBusDaemon();

}  // namespace QvDBusTest
