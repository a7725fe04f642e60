// Loopback listener for the authorization code redirect of a native application: it listens
// on 127.0.0.1 at the port of the redirect URI (by default one the system picks, with the
// redirect URI http://127.0.0.1:<port>/callback), waits for the one request to the redirect
// path that carries this sign-in's result, answers the browser with a small page (that the
// product may be returned to, or the provider's message), and closes.
//
// Only the server's user gets in: each accepted connection's peer is checked (PeerAdmission)
// before a byte is read, and another user's connection is closed at once, with the throttled
// refusal line of the servers. A callback with the right state (and issuer) and a code, or
// with an "error" (access_denied, ...), is the result; anything else (other paths, a favicon,
// a wrong or missing state or issuer, malformed or oversized requests of more than 8 KiB
// before the end of the headers) is answered and the wait goes on. Connections are read side
// by side; when 32 are open the oldest is closed to make room for a newcomer, and a connection
// that has not completed its request within 10 seconds is dropped, so no set of idle or slow
// connections holds the redirect back. Apart from refusals nothing is logged; codes are secrets.
//
// Use: Start() binds, RedirectUri() goes into the authorization request, Wait() takes that
// request's state (and the provider's issuer) and serves until the result.
// Thread-safety: SetLog, Start and Wait are called by one thread (the flow's); Cancel may be
// called from any thread, before, during or after Wait, and makes Wait return kCancelled. The
// log function is called on the thread inside Wait. The destructor cancels and waits for
// nothing (Wait runs on the caller's thread), so it must not run while another thread is
// inside Wait.
#pragma once

#include "ipc/transport/PeerAdmission.h"
#include "webservices/oidc/RedirectRequest.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Quorvane {
namespace Oidc {

class RedirectListener {
public:
    using LogFunction = PeerAdmission::LogFunction;

    RedirectListener();
    ~RedirectListener();
    RedirectListener(const RedirectListener&) = delete;
    RedirectListener& operator=(const RedirectListener&) = delete;

    // Where refusals are logged (none before). Call before Wait.
    void SetLog(LogFunction function) { log = std::move(function); }
    // How long a connection may take to complete its request (default 10 s; tests set it far
    // beyond their run). Call before Wait.
    void SetIdleLimit(int64_t ms) { idleLimitMs = ms; }
    // Where the owners of connecting sockets are looked up (tests). Call before Wait.
    void SetPeerCredentialSources(const PeerCredentials::Sources& sources) { admission.SetSources(sources); }

    // Binds 127.0.0.1 at the target's port (0: one the system picks) and listens. False with
    // the reason in `error`; a port held by another program gives "the redirect port N is in
    // use by another program".
    bool Start(const RedirectTarget& target, std::string& error);
    bool Start(std::string& error) { return Start(RedirectTarget(), error); }
    // The target's URI, or http://127.0.0.1:<port>/callback (empty before Start).
    std::string RedirectUri() const;
    int Port() const { return port; }

    // Serves requests until a result that meets `expected` (its state not empty), the time
    // limit (milliseconds) or Cancel(); then answers the browser that sent the result and
    // closes every socket. Later calls return the same result without listening again.
    RedirectResult Wait(const RedirectExpectations& expected, int64_t timeoutMs);
    // The same at the target's path for a provider that does not name itself.
    RedirectResult Wait(const std::string& expectedState, int64_t timeoutMs);

    void Cancel();
    // Stops listening without waiting (a sign-in that ended before its Wait), so that a pinned
    // port is free for the next one at once. REQUIRES: the thread of Start and Wait.
    void Stop();

private:
    void CloseAll();

    int listenFd = -1;
    int wakeFds[2] = {-1, -1};  // self-pipe: Cancel writes, Wait polls the read end
    int port = 0;
    int64_t idleLimitMs;
    RedirectTarget target;
    PeerAdmission admission;
    LogFunction log;
    std::atomic<bool> cancelled{false};
    bool done = false;
    RedirectResult result;
};

}  // namespace Oidc
}  // namespace Quorvane
