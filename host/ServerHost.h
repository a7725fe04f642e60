// What a host process does with the server: constructs one SSOServer, starts it, offers it on
// the session bus when there is one (a D-Bus call in progress keeps the host from exiting for
// idleness, and the idle time counts from the last call), announces it
// on standard output once it accepts connections, polls its idleness once a second (which also
// keeps the dead-product check running and writes out buffered log records) and ends the event
// loop when it has been idle long enough or a stop is asked for. Lives on, and is called from,
// the main thread only.
#pragma once

#include "core/SSOServer.h"
#include "host/HostOptions.h"
#include "host/IdleExit.h"
#include "host/dbus/DBusService.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>
#include <string>

class ServerHost : public QObject {
    Q_OBJECT

public:
    // `logFile`: where the log records go, announced on the ready line; empty when unknown.
    ServerHost(const HostOptions& options, const std::string& logFile);
    ~ServerHost() override;

    // Starts the server and the timers; false (logged) when the server did not start.
    bool Start();
    // Ends the event loop with `status`; the server is destroyed with this object.
    void Quit(int status);
    // Destroys the server now: dialogs closed, threads joined, registry records removed.
    void StopServer();

private:
    void CheckReady();
    void CheckIdle();

    HostOptions options;
    std::string logFile;
    std::unique_ptr<Quorvane::SSO::SSOServer> server;
    std::unique_ptr<DBusService> dbus;  // the session-bus service; offered when there is a bus
    IdleExit idleExit;
    QTimer readyTimer;
    QTimer idleTimer;
    QTimer idleExitTimer;  // single shot at the moment the idle limit is reached between polls
    std::chrono::steady_clock::time_point startTime;
    bool announced = false;
};
