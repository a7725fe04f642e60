// qvsso-bench-redirect: one sign-in redirect through the loopback redirect listener (start, the
// browser's request, the answer, closed), alone and with 16 or 40 idle connections of the
// same user held open beside it, as a browser's speculative connections or a stuck program
// hold them. The ratios say what idle connections cost the redirect.
#include "MedianReporter.h"
#include "webservices/oidc/RedirectListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <future>
#include <string>
#include <vector>

namespace {

using Quorvane::Oidc::RedirectListener;
using Quorvane::Oidc::RedirectResult;

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// The browser's request; true when the listener answered it.
bool Redirect(int port) {
    const int fd = Connect(port);
    if (fd < 0)
        return false;
    const std::string request = "GET /callback?code=c-1&state=bench-state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    bool answered = false;
    char buffer[2048];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        answered = true;
    }
    ::close(fd);
    return answered;
}

// The time of each iteration covers the listener's start, the idle connections' connect and
// admission, the redirect and the close.
void RunRedirects(benchmark::State& state, int idleCount) {
    for (auto _ : state) {
        RedirectListener listener;
        std::string error;
        if (!listener.Start(error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        auto waiting = std::async(std::launch::async, [&] { return listener.Wait("bench-state", 30000); });
        std::vector<int> idle;
        for (int i = 0; i < idleCount; ++i)
            idle.push_back(Connect(listener.Port()));
        const bool answered = Redirect(listener.Port());
        const RedirectResult result = waiting.get();
        for (int fd : idle)
            if (fd >= 0)
                ::close(fd);
        if (!answered || result.outcome != RedirectResult::Outcome::kCode) {
            state.SkipWithError("the redirect was not taken");
            break;
        }
    }
}

void BM_RedirectAlone(benchmark::State& state) {
    RunRedirects(state, 0);
}

void BM_RedirectBeside16Idle(benchmark::State& state) {
    RunRedirects(state, 16);
}

void BM_RedirectBeside40Idle(benchmark::State& state) {
    RunRedirects(state, 40);
}

void PrintRatio(const QvBench::MedianReporter& reporter, const char* label, const char* path, const char* base) {
    double a = 0;
    double b = 0;
    if (reporter.Median(path, true, &a) && reporter.Median(base, true, &b) && b > 0)
        std::printf("%s: %.1f us beside %.1f us (wall time, medians), ratio %.2f\n", label, a / 1000.0, b / 1000.0,
                    a / b);
}

}  // namespace

// Few iterations: every connection leaves a socket in TIME_WAIT for a minute, and the
// machine's ephemeral ports are shared with everything else that runs.
BENCHMARK(BM_RedirectAlone)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RedirectBeside16Idle)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RedirectBeside40Idle)->UseRealTime()->Iterations(5);

int main(int argc, char** argv) {
    QvBench::InitializeRepeated(argc, argv);
    QvBench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatio(reporter, "redirect with 16 idle connections beside none", "BM_RedirectBeside16Idle",
               "BM_RedirectAlone");
    PrintRatio(reporter, "redirect with 40 idle connections beside none", "BM_RedirectBeside40Idle",
               "BM_RedirectAlone");
    benchmark::Shutdown();
    return 0;
}
