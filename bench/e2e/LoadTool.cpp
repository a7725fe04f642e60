// qvsso-load: end-to-end load against the host program. Starts qvsso-server in a private
// environment, signs its user in, and runs N products (N = 1, 8, 64 by default), each a thread
// with its own connection and session, calling IsLoggedIn (unsigned) and GetOAuth2AccessToken
// (signed) back to back for a fixed time; beside them, in the same run, the same N clients
// against a plain loopback TCP echo server with the same request bytes. Reports throughput,
// median and p99 latency per case, then the server's resources: resident memory idle and per
// connection, descriptors per connection, and CPU time and context switches of the idle server
// with 0 and with 100 connections. Each server case also reports the server's CPU time per
// answer. The server logs Warn and above to standard error, or with `--server-log default` as
// the host does by default.
//
//   qvsso-load [--server PROGRAM] [--threads N] [--seconds S] [--products 1,8,64]
//              [--server-log warn|default]
#include "bench/e2e/EchoServer.h"
#include "bench/e2e/HostLauncher.h"
#include "bench/e2e/LoadProduct.h"
#include "crypto/ProcessCryptor.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace QvLoad;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::string server;
    int threads = 0;
    double seconds = 3.0;
    std::vector<int> products{1, 8, 64};
    bool defaultServerLog = false;
};

struct CaseResult {
    double throughput = 0;  // answers per second, all products together
    double median = 0;      // milliseconds
    double p99 = 0;
    long failures = 0;
    size_t samples = 0;
    double serverCpuUs = -1;  // server CPU time per answer, microseconds; -1 when not measured
};

std::string DefaultServerProgram() {
    std::vector<char> self(4096);
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    std::string path = n > 0 ? std::string(self.data(), static_cast<size_t>(n)) : std::string();
    return path.substr(0, path.rfind('/') + 1) + "qvsso-server";
}

bool ParseOptions(int argc, char** argv, Options& options) {
    options.server = DefaultServerProgram();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--server" && hasValue) {
            options.server = argv[++i];
        } else if (arg == "--threads" && hasValue) {
            options.threads = std::atoi(argv[++i]);
        } else if (arg == "--seconds" && hasValue) {
            options.seconds = std::atof(argv[++i]);
        } else if (arg == "--server-log" && hasValue && (std::strcmp(argv[i + 1], "warn") == 0 ||
                                                          std::strcmp(argv[i + 1], "default") == 0)) {
            options.defaultServerLog = std::strcmp(argv[++i], "default") == 0;
        } else if (arg == "--products" && hasValue) {
            options.products.clear();
            for (char* part = std::strtok(argv[++i], ","); part; part = std::strtok(nullptr, ","))
                options.products.push_back(std::atoi(part));
        } else {
            std::fprintf(stderr,
                         "usage: qvsso-load [--server PROGRAM] [--threads N] [--seconds S] "
                         "[--products 1,8,64] [--server-log warn|default]\n");
            return false;
        }
    }
    return options.seconds > 0 && !options.products.empty();
}

double Percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty())
        return 0;
    return sorted[std::min(sorted.size() - 1,
                           static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5))];
}

// Runs every product's `call` back to back on its own thread: a short warm-up, then `seconds` of
// measured calls. With a `host`, its CPU time over the measured calls is read too.
CaseResult Run(std::vector<std::unique_ptr<LoadProduct>>& products, bool (LoadProduct::*call)(),
               double seconds, const HostLauncher* host = nullptr) {
    std::vector<std::vector<double>> latencies(products.size());
    std::vector<long> failures(products.size(), 0);
    std::atomic<bool> measuring{false}, stop{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < products.size(); ++i) {
        threads.emplace_back([&, i] {
            latencies[i].reserve(100000);
            while (!stop) {
                const auto start = Clock::now();
                const bool ok = ((*products[i]).*call)();
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                if (!measuring)
                    continue;
                latencies[i].push_back(ms);
                failures[i] += ok ? 0 : 1;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long cpuBefore = host ? host->CpuTimeMs() : -1;
    measuring = true;
    const auto begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    measuring = false;
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    const long cpuAfter = host ? host->CpuTimeMs() : -1;
    stop = true;
    for (std::thread& thread : threads)
        thread.join();

    CaseResult result;
    std::vector<double> all;
    for (size_t i = 0; i < products.size(); ++i) {
        all.insert(all.end(), latencies[i].begin(), latencies[i].end());
        result.failures += failures[i];
    }
    std::sort(all.begin(), all.end());
    result.samples = all.size();
    result.throughput = static_cast<double>(all.size()) / elapsed;
    result.median = Percentile(all, 0.5);
    result.p99 = Percentile(all, 0.99);
    if (cpuBefore >= 0 && cpuAfter >= cpuBefore && !all.empty())
        result.serverCpuUs = 1000.0 * static_cast<double>(cpuAfter - cpuBefore) / static_cast<double>(all.size());
    return result;
}

void Print(const char* name, int n, const CaseResult& r, const CaseResult* echo) {
    std::printf("%-22s N=%-3d %10.0f req/s  median %7.3f ms  p99 %7.3f ms", name, n, r.throughput, r.median,
                r.p99);
    if (echo)
        std::printf("  (median - echo median %6.3f ms)", r.median - echo->median);
    if (r.serverCpuUs >= 0)
        std::printf("  server CPU %6.1f us/answer", r.serverCpuUs);
    if (r.failures)
        std::printf("  FAILED %ld of %zu", r.failures, r.samples);
    std::printf("\n");
    std::fflush(stdout);
}

std::vector<std::unique_ptr<LoadProduct>> MakeProducts(
    int n, int port, std::shared_ptr<Quorvane::WebServices::IRsaCryptor> cryptor, bool handshake) {
    std::vector<std::unique_ptr<LoadProduct>> products;
    for (int i = 0; i < n; ++i) {
        auto product = std::make_unique<LoadProduct>(cryptor, "LoadProduct" + std::to_string(i));
        if (!product->Connect(port) || (handshake && !product->Handshake())) {
            std::fprintf(stderr, "qvsso-load: product %d could not connect or hand-shake\n", i);
            return {};
        }
        products.push_back(std::move(product));
    }
    return products;
}

// Resident memory, descriptors, CPU time and context switches of the idle server, first with no
// connection and then with 100 connected products that send nothing more (measured within the
// server's idle limit of 10 s, after which it would drop them).
void MeasureResources(HostLauncher& host, std::shared_ptr<Quorvane::WebServices::IRsaCryptor> cryptor) {
    constexpr int kWindowMs = 5000;
    constexpr int kConnections = 100;
    const auto window = [&](long& cpuMs, long& switches) {
        const long cpu0 = host.CpuTimeMs(), switches0 = host.ContextSwitches();
        std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
        cpuMs = host.CpuTimeMs() - cpu0;
        switches = host.ContextSwitches() - switches0;
    };
    // Connections of the runs before are gone once the idle limit has passed.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    const long rss0 = host.ResidentKb();
    const int fds0 = host.OpenDescriptors();
    long cpu0 = 0, switches0 = 0;
    window(cpu0, switches0);

    auto products = MakeProducts(kConnections, host.RequestPort(), cryptor, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long rss100 = host.ResidentKb();
    const int fds100 = host.OpenDescriptors();
    long cpu100 = 0, switches100 = 0;
    window(cpu100, switches100);

    std::printf("\nserver resources (%d threads in the process)\n", host.Threads());
    std::printf("  resident memory idle           %8ld kB\n", rss0);
    std::printf("  resident memory per connection %8.1f kB  (%d connected products with sessions)\n",
                static_cast<double>(rss100 - rss0) / kConnections, kConnections);
    std::printf("  descriptors idle / per conn.   %8d / %.2f\n", fds0,
                static_cast<double>(fds100 - fds0) / kConnections);
    std::printf("  idle, 0 connections:   CPU %5.1f%% of one core, %6.1f context switches/s\n",
                100.0 * static_cast<double>(cpu0) / kWindowMs,
                1000.0 * static_cast<double>(switches0) / kWindowMs);
    std::printf("  idle, 100 connections: CPU %5.1f%% of one core, %6.1f context switches/s\n",
                100.0 * static_cast<double>(cpu100) / kWindowMs,
                1000.0 * static_cast<double>(switches100) / kWindowMs);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options))
        return 2;
    HostLauncher host;
    std::string error;
    if (!host.Start(options.server, options.threads, options.defaultServerLog, error)) {
        std::fprintf(stderr, "qvsso-load: %s\n", error.c_str());
        return 1;
    }
    auto cryptor = CreateCryptorFromKeyDirectory(host.KeyDirectory());
    EchoServer echo;
    if (!cryptor || !echo.Start()) {
        std::fprintf(stderr, "qvsso-load: no key material or no echo server\n");
        return 1;
    }
    {
        // The user signs in once, as through a product's dialog.
        LoadProduct first(cryptor, "LoadSignIn");
        Json::Value login(Json::objectValue);
        login["UserName"] = HostLauncher::kUser;
        login["Password"] = HostLauncher::kPassword;
        login["AcceptTOS"] = true;
        if (!first.Connect(host.RequestPort()) || !first.Handshake() ||
            !first.Request("Login", login, true)) {
            std::fprintf(stderr, "qvsso-load: the sign-in failed\n");
            return 1;
        }
    }

    std::string cpuModel = "unknown CPU";
    if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "model name", 10) == 0) {
                const char* colon = std::strchr(line, ':');
                cpuModel = colon ? colon + 2 : line;
                cpuModel.erase(cpuModel.find_last_not_of("\n") + 1);
                break;
            }
        }
        std::fclose(f);
    }
    std::printf("qvsso-load: %s, %ld cores; server %s with %s request handler threads, %s logging; "
                "%.1f s per case\n\n",
                cpuModel.c_str(), ::sysconf(_SC_NPROCESSORS_ONLN), options.server.c_str(),
                options.threads > 0 ? std::to_string(options.threads).c_str() : "the default (2)",
                options.defaultServerLog ? "its default" : "Warn and above", options.seconds);

    Json::Value query(Json::objectValue);
    query["QueryIfNotAvailable"] = true;
    Json::Value enable(Json::objectValue);
    enable["Enable"] = true;
    bool failed = false;
    for (int n : options.products) {
        auto echoClients = MakeProducts(n, echo.Port(), cryptor, false);
        auto products = MakeProducts(n, host.RequestPort(), cryptor, true);
        if (echoClients.size() != static_cast<size_t>(n) || products.size() != static_cast<size_t>(n))
            return 1;
        for (auto& product : products) {
            if (!product->Request("EnableOAuth2", enable, false)) {
                std::fprintf(stderr, "qvsso-load: EnableOAuth2 failed\n");
                return 1;
            }
        }
        // The echo clients send the very bytes of the unsigned request.
        for (size_t i = 0; i < echoClients.size(); ++i)
            echoClients[i]->Prepare("IsLoggedIn", Json::Value(Json::objectValue), false);
        const CaseResult echoResult = Run(echoClients, &LoadProduct::CallRaw, options.seconds);
        Print("loopback echo", n, echoResult, nullptr);

        for (auto& product : products)
            product->Prepare("IsLoggedIn", Json::Value(Json::objectValue), false);
        const CaseResult unsignedResult = Run(products, &LoadProduct::Call, options.seconds, &host);
        Print("IsLoggedIn", n, unsignedResult, &echoResult);

        for (auto& product : products)
            product->Prepare("GetOAuth2AccessToken", query, true);
        const CaseResult signedResult = Run(products, &LoadProduct::Call, options.seconds, &host);
        Print("GetOAuth2AccessToken", n, signedResult, &echoResult);
        failed = failed || unsignedResult.failures || signedResult.failures;
        for (auto& product : products)
            product->Request("Goodbye", Json::Value(Json::objectValue), false);
    }
    MeasureResources(host, cryptor);
    echo.Stop();
    host.Stop();
    return failed ? 1 : 0;
}
