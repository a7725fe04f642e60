// Request round trip through the real TcpServer with an echo request handler, for 1, 8 and 64
// concurrent products and 2 and 8 handler threads, beside a plain blocking loopback TCP echo
// server (one thread per connection) measured in the same run; the idle CPU cost of a server
// with 0 and with 100 connected products that send nothing; and the cost of one accept with the
// owner of the peer socket looked up, as the servers do at every accept, beside a plain accept.
//
// Each product is a thread with a blocking socket sending one 256-byte frame and reading the
// answer, back to back, for a fixed time. Counters: median and p99 latency in microseconds,
// requests per second over all products, and (server runs) the ratio of the medians to the
// plain server's at the same product count.
#include "ipc/transport/IRequestHandler.h"
#include "ipc/transport/MessageHeader.h"
#include "ipc/transport/PeerCredentials.h"
#include "ipc/transport/TcpServer.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Quorvane::Ipc::MessageHeader;

constexpr size_t kPayloadSize = 256;
constexpr auto kMeasureTime = std::chrono::milliseconds(1500);
constexpr auto kIdleMeasureTime = std::chrono::milliseconds(2000);
constexpr int kWarmUpRequests = 5;

// Keeps the benchmark's registry records out of the user's real shared directory.
void UsePrivateSharedFolder() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (std::getenv("QVSSO_COMMON_APPDATA") != nullptr)
            return;
        char pattern[] = "/tmp/qvsso-bench-XXXXXX";
        if (::mkdtemp(pattern) != nullptr)
            ::setenv("QVSSO_COMMON_APPDATA", pattern, 1);
    });
}

bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReceiveAll(int fd, char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int ConnectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request frame and its answer; false when the connection failed.
bool RoundTrip(int fd, const std::string& frame, std::vector<char>& answer) {
    if (!SendAll(fd, frame.data(), frame.size()))
        return false;
    MessageHeader header;
    if (!ReceiveAll(fd, reinterpret_cast<char*>(&header), sizeof(header)))
        return false;
    answer.resize(header.messageSize);
    return answer.empty() || ReceiveAll(fd, answer.data(), answer.size());
}

struct LoadResult {
    std::vector<double> latenciesUs;
    double seconds = 0;
    int failures = 0;
};

// `connections` products against `port`, each sending back to back for kMeasureTime.
LoadResult RunProducts(int port, int connections) {
    MessageHeader header;
    header.flag = MessageHeader::WaitForResult;
    header.messageSize = kPayloadSize;
    std::string frame(reinterpret_cast<const char*>(&header), sizeof(header));
    frame += std::string(kPayloadSize, 'r');

    std::vector<int> fds;
    for (int i = 0; i < connections; ++i)
        fds.push_back(ConnectLoopback(port));

    LoadResult result;
    std::mutex resultMutex;
    // Start gate: the products warm up, then all begin together.
    std::mutex gateMutex;
    std::condition_variable gate;
    int ready = 0;
    bool go = false;
    Clock::time_point end;
    std::vector<std::thread> products;
    for (int fd : fds)
        products.emplace_back([&, fd] {
            std::vector<char> answer;
            std::vector<double> mine;
            bool ok = fd >= 0;
            for (int i = 0; ok && i < kWarmUpRequests; ++i)
                ok = RoundTrip(fd, frame, answer);
            {
                std::unique_lock<std::mutex> lock(gateMutex);
                ++ready;
                gate.notify_all();
                gate.wait(lock, [&] { return go; });
            }
            while (ok && Clock::now() < end) {
                const auto start = Clock::now();
                ok = RoundTrip(fd, frame, answer) && answer.size() == kPayloadSize;
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            std::lock_guard<std::mutex> lock(resultMutex);
            result.latenciesUs.insert(result.latenciesUs.end(), mine.begin(), mine.end());
            if (!ok)
                ++result.failures;
        });
    Clock::time_point start;
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        gate.wait(lock, [&] { return ready == connections; });
        start = Clock::now();
        end = start + kMeasureTime;
        go = true;
    }
    gate.notify_all();
    for (std::thread& t : products)
        t.join();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
    std::sort(result.latenciesUs.begin(), result.latenciesUs.end());
    return result;
}

double Percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty())
        return 0;
    const size_t index =
        std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
    return sorted[index];
}

void Report(benchmark::State& state, const LoadResult& result) {
    state.counters["median_us"] = Percentile(result.latenciesUs, 0.5);
    state.counters["p99_us"] = Percentile(result.latenciesUs, 0.99);
    state.counters["req_per_s"] = static_cast<double>(result.latenciesUs.size()) / result.seconds;
    state.counters["failures"] = result.failures;
    if (result.failures > 0)
        state.SkipWithError("a product's connection failed");
}

// Medians of the plain server by product count, for the ratios.
std::map<int, double>& PlainMedians() {
    static std::map<int, double> medians;
    return medians;
}

// The baseline: blocking sockets, one thread per connection, echoing frames.
class PlainEchoServer {
public:
    PlainEchoServer() {
        listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(listenFd, SOMAXCONN);
        socklen_t length = sizeof(address);
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        acceptThread = std::thread([this] { AcceptLoop(); });
    }
    ~PlainEchoServer() {
        ::shutdown(listenFd, SHUT_RDWR);
        acceptThread.join();
        ::close(listenFd);
        for (std::thread& t : connectionThreads)
            t.join();
    }
    int Port() const { return port; }

private:
    void AcceptLoop() {
        for (;;) {
            const int fd = ::accept(listenFd, nullptr, nullptr);
            if (fd < 0)
                return;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            connectionThreads.emplace_back([fd] {
                std::vector<char> frame;
                MessageHeader header;
                while (ReceiveAll(fd, reinterpret_cast<char*>(&header), sizeof(header))) {
                    frame.resize(sizeof(header) + header.messageSize);
                    if (!ReceiveAll(fd, frame.data() + sizeof(header), header.messageSize))
                        break;
                    header.flag = 0;
                    std::memcpy(frame.data(), &header, sizeof(header));
                    if (!SendAll(fd, frame.data(), frame.size()))
                        break;
                }
                ::close(fd);
            });
        }
    }

    int listenFd = -1;
    int port = 0;
    std::thread acceptThread;
    std::vector<std::thread> connectionThreads;
};

class EchoHandler : public Quorvane::Ipc::IRequestHandler {
public:
    bool HandleRequest(const std::vector<char>& request, bool, std::vector<char>& response) override {
        response = request;
        return true;
    }
};

// A started request server without logger; null when it did not become ready.
std::unique_ptr<Quorvane::Ipc::TcpServer> StartServer(int handlerThreads,
                                                      unsigned long long idleLimitMs = 0) {
    UsePrivateSharedFolder();
    auto server = std::make_unique<Quorvane::Ipc::TcpServer>("QvSSOIpcServers-v2", nullptr);
    if (!server->Start("BenchServer", "qvsso-bench-transport", std::make_shared<EchoHandler>(),
                       handlerThreads, idleLimitMs))
        return nullptr;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!server->IsReady() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return server->IsReady() ? std::move(server) : nullptr;
}

void BM_PlainEchoRoundTrip(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    PlainEchoServer server;
    LoadResult result;
    for (auto _ : state)
        result = RunProducts(server.Port(), connections);
    PlainMedians()[connections] = Percentile(result.latenciesUs, 0.5);
    Report(state, result);
}

void BM_TcpServerRoundTrip(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    const int handlerThreads = static_cast<int>(state.range(1));
    auto server = StartServer(handlerThreads);
    if (!server) {
        state.SkipWithError("server did not start");
        for (auto _ : state) {
        }
        return;
    }
    LoadResult result;
    for (auto _ : state)
        result = RunProducts(server->Port(), connections);
    Report(state, result);
    const auto plain = PlainMedians().find(connections);
    if (plain != PlainMedians().end() && plain->second > 0)
        state.counters["median_vs_plain"] = Percentile(result.latenciesUs, 0.5) / plain->second;
    state.counters["median_over_1ms_us"] = Percentile(result.latenciesUs, 0.5) - 1000.0;
}

// Descriptors the process holds (products' ends included).
size_t OpenDescriptors() {
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr)
            ++count;
        ::closedir(dir);
    }
    return count;
}

double CpuSeconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Process CPU while the server has `connections` products that send nothing (the idle limit is
// raised so that none is dropped during the measurement).
void BM_TcpServerIdleCpu(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    const int handlerThreads = static_cast<int>(state.range(1));
    auto server = StartServer(handlerThreads, 60000);
    if (!server) {
        state.SkipWithError("server did not start");
        for (auto _ : state) {
        }
        return;
    }
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i)
        fds.push_back(ConnectLoopback(server->Port()));
    // Let the accepts and the first registry write settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double cpuPercent = 0;
    double switchesPerSecond = 0;
    for (auto _ : state) {
        rusage before{};
        rusage after{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto start = Clock::now();
        std::this_thread::sleep_for(kIdleMeasureTime);
        ::getrusage(RUSAGE_SELF, &after);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        cpuPercent = 100.0 * (CpuSeconds(after) - CpuSeconds(before)) / wall;
        switchesPerSecond = static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) / wall;
    }
    state.counters["cpu_percent"] = cpuPercent;
    state.counters["open_fds"] = static_cast<double>(OpenDescriptors());
    state.counters["wakeups_per_s"] = switchesPerSecond;
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
}

// One accept: a blocking connect, the accept and both ends closed with a reset (so that no
// TIME_WAIT entries pile up in the tables the lookup reads); with `check` 1 or 2, the owner of the
// peer socket is looked up in between, through sock_diag or through /proc/net alone; with 3,
// the client's check of who owns the sockets listening on the port (a sock_diag dump of the
// listeners, before its first byte). Counters: microseconds per accept and the ratio to the
// plain accept of the same run.
void BM_AcceptWithPeerCheck(benchmark::State& state) {
    const int check = static_cast<int>(state.range(0));
    std::unique_ptr<PeerCredentials> credentials;
    if (check == 1 || check == 3)
        credentials = std::make_unique<PeerCredentials>(PeerCredentials::Sources{true, ""});
    else if (check == 2)
        credentials = std::make_unique<PeerCredentials>(PeerCredentials::Sources{false, "/proc/net"});
    const int listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listenFd, SOMAXCONN) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        state.SkipWithError("no listening socket");
        ::close(listenFd);
        return;
    }
    const int port = ntohs(address.sin_port);
    const linger reset{1, 0};
    int failures = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        const int client = ConnectLoopback(port);
        const int accepted = ::accept(listenFd, nullptr, nullptr);
        if (client < 0 || accepted < 0)
            ++failures;
        else if (check == 3) {
            const PeerCredentials::Answer listener =
                credentials->OwnerOfLoopbackListener(static_cast<uint16_t>(port));
            if (listener.outcome != PeerCredentials::Outcome::kOwner || listener.uid != ::geteuid())
                ++failures;
        } else if (credentials && credentials->OwnerOfPeer(accepted).uid != ::geteuid())
            ++failures;
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        ::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        ::close(client);
        ::close(accepted);
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    ::close(listenFd);
    static double plainUs = 0;
    if (check == 0)
        plainUs = us;
    state.counters["us_per_accept"] = us;
    if (plainUs > 0)
        state.counters["vs_plain"] = us / plainUs;
    state.counters["failures"] = failures;
    if (failures > 0)
        state.SkipWithError("an accept or a lookup failed");
}

}  // namespace

BENCHMARK(BM_PlainEchoRoundTrip)
    ->ArgName("connections")
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpServerRoundTrip)
    ->ArgNames({"connections", "threads"})
    ->ArgsProduct({{1, 8, 64}, {2, 8}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpServerIdleCpu)
    ->ArgNames({"connections", "threads"})
    ->ArgsProduct({{0, 100}, {2, 8}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AcceptWithPeerCheck)
    ->ArgName("check")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
