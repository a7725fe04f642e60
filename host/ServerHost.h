// What a host process does with the server: constructs one SSOServer, starts it, announces it
// on standard output once it accepts connections, polls its idleness once a second (which also
// keeps the dead-product check running) and ends the event loop when it has been idle long
// enough or a stop is asked for. Lives on, and is called from, the main thread only.
#pragma once

#include "core/SSOServer.h"
#include "host/HostOptions.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>
#include <string>

class ServerHost : public QObject {
    Q_OBJECT

public:
    explicit ServerHost(const HostOptions& options);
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
    std::unique_ptr<Quorvane::SSO::SSOServer> server;
    QTimer readyTimer;
    QTimer idleTimer;
    std::chrono::steady_clock::time_point startTime;
    bool announced = false;
};
