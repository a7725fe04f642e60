// Readiness and stop notices to a service manager that asked for them (a systemd unit of
// Type=notify sets NOTIFY_SOCKET): one datagram of "KEY=VALUE" lines to that Unix socket.
// Without NOTIFY_SOCKET nothing is sent. Main thread only (reads the environment, no state).
#pragma once

#include <string>

// Sends `state` (e.g. "READY=1") to the socket named by NOTIFY_SOCKET: a path, or an abstract
// socket name written with a leading '@'. False when the variable is unset or the send failed;
// the caller goes on either way, since the server works without a service manager.
bool NotifyServiceManager(const std::string& state);
