#include "bench/e2e/LoadCases.h"

#include "bench/e2e/FrameSocket.h"
#include "ipc/registry/SharedDirectory.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace QvLoad {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollFlag = 3;  // WaitForResult | EventPoll
// The flag by which MeasurePollers recognises an answer to a poll that brought no event.
constexpr int kNoEventFlag = 4;
constexpr int kTokenRefreshedEvent = 4;  // a library event that reaches every event poller
// Longer than the registry refresh interval (16 s): a refresh falls into the window.
constexpr double kLockHoldSeconds = 17;

// Picks the nearest existing sample, without interpolation; the caller must have sorted them. With
// 10 samples, p = 0.5 gives 4.5 + 0.5 = index 5 and p = 0.99 gives 9.41, cut to index 9, the
// largest. No samples give 0.
double Percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty())
        return 0;
    return sorted[std::min(sorted.size() - 1,
                           static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5))];
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The registry's inter-process lock, held the way any process of the user may hold it.
class RegistryLockHolder {
public:
    // Frees the lock on early returns too, so the server is not left waiting on it.
    ~RegistryLockHolder() { Release(); }
    // Sets the variable in this process, where it stays set, so that GetSharedDirectory is asked
    // with the server's common folder and not the user's.
    bool Take(const std::string& commonFolder) {
        ::setenv("QVSSO_COMMON_APPDATA", commonFolder.c_str(), 1);
        std::string folder;
        std::string error;
        if (!Quorvane::Ipc::GetSharedDirectory(folder, error))
            return false;
        fd = ::open((folder + "/QvSSOIpcServers-v2.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Zeroed start and length cover the whole file, and open file description locks require
        // the zero `l_pid`. Such a lock belongs to the open file, so closing the descriptor in
        // Release drops it. F_OFD_SETLK does not wait: if another process holds the lock at that
        // moment, Take fails.
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        return fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
    }
    void Release() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

private:
    int fd = -1;
};

// Resources of the idle server over a window, beside its readings before the connections.
struct Reading {
    long residentKb = 0;
    int descriptors = 0;
    long cpuMs = 0;
    long switches = 0;
};

Reading Read(HostLauncher& host) {
    return Reading{host.ResidentKb(), host.OpenDescriptors(), host.CpuTimeMs(), host.ContextSwitches()};
}

// The reading once connections closed by an earlier case are gone (their descriptors steady).
Reading ReadSettled(HostLauncher& host) {
    // No count equals -1, so at least one wait takes place. The loop ends when two counts about
    // 100 ms apart agree, or after 50 rounds, roughly 5 seconds.
    int last = -1;
    for (int i = 0; i < 50 && host.OpenDescriptors() != last; ++i) {
        last = host.OpenDescriptors();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Read(host);
}

// Until the server holds a descriptor for each new connection (at most 5 s), then a moment more
// for the last ones' first steps.
void WaitForAccepted(HostLauncher& host, const Reading& before, int connections) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (host.OpenDescriptors() < before.descriptors + connections && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

void Window(HostLauncher& host, const Reading& before, int connections, IdleResult& result,
            double kWindowSeconds = 3) {
    const Reading start = Read(host);
    std::this_thread::sleep_for(std::chrono::duration<double>(kWindowSeconds));
    const Reading end = Read(host);
    result.connections = connections;
    result.wakeupsPerSecond = static_cast<double>(end.switches - start.switches) / kWindowSeconds;
    result.cpuPercent = 100.0 * static_cast<double>(end.cpuMs - start.cpuMs) / (1000.0 * kWindowSeconds);
    if (connections > 0) {
        result.kbPerConnection = static_cast<double>(start.residentKb - before.residentKb) / connections;
        result.descriptorsPerConnection =
            static_cast<double>(start.descriptors - before.descriptors) / connections;
    }
}

}  // namespace

// All or nothing: one failure drops the products already connected and returns an empty list,
// which callers test with empty().
Products MakeProducts(int n, int port, const Cryptor& cryptor, bool handshake) {
    Products products;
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

// Each thread drives one product and writes only its own slots of `latencies` and `failures`, so
// no lock is needed; the slots are read after the joins. `call` selects the operation to time. A
// null `host` skips the CPU figure.
CaseResult Run(Products& products, bool (LoadProduct::*call)(), double seconds, HostLauncher* host) {
    std::vector<std::vector<double>> latencies(products.size());
    std::vector<long> failures(products.size(), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Calls that overlap the window count, with their whole time: one that stalls across it is
    // measured too.
    const auto begin = Clock::now() + std::chrono::milliseconds(300);
    const auto end =
        begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (size_t i = 0; i < products.size(); ++i) {
        threads.emplace_back([&, i] {
            // Reserved ahead so that growing the vector does not disturb the first 100,000 calls.
            latencies[i].reserve(100000);
            while (!stop) {
                const auto start = Clock::now();
                if (start >= end)
                    break;
                const bool ok = ((*products[i]).*call)();
                const auto finish = Clock::now();
                // Calls that end before the window are warm-up. With the window opening at 300 ms,
                // a call from 100 to 250 is dropped, while one from 250 to 320 counts with its
                // full 70 ms.
                if (finish < begin)
                    continue;
                latencies[i].push_back(std::chrono::duration<double, std::milli>(finish - start).count());
                // A failed call keeps its latency in the samples as well, so failures are part of
                // the sample count, not on top of it.
                failures[i] += ok ? 0 : 1;
            }
        });
    }
    // The main thread reads the CPU time at both edges of the window while the load is running,
    // which keeps most of the warm-up and the final joins out of it.
    std::this_thread::sleep_until(begin);
    const long cpuBefore = host ? host->CpuTimeMs() : 0;
    std::this_thread::sleep_until(end);
    const long cpuAfter = host ? host->CpuTimeMs() : 0;
    const double elapsed = seconds;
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
    result.max = all.empty() ? 0 : all.back();
    // Milliseconds become microseconds per call: 200 ms over 4000 calls is 1000 * 200 / 4000 = 50.
    if (host && !all.empty())
        result.serverCpuUs =
            1000.0 * static_cast<double>(cpuAfter - cpuBefore) / static_cast<double>(all.size());
    return result;
}

// One product is used for all three runs, so that the results differ by what surrounds it. The run
// alone has to come first, because the parked requests stay open until the function returns.
bool MeasureWaits(HostLauncher& host, const Cryptor& cryptor, double seconds, WaitsResult& result) {
    Products one = MakeProducts(1, host.RequestPort(), cryptor, true);
    if (one.empty())
        return false;
    one[0]->Prepare("IsLoggedIn", Json::Value(Json::objectValue), false);
    result.alone = Run(one, &LoadProduct::Call, seconds);

    // A sign-in whose dialog waits for its user, and two polls that wait for events that the
    // request server never has; none of them gets an answer during the measurement.
    LoadProduct login(cryptor, "LoadParkedLogin");
    if (!login.Connect(host.RequestPort()) || !login.Handshake())
        return false;
    Json::Value modeless(Json::objectValue);
    modeless["ShowDialogAsModeless"] = true;
    login.Prepare("Login", modeless, true);
    // Only sent, with no answer read, which leaves the request pending on its own connection.
    if (!login.Send())
        return false;
    FrameSocket polls[2];
    for (FrameSocket& poll : polls)
        if (!poll.Connect(host.RequestPort()) || !poll.Send(kPollFlag, ""))
            return false;
    // Gives the server time to take up the parked requests before timing begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    result.besideWaits = Run(one, &LoadProduct::Call, seconds);

    RegistryLockHolder lock;
    if (!lock.Take(host.CommonFolder())) {
        std::fprintf(stderr, "qvsso-load: could not take the registry lock\n");
        return false;
    }
    result.lockHeldSeconds = kLockHoldSeconds;
    // Runs for the fixed hold time instead of `seconds`. The parked requests are still open, so
    // this result is best compared with `besideWaits`.
    result.lockHeld = Run(one, &LoadProduct::Call, kLockHoldSeconds);
    lock.Release();
    return true;
}

// These connections send nothing, not even a handshake, so the figures show the cost of a bare
// accepted connection.
bool MeasureIdle(HostLauncher& host, int connections, IdleResult& result) {
    const Reading before = ReadSettled(host);
    std::vector<FrameSocket> sockets(static_cast<size_t>(connections));
    for (FrameSocket& socket : sockets)
        if (!socket.Connect(host.RequestPort()))
            return false;
    WaitForAccepted(host, before, connections);
    Window(host, before, connections, result);
    return true;
}

bool MeasureIdleProducts(HostLauncher& host, const Cryptor& cryptor, int products, IdleResult& result) {
    const Reading before = ReadSettled(host);
    std::vector<pid_t> children;
    const auto endChildren = [&children] {
        for (pid_t child : children)
            ::kill(child, SIGKILL);
        for (pid_t child : children)
            ::waitpid(child, nullptr, 0);
    };
    bool ok = true;
    for (int i = 0; i < products && ok; ++i) {
        const pid_t child = ::fork();
        if (child < 0) {
            ok = false;
            break;
        }
        if (child == 0) {
            ::pause();  // system calls only: the tool has other threads
            ::_exit(0);
        }
        children.push_back(child);
        // One connection per product for its hand-shake; the session outlives the connection.
        LoadProduct product(cryptor, "IdleProduct" + std::to_string(i));
        ok = product.Connect(host.RequestPort()) && product.Handshake(child);
    }
    if (ok) {
        // The hand-shakes' connections are closed; let the server settle, then read it over ten
        // periodic checks.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        Window(host, before, 0, result, 10);
        result.connections = products;
    }
    endChildren();
    return ok;
}

bool MeasurePollers(HostLauncher& host, const Cryptor& cryptor, int pollers, PollersResult& result) {
    // Connected before the first reading, so the poster's own connection is not charged to the
    // pollers.
    LoadProduct poster(cryptor, "LoadEventPoster");
    if (!poster.Connect(host.RequestPort()) || !poster.Handshake())
        return false;
    const Reading before = ReadSettled(host);

    // Filled in by the poller's own thread and read only after the joins. FrameSocket can be
    // neither copied nor moved, so the vector is created at its final size and the threads can
    // hold references into it.
    struct Poller {
        FrameSocket socket;
        bool gotEvent = false;
        Clock::time_point eventAt;
        bool gotEmpty = false;
        double emptyAfterS = 0;
    };
    std::vector<Poller> all(static_cast<size_t>(pollers));
    // Every poll is already outstanding when the window starts, so the idle figures are those of
    // waiting polls, not bare connections.
    for (Poller& poller : all)
        if (!poller.socket.Connect(host.EventPort()) || !poller.socket.Send(kPollFlag, ""))
            return false;
    WaitForAccepted(host, before, pollers);
    Window(host, before, pollers, result.idle);

    // Every poller waits for its answer on a thread of its own, then polls once more and
    // waits for the empty answer.
    std::vector<std::thread> threads;
    for (Poller& poller : all)
        threads.emplace_back([&poller] {
            std::string payload;
            FrameHeaderFields fields;
            // Flag 0 marks the event. Any other flag, or 20 seconds without a frame, leaves
            // `gotEvent` false.
            if (!poller.socket.Receive(payload, &fields, 20000) || fields.flag != 0)
                return;
            poller.gotEvent = true;
            poller.eventAt = Clock::now();
            const auto polled = Clock::now();
            if (!poller.socket.Send(kPollFlag, "") || !poller.socket.Receive(payload, &fields, 15000) ||
                fields.flag != kNoEventFlag)
                return;
            poller.gotEmpty = true;
            poller.emptyAfterS = SecondsSince(polled);
        });
    Json::Value body(Json::objectValue);
    body["WebServicesEvent"] = kTokenRefreshedEvent;
    // Taken before the request, so each event time includes the posting itself. The polls were
    // sent earlier; an answer that beats its thread waits in the socket buffer.
    const auto posted = Clock::now();
    // A failure is reported only after the joins: the threads still use `all`, and destroying a
    // joinable std::thread would end the program.
    const bool raised = poster.Request("RaiseEvent", body, false);
    for (std::thread& thread : threads)
        thread.join();
    if (!raised)
        return false;

    std::vector<double> eventMs;
    std::vector<double> emptyS;
    for (const Poller& poller : all) {
        if (poller.gotEvent)
            eventMs.push_back(std::chrono::duration<double, std::milli>(poller.eventAt - posted).count());
        if (poller.gotEmpty)
            emptyS.push_back(poller.emptyAfterS);
    }
    std::sort(eventMs.begin(), eventMs.end());
    std::sort(emptyS.begin(), emptyS.end());
    result.eventMedianMs = Percentile(eventMs, 0.5);
    result.eventMaxMs = eventMs.empty() ? 0 : eventMs.back();
    // With 100 pollers and 98 events this is 2.
    result.eventsMissed = pollers - static_cast<int>(eventMs.size());
    result.emptyMinS = emptyS.empty() ? 0 : emptyS.front();
    result.emptyMaxS = emptyS.empty() ? 0 : emptyS.back();
    // Includes the pollers that missed the event, since they return before sending the second
    // poll.
    result.emptyMissed = pollers - static_cast<int>(emptyS.size());
    return true;
}

}  // namespace QvLoad
