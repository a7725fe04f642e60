// qvsso_stress_product MODE SERVER-NAME: a product process for the fault tests, to be killed
// with SIGKILL at the moment it reports on standard output.
//   hold-session     hand-shakes, prints "session <id>", then waits
//   pending-request  hand-shakes, sends "ActivateLoginDialog" (a main-thread request) without
//                    reading its answer, prints "sent <id>", then waits
//   half-request     hand-shakes, then on a second connection sends a frame header announcing
//                    1000 bytes and only 100 of them, prints "sent <id>", then waits
//   hold-lock        takes the server registry's inter-process lock, prints "locked", then waits
// The key directory is $QVSSO_KEY_DIR, as for the server under test.
#include "client/QvSSOClient.h"
#include "ipc/registry/SharedMemoryDescriptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void WaitForever() {
    for (;;)
        ::pause();
}

int Fail(const std::string& text) {
    std::fprintf(stderr, "qvsso_stress_product: %s\n", text.c_str());
    return 1;
}

int ConnectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return -1;
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return Fail("usage: qvsso_stress_product MODE SERVER-NAME");
    const std::string mode = argv[1];
    const std::string serverName = argv[2];

    if (mode == "hold-lock") {
        Quorvane::StdUtil::SharedMemoryDescriptor descriptor(
            "QvSSOIpcServers-v2", Quorvane::StdUtil::SharedMemoryDescriptor::kRegistrySize, nullptr);
        if (!descriptor.Lock())
            return Fail("cannot take the registry lock");
        std::printf("locked registry\n");
        std::fflush(stdout);
        WaitForever();
    }

    Quorvane::Client::ClientOptions options;
    options.serverName = serverName;
    options.productName = "StressProduct-" + mode;
    Quorvane::Client::SSOClient client(options);
    const Quorvane::Client::CallResult connected = client.Connect();
    if (!connected.ok || !connected.result)
        return Fail("hand-shake failed: " + connected.error);
    const std::string session = client.SessionId();

    if (mode == "hold-session") {
        std::printf("session %s\n", session.c_str());
    } else if (mode == "pending-request") {
        const Quorvane::Client::CallResult sent = client.Call("ActivateLoginDialog", Json::Value(), false);
        if (!sent.ok)
            return Fail("send failed: " + sent.error);
        std::printf("sent %s\n", session.c_str());
    } else if (mode == "half-request") {
        Quorvane::Client::ServerRecord record;
        std::string error;
        if (!Quorvane::Client::SSOClient::FindServer(serverName, &record, &error))
            return Fail("no server: " + error);
        const int fd = ConnectLoopback(record.port);
        if (fd < 0)
            return Fail("cannot connect");
        unsigned char header[56] = {};
        const uint64_t headerSize = 56, messageSize = 1000;
        const int32_t flag = 1;
        std::memcpy(header, &headerSize, 8);
        std::memcpy(header + 8, &messageSize, 8);
        std::memcpy(header + 16, &flag, 4);
        std::memcpy(header + 20, "1.0", 3);
        const std::string part(100, '{');
        if (::send(fd, header, sizeof header, 0) != sizeof header ||
            ::send(fd, part.data(), part.size(), 0) != static_cast<ssize_t>(part.size()))
            return Fail("send failed");
        std::printf("sent %s\n", session.c_str());
    } else {
        return Fail("unknown mode " + mode);
    }
    std::fflush(stdout);
    WaitForever();
}
