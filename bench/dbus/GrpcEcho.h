// The gRPC anchor of the transport comparison: an echo service on a fixed pool of threads (one
// completion queue each, no threads beyond them) and the caller's blocking unary client with one
// channel and stub reused for every call. This header names no gRPC type, so the benchmark builds
// without gRPC and only this unit's source needs it.
// Thread-safety: the service's threads each own their completion queue; a client is used by one
// thread at a time.
#pragma once

#include <memory>
#include <string>

namespace QvDBusBench {

// Listens on 127.0.0.1, port 0, with `threads` threads; prints "ready PORT" once it listens and
// serves until SIGTERM or SIGINT, then shuts down (up to 2 s for calls under way). Returns the
// exit status.
int RunGrpcEchoService(int threads);

class GrpcEchoClient {
public:
    explicit GrpcEchoClient(const std::string& target);  // "127.0.0.1:PORT"
    ~GrpcEchoClient();
    GrpcEchoClient(const GrpcEchoClient&) = delete;
    GrpcEchoClient& operator=(const GrpcEchoClient&) = delete;

    // One blocking unary call with a 20 s deadline; false with `error` when it failed or the
    // answer is not the text sent.
    bool Call(std::string& error);

private:
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace QvDBusBench
