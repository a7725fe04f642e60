// Where the request being executed on this thread came from: a peer the kernel vouches for (the
// server's UNIX socket, whose peer is checked to be of the server's own user) or not (loopback
// TCP). The dispatcher marks it around a handler-thread executor; an executor that gives such a
// peer more (a token in the clear) asks. Per thread; main-thread executors always read false.
#pragma once

namespace Quorvane {
namespace SSO {

// Marks the calling thread's current request for the life of the object.
class ScopedRequestOrigin {
public:
    explicit ScopedRequestOrigin(bool peerVouched);
    ~ScopedRequestOrigin();
    ScopedRequestOrigin(const ScopedRequestOrigin&) = delete;
    ScopedRequestOrigin& operator=(const ScopedRequestOrigin&) = delete;

private:
    const bool previous;
};

// True while a ScopedRequestOrigin(true) lives on the calling thread.
bool IsPeerVouchedRequest();

}  // namespace SSO
}  // namespace Quorvane
