// The load tool's baseline: a plain loopback TCP echo server that answers every frame with the
// same frame, one blocking thread per connection. Start, Port and Stop are called by the tool's
// main thread; the connection threads belong to the server.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace QvLoad {

class EchoServer {
public:
    EchoServer() = default;
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    // Listens on a system-chosen port of 127.0.0.1.
    bool Start();
    int Port() const { return port; }
    // Closes the listener and every connection and joins the threads.
    void Stop();

private:
    void AcceptLoop();
    void Serve(int fd);

    int listenFd = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::mutex mutex;  // guards threads and fds
    std::vector<std::thread> threads;
    std::vector<int> fds;
};

}  // namespace QvLoad
