// A blocking loopback TCP connection carrying frames (the 56-byte little-endian header, then the
// payload), for the load tool's products and its echo server. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

namespace QvLoad {

struct FrameHeaderFields {
    uint64_t messageSize = 0;
    int32_t flag = 0;
};

class FrameSocket {
public:
    FrameSocket() = default;
    explicit FrameSocket(int fd) : fd(fd) {}
    ~FrameSocket();
    FrameSocket(const FrameSocket&) = delete;
    FrameSocket& operator=(const FrameSocket&) = delete;

    // Connects to 127.0.0.1:port with Nagle's delay off.
    bool Connect(int port);
    void Close();
    bool IsOpen() const { return fd >= 0; }
    // Gives up the descriptor without closing it.
    int Release() {
        const int released = fd;
        fd = -1;
        return released;
    }

    // One frame, header version "1.0".
    bool Send(int32_t flag, const std::string& payload);
    // One whole frame; false when the peer closed or after `timeoutMs` without a complete frame.
    bool Receive(std::string& payload, FrameHeaderFields* fields = nullptr, int timeoutMs = 30000);

private:
    bool ReadExactly(char* data, size_t size, int timeoutMs);
    int fd = -1;
};

}  // namespace QvLoad
