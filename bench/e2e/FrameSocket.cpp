/*
 * Send fills a fixed 56-byte header and writes until header and payload are out; Receive reads a
 * header and then as many bytes as it announces. Numbers are copied in the machine's own byte
 * order. After either returns false the stream may stand inside a frame, so the connection should
 * be closed, not used again.
 */
#include "bench/e2e/FrameSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace QvLoad {

FrameSocket::~FrameSocket() {
    Close();
}

bool FrameSocket::Connect(int port) {
    Close();
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Close();
        return false;
    }
    return true;
}

void FrameSocket::Close() {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool FrameSocket::Send(int32_t flag, const std::string& payload) {
    char header[56] = {};
    const uint64_t headerSize = 56, messageSize = payload.size();
    // Offset 0 holds the header size, 8 the payload size, 16 the flag and 20 the version text; the
    // rest stays zero.
    std::memcpy(header, &headerSize, 8);
    std::memcpy(header + 8, &messageSize, 8);
    std::memcpy(header + 16, &flag, 4);
    std::memcpy(header + 20, "1.0", 3);
    // Header and payload in one write, as a product would send them.
    iovec parts[2] = {{header, sizeof header}, {const_cast<char*>(payload.data()), payload.size()}};
    size_t remaining = sizeof header + payload.size();
    int first = 0;
    // writev may take only part. With a 100-byte payload and 60 bytes written, the header's 56 are
    // used up, `done` is 4 and `first` becomes 1, so the next write starts at payload byte 4 with
    // 96 left.
    while (remaining > 0) {
        const ssize_t n = ::writev(fd, parts + first, 2 - first);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        remaining -= static_cast<size_t>(n);
        size_t done = static_cast<size_t>(n);
        while (first < 2 && done >= parts[first].iov_len) {
            done -= parts[first].iov_len;
            ++first;
        }
        if (first < 2) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
            parts[first].iov_len -= done;
        }
    }
    return true;
}

// The deadline is set once for the whole piece, so bytes that trickle in do not renew the wait.
bool FrameSocket::ReadExactly(char* data, size_t size, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::recv(fd, data + done, size - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // Zero means the peer closed. The three tolerated errors only mean that nothing could be
        // read yet.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // The poll result is not needed: the next recv finds data, closure or error, and the time
        // left is worked out anew.
        pollfd entry{fd, POLLIN, 0};
        ::poll(&entry, 1, static_cast<int>(left.count()));
    }
    return true;
}

bool FrameSocket::Receive(std::string& payload, FrameHeaderFields* fields, int timeoutMs) {
    char header[56];
    if (!ReadExactly(header, sizeof header, timeoutMs))
        return false;
    uint64_t messageSize = 0;
    int32_t flag = 0;
    std::memcpy(&messageSize, header + 8, 8);
    std::memcpy(&flag, header + 16, 4);
    // Sizes above 64 MiB are refused before the resize, so a garbled header cannot demand a huge
    // allocation.
    if (messageSize > (64u << 20))
        return false;
    payload.resize(messageSize);
    // The payload gets the full `timeoutMs` again, after the header had its own.
    if (messageSize > 0 && !ReadExactly(&payload[0], messageSize, timeoutMs))
        return false;
    if (fields) {
        fields->messageSize = messageSize;
        fields->flag = flag;
    }
    return true;
}

}  // namespace QvLoad
