// qvsso-bench-dbus: one "IsLoggedIn" per call, in one run, through each way a program reaches
// the server, beside a trivial D-Bus service on the same bus as the anchor:
//   dbus-echo     the anchor: a Qt D-Bus echo service's IsLoggedIn (always false)
//   dbus-server   the server's D-Bus service, com.quorvane.QvSSO1.IsLoggedIn
//   library-tcp   the client library over loopback TCP (found through the registry)
//   library-unix  the client library over the server's UNIX socket
//   grpc-echo     the second anchor: a gRPC C++ unary echo of a short string on 127.0.0.1 (a
//                 service process on as many threads as the server's handlers; each caller one
//                 channel and stub, blocking calls); only in a build with gRPC C++
// N caller processes per row (connected and warmed up first, released together); per call p50
// and p99 over all callers' calls, and calls per second from the release to the last caller's
// end; the ratios are to the D-Bus anchor, and p50 also to gRPC's. The server is qvsso-server on the simulation in private folders, the bus a dbus-daemon
// of the run's own. Usage:
//   qvsso-bench-dbus [--callers 1,16] [--calls 20000] [--threads 2] [--rounds 1]
// (--calls: per row, shared among its callers). Internal modes: --echo-service, --grpc-service
// THREADS, --caller KIND N.
#include "bench/dbus/CallerProcesses.h"
#include "bench/dbus/EchoService.h"
#ifdef QVSSO_BENCH_GRPC
#include "bench/dbus/GrpcEcho.h"
#endif
#include "bench/e2e/HostLauncher.h"
#include "client/QvSSOClient.h"
#include "ipc/transport/LocalSocketPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace {

constexpr const char* kServerBusName = "com.quorvane.QvSSO1";
constexpr int kWarmUpCalls = 200;
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kRunLimit = std::chrono::seconds(600);

constexpr const char* kGrpcTargetVariable = "QVSSO_BENCH_GRPC_TARGET";  // where grpc-echo callers call

const char* const kKinds[] = {"dbus-echo", "dbus-server", "library-tcp", "library-unix", "grpc-echo"};

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// --- Caller mode ---

// Prints the latencies and the end line.
void Report(const std::vector<int64_t>& latencies) {
    std::string text;
    text.reserve(latencies.size() * 8 + 8);
    for (int64_t ns : latencies) {
        text += std::to_string(ns);
        text += '\n';
    }
    text += "end\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

int Fail(const std::string& text) {
    std::printf("error %s\n", text.c_str());
    std::fflush(stdout);
    return 1;
}

// One caller's run: the warm-up calls, "ready", the common release, then `calls` timed calls,
// reported. `once` makes one call and gives "" or why it failed.
int MeasureCalls(int calls, const std::function<std::string()>& once) {
    for (int i = 0; i < kWarmUpCalls; ++i) {
        const std::string error = once();
        if (!error.empty())
            return Fail("the warm-up call failed: " + error);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    QvDBusBench::WaitForRelease();
    std::vector<int64_t> latencies;
    latencies.reserve(static_cast<size_t>(calls));
    for (int i = 0; i < calls; ++i) {
        const int64_t start = NowNs();
        const std::string error = once();
        if (!error.empty())
            return Fail("a call failed: " + error);
        latencies.push_back(NowNs() - start);
    }
    Report(latencies);
    return 0;
}

int RunDBusCaller(const std::string& busName, int calls) {
    int argc = 1;
    char name[] = "qvsso-bench-dbus-caller";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return Fail("no session bus");
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromStdString(busName), "/com/quorvane/QvSSO1", "com.quorvane.QvSSO1", "IsLoggedIn");
    return MeasureCalls(calls, [&] {
        const QDBusMessage reply = bus.call(call, QDBus::Block, 20000);
        return reply.type() == QDBusMessage::ReplyMessage ? std::string() : "to " + busName + ": " +
                                                                                  reply.errorMessage().toStdString();
    });
}

int RunLibraryCaller(bool unixSocket, int calls) {
    Quorvane::Client::ClientOptions options;
    options.productName = "qvsso-bench-dbus";
    options.loopbackOnly = !unixSocket;
    Quorvane::Client::SSOClient client(options);
    const Quorvane::Client::CallResult connected = client.Connect();
    if (!connected.ok)
        return Fail("connect: " + connected.error);
    const int status = MeasureCalls(calls, [&] {
        const Quorvane::Client::CallResult answer = client.Call("IsLoggedIn");
        return answer.ok ? std::string() : "IsLoggedIn: " + answer.error;
    });
    client.Goodbye();
    return status;
}

#ifdef QVSSO_BENCH_GRPC
int RunGrpcCaller(int calls) {
    const char* target = std::getenv(kGrpcTargetVariable);
    if (!target || !*target)
        return Fail(std::string(kGrpcTargetVariable) + " is not set");
    QvDBusBench::GrpcEchoClient client(target);
    return MeasureCalls(calls, [&] {
        std::string error;
        return client.Call(error) ? std::string() : "gRPC: " + error;
    });
}
#endif

int RunCaller(const std::string& kind, int calls) {
    if (kind == "dbus-echo")
        return RunDBusCaller(QvDBusBench::kEchoBusName, calls);
    if (kind == "dbus-server")
        return RunDBusCaller(kServerBusName, calls);
    if (kind == "library-tcp")
        return RunLibraryCaller(false, calls);
    if (kind == "library-unix")
        return RunLibraryCaller(true, calls);
#ifdef QVSSO_BENCH_GRPC
    if (kind == "grpc-echo")
        return RunGrpcCaller(calls);
#endif
    return Fail("unknown caller kind " + kind);
}

// --- The run ---

// A dbus-daemon of the run's own, its socket in a private folder.
class RunBus {
public:
    ~RunBus() {
        daemon.Stop();
        if (!folder.empty())
            std::system(("rm -rf '" + folder + "'").c_str());
    }
    bool Start(std::string& error) {
        char pattern[] = "/tmp/qvsso-bench-bus-XXXXXX";
        if (!::mkdtemp(pattern)) {
            error = "cannot create a temporary folder";
            return false;
        }
        folder = pattern;
        const std::string config = folder + "/bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir="
            << folder
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        if (!daemon.Start({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, true,
                          {}, error))
            return false;
        if (!daemon.ReadLine(address, std::chrono::seconds(20)) || address.empty()) {
            error = "dbus-daemon printed no address";
            return false;
        }
        return true;
    }
    const std::string& Address() const { return address; }

private:
    QvTest::ChildProcess daemon;
    std::string folder;
    std::string address;
};

struct Row {
    std::string kind;
    int callers = 0;
    double p50Us = 0;
    double p99Us = 0;
    double callsPerSecond = 0;
};

double PercentileUs(std::vector<int64_t>& values, double fraction) {
    if (values.empty())
        return 0;
    const size_t at =
        std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return static_cast<double>(values[at]) / 1000.0;
}

std::vector<int> ParseList(const std::string& text) {
    std::vector<int> values;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        values.push_back(std::atoi(item.c_str()));
    return values;
}

std::string SelfProgram() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

int RunComparison(const std::vector<int>& callerCounts, int calls, int threads, int rounds) {
    const std::string self = SelfProgram();
    RunBus bus;
    std::string error;
    if (!bus.Start(error)) {
        std::fprintf(stderr, "qvsso-bench-dbus: %s\n", error.c_str());
        return 1;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);

    QvTest::ChildProcess echo;
    std::string line;
    if (!echo.Start({self, "--echo-service"}, false, {}, error) ||
        !echo.ReadLine(line, std::chrono::seconds(20)) || line != "ready") {
        std::fprintf(stderr, "qvsso-bench-dbus: the echo service did not start %s\n", error.c_str());
        return 1;
    }

    bool haveGrpc = false;
#ifdef QVSSO_BENCH_GRPC
    QvTest::ChildProcess grpcService;
    if (!grpcService.Start({self, "--grpc-service", std::to_string(std::max(1, threads))}, false, {}, error) ||
        !grpcService.ReadLine(line, std::chrono::seconds(20)) || line.rfind("ready ", 0) != 0) {
        std::fprintf(stderr, "qvsso-bench-dbus: the gRPC echo service did not start %s %s\n", error.c_str(),
                     line.c_str());
        return 1;
    }
    ::setenv(kGrpcTargetVariable, ("127.0.0.1:" + line.substr(6)).c_str(), 1);
    haveGrpc = true;
#endif

    QvLoad::HostLauncher host;
    const std::string server = self.substr(0, self.rfind('/')) + "/qvsso-server";
    if (!host.Start(server, threads, false, error)) {
        std::fprintf(stderr, "qvsso-bench-dbus: %s\n", error.c_str());
        return 1;
    }
    // The callers find the server as its products do: its registry, key material and socket.
    const std::string root = host.CommonFolder().substr(0, host.CommonFolder().rfind('/'));
    ::setenv("QVSSO_COMMON_APPDATA", host.CommonFolder().c_str(), 1);
    ::setenv("QVSSO_KEY_DIR", host.KeyDirectory().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
    std::string socketPath;
    if (!Quorvane::Ipc::LocalSocketPathIn(root + "/runtime/qvsso", "QvSSOServer", &socketPath, &error)) {
        std::fprintf(stderr, "qvsso-bench-dbus: %s\n", error.c_str());
        return 1;
    }
    struct stat info {};
    const bool haveSocket = ::stat(socketPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);

    std::vector<Row> rows;
    for (int round = 0; round < rounds; ++round) {
        for (int callers : callerCounts) {
            for (const char* kind : kKinds) {
                const bool unixSocket = std::strcmp(kind, "library-unix") == 0;
                if ((unixSocket && !haveSocket) || (std::strcmp(kind, "grpc-echo") == 0 && !haveGrpc))
                    continue;
                // Only the UNIX rows may use the socket; the TCP rows insist on TCP themselves.
                if (unixSocket)
                    ::setenv(Quorvane::Ipc::kSocketEnvironmentName, socketPath.c_str(), 1);
                else
                    ::unsetenv(Quorvane::Ipc::kSocketEnvironmentName);
                const int perCaller = std::max(1, calls / callers);
                QvDBusBench::CallerProcesses processes;
                std::vector<int64_t> latencies;
                std::chrono::nanoseconds elapsed{0};
                if (!processes.Start(callers, {self, "--caller", kind, std::to_string(perCaller)},
                                     kStartLimit, error) ||
                    !processes.Run(latencies, elapsed, kRunLimit, error)) {
                    std::fprintf(stderr, "qvsso-bench-dbus: %s with %d callers: %s\n", kind, callers,
                                 error.c_str());
                    return 1;
                }
                Row row;
                row.kind = kind;
                row.callers = callers;
                row.callsPerSecond =
                    static_cast<double>(latencies.size()) / std::chrono::duration<double>(elapsed).count();
                row.p50Us = PercentileUs(latencies, 0.50);
                row.p99Us = PercentileUs(latencies, 0.99);
                rows.push_back(row);
                std::fprintf(stderr,
                             "qvsso-bench-dbus: round %d, %s, %d callers: p50 %.1f us, %.0f calls/s\n",
                             round + 1, kind, callers, row.p50Us, row.callsPerSecond);
            }
        }
    }
    if (!haveSocket)
        std::fprintf(stderr, "qvsso-bench-dbus: the server has no UNIX socket at %s; no library-unix rows\n",
                     socketPath.c_str());
#ifdef QVSSO_BENCH_NO_GRPC_REASON
    std::fprintf(stderr, "qvsso-bench-dbus: no grpc-echo rows: %s\n", QVSSO_BENCH_NO_GRPC_REASON);
#endif

    // With several rounds, each figure is the median of its rounds.
    std::printf(
        "| IsLoggedIn, per call | callers | p50 us | p99 us | calls/s | p50 / anchor | calls/s / anchor |%s\n",
        haveGrpc ? " p50 / grpc |" : "");
    std::printf("|---|---|---|---|---|---|---|%s\n", haveGrpc ? "---|" : "");
    for (int callers : callerCounts) {
        std::map<std::string, Row> byKind;
        for (const char* kind : kKinds) {
            std::vector<double> p50, p99, rate;
            for (const Row& row : rows) {
                if (row.kind == kind && row.callers == callers) {
                    p50.push_back(row.p50Us);
                    p99.push_back(row.p99Us);
                    rate.push_back(row.callsPerSecond);
                }
            }
            if (p50.empty())
                continue;
            auto median = [](std::vector<double>& v) {
                std::sort(v.begin(), v.end());
                return v[v.size() / 2];
            };
            Row row;
            row.kind = kind;
            row.callers = callers;
            row.p50Us = median(p50);
            row.p99Us = median(p99);
            row.callsPerSecond = median(rate);
            byKind[kind] = row;
        }
        // A kind without rows (no socket, no gRPC) gives an empty row here, not a printed one.
        auto figures = [&byKind](const char* kind) {
            const auto it = byKind.find(kind);
            return it == byKind.end() ? Row{} : it->second;
        };
        const Row anchor = figures("dbus-echo");
        const Row grpc = figures("grpc-echo");
        for (const char* kind : kKinds) {
            const auto it = byKind.find(kind);
            if (it == byKind.end())
                continue;
            const Row& row = it->second;
            std::printf("| %s | %d | %.1f | %.1f | %.0f | %.2f | %.2f |", row.kind.c_str(), row.callers,
                        row.p50Us, row.p99Us, row.callsPerSecond,
                        anchor.p50Us > 0 ? row.p50Us / anchor.p50Us : 0.0,
                        anchor.callsPerSecond > 0 ? row.callsPerSecond / anchor.callsPerSecond : 0.0);
            if (haveGrpc)
                std::printf(" %.2f |", grpc.p50Us > 0 ? row.p50Us / grpc.p50Us : 0.0);
            std::printf("\n");
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> callers = {1, 16};
    int calls = 20000;
    int threads = 2;
    int rounds = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--echo-service")
            return QvDBusBench::RunEchoService();
        if (arg == "--grpc-service" && hasValue) {
#ifdef QVSSO_BENCH_GRPC
            return QvDBusBench::RunGrpcEchoService(std::max(1, std::atoi(argv[i + 1])));
#else
            std::fprintf(stderr, "qvsso-bench-dbus: %s\n", QVSSO_BENCH_NO_GRPC_REASON);
            return 2;
#endif
        }
        if (arg == "--caller" && i + 2 < argc)
            return RunCaller(argv[i + 1], std::atoi(argv[i + 2]));
        if (arg == "--callers" && hasValue)
            callers = ParseList(argv[++i]);
        else if (arg == "--calls" && hasValue)
            calls = std::atoi(argv[++i]);
        else if (arg == "--threads" && hasValue)
            threads = std::atoi(argv[++i]);
        else if (arg == "--rounds" && hasValue)
            rounds = std::atoi(argv[++i]);
        else {
            std::fprintf(
                stderr,
                "usage: qvsso-bench-dbus [--callers 1,16] [--calls 20000] [--threads 2] [--rounds 1]\n");
            return 2;
        }
    }
    if (callers.empty() || calls <= 0 || threads < 0 || rounds <= 0 ||
        std::any_of(callers.begin(), callers.end(), [](int n) { return n <= 0; })) {
        std::fprintf(stderr, "qvsso-bench-dbus: bad option value\n");
        return 2;
    }
    return RunComparison(callers, calls, threads, rounds);
}
