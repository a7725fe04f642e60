// One-shot loopback listener for the authorization code redirect of a native application:
// it listens on 127.0.0.1 at a port the system picks, and the redirect URI is
// http://127.0.0.1:<port>/callback. It waits for the one request to /callback that carries a
// result, answers the browser with a small page (that the product may be returned to, or the
// provider's message), and closes. A callback with the right state and a code, or with an
// "error" (access_denied, ...), or with a code and a wrong state, is a result; requests to
// other paths (a favicon), requests to /callback without code or error, and malformed or
// oversized requests (more than 8 KiB before the end of the headers) are answered and
// otherwise ignored. At most 16 connections are read at once; a connection that sends
// nothing for 10 seconds is dropped. Nothing here is logged; codes are secrets.
// Use: Start() picks the port, RedirectUri() goes into the authorization request, Wait() takes
// that request's state and serves until the result.
// Thread-safety: Start and Wait are called by one thread (the flow's); Cancel may be called
// from any thread, before, during or after Wait, and makes Wait return kCancelled. The
// destructor cancels and waits for nothing (Wait runs on the caller's thread), so it must not
// run while another thread is inside Wait.
#pragma once

#include "webservices/oidc/RedirectRequest.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Quorvane {
namespace Oidc {

class RedirectListener {
public:
    RedirectListener();
    ~RedirectListener();
    RedirectListener(const RedirectListener&) = delete;
    RedirectListener& operator=(const RedirectListener&) = delete;

    // Binds 127.0.0.1:0 and listens. False with the reason in `error`.
    bool Start(std::string& error);
    // http://127.0.0.1:<port>/callback (empty before Start).
    std::string RedirectUri() const;
    int Port() const { return port; }

    // Serves requests until a result for `expectedState` (the authorization request's state,
    // not empty), the time limit (milliseconds) or Cancel(); then answers the browser that
    // sent the result and closes every socket. Later calls return the same result without
    // listening again.
    RedirectResult Wait(const std::string& expectedState, int64_t timeoutMs);

    void Cancel();

private:
    void CloseAll();

    int listenFd = -1;
    int wakeFds[2] = {-1, -1};  // self-pipe: Cancel writes, Wait polls the read end
    int port = 0;
    std::atomic<bool> cancelled{false};
    bool done = false;
    RedirectResult result;
};

}  // namespace Oidc
}  // namespace Quorvane
