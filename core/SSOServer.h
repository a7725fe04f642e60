// The single-sign-on server as a host process sees it: the one exported class of the library.
// A host constructs one SSOServer, calls Start once, polls IsReady, IsIdle and GetIdleStartTime
// to decide when to shut the server down, may inject events with PostEvent, and destroys it.
//
// Only processes of the user the server runs as get in: a connection from another user's
// process is closed by either server before anything is read from it.
//
// Threads: every operation, the destructor included, is called from the host's main thread,
// which runs a Qt event loop; requests that need the user interface are executed there.
// The web-services library must be initialised by the host before Start.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#define QVSSO_SERVER_EXPORT __attribute__((visibility("default")))

class SSOServerImp;

namespace Quorvane {
namespace SSO {

class QVSSO_SERVER_EXPORT SSOServer {
public:
    // Creates the request server and the event server; starts nothing.
    SSOServer(const std::string& serverName, const std::string& eventServerName,
              const std::string& processName);
    // Closes open dialogs, releases waiting requests, unregisters from the web-services library,
    // stops the request server and then the event server (their registry records go with them).
    ~SSOServer();
    SSOServer(const SSOServer&) = delete;
    SSOServer& operator=(const SSOServer&) = delete;

    // Registers with the web-services library and starts both servers with `connectionThreads`
    // request handler threads (2 when 0 or less). True only if both servers started; false
    // without starting anything when a server name is blank.
    bool Start(int connectionThreads);
    // Largest request payload the request server reads (1 MiB by default, at most the frame's
    // 64 MiB): a request announcing more is refused at its header, unread, with an Error line,
    // and its connection dropped. 0 keeps the value; call before Start.
    void SetMaxRequestBytes(unsigned long long bytes);
    // Connections each server holds at once (512 by default); further ones are closed at once,
    // with a Warn line at most once a minute, while those already connected are served on.
    // 0 keeps the value; call before Start.
    void SetMaxConnections(unsigned long long connections);
    // The request server listens and accepts connections.
    bool IsReady() const;
    // No product session and no main-thread request in the server; removes the sessions of
    // products that are no longer running first.
    bool IsIdle() const;
    // When the server became idle, in seconds since 1970-01-01T00:00:00 UTC; 4294967295 when it
    // is not idle, not started, or no time is stamped. Call IsIdle first.
    unsigned int GetIdleStartTime() const;
    // Sends the event {"Type": "event", "MessageId": eventName, "Body": body} to every client of
    // the event server ({} for a null body). False when the event server is not started.
    bool PostEvent(const std::string& eventName, const Json::Value& body);

private:
    std::unique_ptr<SSOServerImp> imp;
};

}  // namespace SSO
}  // namespace Quorvane
