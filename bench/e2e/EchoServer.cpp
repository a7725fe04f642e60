/*
 * An accept thread gives each connection a thread running Serve, which echoes payloads until the
 * peer closes, an hour passes without a frame or Stop cuts in. Descriptors are kept in `fds` and
 * closed by Stop only after the threads are joined, so no thread can touch a reused number.
 */
#include "bench/e2e/EchoServer.h"

#include "bench/e2e/FrameSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace QvLoad {

EchoServer::~EchoServer() {
    Stop();
}

bool EchoServer::Start() {
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address asks for port 0, which lets the system choose; getsockname then reads the
    // choice back. After a failed bind or listen the socket stays in `listenFd` for Stop to close.
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd, 512) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    port = ntohs(address.sin_port);
    acceptor = std::thread([this] { AcceptLoop(); });
    return true;
}

void EchoServer::AcceptLoop() {
    while (!stopping) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(mutex);
        fds.push_back(fd);
        threads.emplace_back([this, fd] { Serve(fd); });
    }
}

void EchoServer::Serve(int fd) {
    FrameSocket socket(fd);
    std::string payload;
    FrameHeaderFields fields;
    while (!stopping && socket.Receive(payload, &fields, 3600 * 1000)) {
        // The answer carries flag 0 whatever flag came in.
        if (!socket.Send(0, payload))
            break;
    }
    // The descriptor is closed by Stop (it is in `fds`), not by the FrameSocket.
    socket.Release();
}

void EchoServer::Stop() {
    if (listenFd < 0)
        return;
    stopping = true;
    ::shutdown(listenFd, SHUT_RDWR);
    ::close(listenFd);
    listenFd = -1;
    // Joined before the mutex is taken, because the acceptor locks it too. Afterwards no thread
    // can be added to the lists.
    if (acceptor.joinable())
        acceptor.join();
    std::lock_guard<std::mutex> lock(mutex);
    // Shutting down wakes threads that wait for data, without which the joins could last up to an
    // hour.
    for (int fd : fds)
        ::shutdown(fd, SHUT_RDWR);
    for (std::thread& thread : threads)
        thread.join();
    for (int fd : fds)
        ::close(fd);
    threads.clear();
    fds.clear();
}

}  // namespace QvLoad
